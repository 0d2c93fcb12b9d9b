// guard.h - the frame of every exported call on a handle: a failed handle
// refuses the call with the code that failed it; a failure that the fatal
// exit throws (handles opened with VESK_OPEN_ERRORS) abandons the update in
// progress, fails the handle and becomes the call's failure value, with
// vesk_errno set to the code and errno to the system's error.
#ifndef VESK_GUARD_H
#define VESK_GUARD_H

#include <cerrno>

#include "extern.h"
#include "journal.h"

template <class R, class F> R _vesk_guard(vesk_file_info *dbf, R failure, F &&body) {
    if (dbf->failed != 0) {
        vesk_errno = dbf->failed;
        errno = dbf->failed_errno;
        return failure;
    }
    try {
        return body();
    } catch (const vesk_failure &f) {
        _vesk_journal_abandon(dbf);
        dbf->failed = f.code;
        vesk_errno = f.code;
        errno = dbf->failed_errno;
        return failure;
    }
}

#endif // VESK_GUARD_H
