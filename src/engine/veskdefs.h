// veskdefs.h - the in-memory records of the engine built around the on-disk
// ones of veskformat.h: the handle (with its database's file object),
// bucket cache entries, cached records, and the self-freeing temporary
// buffer.
#ifndef VESK_VESKDEFS_H
#define VESK_VESKDEFS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vesk.h"
#include "veskformat.h"
#include "veskio.h"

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

// The record of a bucket that was read most recently (key, then content).
struct data_cache_elem {
    int hash_val;
    int data_size;
    int key_size;
    char *dptr;
    int elem_loc;
    int64_t capacity; // bytes allocated at dptr
};

// One entry of the bucket cache.
struct cache_elem {
    hash_bucket *ca_bucket;
    vesk_off_t ca_adr; // 0 = holds no reachable bucket
    char ca_changed;
    data_cache_elem ca_data;
};

// A code that a call left and the errno that came with it (0 with code 0):
// what vesk_geterror() gives for a handle or a thread.
struct vesk_code {
    int code;
    int sys_errno;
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
    // The database's file object: every read and write of the database goes
    // through it (its table is the one the handle was opened with, or the
    // default).  desc is its descriptor as vesk_fdesc() gives it, kept equal
    // to file.fd.
    vesk_file file;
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
    // Crash safety and error reporting.
    // The directory entries a split changed in this update, [dir_lo, dir_hi);
    // an empty range (or dir_whole) writes the whole directory back.
    int dir_lo, dir_hi;
    char dir_whole;
    struct vesk_cache_index *cache_index; // bucket address -> cache entry (cacheindex.h)
    struct vesk_pager *pager;     // every byte to and from the file, the journal policy, the commit (pager.h); writers
    int tx_buffer;                // VESK_OPT_TX_BUFFER, 0 = the default bound
    int errors_return;            // VESK_OPEN_ERRORS: failures fail the handle (a code) instead of ending the process
    int failed;                   // the code that failed the handle; 0 while it works
    int failed_errno;             // errno of the failure that failed it
    vesk_code last;               // the code the last code-setting call on the handle left, with its errno (vesk_geterror)
    // File space that the store in progress may still take at the end of the
    // file for its allocations (veskstore.cpp); a spill never grows the file
    // into it.  0 outside a store.
    int64_t reserved;
    // The shared mode's side file and reader state (shared.h); null for a
    // classic handle.
    struct vesk_shared *shared;
};

#endif // VESK_VESKDEFS_H
