// veskrange_win.cpp - veskrange.h on Windows: the shared mode is not
// offered there, so every call fails with ENOSYS (pause_ms excepted).
#include "veskrange.h"

#include <cerrno>
#include <windows.h>

namespace vesk_range {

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
void *map(int, size_t) {
    errno = ENOSYS;
    return nullptr;
}
void unmap(void *, size_t) {}
int link(const char *, const char *) {
    errno = ENOSYS;
    return -1;
}
uint64_t process_id() { return static_cast<uint64_t>(::GetCurrentProcessId()); }
void pause_ms(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

} // namespace vesk_range
