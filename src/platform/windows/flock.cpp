// flock.cpp - vesk's own flock() for Windows: a whole-file shared or
// exclusive lock, taken without waiting when asked, over LockFileEx and
// UnlockFile on the system handle behind a runtime descriptor.
//
// The logic is written over vesk_winlock::platform_ops (winlock.h).  On
// Windows the library exports flock() over the real KERNEL32 calls; on other
// systems the system's own flock() serves, and this file is compiled only
// into the test of the logic.
//
// The lock range does not depend on the file's length (see winlock.h), so
// the length is never read: there is no file-size step, and no failure of
// one to handle.
#include "winlock.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "vesksys.h" // the exported declaration
#endif

namespace vesk_winlock {

int do_lock(const platform_ops &ops, os_handle h, int non_blocking, int exclusive) {
    lock_start start{0, 0, nullptr};
    uint32_t flags = 0;
    if (non_blocking != 0) flags |= LOCK_FLAG_FAIL_IMMEDIATELY;
    if (exclusive != 0) flags |= LOCK_FLAG_EXCLUSIVE;
    return ops.lock_file_ex(h, flags, 0, RANGE_LENGTH_LOW, RANGE_LENGTH_HIGH, &start);
}

int do_unlock(const platform_ops &ops, os_handle h) {
    return ops.unlock_file(h, 0, 0, RANGE_LENGTH_LOW, RANGE_LENGTH_HIGH);
}

int flock_over(const platform_ops &ops, int fd, int operation) {
    // The descriptor is checked before the operation is looked at.
    const os_handle h = ops.get_osfhandle(fd);
    if (h == INVALID_OS_HANDLE) {
        *ops.errno_location() = ERR_BADF;
        return -1;
    }
    const int non_blocking = operation & OP_NO_WAIT;
    const int base = operation & ~OP_NO_WAIT;
    int ok;
    switch (base) {
    case OP_EXCLUSIVE:
        ok = do_lock(ops, h, non_blocking, 1);
        break;
    case OP_UNLOCK: // 12 (unlock with the no-wait bit) releases as 8 does
        ok = do_unlock(ops, h);
        break;
    case OP_SHARED:
        ok = do_lock(ops, h, non_blocking, 0);
        break;
    default: // 0, 3, 4, 7, 9, and anything with a bit of 16 or more
        *ops.errno_location() = ERR_INVAL;
        return -1;
    }
    if (ok != 0) return 0;
    const uint32_t err = ops.get_last_error();
    int e;
    switch (err) {
    case SYS_LOCK_VIOLATION:
        e = ERR_AGAIN;
        break;
    case SYS_NOT_ENOUGH_MEMORY:
        e = ERR_NOMEM;
        break;
    case SYS_BAD_COMMAND:
        e = ERR_INVAL;
        break;
    default: // passed on unchanged
        e = static_cast<int>(err);
        break;
    }
    *ops.errno_location() = e;
    return -1;
}

#ifdef _WIN32

namespace {

os_handle sys_get_osfhandle(int fd) { return static_cast<os_handle>(::_get_osfhandle(fd)); }

HANDLE as_handle(os_handle h) { return reinterpret_cast<HANDLE>(h); }

int sys_lock_file_ex(os_handle h, uint32_t flags, uint32_t reserved, uint32_t length_low, uint32_t length_high,
                     lock_start *start) {
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.Offset = start->offset_low;
    ov.OffsetHigh = start->offset_high;
    ov.hEvent = static_cast<HANDLE>(start->event);
    return ::LockFileEx(as_handle(h), flags, reserved, length_low, length_high, &ov);
}

int sys_unlock_file(os_handle h, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
                    uint32_t length_high) {
    return ::UnlockFile(as_handle(h), offset_low, offset_high, length_low, length_high);
}

int sys_flush_file_buffers(os_handle h) { return ::FlushFileBuffers(as_handle(h)); }

uint32_t sys_get_last_error() { return ::GetLastError(); }

int *sys_errno_location() { return ::_errno(); }

} // namespace

const platform_ops system_ops = {sys_get_osfhandle,      sys_lock_file_ex,   sys_unlock_file,
                                 sys_flush_file_buffers, sys_get_last_error, sys_errno_location};

#endif // _WIN32

} // namespace vesk_winlock

#ifdef _WIN32
extern "C" VESK_EXPORT int flock(int fd, int operation) {
    return vesk_winlock::flock_over(vesk_winlock::system_ops, fd, operation);
}
#endif
