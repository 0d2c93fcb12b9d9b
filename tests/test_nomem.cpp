// test_nomem.cpp - failed C++ allocations inside the library's calls: this
// program replaces the global operator new (every form; the library, linked
// shared or static, uses it too) with one that can be told to fail the Nth
// allocation from arming.  Through open (rolling a hot journal back), store
// with splits, fetch, walk, commit, rollback and reorganisation, for N = 1,
// 2, ... until a call gets through: no exception escapes, with
// VESK_OPEN_ERRORS the call fails with VESK_ERR_MALLOC (a rebuild may fail
// with VESK_ERR_REORGANIZE_FAILED instead), by default the process ends
// with the fatal message "malloc error", and the file reopens sound with
// the state before or after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "testutil.h"
#include "veskcheck.h"

namespace {

long g_countdown = 0; // allocations left before the failing one; 0: disarmed
bool g_failed = false;

void *allocate(std::size_t n, bool nothrow) {
    if (g_countdown > 0 && --g_countdown == 0) {
        g_failed = true;
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void *p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

// The replaced deletes free what allocate() took with malloc.  Out of line,
// so that GCC, inlining a delete into its caller, does not take the free()
// for one of a new (-Wmismatched-new-delete at -Os).
[[gnu::noinline]] void release(void *p) noexcept { std::free(p); }

} // namespace

void *operator new(std::size_t n) { return allocate(n, false); }
void *operator new[](std::size_t n) { return allocate(n, false); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, true); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, true); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace {

using vt::D;

#ifndef _WIN32

// Keys k0..k199, contents v0..v199 and a longer content, made before any
// allocation is armed: the calls under test allocate nothing of their own.
const std::vector<std::string> K = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 200; i++) v.push_back(vt::numbered("k", i));
    return v;
}();
const std::vector<std::string> V = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 200; i++) v.push_back(vt::numbered("v", i));
    return v;
}();
const std::string LONG(300, 'x');

// True when the datum holds exactly s (and frees it).
bool holds(datum d, const std::string &s) {
    const bool same = d.dptr != nullptr && static_cast<size_t>(d.dsize) == s.size() &&
                      std::memcmp(d.dptr, s.data(), s.size()) == 0;
    std::free(d.dptr);
    return same;
}

// A database of `keys` records (key i, content "v" + i).
void make_db(const std::string &path, int keys) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0600, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < keys; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(vt::numbered("v", i)), 1), 0);
    vesk_close(db);
}

int count_keys(vesk_file_info *db) {
    int n = 0;
    for (datum k = vesk_firstkey(db); k.dptr != nullptr;) {
        n++;
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    return n;
}

// The file is sound and holds from `before` to `after` records (a run of
// stores stops at the one that failed; each is atomic).
void expect_sound(const std::string &path, int before, int after) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_vesk_check_file(fd, 1, nullptr, nullptr, nullptr), 0);
    close(fd);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(db, nullptr) << vesk_errno;
    const int n = count_keys(db);
    EXPECT_TRUE(n >= before && n <= after) << n;
    vesk_close(db);
}

// One call under test: prepares its files (unarmed), then runs the call on
// `db` (opened by prepare, or null for the open itself) and answers whether
// it failed.  before/after: the record counts it may leave.
struct Step {
    const char *what;
    int before, after;
    std::function<vesk_file_info *(const std::string &path, int flags)> prepare;
    std::function<bool(vesk_file_info *&db, const std::string &path, int flags)> call;
    // A code the call may fail with besides VESK_ERR_MALLOC (0: none).
    int other_code = 0;
};

// A hot journal: a copy of the files of a transaction that wrote early.
void make_hot(const std::string &path) {
    make_db(path, 20);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(db, nullptr);
    int small = 512;
    ASSERT_EQ(vesk_setopt(db, VESK_OPT_TX_BUFFER, &small, sizeof small), 0);
    ASSERT_EQ(vesk_begin(db), 0);
    for (int i = 20; i < 200; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(vt::numbered("v", i)), 1), 0);
    ASSERT_TRUE(vt::file_exists(path + "-journal"));
    const auto data = vt::read_file(path), journal = vt::read_file(path + "-journal");
    vesk_close(db);
    vt::write_file(path, data);
    vt::write_file(path + "-journal", journal);
}

const Step open_step =     {"open rolling a hot journal back", 20, 20, [](const std::string &path, int) {
         make_hot(path);
         return static_cast<vesk_file_info *>(nullptr);
     },
     [](vesk_file_info *&db, const std::string &path, int flags) {
         db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING | flags, 0, nullptr);
         return db == nullptr;
     }};

const Step rollback_step = {"transaction rollback", 20, 20, [](const std::string &path, int flags) {
         make_db(path, 20);
         vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING | flags, 0, nullptr);
         int small = 512;
         vesk_setopt(db, VESK_OPT_TX_BUFFER, &small, sizeof small);
         EXPECT_EQ(vesk_begin(db), 0);
         for (int i = 20; i < 120; i++) vesk_store(db, D(vt::numbered("k", i)), D("t"), 1);
         return db;
     },
     [](vesk_file_info *&db, const std::string &, int) { return vesk_rollback(db) != 0; }};

