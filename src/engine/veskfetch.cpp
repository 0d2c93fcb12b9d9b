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

static datum fetch_call(vesk_file_info *dbf, datum key) {
    datum result = {nullptr, 0};
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return result;
    }
    char *dptr = nullptr;
    int hash_val;
    int elem_loc = _vesk_findkey(dbf, key, &dptr, &hash_val);
    if (elem_loc == -1) {
        _vesk_set_errno(dbf, VESK_ERR_ITEM_NOT_FOUND);
        return result;
    }
    const int size = dbf->bucket->h_table[elem_loc].data_size;
    result.dptr = static_cast<char *>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (result.dptr == nullptr) _vesk_fatal(dbf, "malloc error");
    std::memcpy(result.dptr, dptr, static_cast<size_t>(size));
    result.dsize = size;
    return result;
}

VESK_EXPORT datum vesk_fetch(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, datum{nullptr, 0}, [&] {
        // Shared mode: again while the writer changed the file meanwhile.
        return _vesk_shared_read(dbf, [&] { return fetch_call(dbf, key); }, [](datum d) { std::free(d.dptr); });
    });
}

} // extern "C"
