// global.cpp - the process-wide error variable of the native interface.
#include "veskdefs.h"

extern "C" {
VESK_EXPORT vesk_error vesk_errno = VESK_NO_ERROR;
}
