// pagecache.cpp - the pager's bucket cache (pager.h): a fixed array of
// images reused in plain rotation, found by address through its index
// (cacheindex.h).  A miss takes entry (last_read + 1) mod cache_size,
// writing it back first if it was changed; the rotation decides which stale
// bytes reach unused slots of new buckets, so it is part of what makes the
// file's bytes.  The entries live in the handle's fields (bucket_cache,
// cache_size, last_read, and the current entry cache_entry with its image
// bucket), which the engine reads; only this file and a transaction's
// rollback (pager.cpp) move the rotation.
#include <cstdlib>

#include "cacheindex.h"
#include "extern.h"
#include "pager.h"

namespace {

vesk_status write_entry(vesk_file_info *dbf, cache_elem *e) {
    if (vesk_status s = _vesk_pager_write_bucket(dbf, e->ca_adr, e->ca_bucket); !s) return s;
    e->ca_changed = 0;
    e->ca_data.hash_val = -1;
    e->ca_data.elem_loc = -1;
    return vesk_status::success();
}

} // namespace

vesk_status _vesk_pager_bucket(vesk_file_info *dbf, vesk_off_t adr, bool *read) {
    *read = false;
    if (dbf->cache_entry->ca_adr == adr) return vesk_status::success();

    const int hit = _vesk_cache_find(dbf, adr);
    if (hit >= 0) {
        dbf->bucket = dbf->bucket_cache[hit].ca_bucket;
        dbf->cache_entry = &dbf->bucket_cache[hit];
        return vesk_status::success();
    }

    dbf->last_read = (dbf->last_read + 1) % dbf->cache_size;
    cache_elem *e = &dbf->bucket_cache[dbf->last_read];
    if (e->ca_changed) {
        if (vesk_status s = write_entry(dbf, e); !s) return s;
    }
    _vesk_pager_forget(dbf, e->ca_adr);
    _vesk_cache_set_adr(dbf, e, adr);
    dbf->bucket = e->ca_bucket;
    dbf->cache_entry = e;
    e->ca_data.elem_loc = -1;
    e->ca_changed = 0;
    *read = true;
    return _vesk_pager_read_bucket(dbf, adr, dbf->bucket);
}

vesk_status _vesk_pager_take_entry(vesk_file_info *dbf, int *entry) {
    do {
        dbf->last_read = (dbf->last_read + 1) % dbf->cache_size;
    } while (dbf->bucket_cache[dbf->last_read].ca_bucket == dbf->bucket);
    cache_elem *e = &dbf->bucket_cache[dbf->last_read];
    *entry = dbf->last_read;
    return e->ca_changed ? write_entry(dbf, e) : vesk_status::success();
}

extern "C" {

VESK_EXPORT void _vesk_write_bucket(vesk_file_info *dbf, cache_elem *ca_entry) {
    _vesk_ok_or_fail(dbf, write_entry(dbf, ca_entry));
}

} // extern "C"

vesk_status _vesk_write_entry(vesk_file_info *dbf, cache_elem *ca_entry) { return write_entry(dbf, ca_entry); }

extern "C" {

// Builds the bucket cache.  A creation that runs out of memory part-way
// frees what it built and leaves the handle without a cache.
VESK_EXPORT int _vesk_init_cache(vesk_file_info *dbf, int size) {
    if (dbf->bucket_cache != nullptr) return 0;
    if (size < 1) size = 1;
    auto *cache = static_cast<cache_elem *>(std::calloc(static_cast<size_t>(size), sizeof(cache_elem)));
    if (cache == nullptr) {
        _vesk_set_errno(dbf, VESK_ERR_MALLOC);
        return -1;
    }
    for (int i = 0; i < size; i++) {
        cache[i].ca_bucket = static_cast<hash_bucket *>(std::calloc(1, static_cast<size_t>(dbf->header->bucket_size)));
        if (cache[i].ca_bucket == nullptr) {
            for (int j = 0; j < i; j++) std::free(cache[j].ca_bucket);
            std::free(cache);
            _vesk_set_errno(dbf, VESK_ERR_MALLOC);
            return -1;
        }
        cache[i].ca_adr = 0;
        cache[i].ca_changed = 0;
        cache[i].ca_data.hash_val = -1;
        cache[i].ca_data.elem_loc = -1;
        cache[i].ca_data.dptr = nullptr;
    }
    dbf->bucket_cache = cache;
    dbf->cache_size = size;
    if (!_vesk_cache_index_make(dbf, size)) {
        for (int j = 0; j < size; j++) std::free(cache[j].ca_bucket);
        std::free(cache);
        dbf->bucket_cache = nullptr;
        dbf->cache_size = 0;
        _vesk_set_errno(dbf, VESK_ERR_MALLOC);
        return -1;
    }
    dbf->bucket = cache[0].ca_bucket;
    dbf->cache_entry = &cache[0];
    return 0;
}

VESK_EXPORT void _vesk_drop_cache(vesk_file_info *dbf) {
    if (dbf->bucket_cache == nullptr) return;
    for (int i = 0; i < dbf->cache_size; i++) {
        std::free(dbf->bucket_cache[i].ca_bucket);
        std::free(dbf->bucket_cache[i].ca_data.dptr);
    }
    std::free(dbf->bucket_cache);
    dbf->bucket_cache = nullptr;
    _vesk_cache_index_free(dbf);
    dbf->cache_size = 0;
    dbf->bucket = nullptr;
    dbf->cache_entry = nullptr;
}

} // extern "C"
