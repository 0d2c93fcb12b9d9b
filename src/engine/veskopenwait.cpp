// veskopenwait.cpp - vesk_open_wait(): vesk_open() that waits for a lock
// another handle holds, up to a timeout, instead of failing at once.
#include <algorithm>
#include <chrono>

#include "extern.h"
#include "veskrange.h"

extern "C" {

// Opens again while the open is refused for a lock (codes 9 and 10), with
// pauses that grow from 1 to 50 milliseconds, until timeout_ms have passed
// (a negative timeout waits for ever).  Every other result is vesk_open's.
VESK_EXPORT vesk_file_info *vesk_open_wait(const char *file, int block_size, int flags, int mode,
                                           vesk_fatal_func fatal_func, int timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    int pause = 1;
    for (;;) {
        vesk_file_info *dbf = vesk_open(file, block_size, flags, mode, fatal_func);
        if (dbf != nullptr) return dbf;
        const vesk_error code = vesk_geterror(nullptr, nullptr);
        if (code != VESK_ERR_CANT_BE_READER && code != VESK_ERR_CANT_BE_WRITER) return nullptr;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (timeout_ms >= 0 && waited >= timeout_ms) return nullptr;
        int ms = pause;
        if (timeout_ms >= 0) ms = static_cast<int>(std::min<long long>(ms, timeout_ms - waited));
        vesk_range::pause_ms(std::max(ms, 1));
        pause = std::min(pause * 2, 50);
    }
}

} // extern "C"
