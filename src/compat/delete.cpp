// delete.cpp - delete(): removes a record of the old interface's database.
// C++ cannot name a function after its keyword, so the function is written
// as old_delete and an assembler label gives it the symbol delete (with the
// platform's prefix for C symbols, if it has one).  dbm_old_delete() is the
// same call under a name that C++ callers can use.
#include "dbmcompat.h"

#define VESK_STRING2(x) #x
#define VESK_STRING(x) VESK_STRING2(x)
#define VESK_C_SYMBOL(name) VESK_STRING(__USER_LABEL_PREFIX__) name

extern "C" {

VESK_COMPAT_EXPORT int old_delete(datum key) __asm__(VESK_C_SYMBOL("delete"));

VESK_COMPAT_EXPORT int old_delete(datum key) { return dbm_delete(_vesk_file, key); }

VESK_COMPAT_EXPORT int dbm_old_delete(datum key) { return dbm_delete(_vesk_file, key); }

} // extern "C"
