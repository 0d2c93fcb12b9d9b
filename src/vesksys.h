// vesksys.h - the few platform file calls the library uses, in one place.
// Every file is opened for raw bytes; offsets inside a database are 32-bit
// and widen only here, at the system boundary.
#ifndef VESK_VESKSYS_H
#define VESK_VESKSYS_H

#include <cstdint>
#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>

#include "vesk.h"

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

#ifdef _WIN32
// The library's own whole-file lock and flush (flock.cpp, fsync.cpp).
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
extern "C" {
VESK_EXPORT int flock(int fd, int operation);
VESK_EXPORT int fsync(int fd);
}
#endif

namespace vesk_sys {

inline int open_file(const char *name, int oflag, int mode) {
    return ::open(name, oflag | O_BINARY, mode);
}
inline int close_file(int fd) { return ::close(fd); }
// Seeks from the start of the file; returns the new position or -1.
inline int64_t seek(int fd, int64_t offset) {
#ifdef _WIN32
    return ::_lseeki64(fd, offset, SEEK_SET);
#else
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
#endif
}
inline long long read_bytes(int fd, void *buf, unsigned int n) { return ::read(fd, buf, n); }
inline long long write_bytes(int fd, const void *buf, unsigned int n) { return ::write(fd, buf, n); }
// Current size of the open file, or -1.
inline int64_t file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}
inline int file_mode(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<int>(st.st_mode & 07777);
}
inline int truncate_to_zero(int fd) {
#ifdef _WIN32
    return ::_chsize(fd, 0);
#else
    return ::ftruncate(fd, 0);
#endif
}
// Replaces `to` with `from`; 0 on success.
inline int rename_replace(const char *from, const char *to) { return ::rename(from, to); }
inline int unlink_file(const char *name) { return ::unlink(name); }
// True when `name` is a regular file and not a symbolic link.
inline bool is_plain_file(const char *name) {
    struct stat st;
#ifdef _WIN32
    if (::stat(name, &st) != 0) return false;
#else
    if (::lstat(name, &st) != 0) return false;
#endif
    return S_ISREG(st.st_mode);
}

inline int lock(int fd, int operation) { return ::flock(fd, operation); }
inline int sync(int fd) { return ::fsync(fd); }

} // namespace vesk_sys

#endif // VESK_VESKSYS_H
