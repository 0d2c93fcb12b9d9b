// fetch.cpp - fetch(): dbm_fetch() on the old interface's database, sharing
// its result buffer.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT datum fetch(datum key) { return dbm_fetch(_vesk_file, key); }

} // extern "C"
