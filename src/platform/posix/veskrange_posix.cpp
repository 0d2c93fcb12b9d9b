// veskrange_posix.cpp - veskrange.h on Linux: open-file-description locks
// (F_OFD_SETLK, F_OFD_GETLK), mmap(MAP_SHARED) and link().
#include "veskrange.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace vesk_range {

#ifdef F_OFD_SETLK
bool supported() { return true; }

namespace {

// Builds the range that lock, unlock and held_exclusive hand to fcntl; SEEK_SET makes at an
// absolute position, so the descriptor's file offset plays no part.
struct flock one_byte(short type, int64_t at) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    fl.l_pid = 0; // required by F_OFD_*
    return fl;
}

} // namespace

// F_OFD_SETLK does not wait: a conflicting lock gives -1 with errno set at once. The lock belongs
// to the open file description, so two separate opens conflict even within one process.
int lock(int fd, int64_t at, bool write) {
    struct flock fl = one_byte(write ? F_WRLCK : F_RDLCK, at);
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}

int unlock(int fd, int64_t at) {
    struct flock fl = one_byte(F_UNLCK, at);
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}

int held_exclusive(int fd, int64_t at) {
    // Asks whether a read lock could be placed: only another description's write lock prevents
    // that, so shared locks and the caller's own lock give 0.
    struct flock fl = one_byte(F_RDLCK, at);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}
#else
bool supported() { return false; }
int lock(int, int64_t, bool) {
    errno = ENOSYS;
    return -1;
}
int unlock(int, int64_t) {
    errno = ENOSYS;
    return -1;
}
int held_exclusive(int, int64_t) {
    errno = ENOSYS;
    return -1;
}
#endif

void *map(int fd, size_t n) {
    void *p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap(void *p, size_t n) {
    if (p != nullptr) ::munmap(p, n);
}

int link(const char *from, const char *to) { return ::link(from, to); }

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

void pause_ms(int ms) {
    struct timespec t {};
    // 1500 ms becomes 1 s and 500000000 ns, since tv_nsec must stay below one second.
    t.tv_sec = ms / 1000;
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::nanosleep(&t, nullptr);
}

} // namespace vesk_range
