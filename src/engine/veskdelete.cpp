// veskdelete.cpp - vesk_delete(): removes a key's record.  Emptying a slot
// would cut the probe sequence of later keys, so the slots between the hole
// and the next empty slot are moved back where their home slot allows.
#include <cstdlib>

#include "extern.h"
#include "guard.h"
#include "pager.h"

extern "C" {

static int delete_call(vesk_file_info *dbf, datum key) {
    if (dbf->read_write != 1) {
        _vesk_set_errno(dbf, VESK_ERR_READER_CANT_DELETE);
        return -1;
    }
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return -1;
    }
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    char *dptr;
    int hash_val;
    int e = -1;
    if (vesk_status s = _vesk_lookup(dbf, key, &e, &dptr, &hash_val); !s) return _vesk_failed(dbf, s, -1);
    if (e == -1) {
        _vesk_set_errno(dbf, VESK_ERR_ITEM_NOT_FOUND);
        return -1;
    }

    hash_bucket *b = dbf->bucket;
    const vesk_off_t free_adr = b->h_table[e].data_pointer;
    const int free_size = b->h_table[e].key_size + b->h_table[e].data_size;
    b->h_table[e].hash_value = -1;
    b->count--;

    const int n = dbf->header->bucket_elems;
    int hole = e;
    int i = (e + 1) % n;
    while (i != hole && b->h_table[i].hash_value != -1) {
        const int home = b->h_table[i].hash_value % n;
        const bool move = hole < i ? (home <= hole || home > i) : (home <= hole && home > i);
        if (move) {
            b->h_table[hole] = b->h_table[i];
            b->h_table[i].hash_value = -1;
            hole = i;
        }
        i = (i + 1) % n;
    }

    if (vesk_status s = _vesk_free_space(dbf, free_adr, free_size); !s) return _vesk_failed(dbf, s, -1);

    dbf->bucket_changed = 1;
    data_cache_elem &r = dbf->cache_entry->ca_data;
    std::free(r.dptr);
    r.dptr = nullptr;
    r.hash_val = -1;
    r.key_size = 0;
    r.elem_loc = -1;
    if (vesk_status s = _vesk_write_back(dbf); !s) return _vesk_failed(dbf, s, -1);
    return 0;
}

VESK_EXPORT int vesk_delete(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, -1, [&] { return delete_call(dbf, key); });
}

} // extern "C"
