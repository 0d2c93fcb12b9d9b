// guard.h - the frame of every exported call on a handle, where a failure
// inside the engine becomes the call's result: a failed handle refuses the
// call with the code that failed it; a failure that _vesk_fail carries out
// (handles opened with VESK_OPEN_ERRORS, status.h) abandons the update in
// progress through the pager, fails the handle and becomes the call's
// failure value, with the code set (_vesk_set_errno) and errno set to the
// system's error.
//
// Any other exception raised inside the call (std::bad_alloc, the length
// errors of the standard containers, ...) is a failed allocation at that
// point, as the engine's own: the status nomem ("malloc error"), so the
// fatal exit with that message by default, and with VESK_OPEN_ERRORS the
// failure VESK_ERR_MALLOC as above.  No exception leaves the call.
#ifndef VESK_GUARD_H
#define VESK_GUARD_H

#include <cerrno>

#include "extern.h"
#include "pager.h"

template <class R, class F> R _vesk_guard(vesk_file_info *dbf, R failure, F &&body) {
    if (dbf->failed != 0) {
        errno = dbf->failed_errno;
        _vesk_set_errno(dbf, dbf->failed);
        return failure;
    }
    int code = 0;
    try {
        return body();
    } catch (const vesk_failure &f) {
        code = f.code;
    } catch (...) {
        try {
            _vesk_fail(dbf, vesk_status::nomem()); // returns only by throwing, with VESK_OPEN_ERRORS
        } catch (const vesk_failure &f) {
            code = f.code;
        }
    }
    try {
        _vesk_pager_abandon(dbf);
    } catch (...) {
        // The rollback itself ran out of memory: the journal stays hot in
        // the file system, and the next open rolls the update back.
    }
    dbf->failed = code;
    errno = dbf->failed_errno;
    _vesk_set_errno(dbf, code);
    return failure;
}

#endif // VESK_GUARD_H
