// veskdefs.h - the on-disk records of a vesk database file and the
// in-memory records built around them (handle, bucket cache entries).
//
// Every on-disk record is a raw little-endian image with 32-bit fields and
// no padding; the static_asserts below pin each size and offset so that a
// file written here holds exactly the bytes of the format on any platform.
#ifndef VESK_VESKDEFS_H
#define VESK_VESKDEFS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vesk.h"

static_assert(std::endian::native == std::endian::little,
              "vesk images are raw little-endian; a big-endian port needs byte swapping");

// File offsets inside a database are signed 32-bit, whatever the platform's off_t.
typedef int32_t vesk_off_t;

constexpr int32_t VESK_HEADER_MAGIC = 0x13579ACE;
constexpr int VESK_BUCKET_AVAIL_SLOTS = 6;
constexpr int VESK_KEY_START_LEN = 4;
constexpr int VESK_MIN_BLOCK_SIZE = 512;
// Largest block size: a new file ends its first free block at 4 x block size,
// which must fit a 32-bit offset; vesk never makes (so never trusts) a larger block.
constexpr int32_t VESK_MAX_BLOCK_SIZE = 1 << 28;
// Largest offset a 32-bit signed field can hold: the file never grows past it.
constexpr int64_t VESK_MAX_OFFSET = INT32_MAX;

// A temporary buffer from the runtime's allocator, zero-filled like every
// image, and freed when it goes out of scope (images that a handle keeps are
// plain allocations it frees itself).
struct vesk_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T> using vesk_buffer = std::unique_ptr<T, vesk_free_deleter>;
template <class T> vesk_buffer<T> vesk_zeroed(size_t bytes) {
    return vesk_buffer<T>(static_cast<T *>(std::calloc(1, bytes == 0 ? 1 : bytes)));
}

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
static_assert(vesk_bucket_elems_for(1024) == 48 && vesk_avail_size_for(1024) == 122 &&
              vesk_avail_block_len(122) == 508);

// The record of a bucket that was read most recently (key, then content).
struct data_cache_elem {
    int hash_val;
    int data_size;
    int key_size;
    char *dptr;
    int elem_loc;
};

// One entry of the bucket cache.
struct cache_elem {
    hash_bucket *ca_bucket;
    vesk_off_t ca_adr; // 0 = holds no reachable bucket
    char ca_changed;
    data_cache_elem ca_data;
};

// The handle of an open database.
struct vesk_file_info {
    char *name;
    int read_write; // 0 reader, 1 writer
    int fast_write;
    int central_free;
    int coalesce_blocks;
    int file_locking;
    vesk_fatal_func fatal_err;
    int desc;
    vesk_file_header *header;
    vesk_off_t *dir;
    cache_elem *bucket_cache;
    int cache_size;
    int last_read;
    hash_bucket *bucket;
    int bucket_dir;
    cache_elem *cache_entry;
    char header_changed;
    char directory_changed;
    char bucket_changed;
    char second_changed;
};

#endif // VESK_VESKDEFS_H
