// vesksys_win.cpp - vesksys.h on Windows: the symbolic-link and same-file
// checks, locks through vesk's own flock(), and putting a rebuilt database
// in the place of the open old one; opening, removing and renaming go
// through a table of veskio.h (a file object's, or the default:
// windows/veskio_win.cpp), and so do the lock and close of a file object.
// Built only on Windows.
#include "vesksys.h"

#include <windows.h>
#include <io.h>
#include <stdio.h>

#include <cerrno>

#include "veskio.h"

namespace vesk_sys {

namespace {

// Opens `to` again as a writer's file, through the table of the one it
// replaces, locked exclusively when asked.
vesk_file reopen(const vesk_file &old, const char *to, bool locked) {
    vesk_file f = open_file(old.ops, to, O_RDWR, 0);
    f.name = old.name;
    if (f.fd >= 0 && locked && vesk_io::lock(f, LOCK_EX | LOCK_NB) != 0) vesk_io::close(f);
    return f;
}

} // namespace

// True when `name` refers to the very file open on fd (same volume, same
// file index), so that releasing fd can be undone by opening `name` again.
bool names_open_file(const char *name, int fd) {
    HANDLE h = ::CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    const bool ok = ::GetFileInformationByHandle(h, &a) &&
                    ::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &b);
    ::CloseHandle(h);
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

int open_file(const char *name, int oflag, int mode) { return vesk_io::open(name, oflag | O_BINARY, mode); }

vesk_file open_file(const vesk_io_ops *ops, const char *name, int oflag, int mode) {
    return vesk_io::open(ops, name, oflag | O_BINARY, mode);
}

bool is_plain_file(const char *name) {
    const DWORD a = ::GetFileAttributesA(name);
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    return (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

int rename_replace(const char *from, const char *to) { return vesk_io::rename(from, to); }

// The old file is released and closed first, since Windows does not replace
// a file that is open.  The new file may stay open: it was opened with
// delete sharing.  When the move fails the old file is taken back; another
// process can take it in between, and then the caller has lost it (-2).
// Nothing is released unless `to` still names the old file, so that it can
// be opened again by that name.
static int replace_open_file(const char *from, const char *to, vesk_file &to_file, bool to_locked) {
    if (!names_open_file(to, to_file.fd)) {
        errno = EACCES;
        return -1;
    }
    if (to_locked) vesk_io::lock(to_file, LOCK_UN);
    vesk_io::close(to_file);
    if (vesk_io::rename(to_file.ops, from, to) == 0) return 0;
    const int saved = errno;
    to_file = reopen(to_file, to, to_locked);
    errno = saved;
    return to_file.fd >= 0 ? -1 : -2;
}

int close_file(int fd) { return ::_close(fd); }

int file_mode(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<int>(st.st_mode & 07777);
}

int unlink_file(const char *name) { return vesk_io::unlink(name); }

int lock(int fd, int operation) { return ::flock(fd, operation); }

int replace_file(const char *from, const char *to, vesk_file &to_file, bool to_locked) {
    return replace_open_file(from, to, to_file, to_locked);
}

int replace_file(const char *from, const char *to, int &to_fd, bool to_locked) {
    vesk_file f = vesk_io::default_file(to_fd, to);
    const int r = replace_open_file(from, to, f, to_locked);
    to_fd = f.fd;
    return r;
}

bool is_dir_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

void write_stderr(const char *s, size_t n) { [[maybe_unused]] auto r = ::_write(2, s, static_cast<unsigned>(n)); }

// The link count and the file index come from the handle; ownership is not
// looked at (Windows grants access through the file's security descriptor,
// not a POSIX owner), so has_owner stays false.
bool identify(int fd, file_identity &id) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    if (!::GetFileInformationByHandle(h, &info)) {
        errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return false;
    }
    const DWORD odd = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    id.regular = ::GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & odd) == 0;
    id.device = info.dwVolumeSerialNumber;
    id.inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    id.links = info.nNumberOfLinks;
    id.has_owner = false;
    id.mode = file_mode(fd);
    return true;
}

int64_t effective_uid() { return -1; }

void set_group(int, int64_t) {}

// Windows keeps the name of an open file until its last handle is closed,
// so the descriptor is closed before the removal.
int remove_open_file(vesk_file &f) {
    const bool same = names_open_file(f.name, f.fd);
    vesk_io::close(f);
    if (!same) return -2;
    return vesk_io::unlink(f.ops, f.name) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace vesk_sys
