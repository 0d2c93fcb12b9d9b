// guard.h - the frame of every exported call on a handle, where a failure
// inside the engine becomes the call's result: a failed handle refuses the
// call with the code that failed it; a failed status, which every internal
// routine returns up to the call and the call hands to _vesk_failed,
// abandons the update in progress through the pager, fails the handle and
// becomes the call's failure value, with the code set (_vesk_set_errno) and
// errno set to the system's error (handles opened with VESK_OPEN_ERRORS,
// status.h).  Without the flag it ends in the fatal exit.
//
// No failure of the engine's own is an exception.  As a last resort the
// frame catches whatever the standard library may raise inside the call
// (std::bad_alloc, the length errors of the standard containers, ...) as a
// failed allocation at that point: the status nomem ("malloc error"), so
// the fatal exit with that message by default, and with VESK_OPEN_ERRORS
// the failure VESK_ERR_MALLOC as above.  No exception leaves the call.
#ifndef VESK_GUARD_H
#define VESK_GUARD_H

#include <cerrno>

#include "extern.h"
#include "pager.h"

// The end of a call that failed with `code` (handles opened with
// VESK_OPEN_ERRORS): the pager abandons the update in progress, the handle
// is failed, errno is the system's error and the code is set.
inline void _vesk_failed_with(vesk_file_info *dbf, int code) {
    try {
        _vesk_pager_abandon(dbf);
    } catch (...) {
        // The rollback itself ran out of memory: the journal stays hot in
        // the file system, and the next open rolls the update back.
    }
    dbf->failed = code;
    errno = dbf->failed_errno;
    _vesk_set_errno(dbf, code);
}

// A call that meets a failed status returns through here: the fatal exit,
// or (VESK_OPEN_ERRORS) the failed handle and the call's failure value.
template <class R> R _vesk_failed(vesk_file_info *dbf, const vesk_status &s, R failure) {
    _vesk_failed_with(dbf, _vesk_fail_code(dbf, s));
    return failure;
}

template <class R, class F> R _vesk_guard(vesk_file_info *dbf, R failure, F &&body) {
    if (dbf->failed != 0) {
        errno = dbf->failed_errno;
        _vesk_set_errno(dbf, dbf->failed);
        return failure;
    }
    int code = 0;
    try {
        return body();
    } catch (...) {
        // A failed allocation: the fatal exit by default, else its code.
        code = _vesk_fail_code(dbf, vesk_status::nomem());
    }
    _vesk_failed_with(dbf, code);
    return failure;
}

#endif // VESK_GUARD_H
