// veskrange.h - the calls behind the shared mode (src/engine/shared.h):
// byte-range locks that belong to an open file description (so they work
// between the threads of one process as between processes, and go away
// with the description, or the process, that took them), a shared mapping
// of a small file, and the creation of a name by a hard link.  On Windows
// none of them exists: every call fails with ENOSYS and the shared mode is
// refused at open.
#ifndef VESK_VESKRANGE_H
#define VESK_VESKRANGE_H

#include <cstddef>
#include <cstdint>

namespace vesk_range {

// True where the calls below work.
bool supported();
// Takes a lock on the byte at `at` of the file open on fd (shared, or
// exclusive with `write`), without waiting; converts a lock this
// description already holds there.  0, or -1 with errno set (EAGAIN or
// EACCES when another description holds a conflicting lock).
int lock(int fd, int64_t at, bool write);
// Releases this description's lock on the byte at `at`.
int unlock(int fd, int64_t at);
// 1 when another description holds an exclusive lock on the byte at `at`,
// 0 when none does, -1 with errno set when the question failed.
int held_exclusive(int fd, int64_t at);
// Maps n bytes of the file open on fd, readable and writable and shared
// with every other mapping of it; null with errno set.
void *map(int fd, size_t n);
void unmap(void *p, size_t n);
// Gives the file `from` the further name `to`, failing (errno EEXIST) when
// `to` exists.  0 or -1 with errno set.
int link(const char *from, const char *to);
// The calling process's id (0 where there is none).
uint64_t process_id();
// Sleeps about `ms` milliseconds (the waits of the shared mode and of
// vesk_open_wait).
void pause_ms(int ms);

} // namespace vesk_range

#endif // VESK_VESKRANGE_H
