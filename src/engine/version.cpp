// version.cpp - the library's version banner.
#include "veskdefs.h"

extern "C" {
VESK_EXPORT const char *vesk_version = "This is VESK version 1.8.0, as of May 19, 1999.";
}
