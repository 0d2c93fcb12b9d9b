// store.cpp - store(): inserts or replaces a record of the old interface's
// database; it never answers 1, since it always replaces.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int store(datum key, datum content) { return dbm_store(_vesk_file, key, content, DBM_REPLACE); }

} // extern "C"
