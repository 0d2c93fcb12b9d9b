// veskio_posix.cpp - the system's table of file operations on POSIX systems:
// pread, pwrite, pwritev, fsync, fstat and ftruncate; open, unlink, rename,
// and fsync of a file's directory; close and flock.  Positioned I/O only:
// the mapped table is posix/veskio_map.cpp.
#include "veskio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

long long sys_pread(void *, int fd, void *buf, size_t n, long long offset) {
    return ::pread(fd, buf, n, static_cast<off_t>(offset));
}

long long sys_pwrite(void *, int fd, const void *buf, size_t n, long long offset) {
    return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}

long long sys_pwritev(void *, int fd, const vesk_iovec *iov, int iovcnt, long long offset) {
    struct iovec v[vesk_io::MAX_GATHER];
    // Buffers past the eighth are dropped, not refused: given ten, the call writes eight and
    // returns only their bytes, which a caller sees as a short write. write_gather_at never passes
    // more than MAX_GATHER.
    if (iovcnt > vesk_io::MAX_GATHER) iovcnt = vesk_io::MAX_GATHER;
    for (int i = 0; i < iovcnt; i++) {
        // iov_base is a plain void pointer because readv shares the struct; pwritev only reads
        // through it.
        v[i].iov_base = const_cast<void *>(iov[i].base);
        v[i].iov_len = iov[i].len;
    }
    return ::pwritev(fd, v, iovcnt, static_cast<off_t>(offset));
}

int sys_sync(void *, int fd) { return ::fsync(fd); }

long long sys_length(void *, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int sys_truncate(void *, int fd, long long length) { return ::ftruncate(fd, static_cast<off_t>(length)); }

int sys_open(void *, const char *name, int oflag, int mode) { return ::open(name, oflag, mode); }

int sys_unlink(void *, const char *name) { return ::unlink(name); }

int sys_rename(void *, const char *from, const char *to) { return ::rename(from, to); }

// The directory is what precedes the last '/' ("/" for a file at the root,
// "." for a name without one), opened for reading and flushed.
int sys_sync_dir(void *, const char *name) {
    // The directory part of the name: "." without one, "/" for the root.
    const char *slash = std::strrchr(name, '/');
    std::string dir;
    try {
        dir = slash == nullptr ? std::string(".")
                               : std::string(name, slash == name ? 1 : static_cast<size_t>(slash - name));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
}

int sys_close(void *, int fd) { return ::close(fd); }

int sys_lock(void *, int fd, int operation) { return ::flock(fd, operation); }

// Positioned I/O: map and unmap stay null.
constexpr vesk_io_ops system_ops = {nullptr,    sys_pread,    sys_pwrite, sys_pwritev, sys_sync,  sys_length,
                                    sys_truncate, sys_open,   sys_unlink, sys_rename,  sys_sync_dir, sys_close,
                                    sys_lock,   nullptr,      nullptr};

} // namespace

extern "C" VESK_EXPORT const vesk_io_ops *_vesk_io_system(void) { return &system_ops; }
