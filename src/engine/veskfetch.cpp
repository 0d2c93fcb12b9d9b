// veskfetch.cpp - vesk_fetch(): a malloc'ed copy of a key's content.
#include <cstdlib>
#include <cstring>

#include "extern.h"
#include "guard.h"
#include "shared.h"

extern "C" {

// A key with a negative size, or a null pointer with a non-zero size, is
// refused with VESK_ERR_ILLEGAL_DATA (shared by every call that takes a key).
VESK_EXPORT int _vesk_key_ok(datum key) { return key.dsize >= 0 && (key.dptr != nullptr || key.dsize == 0); }

// The fetch itself: *result set on success (left {null, 0} when absent).
static vesk_status fetch_step(vesk_file_info *dbf, datum key, datum *result) {
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return vesk_status::success();
    }
    char *dptr = nullptr;
    int hash_val;
    int elem_loc = -1;
    if (vesk_status s = _vesk_lookup(dbf, key, &elem_loc, &dptr, &hash_val); !s) return s;
    if (elem_loc == -1) {
        _vesk_set_errno(dbf, VESK_ERR_ITEM_NOT_FOUND);
        return vesk_status::success();
    }
    const int size = dbf->bucket->h_table[elem_loc].data_size;
    char *copy = static_cast<char *>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (copy == nullptr) return vesk_status::nomem("malloc error");
    std::memcpy(copy, dptr, static_cast<size_t>(size));
    *result = datum{copy, size};
    return vesk_status::success();
}

VESK_EXPORT datum vesk_fetch(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        // Shared mode: again while the writer changed the file meanwhile.
        datum result = {nullptr, 0};
        const vesk_status s = _vesk_shared_read(
            dbf, [&] { return fetch_step(dbf, key, &result); },
            [&] {
                std::free(result.dptr);
                result = datum{nullptr, 0};
            },
            true);
        return s ? result : _vesk_failed(dbf, s, datum{nullptr, 0});
    });
}

} // extern "C"
