// veskbyteorder.h - conversion of images between the file's byte order
// (little-endian 32-bit fields) and the host's.  In memory every image holds
// host order; these run at the file's edge only, where an image is read or
// written.  On a little-endian host every call is empty and compiles away.
//
// Each conversion is its own inverse (it swaps the bytes of each 32-bit
// field), so one call serves both directions.  Bytes that are not fields
// (a slot's key_start) are left alone; padding past the last field of an
// image is swapped like a field both ways, so it reaches the file unchanged.
#ifndef VESK_VESKBYTEORDER_H
#define VESK_VESKBYTEORDER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "veskformat.h"

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "vesk runs on little- and big-endian hosts only");

namespace vesk_order {

constexpr bool host_is_file_order = std::endian::native == std::endian::little;

constexpr uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// A 32-bit field of file order as the host holds it, and back.
constexpr int32_t field(int32_t v) {
    if constexpr (host_is_file_order) return v;
    else return static_cast<int32_t>(swap32(static_cast<uint32_t>(v)));
}

// An image made of 32-bit fields only: the header block, the directory, an
// avail block, a single field.  n is a multiple of 4 (any tail is left).
inline void words(void *image, size_t n) {
    if constexpr (!host_is_file_order) {
        unsigned char *p = static_cast<unsigned char *>(image);
        for (size_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, p + i, 4);
            v = swap32(v);
            std::memcpy(p + i, &v, 4);
        }
    } else {
        (void)image;
        (void)n;
    }
}

// A bucket image of n bytes with `elems` slots: every field but the slots'
// key_start bytes.
inline void bucket(void *image, size_t n, int elems) {
    if constexpr (!host_is_file_order) {
        unsigned char *p = static_cast<unsigned char *>(image);
        words(p, n);
        // Swapping the key_start word again puts its bytes back as they were.
        for (int i = 0; i < elems; i++) {
            const size_t at = offsetof(hash_bucket, h_table) + size_t(i) * sizeof(bucket_element) +
                              offsetof(bucket_element, key_start);
            if (at + 4 <= n) words(p + at, 4);
        }
    } else {
        (void)image;
        (void)n;
        (void)elems;
    }
}

// A little-endian 32-bit field read from raw file bytes, and written to them.
inline int32_t get32(const void *bytes) {
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}
inline void put32(void *bytes, int32_t v) {
    unsigned char *b = static_cast<unsigned char *>(bytes);
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(u >> (8 * i));
}

} // namespace vesk_order

#endif // VESK_VESKBYTEORDER_H
