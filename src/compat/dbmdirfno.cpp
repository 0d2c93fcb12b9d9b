// dbmdirfno.cpp - dbm_dirfno(): the descriptor of the database file (there
// is no separate directory file).
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbm_dirfno(DBM *db) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return vesk_fdesc(db);
}

} // extern "C"
