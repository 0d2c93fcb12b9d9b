// veskio.h - positioned I/O on database files, the one road by which the
// library reads and writes a database: read at an offset, write at an
// offset, a gathered write of several buffers at one offset, flush, length
// and truncate; and the calls that change names in a directory (open with
// creation, unlink, rename) with the flush of a directory.  No call moves a descriptor's file offset on POSIX systems
// (pread, pwrite, pwritev); on Windows the positioned system calls leave the
// offset wherever they end, and nothing relies on it.
//
// The calls run over a table of platform operations (vesk_io_ops), the
// library's environment: posix/veskio_posix.cpp and windows/veskio_win.cpp
// give the system's own, and a program may put its own table in their place
// to count calls, fail the Nth one with a chosen error, cut a write short,
// stop at a given write or record what a power loss could undo.  The table
// is process-wide: set it before any handle is opened and restore it after
// the last one is closed.
//
// This layer knows nothing of databases: the engine's callers (fileio.cpp,
// and structread.h, the reader of the format's structures that the check
// shares) turn a failure into the fatal exit, an error code or a finding.
#ifndef VESK_VESKIO_H
#define VESK_VESKIO_H

#include <cstddef>
#include <cstdint>

#include "vesk.h"

extern "C" {

// One buffer of a gathered write.
struct vesk_iovec {
    const void *base;
    size_t len;
};

// The platform's file operations.  Transfers return the count moved (which
// may be short; the caller goes on with the rest) or -1 with errno set; the
// others return 0 (length: the length) or -1 with errno set.  ctx is handed
// to every call unchanged.
struct vesk_io_ops {
    void *ctx;
    long long (*pread)(void *ctx, int fd, void *buf, size_t n, long long offset);
    long long (*pwrite)(void *ctx, int fd, const void *buf, size_t n, long long offset);
    long long (*pwritev)(void *ctx, int fd, const vesk_iovec *iov, int iovcnt, long long offset);
    int (*sync)(void *ctx, int fd);
    long long (*length)(void *ctx, int fd);
    int (*truncate)(void *ctx, int fd, long long length);
    // Names (appended, so that a table written before them stays valid: a
    // null member means the system's own).  open takes the open() flags and
    // returns a descriptor; sync_dir flushes the directory that holds the
    // file `name` (the creations, removals and renames in it), which makes
    // those durable across a power loss.
    int (*open)(void *ctx, const char *name, int oflag, int mode);
    int (*unlink)(void *ctx, const char *name);
    int (*rename)(void *ctx, const char *from, const char *to);
    int (*sync_dir)(void *ctx, const char *name);
};

// The system's own table.
VESK_EXPORT const vesk_io_ops *_vesk_io_system(void);
// The table in use.
VESK_EXPORT const vesk_io_ops *_vesk_io_current(void);
// Puts ops in use (a null pointer: the system's table again) and returns the
// table it replaces.  The table must outlive its use.
VESK_EXPORT const vesk_io_ops *_vesk_io_replace(const vesk_io_ops *ops);

} // extern "C"

namespace vesk_io {

// Most buffers of one gathered write.
constexpr int MAX_GATHER = 8;

// Each of these moves all n bytes or fails: true on success; on failure
// errno is set (0 when a read met the end of the file).  Short transfers and
// interrupted calls are carried on until done.
bool read_at(int fd, void *buf, int64_t n, int64_t offset);
bool write_at(int fd, const void *buf, int64_t n, int64_t offset);
bool write_gather_at(int fd, const vesk_iovec *iov, int iovcnt, int64_t offset);
// 0 or -1 with errno set.
int sync(int fd);
// The file's length, or -1 with errno set.
int64_t length(int fd);
int truncate(int fd, int64_t length);
// A descriptor, or -1 with errno set.
int open(const char *name, int oflag, int mode);
// 0 or -1 with errno set.
int unlink(const char *name);
int rename(const char *from, const char *to);
// Flushes the directory that holds `name`: 0, or -1 with errno set.  A file
// system that does not flush directories (the flush or the directory's open
// fails with EINVAL, ENOTSUP, EROFS, EBADF or EACCES) counts as done: 0.
int sync_dir(const char *name);

} // namespace vesk_io

#endif // VESK_VESKIO_H
