// veskio_win.cpp - the system's table of file operations on Windows:
// positioned ReadFile and WriteFile (an OVERLAPPED offset on the system
// handle behind a runtime descriptor), vesk's own fsync(), the runtime's
// length and _chsize_s.  A gathered write is one positioned write per buffer.
#include "veskio.h"

#include <windows.h>
#include <io.h>

#include <cerrno>

#include "vesksys.h"

namespace {

// Adapts POSIX-style positioned I/O to system handles: a read or write looks up the handle behind
// the descriptor, packs the offset into an OVERLAPPED record and makes one call. Callers get a
// byte count, or -1 with errno set. The functions share no state, and the table at the end hands
// them out.
HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int errno_for(DWORD err) {
    switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_ACCESS_DENIED:
    // Windows range locks are mandatory, so plain reads and writes can meet one; flock() reports
    // the same code as EAGAIN.
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    default:
        return EIO;
    }
}

// Splits the offset into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
OVERLAPPED at(long long offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    return ov;
}

long long sys_pread(void *, int fd, void *buf, size_t n, long long offset) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED ov = at(offset);
    DWORD got = 0;
    if (::ReadFile(h, buf, static_cast<DWORD>(n), &got, &ov)) return got;
    const DWORD err = ::GetLastError();
    // A read at or past the end fails with this code; as with pread(), that is 0 bytes and no
    // error.
    if (err == ERROR_HANDLE_EOF) return 0;
    errno = errno_for(err);
    return -1;
}

long long sys_pwrite(void *, int fd, const void *buf, size_t n, long long offset) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED ov = at(offset);
    DWORD put = 0;
    if (::WriteFile(h, buf, static_cast<DWORD>(n), &put, &ov)) return put;
    errno = errno_for(::GetLastError());
    return -1;
}

long long sys_pwritev(void *ctx, int fd, const vesk_iovec *iov, int iovcnt, long long offset) {
    long long total = 0;
    for (int i = 0; i < iovcnt; i++) {
        const long long put = sys_pwrite(ctx, fd, iov[i].base, iov[i].len, offset + total);
        // Bytes already written outweigh a later failure: for buffers of 10 and 20 bytes at offset
        // 100, a failed second write at 110 returns 10.
        if (put < 0) return total > 0 ? total : -1;
        total += put;
        // Going on after a short write would leave a gap in the file.
        if (static_cast<size_t>(put) < iov[i].len) break;
    }
    return total;
}

int sys_sync(void *, int fd) { return ::fsync(fd); }

long long sys_length(void *, int fd) { return ::_filelengthi64(fd); }

int sys_truncate(void *, int fd, long long length) {
    const errno_t e = ::_chsize_s(fd, length);
    if (e == 0) return 0;
    errno = e;
    return -1;
}

constexpr vesk_io_ops system_ops = {nullptr, sys_pread, sys_pwrite, sys_pwritev, sys_sync, sys_length, sys_truncate};

} // namespace

extern "C" VESK_EXPORT const vesk_io_ops *_vesk_io_system(void) { return &system_ops; }
