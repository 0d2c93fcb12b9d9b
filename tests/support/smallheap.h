// smallheap.h - runs a check with a heap too small for large allocations, to
// reach the "no memory" paths of the library without touching it.
//
// Include it in exactly one source file of a test program.  Under
// AddressSanitizer (and ThreadSanitizer, whose allocator cannot live under
// an address-space limit) the program then refuses (returns null for) any
// single allocation above 64 MiB, and the check runs in-process so that the
// leak checker sees its paths.  Elsewhere the check runs in a forked child whose
// address space may grow by only 32 MiB; where that limit is not enforced
// (qemu's user-mode emulator accepts it and ignores it) the check skips.
#ifndef VESK_TEST_SMALLHEAP_H
#define VESK_TEST_SMALLHEAP_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define VT_ASAN 1
#define VT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#elif __has_feature(thread_sanitizer)
#define VT_ASAN 1
#define VT_TSAN 1
#endif
#endif

#ifdef VT_TSAN
extern "C" __attribute__((used, visibility("default"))) const char *__tsan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#elif defined(VT_ASAN)
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#elif !defined(_WIN32)
#include <cstdio>
#include <sys/mman.h>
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

// Whether a child's address-space limit holds here.  An emulator running
// the tests (qemu's user mode) accepts setrlimit(RLIMIT_AS) but ignores it,
// as the limit would bind the emulator itself: there a mapping far past the
// limit still succeeds.  Only that answer counts as "no limit"; a probe that
// fails in any other way leaves the tests to show what is wrong.
inline bool address_space_limit_holds() {
    static const bool holds = [] {
        ChildResult r = run_child([] {
            limit_address_space(32u << 20);
            void *p = mmap(nullptr, size_t{256} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            _exit(p == MAP_FAILED ? 0 : 1);
        });
        return !(r.exited && r.status == 1);
    }();
    return holds;
}
constexpr const char *kNoAddressSpaceLimit =
    "the address-space limit (setrlimit RLIMIT_AS) is not enforced here: a mapping past it succeeds "
    "(as under qemu's user-mode emulator)";
#endif

// body returns "" when every check held, else what failed.
inline void with_small_heap(const std::function<std::string()> &body) {
#if defined(VT_ASAN)
    EXPECT_EQ(body(), "");
#elif defined(_WIN32)
    (void)body;
    GTEST_SKIP() << "needs a POSIX child process";
#else
    if (!address_space_limit_holds()) GTEST_SKIP() << kNoAddressSpaceLimit;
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
