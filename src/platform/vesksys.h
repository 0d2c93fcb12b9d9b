// vesksys.h - the platform calls the library uses besides the positioned
// file I/O of veskio.h: opening, closing, locking, naming and removing
// files.  Every file is opened for raw bytes.
//
// One interface, two implementations: posix/vesksys_posix.cpp over the
// system's own calls, windows/vesksys_win.cpp over the runtime's descriptor
// calls and KERNEL32, with vesk's own flock() and fsync()
// (windows/flock.cpp, windows/fsync.cpp, exported by the library there).
// Only the names that the two systems spell differently are set here.
#ifndef VESK_VESKSYS_H
#define VESK_VESKSYS_H

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

#include "vesk.h"
#include "veskio.h"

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
// Nor O_NONBLOCK: Windows has no FIFOs to wait on; the bit is ignored.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x02000000
#endif
// The library's own whole-file lock and flush (windows/flock.cpp, windows/fsync.cpp).
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
extern "C" {
VESK_EXPORT int flock(int fd, int operation);
VESK_EXPORT int fsync(int fd);
}
#else
#include <sys/file.h>
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vesk_sys {

// Opens for raw bytes; on Windows with every sharing mode, delete included,
// so that an open file can be renamed and removed as on POSIX systems.  The
// descriptor, or -1 with errno set (ENOENT, EEXIST, EACCES, ELOOP, ...).
int open_file(const char *name, int oflag, int mode);
// The same through ops (null: the default table), into a file object that
// keeps the pointer `name` (vesk_io::open).
vesk_file open_file(const vesk_io_ops *ops, const char *name, int oflag, int mode);
int close_file(int fd);
// A regular file that is not a symbolic link (on Windows: no reparse point,
// directory or device).
bool is_plain_file(const char *name);
// True when `name`, not followed if it is a link, is the very file open on fd.
bool names_open_file(const char *name, int fd);
// The permission bits of the open file, 0 when they cannot be read.  On
// Windows only the write bit means anything (a file without it is
// read-only); the runtime reports it for owner, group and others alike.
int file_mode(int fd);
int unlink_file(const char *name);
// Whole-file lock with the flock() operation bits; 0 or -1 with errno set.
int lock(int fd, int operation);
// Replaces `to` with `from` by name; 0 on success.  On Windows neither may
// be open (replace_file handles an open `to`).
int rename_replace(const char *from, const char *to);

// Puts the file `from` in the place of `to` and releases `to`'s file object
// (its whole-file lock first, when to_locked), all through that object's
// table; the descriptor form goes through the default table.  A descriptor open on `from`
// stays open and keeps its lock, now under the name `to`.
//   0: replaced; to_fd is closed.
//  -1: not replaced; to_fd is open on `to` as before (locked again when
//      to_locked), though on Windows it may be a new descriptor.
//  -2: not replaced, and `to` could not be reopened or locked again
//      (Windows only: someone took it in the moment it was released).
// POSIX renames over the open file.  Windows refuses to replace a file that
// is open, so there `to` is released and closed first, then the file is
// moved, and when the move fails `to` is opened and locked anew.
int replace_file(const char *from, const char *to, vesk_file &to_file, bool to_locked);
int replace_file(const char *from, const char *to, int &to_fd, bool to_locked);

// Writes to standard error, unbuffered; the result is ignored (it serves the
// message of the fatal exit).
void write_stderr(const char *s, size_t n);

// True for a character that ends the directory part of a path: '/', and on
// Windows also '\\' and the ':' of a drive.
bool is_dir_separator(char c);

// What an open file is, read from its descriptor: the journal is trusted
// only when it is a regular file of one link, not the database, from an
// owner who may write the database.  On Windows `regular` also excludes
// devices, pipes and reparse points, device and inode are the volume serial
// number and the file index, and the owner is not known (has_owner false).
struct file_identity {
    bool regular = false;
    uint64_t device = 0, inode = 0;
    uint64_t links = 0;
    bool has_owner = false;
    int64_t uid = -1, gid = -1;
    int mode = 0; // permission bits
};
// False with errno set when the descriptor cannot be examined.
bool identify(int fd, file_identity &id);
// The effective user of the process, -1 where there is none (Windows).
int64_t effective_uid();
// Gives the open file the group gid; the result is ignored (a no-op on Windows).
void set_group(int fd, int64_t gid);
// Removes f.name when it still names the file open on f, and closes f (on
// Windows first, since an open file's name outlives its removal), through
// f's table.  0; -1 with errno set; -2 when the name leads elsewhere now
// (nothing removed).
int remove_open_file(vesk_file &f);

} // namespace vesk_sys

#endif // VESK_VESKSYS_H
