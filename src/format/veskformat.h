// veskformat.h - the vesk file format in one place: the on-disk records,
// their sizes and field offsets, every limit of the format, the sizes that
// creation derives from a block size, and the small arithmetic that reads
// of the format share.
//
// Every on-disk record is a little-endian image of 32-bit fields with no
// padding; the static_asserts pin each size and offset.  In memory the
// images hold the host's byte order; veskbyteorder.h converts at the file's
// edge, so that every host writes the same bytes.
#ifndef VESK_VESKFORMAT_H
#define VESK_VESKFORMAT_H

#include <cstddef>
#include <cstdint>

// File offsets inside a database are signed 32-bit, whatever the platform's off_t.
typedef int32_t vesk_off_t;

constexpr int32_t VESK_HEADER_MAGIC = 0x13579ACE;
constexpr int VESK_BUCKET_AVAIL_SLOTS = 6;
constexpr int VESK_KEY_START_LEN = 4;

// Limits of the format.
constexpr int VESK_MIN_BLOCK_SIZE = 512;
// A new file ends its first free block at 4 x block size, which must fit a
// 32-bit offset; vesk never makes (so never trusts) a larger block.
constexpr int32_t VESK_MAX_BLOCK_SIZE = 1 << 28;
// Largest offset a 32-bit signed field can hold: the file never grows past it.
constexpr int64_t VESK_MAX_OFFSET = INT32_MAX;
// A directory has at most 2^28 entries (dir_bits <= 28).
constexpr int VESK_MAX_DIR_BITS = 28;

// One free chunk of file space.
struct avail_elem {
    int32_t av_size;
    vesk_off_t av_adr;
};

// A table of free chunks: embedded in the header, or an avail block on disk.
// av_table really holds `size` entries (header) or size/2 + 1 (a block).
struct avail_block {
    int32_t size;
    int32_t count;
    vesk_off_t next_block;
    avail_elem av_table[1];
};

// The header block at offset 0 (block_size bytes; the image is the whole block).
struct vesk_file_header {
    int32_t header_magic;
    int32_t block_size;
    vesk_off_t dir;
    int32_t dir_size;
    int32_t dir_bits;
    int32_t bucket_size;
    int32_t bucket_elems;
    vesk_off_t next_block;
    avail_block avail;
};

// One slot of a bucket.
struct bucket_element {
    int32_t hash_value; // -1 marks an empty slot
    char key_start[VESK_KEY_START_LEN];
    vesk_off_t data_pointer;
    int32_t key_size;
    int32_t data_size;
};

// A bucket (bucket_size bytes); h_table really holds bucket_elems slots.
struct hash_bucket {
    int32_t av_count;
    avail_elem bucket_avail[VESK_BUCKET_AVAIL_SLOTS];
    int32_t bucket_bits;
    int32_t count;
    bucket_element h_table[1];
};

static_assert(sizeof(avail_elem) == 8);
static_assert(offsetof(avail_elem, av_size) == 0 && offsetof(avail_elem, av_adr) == 4);
static_assert(sizeof(avail_block) == 20);
static_assert(offsetof(avail_block, size) == 0 && offsetof(avail_block, count) == 4 &&
              offsetof(avail_block, next_block) == 8 && offsetof(avail_block, av_table) == 12);
static_assert(sizeof(vesk_file_header) == 52);
static_assert(offsetof(vesk_file_header, header_magic) == 0);
static_assert(offsetof(vesk_file_header, block_size) == 4);
static_assert(offsetof(vesk_file_header, dir) == 8);
static_assert(offsetof(vesk_file_header, dir_size) == 12);
static_assert(offsetof(vesk_file_header, dir_bits) == 16);
static_assert(offsetof(vesk_file_header, bucket_size) == 20);
static_assert(offsetof(vesk_file_header, bucket_elems) == 24);
static_assert(offsetof(vesk_file_header, next_block) == 28);
static_assert(offsetof(vesk_file_header, avail) == 32);
static_assert(sizeof(bucket_element) == 20);
static_assert(offsetof(bucket_element, hash_value) == 0 && offsetof(bucket_element, key_start) == 4 &&
              offsetof(bucket_element, data_pointer) == 8 && offsetof(bucket_element, key_size) == 12 &&
              offsetof(bucket_element, data_size) == 16);
