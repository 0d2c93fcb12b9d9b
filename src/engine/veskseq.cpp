// veskseq.cpp - walking all keys: buckets in the order of the first directory
// entry naming them, slots in order.  There is no cursor: each step looks the
// caller's previous key up again.
#include <cstdlib>
#include <cstring>

#include "cacheindex.h"
#include "extern.h"
#include "fileio.h"
#include "guard.h"
#include "shared.h"

namespace {

[[noreturn]] void damaged(vesk_file_info *dbf) {
    _vesk_cache_set_adr(dbf, dbf->cache_entry, 0); // never trust the image again, whatever the fatal function does
    _vesk_fatal(dbf, "damaged bucket");
}

// True when the probe from slot `home` meets slot elem_loc (holding `key`)
// before any other slot holding the same key and before an empty slot: a
// lookup of the key then finds this very slot.  Other slots are read only
// when their hash, length and first bytes all match, which only colliding
// keys do.
bool lookup_finds(vesk_file_info *dbf, int home, int elem_loc, datum key) {
    const hash_bucket *b = dbf->bucket;
    const int elems = dbf->header->bucket_elems;
    const bucket_element &mine = b->h_table[elem_loc];
    const size_t size = static_cast<size_t>(key.dsize);
    const size_t start_len = size < VESK_KEY_START_LEN ? size : VESK_KEY_START_LEN;
    for (int j = home; j != elem_loc; j = (j + 1) % elems) {
        const bucket_element &s = b->h_table[j];
        if (s.hash_value == -1) return false;
        if (s.hash_value != mine.hash_value || s.key_size != mine.key_size ||
            std::memcmp(s.key_start, mine.key_start, start_len) != 0)
            continue;
        if (size == 0) return false;
        auto other = vesk_zeroed<char>(size);
        if (other == nullptr) _vesk_fatal(dbf, "malloc error");
        _vesk_read_at(dbf, s.data_pointer, other.get(), static_cast<int64_t>(size));
        if (std::memcmp(other.get(), key.dptr, size) == 0) return false;
    }
    return true;
}

// Fills return_val with a copy of the next key after slot elem_loc of the
// current bucket, moving on through the directory; leaves it alone at the end.
void get_next_key(vesk_file_info *dbf, int elem_loc, datum *return_val) {
    const int elems = dbf->header->bucket_elems;
    const int entries = dbf->header->dir_size / 4;
    for (;;) {
        elem_loc++;
        if (elem_loc == elems) {
            while (dbf->bucket_dir < entries && dbf->dir[dbf->bucket_dir] == dbf->cache_entry->ca_adr)
                dbf->bucket_dir++;
            if (dbf->bucket_dir >= entries) return;
            _vesk_get_bucket(dbf, dbf->bucket_dir);
            elem_loc = 0;
        }
        if (dbf->bucket->h_table[elem_loc].hash_value != -1) break;
    }
    char *rec = _vesk_read_entry(dbf, elem_loc);
    const int size = dbf->bucket->h_table[elem_loc].key_size;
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
    const int hash = _vesk_hash(datum{rec, size});
    if (hash != dbf->bucket->h_table[elem_loc].hash_value ||
        dbf->dir[hash >> (31 - dbf->header->dir_bits)] != dbf->cache_entry->ca_adr ||
        !lookup_finds(dbf, hash % elems, elem_loc, datum{rec, size}))
        damaged(dbf);
    return_val->dsize = size;
    return_val->dptr = static_cast<char *>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (return_val->dptr == nullptr) _vesk_fatal(dbf, "malloc error");
    std::memcpy(return_val->dptr, rec, static_cast<size_t>(size));
}

} // namespace

extern "C" {

// The end of a walk is {null, 0}.
static datum firstkey_call(vesk_file_info *dbf) {
    datum result = {nullptr, 0};
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    _vesk_get_bucket(dbf, 0);
    get_next_key(dbf, -1, &result);
    return result;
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
    const int elem_loc = _vesk_findkey(dbf, key, &dptr, &hash_val);
    if (elem_loc != -1) get_next_key(dbf, elem_loc, &result);
    return result;
}

VESK_EXPORT datum vesk_firstkey(vesk_file_info *dbf) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        // Shared mode: the walk in hash order, under the change counter.
        if (dbf->shared != nullptr)
            return _vesk_shared_read(dbf, [&] { return _vesk_shared_step(dbf, nullptr); }, [](datum d) { std::free(d.dptr); });
        return firstkey_call(dbf);
    });
}

VESK_EXPORT datum vesk_nextkey(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        if (dbf->shared != nullptr && _vesk_key_ok(key) && key.dptr != nullptr)
            return _vesk_shared_read(dbf, [&] { return _vesk_shared_step(dbf, &key); }, [](datum d) { std::free(d.dptr); });
        return nextkey_call(dbf, key);
    });
}

} // extern "C"
