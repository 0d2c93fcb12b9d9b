// journalimage.h - the journal's byte layout as the tests write and patch
// it: little-endian fields, and the segment checksums (version 2: four
// lanes of Fletcher sums over 64-bit little-endian words; version 1, of
// older journals: FNV-1a over such words) computed here on their own
// rather than taken from the library, so that a fault there shows.
#ifndef VESK_JOURNALIMAGE_H
#define VESK_JOURNALIMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt {

using Bytes = std::vector<unsigned char>;

// A segment's header: magic, version, entry count, start length, payload
// length, generation, index, 0, checksum.
constexpr size_t JOURNAL_HEADER = 56;
constexpr uint64_t FNV_START = 0xcbf29ce484222325ULL;

inline uint64_t get64(const Bytes &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}
inline void put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t journal_sum(uint64_t h, const unsigned char *p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        for (int k = 7; k >= 0; k--) w = w << 8 | p[i + static_cast<size_t>(k)];
        h ^= w;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    for (; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The version-2 checksum of the bytes of header (48) and payload, in order.
inline uint64_t lane_sum(const Bytes &bytes) {
    uint64_t a[4] = {1, 2, 3, 4}, b[4] = {};
    const size_t words = (bytes.size() + 7) / 8;
    for (size_t i = 0; i < words; i++) {
        uint64_t w = 0;
        for (size_t k = 8; k-- > 0;) w = w << 8 | (8 * i + k < bytes.size() ? bytes[8 * i + k] : 0);
        a[i % 4] += w;
        b[i % 4] += a[i % 4];
    }
    auto mix = [](uint64_t x) {
        x ^= x >> 31;
        x *= 0x9E3779B97F4A7C15ULL;
        return x ^ (x >> 29);
    };
    uint64_t h = mix(bytes.size());
    for (int l = 0; l < 4; l++) h = mix(mix(h ^ a[l]) ^ b[l]);
    return h;
}

// Makes the checksum of the segment at `at` right for its header (whose
// version says which checksum) and the payload its header declares (which
// must lie inside j).
inline void seal_segment(Bytes &j, size_t at = 0) {
    const size_t payload = static_cast<size_t>(get64(j, at + 24));
    uint64_t sum;
    if (j[at + 8] == 1) {
        sum = journal_sum(FNV_START, j.data() + at, 48);
        sum = journal_sum(sum, j.data() + at + JOURNAL_HEADER, payload);
    } else {
        Bytes covered(j.begin() + static_cast<long>(at), j.begin() + static_cast<long>(at + 48));
        covered.insert(covered.end(), j.begin() + static_cast<long>(at + JOURNAL_HEADER),
                       j.begin() + static_cast<long>(at + JOURNAL_HEADER + payload));
        sum = lane_sum(covered);
    }
    put64(j, at + 48, sum);
}

} // namespace vt

#endif // VESK_JOURNALIMAGE_H
