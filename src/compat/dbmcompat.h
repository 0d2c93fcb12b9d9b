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

// libvesk's setter of a call's code (in the handle when not null, the
// thread's slot and vesk_errno): the compatibility calls' own refusals set
// their codes through it as the native calls do.
VESK_EXPORT void _vesk_set_errno(vesk_file_info *dbf, vesk_error code);

} // extern "C"

#endif // VESK_DBMCOMPAT_H
