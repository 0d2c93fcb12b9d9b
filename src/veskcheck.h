// veskcheck.h - the structural check of a database file and of an open
// handle's state, shared by the tests and by vesktool's verify command.
#ifndef VESK_VESKCHECK_H
#define VESK_VESKCHECK_H

#include "veskdefs.h"

extern "C" {

// Called once per problem found: the file offset it concerns (or -1) and a
// short description.
typedef void (*vesk_check_report)(void *ctx, long long offset, const char *what);

// Checks every invariant of the file behind `dbf` (read from the file itself,
// not from the cache) and the handle's own state; with read_records non-zero
// every record is read back too.  Returns the number of problems (0 = sound).
// Never ends the process and never writes.
VESK_EXPORT int _vesk_check(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx);

} // extern "C"

#endif
