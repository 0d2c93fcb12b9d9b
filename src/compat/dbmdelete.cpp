// dbmdelete.cpp - dbm_delete(): vesk_delete() on the handle.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbm_delete(DBM *db, datum key) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return vesk_delete(db, key);
}

} // extern "C"