static_assert(sizeof(hash_bucket) == 80);
static_assert(offsetof(hash_bucket, av_count) == 0 && offsetof(hash_bucket, bucket_avail) == 4 &&
              offsetof(hash_bucket, bucket_bits) == 52 && offsetof(hash_bucket, count) == 56 &&
              offsetof(hash_bucket, h_table) == 60);

// Byte offsets used when a single header field is written on its own.
constexpr int VESK_HDR_AVAIL_NEXT_OFFSET = 40;
static_assert(offsetof(vesk_file_header, avail) + offsetof(avail_block, next_block) ==
              VESK_HDR_AVAIL_NEXT_OFFSET);

// Sizes derived from a block size when a file is created.
constexpr int32_t vesk_bucket_elems_for(int32_t bucket_size) { return (bucket_size - 80) / 20 + 1; }
constexpr int32_t vesk_avail_size_for(int32_t block_size) { return (block_size - 52) / 8 + 1; }
constexpr int32_t vesk_avail_block_len(int32_t avail_size) { return avail_size * 4 + 20; }
// The most entries an avail block holds: the spilled half of a full header
// table (they fill vesk_avail_block_len past the block's 12-byte head).
constexpr int32_t vesk_avail_block_room(int32_t avail_size) { return avail_size / 2 + 1; }
static_assert(vesk_bucket_elems_for(1024) == 48 && vesk_avail_size_for(1024) == 122 &&
              vesk_avail_block_len(122) == 508 && 12 + 8 * vesk_avail_block_room(122) == 508);

// True for 1, 2, 4, ...
constexpr bool vesk_power_of_two(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The header checks that open and the salvage share.  True when the header
// has one of the format's block sizes and the bucket and avail table sizes
// creation derives from it.
constexpr bool vesk_geometry_fits(const vesk_file_header &h) {
    const int64_t bs = h.block_size;
    return bs >= VESK_MIN_BLOCK_SIZE && bs <= VESK_MAX_BLOCK_SIZE && vesk_power_of_two(bs) &&
           h.bucket_size == h.block_size && h.bucket_elems == vesk_bucket_elems_for(h.bucket_size) &&
           h.avail.size == vesk_avail_size_for(h.block_size);
}
// True when dir_bits is possible and the directory holds 2^dir_bits entries
// of 4 bytes (the check uses this one as well).
constexpr bool vesk_dir_fits_bits(const vesk_file_header &h) {
    return h.dir_bits >= 0 && h.dir_bits <= VESK_MAX_DIR_BITS && h.dir_size == (int64_t{4} << h.dir_bits);
}

// The smallest whole number of blocks (at least one) holding n bytes, in bytes.
constexpr int64_t vesk_whole_blocks(int64_t n, int64_t block) {
    return n <= block ? block : (n + block - 1) / block * block;
}

// The most by which next_block may lie past the end of a file that vesk
// wrote, for a file whose directory of dir_size bytes names `buckets`
// buckets: the space past the last written byte is free space handed out
// and never written.  A new file has one such block (its bucket's free
// block); each split adds at most three (the block it lists in a new
// bucket, the split bucket when it was made in the same update and never
// written, the block an empty record takes when no table lists anything),
// the last allocation leaves less than a block of its own unwritten, and
// directories given up within one update were never written, all of them
// together smaller than the directory in use.  See docs/allocation.md.
constexpr int64_t vesk_unwritten_limit(int64_t block_size, int64_t buckets, int64_t dir_size) {
    return 3 * (buckets < 1 ? 1 : buckets) * block_size + dir_size;
}

// True when [adr, adr + len) lies in handed-out space: past the header block
// and below next_block.
constexpr bool vesk_inside(int64_t adr, int64_t len, int64_t block_size, int64_t next_block) {
    return adr >= block_size && len >= 0 && adr + len <= next_block;
}

#endif // VESK_VESKFORMAT_H
