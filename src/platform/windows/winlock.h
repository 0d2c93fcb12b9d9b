// winlock.h - the whole-file lock and flush that vesk supplies where the
// system offers only handle-based byte-range locking (Windows).  The logic
// (operation check, lock flags, errno mapping) is written over a small table
// of platform operations, so that it runs over the real KERNEL32 and runtime
// calls on Windows (flock.cpp, fsync.cpp) and over a recording replacement in
// the tests on any system.
#ifndef VESK_WINLOCK_H
#define VESK_WINLOCK_H

#include <cstdint>

namespace vesk_winlock {

// A system handle, as the runtime's _get_osfhandle gives it; -1 is the
// invalid handle value, returned for a descriptor that is not open.
using os_handle = intptr_t;
constexpr os_handle INVALID_OS_HANDLE = -1;

// The start of a byte range as LockFileEx takes it in its OVERLAPPED record:
// offset halves and the event to signal (none here).
struct lock_start {
    uint32_t offset_low;
    uint32_t offset_high;
    void *event;
};

// The platform operations the emulation is built on.  Results follow the
// system's calls: non-zero for success, error codes through get_last_error.
struct platform_ops {
    os_handle (*get_osfhandle)(int fd);
    int (*lock_file_ex)(os_handle h, uint32_t flags, uint32_t reserved, uint32_t length_low,
                        uint32_t length_high, lock_start *start);
    int (*unlock_file)(os_handle h, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
                       uint32_t length_high);
    int (*flush_file_buffers)(os_handle h);
    uint32_t (*get_last_error)();
    int *(*errno_location)();
};

// flock operation bits.
constexpr int OP_SHARED = 1;
constexpr int OP_EXCLUSIVE = 2;
constexpr int OP_NO_WAIT = 4;
constexpr int OP_UNLOCK = 8;

// LockFileEx flags.
constexpr uint32_t LOCK_FLAG_FAIL_IMMEDIATELY = 1;
constexpr uint32_t LOCK_FLAG_EXCLUSIVE = 2;

// System error codes that get an errno of their own.
constexpr uint32_t SYS_INVALID_HANDLE = 6;
constexpr uint32_t SYS_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t SYS_BAD_COMMAND = 22;
constexpr uint32_t SYS_LOCK_VIOLATION = 33;

// errno values in the runtime's numbering (the same on Linux and Windows).
constexpr int ERR_IO = 5;
constexpr int ERR_BADF = 9;
constexpr int ERR_AGAIN = 11;
constexpr int ERR_NOMEM = 12;
constexpr int ERR_INVAL = 22;

// Every lock and release covers one fixed range: from offset 0 for
// 2^63 - 1 bytes, which reaches the largest offset a Windows file can have
// (offsets are signed 64-bit).  A lock thus covers the whole file whatever
// its length, also an empty file and bytes written after the lock, and the
// release names exactly the range that was locked.  The end stays within
// the signed range so that no implementation sees offset + length wrap.
constexpr uint32_t RANGE_LENGTH_LOW = 0xFFFFFFFFu;
constexpr uint32_t RANGE_LENGTH_HIGH = 0x7FFFFFFFu;

// The emulated calls: 0 on success, -1 with errno (through ops) on failure.
int flock_over(const platform_ops &ops, int fd, int operation);
int fsync_over(const platform_ops &ops, int fd);

// The two system requests behind flock_over; non-zero on success.
int do_lock(const platform_ops &ops, os_handle h, int non_blocking, int exclusive);
int do_unlock(const platform_ops &ops, os_handle h);

#ifdef _WIN32
// The real operations: KERNEL32 and the runtime (flock.cpp).
extern const platform_ops system_ops;
#endif

} // namespace vesk_winlock

#endif // VESK_WINLOCK_H
