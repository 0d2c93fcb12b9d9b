// vesksync.cpp - vesk_sync(): flushes the database file on demand.
#include "extern.h"
#include "guard.h"
#include "pager.h"

extern "C" {

// Every update has already written its images; a handle with fast_write = 1
// uses this to reach the disk.  A failed flush goes unreported, except with
// VESK_OPEN_ERRORS, where _vesk_sync_file fails the handle ("flush error").
VESK_EXPORT void vesk_sync(vesk_file_info *dbf) {
    _vesk_guard(dbf, -1, [&] {
        _vesk_set_errno(dbf, VESK_NO_ERROR);
        // Inside a transaction nothing is committed yet: nothing to flush.
        if (!_vesk_in_tx(dbf)) _vesk_sync_file(dbf);
        return 0;
    });
}

} // extern "C"
