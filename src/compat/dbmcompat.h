// dbmcompat.h - what the source files of the compatibility library share:
// both drop-in headers and the builder of the ".pag" file name.
#ifndef VESK_DBMCOMPAT_H
#define VESK_DBMCOMPAT_H

#include "../../include/vesk/compat/dbm.h"
#include "../../include/vesk/compat/ndbm.h"

extern "C" {

// A malloc'ed copy of `file` followed by ".pag", or null when memory runs
// out (dbmopen.cpp).  Private to the compatibility library.
char *_vesk_pag_name(const char *file);

} // extern "C"

#endif // VESK_DBMCOMPAT_H
