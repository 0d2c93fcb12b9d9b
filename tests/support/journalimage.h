// journalimage.h - the journal's byte layout as the tests write and patch
// it: little-endian fields, and the segment checksum (FNV-1a over 64-bit
// little-endian words, a short tail byte by byte) computed here on its own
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

// Makes the checksum of the segment at `at` right for its header and the
// payload its header declares (which must lie inside j).
inline void seal_segment(Bytes &j, size_t at = 0) {
    const size_t payload = static_cast<size_t>(get64(j, at + 24));
    uint64_t sum = journal_sum(FNV_START, j.data() + at, 48);
    sum = journal_sum(sum, j.data() + at + JOURNAL_HEADER, payload);
    put64(j, at + 48, sum);
}

} // namespace vt

#endif // VESK_JOURNALIMAGE_H
