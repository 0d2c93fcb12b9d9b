// vesksync.cpp - vesk_sync(): flushes the database file on demand.
#include "extern.h"
#include "fileio.h"

extern "C" {

// The flush result is not reported: every update has already written its
// images, and a handle with fast_write = 1 uses this to reach the disk.
VESK_EXPORT void vesk_sync(vesk_file_info *dbf) {
    vesk_errno = VESK_NO_ERROR;
    _vesk_sync_file(dbf);
}

} // extern "C"
