// vesksys_posix.cpp - vesksys.h on POSIX systems: the system's own calls;
// opening, removing and renaming go through a table of veskio.h (a file
// object's, or the default), and so do the lock and close of a file object.
#include "vesksys.h"

#include <cerrno>
#include <cstdio>
#include <sys/file.h>
#include <unistd.h>

#include "veskio.h"

namespace vesk_sys {

int open_file(const char *name, int oflag, int mode) { return vesk_io::open(name, oflag | O_BINARY, mode); }

vesk_file open_file(const vesk_io_ops *ops, const char *name, int oflag, int mode) {
    return vesk_io::open(ops, name, oflag | O_BINARY, mode);
}

int close_file(int fd) { return ::close(fd); }

bool is_plain_file(const char *name) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a regular file answers false.
    if (::lstat(name, &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

bool names_open_file(const char *name, int fd) {
    struct stat a, b;
    // Device and inode together identify a file, so this turns false once another file has been
    // renamed over the name.
    return ::lstat(name, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int file_mode(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 gives 0644.
    return static_cast<int>(st.st_mode & 07777);
}

int unlink_file(const char *name) { return vesk_io::unlink(name); }

int lock(int fd, int operation) { return ::flock(fd, operation); }

int rename_replace(const char *from, const char *to) { return vesk_io::rename(from, to); }

// rename() replaces the open file; its descriptor is then released.
int replace_file(const char *from, const char *to, vesk_file &to_file, bool to_locked) {
    if (vesk_io::rename(to_file.ops, from, to) != 0) return -1;
    if (to_locked) vesk_io::lock(to_file, LOCK_UN);
    vesk_io::close(to_file);
    return 0;
}

int replace_file(const char *from, const char *to, int &to_fd, bool to_locked) {
    vesk_file f = vesk_io::default_file(to_fd, to);
    const int r = replace_file(from, to, f, to_locked);
    to_fd = f.fd;
    return r;
}

bool is_dir_separator(char c) { return c == '/'; }

void write_stderr(const char *s, size_t n) { [[maybe_unused]] auto r = ::write(2, s, n); }

bool identify(int fd, file_identity &id) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    id.regular = S_ISREG(st.st_mode);
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.links = static_cast<uint64_t>(st.st_nlink);
    id.has_owner = true;
    id.uid = static_cast<int64_t>(st.st_uid);
    id.gid = static_cast<int64_t>(st.st_gid);
    id.mode = static_cast<int>(st.st_mode & 07777);
    return true;
}

int64_t effective_uid() { return static_cast<int64_t>(::geteuid()); }

void set_group(int fd, int64_t gid) {
    [[maybe_unused]] int r = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
}

// The descriptor stays open across the removal, so that the name cannot
// come to lead to another file between the check and the unlink unless
// someone replaces it in that instant (then the other file is removed,
// which is what a rename over the name would have done too).
int remove_open_file(vesk_file &f) {
    int rc = 0;
    if (!names_open_file(f.name, f.fd)) {
        rc = -2;
    } else if (vesk_io::unlink(f.ops, f.name) != 0 && errno != ENOENT) {
        rc = -1;
    }
    const int saved = errno;
    vesk_io::close(f);
    errno = saved;
    return rc;
}

} // namespace vesk_sys
