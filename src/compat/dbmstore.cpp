// dbmstore.cpp - dbm_store(): vesk_store() with the same flags
// (DBM_INSERT is VESK_STORE_INSERT, DBM_REPLACE is VESK_STORE_REPLACE).
#include "dbmcompat.h"

static_assert(DBM_INSERT == VESK_STORE_INSERT && DBM_REPLACE == VESK_STORE_REPLACE);

extern "C" {

VESK_COMPAT_EXPORT int dbm_store(DBM *db, datum key, datum content, int flags) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return vesk_store(db, key, content, flags);
}

} // extern "C"
