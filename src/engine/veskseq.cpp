// veskseq.cpp - walking all keys: buckets in the order of the first directory
// entry naming them, slots in order.  There is no cursor: each step looks the
// caller's previous key up again.
#include <cstdlib>
#include <cstring>

#include "cacheindex.h"
#include "extern.h"
#include "pager.h"
#include "guard.h"
#include "shared.h"

namespace {

vesk_status damaged(vesk_file_info *dbf) {
    _vesk_cache_set_adr(dbf, dbf->cache_entry, 0); // never trust the image again, whatever the fatal function does
    return vesk_status::damaged("damaged bucket");
}

// Whether the probe from slot `home` meets slot elem_loc (holding `key`)
// before any other slot holding the same key and before an empty slot (*finds):
// a lookup of the key then finds this very slot.  Other slots are read only
// when their hash, length and first bytes all match, which only colliding
// keys do.
vesk_status lookup_finds(vesk_file_info *dbf, int home, int elem_loc, datum key, bool *finds) {
    *finds = false;
    const hash_bucket *b = dbf->bucket;
    const int elems = dbf->header->bucket_elems;
    const bucket_element &mine = b->h_table[elem_loc];
    const size_t size = static_cast<size_t>(key.dsize);
    const size_t start_len = size < VESK_KEY_START_LEN ? size : VESK_KEY_START_LEN;
    for (int j = home; j != elem_loc; j = (j + 1) % elems) {
        const bucket_element &s = b->h_table[j];
        if (s.hash_value == -1) return vesk_status::success();
        if (s.hash_value != mine.hash_value || s.key_size != mine.key_size ||
            std::memcmp(s.key_start, mine.key_start, start_len) != 0)
            continue;
        if (size == 0) return vesk_status::success();
        auto other = vesk_zeroed<char>(size);
        if (other == nullptr) return vesk_status::nomem("malloc error");
        if (vesk_status st = _vesk_pager_read(dbf, s.data_pointer, other.get(), static_cast<int64_t>(size)); !st)
            return st;
        if (std::memcmp(other.get(), key.dptr, size) == 0) return vesk_status::success();
    }
    *finds = true;
    return vesk_status::success();
}

// Fills return_val with a copy of the next key after slot elem_loc of the
// current bucket, moving on through the directory; leaves it alone at the end.
vesk_status get_next_key(vesk_file_info *dbf, int elem_loc, datum *return_val) {
    const int elems = dbf->header->bucket_elems;
    const int entries = dbf->header->dir_size / 4;
    for (;;) {
        elem_loc++;
        if (elem_loc == elems) {
            while (dbf->bucket_dir < entries && dbf->dir[dbf->bucket_dir] == dbf->cache_entry->ca_adr)
                dbf->bucket_dir++;
            if (dbf->bucket_dir >= entries) return vesk_status::success();
            if (vesk_status s = _vesk_bucket_of(dbf, dbf->bucket_dir); !s) return s;
            elem_loc = 0;
        }
        if (dbf->bucket->h_table[elem_loc].hash_value != -1) break;
    }
    char *rec = nullptr;
    if (vesk_status s = _vesk_record_of(dbf, elem_loc, &rec); !s) return s;
    const int size = dbf->bucket->h_table[elem_loc].key_size;
    if (vesk_status s = _vesk_check_walked_slot(dbf, elem_loc, rec); !s) return s;
    char *copy = static_cast<char *>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (copy == nullptr) return vesk_status::nomem("malloc error");
    std::memcpy(copy, rec, static_cast<size_t>(size));
    return_val->dsize = size;
    return_val->dptr = copy;
    return vesk_status::success();
}

} // namespace

vesk_status _vesk_check_walked_slot(vesk_file_info *dbf, int elem_loc, const char *rec) {
    const int size = dbf->bucket->h_table[elem_loc].key_size;
    const int elems = dbf->header->bucket_elems;
    // The next step looks this key up by its hash: a slot whose hash is not
    // its key's, or a key whose hash leads to another bucket, would end the
    // walk there without a word (a dump or rebuild would miss every later
    // record), so either is a damaged bucket.  So is a slot that the lookup
    // would not reach (an empty slot lies between the key's home slot and
    // it: fetch answers "not found" for a key the walk lists) or that holds
    // a key an earlier slot of the probe holds too (the walk would list it
    // twice).  Of any two slots holding one key, the walk meets the later in
    // probe order after its home slot and the earlier one, so a complete
    // walk lists no key twice.
    datum key{const_cast<char *>(rec), size};
    const int hash = _vesk_hash(key);
    if (hash != dbf->bucket->h_table[elem_loc].hash_value ||
        dbf->dir[hash >> (31 - dbf->header->dir_bits)] != dbf->cache_entry->ca_adr)
        return damaged(dbf);
    bool finds = false;
    if (vesk_status s = lookup_finds(dbf, hash % elems, elem_loc, key, &finds); !s) return s;
    return finds ? vesk_status::success() : damaged(dbf);
}

extern "C" {

// The end of a walk is {null, 0}.
static datum firstkey_call(vesk_file_info *dbf) {
    datum result = {nullptr, 0};
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    vesk_status s = _vesk_bucket_of(dbf, 0);
    if (s) s = get_next_key(dbf, -1, &result);
    return s ? result : _vesk_failed(dbf, s, datum{nullptr, 0});
}

static datum nextkey_call(vesk_file_info *dbf, datum key) {
    datum result = {nullptr, 0};
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return result;
    }
    if (key.dptr == nullptr) return result; // {null, 0}: the end of a walk, passed back
    char *dptr;
    int hash_val;
    int elem_loc = -1;
    vesk_status s = _vesk_lookup(dbf, key, &elem_loc, &dptr, &hash_val);
    if (s && elem_loc != -1) s = get_next_key(dbf, elem_loc, &result);
    return s ? result : _vesk_failed(dbf, s, datum{nullptr, 0});
}

// A step of the shared mode's walk, under the change counter.
static datum shared_step(vesk_file_info *dbf, const datum *after) {
    datum result = {nullptr, 0};
    const vesk_status s = _vesk_shared_read(
        dbf, [&] { return _vesk_shared_step(dbf, after, &result); },
        [&] {
            std::free(result.dptr);
            result = datum{nullptr, 0};
        },
        true);
    return s ? result : _vesk_failed(dbf, s, datum{nullptr, 0});
}

VESK_EXPORT datum vesk_firstkey(vesk_file_info *dbf) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        // Shared mode: the walk in hash order, under the change counter.
        if (dbf->shared != nullptr) return shared_step(dbf, nullptr);
        return firstkey_call(dbf);
    });
}

VESK_EXPORT datum vesk_nextkey(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        if (dbf->shared != nullptr && _vesk_key_ok(key) && key.dptr != nullptr) return shared_step(dbf, &key);
        return nextkey_call(dbf, key);
    });
}

} // extern "C"
