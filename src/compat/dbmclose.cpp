// dbmclose.cpp - dbm_close(): closes the handle.  The library's result
// buffers outlive it until the next call of their family.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT void dbm_close(DBM *db) {
    if (db != nullptr) vesk_close(db);
}

} // extern "C"
