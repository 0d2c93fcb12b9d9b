// hash.cpp - the key hash.  It decides where every key lives in a file, so it
// is part of the file format: key bytes are read as signed 8-bit values and
// all arithmetic wraps modulo 2^32.
//
// Byte i is added shifted left by (i mod 24) * 5 mod 24 bits and the sum is
// kept to 31 bits after every byte.  Keeping a sum to 31 bits commutes with
// adding (2^31 divides 2^32), so the sum is cut once at the end, and the
// shifts repeat every 24 bytes, so they come from a table.
#include "extern.h"

namespace {

constexpr int SHIFTS[24] = {0, 5, 10, 15, 20, 1, 6, 11, 16, 21, 2, 7, 12, 17, 22, 3, 8, 13, 18, 23, 4, 9, 14, 19};
static_assert([] {
    for (int i = 0; i < 24; i++)
        if (SHIFTS[i] != i * 5 % 24) return false;
    return true;
}());

inline uint32_t term(char c, int shift) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) << shift;
}

} // namespace

extern "C" {

VESK_EXPORT int _vesk_hash(datum key) {
    uint32_t value = static_cast<uint32_t>(key.dsize) * 0x238F13AFu;
    const char *p = key.dptr;
    int n = key.dsize;
    for (; n >= 24; n -= 24, p += 24)
        for (int i = 0; i < 24; i++) value += term(p[i], SHIFTS[i]);
    for (int i = 0; i < n; i++) value += term(p[i], SHIFTS[i]);
    value &= 0x7FFFFFFFu;
    return static_cast<int>((value * 1103515243u + 12345u) & 0x7FFFFFFFu);
}

} // extern "C"
