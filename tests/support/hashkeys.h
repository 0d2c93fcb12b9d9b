// hashkeys.h - keys with a chosen 31-bit hash, for tests that need buckets of
// colliding keys or keys that share a long run of top hash bits.
//
// The hash is a sum of shifted signed key bytes taken modulo 2^31, followed by
// an invertible multiply-add; so any target hash fixes the sum, and four bytes
// at shifts 0, 8, 16 and 23 can be solved to reach any sum.  The remaining
// bytes of the 20-byte key carry a variant number, so many distinct keys share
// one hash.
#ifndef VESK_HASHKEYS_H
#define VESK_HASHKEYS_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "extern.h"

namespace vt {

// Inverse of the hash's multiplier modulo 2^32 (so also modulo 2^31).
inline uint32_t hash_mul_inverse() {
    const uint32_t m = 1103515243u;
    uint32_t inv = m;
    for (int i = 0; i < 5; i++) inv *= 2u - m * inv;
    return inv;
}

// A 20-byte key whose _vesk_hash is `hash` (0 to 2^31 - 1); different
// variants give different keys with the same hash.
inline std::string key_with_hash(int32_t hash, uint32_t variant = 0) {
    constexpr uint32_t MASK = 0x7FFFFFFFu;
    const int len = 20;
    std::string key(len, 'q');
    for (int i = 0; i < 6; i++) key[1 + i] = static_cast<char>('a' + (variant >> (4 * i)) % 16);
    key[0] = key[8] = key[16] = key[19] = 0;
    // The sum the bytes must reach.
    const uint32_t target = ((static_cast<uint32_t>(hash) - 12345u) * hash_mul_inverse()) & MASK;
    uint32_t sum = static_cast<uint32_t>(len) * 0x238F13AFu;
    for (int i = 0; i < len; i++)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i]))) << ((i * 5) % 24);
    uint32_t d = (target - sum) & MASK;
    auto take = [&](int pos, int bits) {
        const uint32_t m = (1u << bits) - 1;
        int32_t b = static_cast<int32_t>(d & m);
        if (b >= (1 << (bits - 1))) b -= 1 << bits;
        key[static_cast<size_t>(pos)] = static_cast<char>(b);
        d = ((d - static_cast<uint32_t>(b)) & MASK) >> bits;
    };
    take(0, 8);  // shift 0
    take(16, 8); // shift 8
    take(8, 7);  // shift 16
    take(19, 8); // shift 23
    if (_vesk_hash(datum{key.data(), len}) != hash) throw std::logic_error("key_with_hash missed its hash");
    return key;
}

// A 24-byte key of a family whose members all share one hash, one length and
// their first 5 bytes, and differ only later (variant 0 to 255).  Each set bit
// of the variant raises byte i by 32 and lowers byte i + 1 by 1, where byte
// i + 1 is shifted 5 bits further than byte i: the sum does not change.
inline std::string same_hash_key(uint32_t variant) {
    static const int first[8] = {5, 7, 10, 12, 15, 17, 20, 22};
    std::string key = "fam:x";
    key.resize(24, 'x');
    for (int p = 0; p < 8; p++) {
        key[static_cast<size_t>(first[p])] = (variant >> p) & 1 ? 'm' : 'M';
        key[static_cast<size_t>(first[p] + 1)] = (variant >> p) & 1 ? 'l' : 'm';
    }
    return key;
}

} // namespace vt

#endif
