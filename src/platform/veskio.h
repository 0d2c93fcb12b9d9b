// veskio.h - positioned I/O on database files, the one road by which the
// library reads and writes a database: read at an offset, write at an
// offset, a gathered write of several buffers at one offset, flush, length,
// truncate and the whole-file lock; and the calls that change names in a
// directory (open with creation, unlink, rename) with the flush of a
// directory.  No call moves a descriptor's file offset on POSIX systems
// (pread, pwrite, pwritev); on Windows the positioned system calls leave the
// offset wherever they end, and nothing relies on it.
//
// The calls run over a table of platform operations (vesk_io_ops):
// posix/veskio_posix.cpp and windows/veskio_win.cpp give the system's own,
// and a program may give its own table to count calls, fail the Nth one
// with a chosen error, cut a write short, stop at a given write or record
// what a power loss could undo.  A file object (vesk_file) is one open file
// and the table its calls go through: each handle holds one for its
// database and one for its journal, with the table chosen when it is
// opened (_vesk_open_with, extern.h; vesk_open picks the mapped table
// below unless the flags or a replaced default rule it out).  The
// process-wide table (_vesk_io_replace) is only the default: the table of
// every file object that was given none, looked up at each call, so that
// replacing it reaches the handles already open on it too (the mapped
// table passes its calls on to a replaced default as well).  Set it before
// those handles are opened or while none of them is in a call, and restore
// it after.
//
// This layer knows nothing of databases: the engine's callers (fileio.cpp,
// and structread.h, the reader of the format's structures that the check
// shares) turn a failure into the fatal exit, an error code or a finding.
#ifndef VESK_VESKIO_H
#define VESK_VESKIO_H

#include <atomic>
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
    // Appended in turn (null: the system's own): closing a descriptor, and
    // the whole-file lock with the flock() operation bits (LOCK_SH, LOCK_EX,
    // LOCK_NB, LOCK_UN of vesksys.h).
    int (*close)(void *ctx, int fd);
    int (*lock)(void *ctx, int fd, int operation);
    // A mapping of n bytes of the file from offset (writable: for writing
    // too) and its release.  Null in both members means the table maps
    // nothing, as the system's tables do; vesk_io::capabilities tells a
    // caller which it has.  map returns the address or null with errno set
    // (the mapped table: ENOTSUP for a file it serves positioned).
    void *(*map)(void *ctx, int fd, long long offset, size_t n, int writable);
    int (*unmap)(void *ctx, void *addr, size_t n);
};

// A file object: one open file (a handle's database, its journal, a
// reorganisation's new file) and the table its calls go through.  A plain
// value, copied freely; whoever opened it closes it once (vesk_io::close).
struct vesk_file {
    const vesk_io_ops *ops; // null: the default table in use at each call
    int fd;                 // -1: none
    const char *name;       // the name it was opened under (for the flush of its directory), or null; owned by the holder
};

// The system's own table.
VESK_EXPORT const vesk_io_ops *_vesk_io_system(void);
// The mapped table (posix/veskio_map.cpp), or null where the platform has
// none (Windows, see docs/platform.md): each regular file opened through it
// is mapped shared over a span of at least twice its length (mapped anew
// when it outgrows it, up to vesk_io::MAP_SPAN), and reads
// and writes inside the file's length copy through the mapping with no
// system call.  A write that extends the file stays positioned (a gap
// before it is written as zeros or allocated, so no store into the mapping
// lands in a hole), so the file on disk is at every moment the file
// positioned I/O leaves, and a full disk fails that write with ENOSPC or
// EFBIG as before.  flush is msync of the range written through the
// mapping, then fsync; length is the file's; a read past the length it
// knew looks at the file again.  A file it cannot map (a 32-bit host, a
// refused mapping, a descriptor it did not open, a file mostly of holes)
// is served by positioned I/O, and while a program's own default table is
// in place every call goes to that table.  map gives an address inside
// the mapping, valid until the file is remapped, cut below it or closed
// (unmap releases nothing).  Its price: an I/O error
// on a page, or a file cut short behind the lock's back, is a signal
// (SIGBUS) instead of a failed call.
VESK_EXPORT const vesk_io_ops *_vesk_io_mapped(void);
// A point the mapped table passes at every change it makes to a mapped
// file (a test and tool entry point: a kill loop stops the process there,
// as the loops over positioned I/O stop at the Nth system call).  kind
// says what the change is: a copy into the mapping, a write that extends
// the file (positioned, with the gap it fills), or a cut (truncation).
// Each copy and extending write of two bytes or more is made in two halves
// while a hook is set, so that a copy is seen before, in the middle of
// (after its first `half` bytes) and after; a cut before and after only.
// Files served positioned (not mapped) and calls passed on to a replaced
// default table pass no point: those are the system calls a FaultIo
// table sees.
enum vesk_io_change_kind { VESK_IO_COPY = 0, VESK_IO_EXTEND = 1, VESK_IO_CUT = 2 };
enum vesk_io_change_point { VESK_IO_BEFORE = 0, VESK_IO_MIDDLE = 1, VESK_IO_AFTER = 2 };
struct vesk_io_change {
    int fd;
    int kind;  // vesk_io_change_kind
    int point; // vesk_io_change_point
    long long offset; // of the copy or write; a cut: the new length
    long long n;      // bytes of the whole copy or write (0 for a cut)
    long long half;   // bytes before the middle point
};
struct vesk_io_hook {
    void (*at)(void *ctx, const vesk_io_change *change);
    void *ctx;
};
// Makes hook the one the mapped table calls (null: none) and returns the
// one it replaces.  The hook is called on the thread making the change, with
// no lock held; it must outlive its use, and be set while no handle on the
// mapped table is in a call.  Unset, it costs each write one relaxed load.
// It changes nothing else in the process (no signal handler, no table).
VESK_EXPORT const vesk_io_hook *_vesk_io_set_hook(const vesk_io_hook *hook);
// The default table in use.
VESK_EXPORT const vesk_io_ops *_vesk_io_current(void);
// Makes ops the default table (a null pointer: the system's table again) and
// returns the table it replaces.  The table must outlive its use.
VESK_EXPORT const vesk_io_ops *_vesk_io_replace(const vesk_io_ops *ops);

} // extern "C"