const Step steps[] = {
    {"stores with splits", 30, 130, [](const std::string &path, int flags) {
         make_db(path, 30);
         return vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING | flags, 0, nullptr);
     },
     [](vesk_file_info *&db, const std::string &, int) {
         for (int i = 30; i < 130; i++)
             if (vesk_store(db, D(K[i]), D(LONG), 1) != 0) return true;
         return false;
     }},
    {"fetch and walk", 50, 50, [](const std::string &path, int flags) {
         make_db(path, 50);
         return vesk_open(path.c_str(), 0, VESK_OPEN_READ | flags, 0, nullptr);
     },
     [](vesk_file_info *&db, const std::string &, int) {
         for (int i = 0; i < 50; i++)
             if (!holds(vesk_fetch(db, D(K[i])), V[i])) return true;
         return count_keys(db) != 50;
     }},
    {"transaction commit", 20, 120, [](const std::string &path, int flags) {
         make_db(path, 20);
         vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING | flags, 0, nullptr);
         EXPECT_EQ(vesk_begin(db), 0);
         for (int i = 20; i < 120; i++) vesk_store(db, D(vt::numbered("k", i)), D("t"), 1);
         return db;
     },
     [](vesk_file_info *&db, const std::string &, int) { return vesk_commit(db) != 0; }},
    // The rebuilt file is a scratch handle that returns its errors: memory
    // that runs out there is a failed rebuild (16), the database untouched.
    {"reorganisation", 40, 40, [](const std::string &path, int flags) {
         make_db(path, 60);
         vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING | flags, 0, nullptr);
         for (int i = 40; i < 60; i++) vesk_delete(db, D(K[i]));
         return db;
     },
     [](vesk_file_info *&db, const std::string &, int) {
         if (vesk_reorganize(db) != 0) return true;
         return count_keys(db) != 40;
     },
     VESK_ERR_REORGANIZE_FAILED},
};

// With VESK_OPEN_ERRORS every failed allocation is VESK_ERR_MALLOC from the
// call (and fails the handle); the file reopens sound.
void run_errors_mode(const Step &s) {
    {
        SCOPED_TRACE(s.what);
        bool reached_end = false;
        for (long n = 1; n < 100000 && !reached_end; n++) {
            SCOPED_TRACE(n);
            vt::TempDir dir;
            const std::string path = dir.file("m.db");
            vesk_file_info *db = s.prepare(path, VESK_OPEN_ERRORS);
            g_failed = false;
            g_countdown = n;
            const bool failed = s.call(db, path, VESK_OPEN_ERRORS);
            g_countdown = 0;
            if (!g_failed) {
                EXPECT_FALSE(failed);
                reached_end = true;
            } else if (failed && !(s.other_code != 0 && vesk_errno == s.other_code)) {
                EXPECT_EQ(vesk_errno, VESK_ERR_MALLOC);
            }
            vesk_close(db);
            expect_sound(path, s.before, s.after);
            if (testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(reached_end);
    }
}

// By default a failed allocation on a handle is the fatal exit with
// "malloc error"; an open fails with VESK_ERR_MALLOC.  Every 7th N is run
// (each in a child), enough to fail each allocation site of the calls.
void run_default_mode(const Step &s) {
    {
        SCOPED_TRACE(s.what);
        bool reached_end = false;
        for (long n = 1; n < 100000 && !reached_end; n += 7) {
            SCOPED_TRACE(n);
            vt::TempDir dir;
            const std::string path = dir.file("m.db");
            const bool is_open = std::string(s.what).starts_with("open");
            const vt::ChildResult r = vt::run_child([&] {
                vesk_file_info *db = s.prepare(path, 0);
                g_failed = false;
                g_countdown = n;
                const bool failed = s.call(db, path, 0);
                g_countdown = 0;
                if (!g_failed) _exit(failed ? 101 : 0);
                // An open may do without a nothrow allocation; when it fails, for memory.
                if (is_open) CHILD_CHECK(!failed || vesk_errno == VESK_ERR_MALLOC);
                vesk_close(db);
                _exit(is_open ? 102 : 103);
            });
            ASSERT_TRUE(r.exited) << r.signal << r.err;
            if (r.status == 0) {
                reached_end = true;
            } else if (r.status != 102) {
                // 103: the allocation that failed was one the call survives
                // (a nothrow one it does without).
                if (r.status != 103) {
                    EXPECT_EQ(r.status, vt::FATAL_EXIT_STATUS) << r.err;
                    EXPECT_NE(r.err.find("malloc error"), std::string::npos) << r.err;
                }
            }
            expect_sound(path, s.before, s.after);
            if (testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(reached_end);
    }
}

TEST(NoMemory, ErrorsModeReturnsMalloc) {
    for (const Step &s : steps) run_errors_mode(s);
}

TEST(NoMemory, DefaultModeEndsWithTheFatalMessage) {
    for (const Step &s : steps) run_default_mode(s);
}

// The journal's rollbacks: at an open (a hot journal) and of a transaction.
TEST(NoMemory, JournalRollbacks) {
    for (const Step *s : {&open_step, &rollback_step}) {
        run_errors_mode(*s);
        run_default_mode(*s);
    }
}

#endif // _WIN32

} // namespace
