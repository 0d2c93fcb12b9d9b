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
thread_local vesk_code thread_last = {VESK_NO_ERROR, 0};

} // namespace

extern "C" {

VESK_EXPORT vesk_code *_vesk_thread_code(void) { return &thread_last; }

VESK_EXPORT void _vesk_set_errno(vesk_file_info *dbf, vesk_error code) {
    const vesk_code now = {code, code == VESK_NO_ERROR ? 0 : errno};
    if (dbf != nullptr) dbf->last = now;
    thread_last = now;
    std::atomic_ref<vesk_error>(vesk_errno).store(code, std::memory_order_relaxed);
}

VESK_EXPORT vesk_error vesk_geterror(vesk_file_info *dbf, int *sys_errno) {
    const vesk_code &c = dbf != nullptr ? dbf->last : thread_last;
    if (sys_errno != nullptr) *sys_errno = c.sys_errno;
    return c.code;
}

} // extern "C"
