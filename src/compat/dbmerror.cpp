// dbmerror.cpp - dbm_error() and dbm_clearerr(): the ndbm error state, which
// is vesk_errno, the process's one error variable, whatever handle is given.
#include <atomic>

#include "dbmcompat.h"

extern "C" {

// An absent key and an insert on an existing key are answers that the calls
// give through their results (a null dptr, -1, 1), not errors.  The read is
// atomic, as the library's writes of vesk_errno are.
VESK_COMPAT_EXPORT int dbm_error(DBM *) {
    const int code = std::atomic_ref<vesk_error>(vesk_errno).load(std::memory_order_relaxed);
    if (code == VESK_ERR_ITEM_NOT_FOUND || code == VESK_ERR_CANNOT_REPLACE) return 0;
    return code;
}

VESK_COMPAT_EXPORT int dbm_clearerr(DBM *db) {
    _vesk_set_errno(db, VESK_NO_ERROR);
    return 0;
}

} // extern "C"
