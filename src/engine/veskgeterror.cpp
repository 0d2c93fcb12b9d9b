// veskgeterror.cpp - vesk_geterror(): the last code of a handle or of the
// calling thread, and _vesk_set_errno(), the one routine through which the
// library sets a code: in the handle, in the thread's slot and in the
// process-wide vesk_errno (a relaxed atomic store, so that threads calling on
// separate handles do not race on it).
#include <atomic>
#include <cerrno>

#include "extern.h"

namespace {

// The code and errno that the calling thread's last code-setting call left.
thread_local int thread_code = VESK_NO_ERROR;
thread_local int thread_errno = 0;

} // namespace

extern "C" {

VESK_EXPORT void _vesk_set_errno(vesk_file_info *dbf, vesk_error code) {
    const int sys = code == VESK_NO_ERROR ? 0 : errno;
    if (dbf != nullptr) {
        dbf->last_code = code;
        dbf->last_errno = sys;
    }
    thread_code = code;
    thread_errno = sys;
    std::atomic_ref<vesk_error>(vesk_errno).store(code, std::memory_order_relaxed);
}

VESK_EXPORT vesk_error vesk_geterror(vesk_file_info *dbf, int *sys_errno) {
    const int code = dbf != nullptr ? dbf->last_code : thread_code;
    if (sys_errno != nullptr) *sys_errno = dbf != nullptr ? dbf->last_errno : thread_errno;
    return code;
}

} // extern "C"
