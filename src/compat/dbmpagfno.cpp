// dbmpagfno.cpp - dbm_pagfno(): the descriptor of the database file, the
// same one dbm_dirfno() gives.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbm_pagfno(DBM *db) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return vesk_fdesc(db);
}

} // extern "C"
