// dbmerror.cpp - dbm_error() and dbm_clearerr(): the ndbm error state, which
// is vesk_errno, the process's one error variable, whatever handle is given.
#include "dbmcompat.h"

extern "C" {

// An absent key and an insert on an existing key are answers that the calls
// give through their results (a null dptr, -1, 1), not errors.
VESK_COMPAT_EXPORT int dbm_error(DBM *) {
    if (vesk_errno == VESK_ERR_ITEM_NOT_FOUND || vesk_errno == VESK_ERR_CANNOT_REPLACE) return 0;
    return vesk_errno;
}

VESK_COMPAT_EXPORT int dbm_clearerr(DBM *) {
    vesk_errno = VESK_NO_ERROR;
    return 0;
}

} // extern "C"
