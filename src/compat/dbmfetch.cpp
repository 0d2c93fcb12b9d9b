// dbmfetch.cpp - dbm_fetch(): the key's content, kept in the library-owned
// buffer _vesk_fetch_val, which replaces (and frees) the previous one.
#include <cstdlib>

#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT datum dbm_fetch(DBM *db, datum key) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return datum{nullptr, 0};
    }
    datum result = vesk_fetch(db, key);
    std::free(_vesk_fetch_val);
    _vesk_fetch_val = result.dptr;
    return result;
}

} // extern "C"