namespace vesk_io {

// Most buffers of one gathered write.
constexpr int MAX_GATHER = 8;

// The largest span of address space the mapped table maps a file over: the
// largest file the format allows (veskopen.cpp asserts it).  Bytes past it
// (only a journal could reach them) go positioned.
constexpr int64_t MAP_SPAN = int64_t{1} << 31;

// The hook in use (veskio_hook.cpp), read by the mapped table at each change.
extern std::atomic<const vesk_io_hook *> hook_in_use;

// What a file object's table can do beyond the calls every table has.
enum capability : unsigned {
    CAN_MAP = 1, // map and unmap
};

// A file object over a descriptor opened elsewhere, with the default table.
inline vesk_file default_file(int fd, const char *name = nullptr) { return vesk_file{nullptr, fd, name}; }

// The calls on a file object.  Each transfer moves all n bytes or fails:
// true on success; on failure errno is set (0 when a read met the end of
// the file).  Short transfers and interrupted calls are carried on until
// done.
bool read_at(const vesk_file &f, void *buf, int64_t n, int64_t offset);
bool write_at(const vesk_file &f, const void *buf, int64_t n, int64_t offset);
bool write_gather_at(const vesk_file &f, const vesk_iovec *iov, int iovcnt, int64_t offset);
// 0 or -1 with errno set.
int sync(const vesk_file &f);
// The file's length, or -1 with errno set.
int64_t length(const vesk_file &f);
int truncate(const vesk_file &f, int64_t length);
// Whole-file lock with the flock() operation bits; 0 or -1 with errno set.
int lock(const vesk_file &f, int operation);
// Flushes the directory that holds the file (by the name it was opened
// under), as sync_dir(name) below.
int sync_dir(const vesk_file &f);
// Closes the descriptor (f.fd becomes -1); 0 or -1 with errno set.
int close(vesk_file &f);
// The capability bits of the file's table.
unsigned capabilities(const vesk_file &f);
// A mapping of n bytes from offset, or null with errno set (ENOTSUP
// without CAN_MAP); its release, 0 or -1 with errno set.
void *map(const vesk_file &f, int64_t offset, size_t n, bool writable);
int unmap(const vesk_file &f, void *addr, size_t n);

// Opens `name` through ops (null: the default table) into a file object
// that keeps the pointer `name`, which must outlive it; fd -1 with errno
// set when it fails.
vesk_file open(const vesk_io_ops *ops, const char *name, int oflag, int mode);
// The name calls through ops (null: the default table).  0 or -1 with errno set.
int unlink(const vesk_io_ops *ops, const char *name);
int rename(const vesk_io_ops *ops, const char *from, const char *to);
// Flushes the directory that holds `name`: 0, or -1 with errno set.  A file
// system that does not flush directories (the flush or the directory's open
// fails with EINVAL, ENOTSUP, EROFS, EBADF or EACCES) counts as done: 0.
int sync_dir(const vesk_io_ops *ops, const char *name);

// The same calls on a bare descriptor or name, through the default table
// (tools and tests that hold no file object).
bool read_at(int fd, void *buf, int64_t n, int64_t offset);
bool write_at(int fd, const void *buf, int64_t n, int64_t offset);
bool write_gather_at(int fd, const vesk_iovec *iov, int iovcnt, int64_t offset);
int sync(int fd);
int64_t length(int fd);
int truncate(int fd, int64_t length);
// A descriptor, or -1 with errno set.
int open(const char *name, int oflag, int mode);
int unlink(const char *name);
int rename(const char *from, const char *to);
int sync_dir(const char *name);

} // namespace vesk_io

#endif // VESK_VESKIO_H
