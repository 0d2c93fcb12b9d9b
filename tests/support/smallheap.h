// smallheap.h - runs a check with a heap too small for large allocations, to
// reach the "no memory" paths of the library without touching it.
//
// Include it in exactly one source file of a test program.  Under
// AddressSanitizer the program then refuses (returns null for) any single
// allocation above 64 MiB, and the check runs in-process so that the leak
// checker sees its paths.  Elsewhere the check runs in a forked child whose
// address space may grow by only 32 MiB.
#ifndef VESK_TEST_SMALLHEAP_H
#define VESK_TEST_SMALLHEAP_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif

#ifdef VT_ASAN
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#elif !defined(_WIN32)
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "child.h"
#endif

namespace vt {

constexpr bool kAsan =
#ifdef VT_ASAN
    true;
#else
    false;
#endif

#if !defined(VT_ASAN) && !defined(_WIN32)
// Inside a child: the address space may grow by only `extra` bytes more.
inline void limit_address_space(rlim_t extra) {
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages <= 0) _exit(101);
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(102);
}
#endif

// body returns "" when every check held, else what failed.
inline void with_small_heap(const std::function<std::string()> &body) {
#if defined(VT_ASAN)
    EXPECT_EQ(body(), "");
#elif defined(_WIN32)
    (void)body;
    GTEST_SKIP() << "needs a POSIX child process";
#else
    ChildResult r = run_child([&] {
        limit_address_space(32u << 20);
        std::string e = body();
        if (!e.empty()) {
            std::fprintf(stderr, "%s\n", e.c_str());
            _exit(100);
        }
    });
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status << " signal " << r.signal << ": " << r.err;
#endif
}

} // namespace vt

#endif
