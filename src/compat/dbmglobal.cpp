// dbmglobal.cpp - the process-wide state of the two compatibility
// interfaces: the old interface's one database and the result buffers that
// both interfaces own on the caller's behalf.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT vesk_file_info *_vesk_file = nullptr;
VESK_COMPAT_EXPORT char *_vesk_fetch_val = nullptr;
VESK_COMPAT_EXPORT datum _vesk_memory = {nullptr, 0};

} // extern "C"
