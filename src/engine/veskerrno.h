// veskerrno.h - the error codes and the message table shared by the library.
// The codes themselves are part of the public header; this file pins the
// table's shape.
#ifndef VESK_VESKERRNO_H
#define VESK_VESKERRNO_H

#include "vesk.h"

// Entries of vesk_errlist: codes 0 to VESK_ERRLIST_LEN - 1.
constexpr int VESK_ERRLIST_LEN = 21;
static_assert(VESK_ERR_OPT_ILLEGAL == VESK_ERRLIST_LEN - 1);

#endif // VESK_VESKERRNO_H
