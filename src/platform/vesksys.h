// vesksys.h - the few platform file calls the library uses, in one place.
// Every file is opened for raw bytes; offsets inside a database are 32-bit
// and widen only here, at the system boundary.
//
// On POSIX systems these are the system's calls, flock() and fsync()
// included.  On Windows (MinGW-w64) the runtime's descriptor calls serve,
// with what they lack supplied by vesk itself: flock() and fsync()
// (flock.cpp, fsync.cpp, exported by the library), and opening, symbolic
// link checks and the replacement of an open file (vesksys.cpp).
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

#ifdef _WIN32
// Windows has no O_NOFOLLOW; vesk_sys::open_file takes this bit of its own
// (never handed to the runtime) and refuses to open a reparse point, the
// Windows form of a symbolic link, when it is given.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x01000000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0 // the runtime's stat never reports a link
#endif

// The library's own whole-file lock and flush (flock.cpp, fsync.cpp).
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
extern "C" {
VESK_EXPORT int flock(int fd, int operation);
VESK_EXPORT int fsync(int fd);
}
#else
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#endif

namespace vesk_sys {

#ifdef _WIN32
// vesksys.cpp.  Opens with every sharing mode, delete included, so that an
// open file can be renamed and removed as on POSIX systems; sets errno
// (ENOENT, EEXIST, EACCES, ELOOP, ...) on failure.
int open_file(const char *name, int oflag, int mode);
// A regular file that is no reparse point.
bool is_plain_file(const char *name);
// True when `name` refers to the very file open on fd (same volume, same file index).
bool names_open_file(const char *name, int fd);
// See replace_file and rename_replace below.
int replace_open_file(const char *from, const char *to, int &to_fd, bool to_locked);
int rename_replace(const char *from, const char *to);
#else
inline int open_file(const char *name, int oflag, int mode) {
    return ::open(name, oflag | O_BINARY, mode);
}
// True when `name` is a regular file and not a symbolic link.
inline bool is_plain_file(const char *name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return false;
    return S_ISREG(st.st_mode);
}
// True when `name`, not followed if it is a link, is the very file open on fd.
inline bool names_open_file(const char *name, int fd) {
    struct stat a, b;
    return ::lstat(name, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// Replaces `to` with `from` by name; 0 on success.  On Windows neither may
// be open (replace_file handles an open `to`).
inline int rename_replace(const char *from, const char *to) { return ::rename(from, to); }
#endif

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
#ifdef _WIN32
    return ::_filelengthi64(fd);
#else
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
#endif
}
// The permission bits of the open file.  On Windows only the write bit
// means anything (a file without it is read-only); the runtime reports it
// for owner, group and others alike.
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
inline int unlink_file(const char *name) { return ::unlink(name); }

inline int lock(int fd, int operation) { return ::flock(fd, operation); }
inline int sync(int fd) { return ::fsync(fd); }

// Puts the file `from` in the place of `to` and releases `to`'s descriptor
// (its whole-file lock first, when to_locked).  A descriptor open on `from`
// stays open and keeps its lock, now under the name `to`.
//   0: replaced; to_fd is closed.
//  -1: not replaced; to_fd is open on `to` as before (locked again when
//      to_locked), though on Windows it may be a new descriptor.
//  -2: not replaced, and `to` could not be reopened or locked again
//      (Windows only: someone took it in the moment it was released).
// POSIX renames over the open file.  Windows refuses to replace a file that
// is open, so there `to` is released and closed first, then the file is
// moved, and when the move fails `to` is opened and locked anew.
inline int replace_file(const char *from, const char *to, int &to_fd, bool to_locked) {
#ifdef _WIN32
    return replace_open_file(from, to, to_fd, to_locked);
#else
    if (::rename(from, to) != 0) return -1;
    if (to_locked) lock(to_fd, LOCK_UN);
    close_file(to_fd);
    to_fd = -1;
    return 0;
#endif
}
// True for a character that ends the directory part of a path: '/', and on
// Windows also '\\' and the ':' of a drive.
inline bool is_dir_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

} // namespace vesk_sys

#endif // VESK_VESKSYS_H
