// fsync.cpp - vesk's own fsync() for Windows: writes a descriptor's buffered
// data through to the device with FlushFileBuffers on its system handle.
// Written over vesk_winlock::platform_ops (winlock.h) like flock.cpp; on other
// systems the system's own fsync() serves and this file is compiled only into
// the test of the logic.
#include "winlock.h"

#ifdef _WIN32
#include "vesksys.h" // the exported declaration
#endif

namespace vesk_winlock {

int fsync_over(const platform_ops &ops, int fd) {
    const os_handle h = ops.get_osfhandle(fd);
    if (h == INVALID_OS_HANDLE) {
        *ops.errno_location() = ERR_BADF;
        return -1;
    }
    if (ops.flush_file_buffers(h) != 0) return 0;
    *ops.errno_location() = ops.get_last_error() == SYS_INVALID_HANDLE ? ERR_INVAL : ERR_IO;
    return -1;
}

} // namespace vesk_winlock

#ifdef _WIN32
extern "C" VESK_EXPORT int fsync(int fd) { return vesk_winlock::fsync_over(vesk_winlock::system_ops, fd); }
#endif
