// findkey.cpp - the search of a key in its bucket, and the reading of one
// record into the cached record of the current cache entry.
//
// A slot keeps the key's hash, length and first four bytes, so the probe
// reads a record only when all three match; the last record read per bucket
// stays cached, so a repeated lookup reads nothing.  A record whose key does
// not begin with its slot's first bytes is a damaged bucket: a walk would
// list a key that no lookup finds.
#include <cstdlib>
#include <cstring>

#include "cacheindex.h"
#include "extern.h"
#include "pager.h"
#include "shared.h"

vesk_status _vesk_record_of(vesk_file_info *dbf, int elem_loc, char **rec) {
    data_cache_elem &r = dbf->cache_entry->ca_data;
    const bucket_element &s = dbf->bucket->h_table[elem_loc];
    _vesk_shared_noted(dbf, s.data_pointer, int64_t{s.key_size} + s.data_size); // read now or before
    if (r.elem_loc == elem_loc) {
        *rec = r.dptr;
        return vesk_status::success();
    }

    // The buffer of the entry's previous record is kept when it is large
    // enough: most records of a file are of similar sizes.
    const int64_t len = int64_t{s.key_size} + s.data_size;
    const int64_t want = len == 0 ? 1 : len;
    r.elem_loc = -1; // until the record is in
    if (r.dptr == nullptr || r.capacity < want) {
        std::free(r.dptr);
        r.dptr = static_cast<char *>(std::malloc(static_cast<size_t>(want)));
        r.capacity = r.dptr != nullptr ? want : 0;
        if (r.dptr == nullptr) return vesk_status::nomem("malloc error");
    }
    r.key_size = s.key_size;
    r.data_size = s.data_size;
    r.hash_val = s.hash_value;
    if (vesk_status st = _vesk_pager_read(dbf, s.data_pointer, r.dptr, len); !st) return st;
    const size_t start_len = static_cast<size_t>(s.key_size < VESK_KEY_START_LEN ? s.key_size : VESK_KEY_START_LEN);
    if (std::memcmp(r.dptr, s.key_start, start_len) != 0) {
        _vesk_cache_set_adr(dbf, dbf->cache_entry, 0); // never trust the image again, whatever the fatal function does
        return vesk_status::damaged("damaged bucket");
    }
    r.elem_loc = elem_loc;
    *rec = r.dptr;
    return vesk_status::success();
}

vesk_status _vesk_lookup(vesk_file_info *dbf, datum key, int *elem_loc, char **dptr, int *new_hash_val) {
    *elem_loc = -1;
    const int h = _vesk_hash(key);
    *new_hash_val = h;
    if (vesk_status s = _vesk_bucket_of(dbf, h >> (31 - dbf->header->dir_bits)); !s) return s;

    const size_t ksize = static_cast<size_t>(key.dsize);
    const data_cache_elem &r = dbf->cache_entry->ca_data;
    if (r.elem_loc != -1 && r.hash_val == h && r.key_size == key.dsize && r.dptr != nullptr &&
        (ksize == 0 || std::memcmp(r.dptr, key.dptr, ksize) == 0)) {
        const bucket_element &s = dbf->bucket->h_table[r.elem_loc];
        _vesk_shared_noted(dbf, s.data_pointer, int64_t{s.key_size} + s.data_size);
        *dptr = r.dptr + key.dsize;
        *elem_loc = r.elem_loc;
        return vesk_status::success();
    }

    const int elems = dbf->header->bucket_elems;
    const int home = h % elems;
    const size_t start_len = ksize < VESK_KEY_START_LEN ? ksize : VESK_KEY_START_LEN;
    int loc = home;
    do {
        const bucket_element &s = dbf->bucket->h_table[loc];
        if (s.hash_value == -1) return vesk_status::success();
        if (s.hash_value == h && s.key_size == key.dsize &&
            (start_len == 0 || std::memcmp(s.key_start, key.dptr, start_len) == 0)) {
            char *rec = nullptr;
            if (vesk_status st = _vesk_record_of(dbf, loc, &rec); !st) return st;
            if (ksize == 0 || std::memcmp(rec, key.dptr, ksize) == 0) {
                *dptr = rec + key.dsize;
                *elem_loc = loc;
                return vesk_status::success();
            }
        }
        loc = (loc + 1) % elems;
    } while (loc != home);
    return vesk_status::success();
}

extern "C" {

VESK_EXPORT char *_vesk_read_entry(vesk_file_info *dbf, int elem_loc) {
    char *rec = nullptr;
    _vesk_ok_or_fail(dbf, _vesk_record_of(dbf, elem_loc, &rec));
    return rec;
}

VESK_EXPORT int _vesk_findkey(vesk_file_info *dbf, datum key, char **dptr, int *new_hash_val) {
    int loc = -1;
    _vesk_ok_or_fail(dbf, _vesk_lookup(dbf, key, &loc, dptr, new_hash_val));
    return loc;
}

} // extern "C"
