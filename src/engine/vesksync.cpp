// vesksync.cpp - vesk_sync(): flushes the database file on demand.
#include "extern.h"
#include "guard.h"
#include "pager.h"

extern "C" {

// Every update has already written its images; a handle with fast_write = 1
// uses this to reach the disk.  A failed flush goes unreported, except with
// VESK_OPEN_ERRORS, where the handle fails ("flush error", _vesk_flush_status).
VESK_EXPORT void vesk_sync(vesk_file_info *dbf) {
    _vesk_guard(dbf, -1, [&] {
        _vesk_set_errno(dbf, VESK_NO_ERROR);
        // Inside a transaction nothing is committed yet: nothing to flush.
        if (_vesk_in_tx(dbf)) return 0;
        const vesk_status s = _vesk_flush_status(dbf);
        return s ? 0 : _vesk_failed(dbf, s, -1);
    });
}

} // extern "C"
