// hash.cpp - the key hash.  It decides where every key lives in a file, so it
// is part of the file format: key bytes are read as signed 8-bit values and
// all arithmetic wraps modulo 2^32.
#include "extern.h"

extern "C" {

VESK_EXPORT int _vesk_hash(datum key) {
    uint32_t value = static_cast<uint32_t>(key.dsize) * 0x238F13AFu;
    for (int i = 0; i < key.dsize; i++) {
        const int32_t byte = static_cast<signed char>(key.dptr[i]);
        const int shift = (i % 24) * 5 % 24;
        value += static_cast<uint32_t>(byte) << shift;
        value &= 0x7FFFFFFFu;
    }
    return static_cast<int>((value * 1103515243u + 12345u) & 0x7FFFFFFFu);
}

} // extern "C"
