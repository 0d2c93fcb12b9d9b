// test_shared.cpp - the shared mode (VESK_OPEN_SHARED): who excludes whom
// among classic and shared openers, the side file's trust checks and its
// removal by the last user, copies and waiting opens, a writer killed at
// every write while a reader looks on, a writer's failed commit undone in
// place, a reader that follows commits its ring holds and one it overruns,
// and readers beside a writer: a
// seeded workload of stores, replacements, deletes, splits with doublings,
// transactions and a reorganisation, whose every committed state the
// checker rebuilds from the same seed, while reader processes and threads
// fetch and walk; every answer must come from a committed state that
// existed while the call ran.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extern.h"
#include "faultio.h"
#include "testutil.h"

namespace {

// A new database of 512-byte blocks at path holding `records`; false when
// it could not be made.
bool make_db(const std::string &path, const vt::Records &records = {}) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) return false;
    bool stored = true;
    for (const auto &[k, v] : records)
        stored = stored && vesk_store(db, vt::D(k), vt::D(v), VESK_STORE_REPLACE) == 0;
    vesk_close(db);
    return stored;
}

} // namespace

#ifdef _WIN32
// Windows offers no shared mode: the flag is refused, for readers and writers.
TEST(SharedLocks, TheFlagIsRefusedOnWindows) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path));
    for (int mode : {VESK_OPEN_READ, VESK_OPEN_WRITE}) {
        EXPECT_EQ(vesk_open(path.c_str(), 0, mode | VESK_OPEN_SHARED, 0644, nullptr), nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    }
}
#else
namespace {

using vt::D;

constexpr int SHARED = VESK_OPEN_SHARED;

// ---- who excludes whom -------------------------------------------------------

enum Opener { CLASSIC_READER, CLASSIC_WRITER, SHARED_READER, SHARED_WRITER };
const char *const NAMES[] = {"classic reader", "classic writer", "shared reader", "shared writer"};

vesk_file_info *open_as(const std::string &path, Opener o) {
    const int flags[] = {VESK_OPEN_READ, VESK_OPEN_WRITE, VESK_OPEN_READ | SHARED, VESK_OPEN_WRITE | SHARED};
    return vesk_open(path.c_str(), 0, flags[o], 0644, nullptr);
}

TEST(SharedLocks, OpenersOfBothKindsExcludeAsDocumented) {
    // The second opener's result with the first open: 0 when it opens.
    struct Case {
        Opener first, second;
        int code;
    };
    const Case cases[] = {
        {CLASSIC_READER, CLASSIC_READER, 0},
        {CLASSIC_READER, CLASSIC_WRITER, VESK_ERR_CANT_BE_WRITER},
        {CLASSIC_READER, SHARED_READER, 0},
        {CLASSIC_READER, SHARED_WRITER, VESK_ERR_CANT_BE_WRITER},
        {CLASSIC_WRITER, CLASSIC_READER, VESK_ERR_CANT_BE_READER},
        {CLASSIC_WRITER, CLASSIC_WRITER, VESK_ERR_CANT_BE_WRITER},
        {CLASSIC_WRITER, SHARED_READER, VESK_ERR_CANT_BE_READER},
        {CLASSIC_WRITER, SHARED_WRITER, VESK_ERR_CANT_BE_WRITER},
        {SHARED_READER, CLASSIC_READER, 0},
        {SHARED_READER, CLASSIC_WRITER, VESK_ERR_CANT_BE_WRITER},
        {SHARED_READER, SHARED_READER, 0},
        {SHARED_READER, SHARED_WRITER, 0},
        {SHARED_WRITER, CLASSIC_READER, VESK_ERR_CANT_BE_READER},
        {SHARED_WRITER, CLASSIC_WRITER, VESK_ERR_CANT_BE_WRITER},
        {SHARED_WRITER, SHARED_READER, 0},
        {SHARED_WRITER, SHARED_WRITER, VESK_ERR_CANT_BE_WRITER},
    };
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path, {{"k", "v"}}));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(NAMES[c.first]) + " then " + NAMES[c.second]);
        vesk_file_info *a = open_as(path, c.first);
        ASSERT_NE(a, nullptr) << vt::why(path);
        vesk_file_info *b = open_as(path, c.second);
        EXPECT_EQ(b == nullptr ? static_cast<int>(vesk_errno) : 0, c.code) << vt::why(path);
        if (b != nullptr) {
            EXPECT_EQ(vt::take(vesk_fetch(b, D("k"))), "v");
        }
        vesk_close(b);
        vesk_close(a);
        // The last shared user removed the side file.
        EXPECT_FALSE(vt::file_exists(path + "-shared"));
        // Both gone: every kind opens again.
        vesk_file_info *again = open_as(path, c.second);
        EXPECT_NE(again, nullptr) << vt::why(path);
        vesk_close(again);
    }
}

TEST(SharedLocks, SideFileThatIsNotTheLibrarysOwnIsRefused) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path));
    const std::string side = path + "-shared";
    const std::string other = dir.file("other");
    struct Case {
        const char *what;
        void (*make)(const std::string &side, const std::string &other);
    };
    const Case cases[] = {
        {"a symbolic link", [](const std::string &s, const std::string &o) {
             vt::write_file(o, std::vector<unsigned char>(64, 0));
             ASSERT_EQ(symlink(o.c_str(), s.c_str()), 0);
         }},
        {"garbage", [](const std::string &s, const std::string &) {
             vt::write_file(s, std::vector<unsigned char>(64, 'x'));
         }},
        {"too short", [](const std::string &s, const std::string &) {
             vt::write_file(s, std::vector<unsigned char>(8, 0));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(side, other);
        for (int kind : {VESK_OPEN_READ, VESK_OPEN_WRITE}) {
            EXPECT_EQ(vesk_open(path.c_str(), 0, kind | SHARED, 0644, nullptr), nullptr);
            EXPECT_EQ(vesk_errno, VESK_ERR_BAD_JOURNAL);
        }
        std::remove(side.c_str());
        std::remove(other.c_str());
    }
    // A classic opener never looks at it.
    vt::write_file(side, std::vector<unsigned char>(64, 'x'));
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0644, nullptr);
    EXPECT_NE(db, nullptr) << vt::why(path);
    vesk_close(db);
}

TEST(SharedLocks, FlagsTheModeCannotHonourAreRefused) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path));
    for (int flags : {VESK_OPEN_READ | VESK_OPEN_NOLOCK, VESK_OPEN_WRITE | VESK_OPEN_NOLOCK,
                      VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL}) {
        EXPECT_EQ(vesk_open(path.c_str(), 0, flags | SHARED, 0644, nullptr), nullptr) << flags;
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN) << flags;
    }
}

// ---- readers beside a writer ----------------------------------------------

// One step of the seeded workload.
struct Op {
    enum Kind { STORE, DELETE, BEGIN, COMMIT, REORGANIZE } kind;
    std::string key, value;
};

constexpr int KEYS = 400;
const std::string SEQ = "__seq"; // the number of the last step, stored after each

// Stores, replacements and deletes of keys k0..k399 with contents of varied
// length (a 512-byte block splits and doubles often), transactions whose
// intermediate contents ("tmp...") no committed state holds, one
// reorganisation half-way; after each step SEQ takes the step's number.
std::vector<Op> workload(uint64_t seed, int steps) {
    vt::SplitMix rng{seed};
    std::vector<Op> ops;
    auto value = [&](int step) { return vt::numbered("v", step) + std::string(static_cast<size_t>(rng.below(60)), 'x'); };
    for (int step = 1; step <= steps; step++) {
        const int what = rng.below(10);
        if (step == steps / 2) {
            ops.push_back({Op::REORGANIZE, "", ""});
        } else if (what < 6) {
            ops.push_back({Op::STORE, vt::numbered("k", rng.below(KEYS)), value(step)});
        } else if (what < 8) {
            ops.push_back({Op::DELETE, vt::numbered("k", rng.below(KEYS)), ""});
        } else {
            ops.push_back({Op::BEGIN, "", ""});
            const int n = 2 + rng.below(12);
            for (int i = 0; i < n; i++) {
                const std::string k = vt::numbered("k", rng.below(KEYS));
                ops.push_back({Op::STORE, k, vt::numbered("tmp", step)});
                if (rng.below(3) == 0) ops.push_back({Op::DELETE, k, ""});
                else ops.push_back({Op::STORE, k, value(step)});
            }
            ops.push_back({Op::COMMIT, "", ""});
        }
        ops.push_back({Op::STORE, SEQ, std::to_string(step)});
    }
    return ops;
}

bool apply(vesk_file_info *db, const Op &op) {
    switch (op.kind) {
    case Op::STORE: return vesk_store(db, D(op.key), D(op.value), VESK_STORE_REPLACE) == 0;
    case Op::DELETE: return vesk_delete(db, D(op.key)) == 0 || vesk_geterror(db, nullptr) == VESK_ERR_ITEM_NOT_FOUND;
    case Op::BEGIN: return vesk_begin(db) == 0;
    case Op::COMMIT: return vesk_commit(db) == 0;
    case Op::REORGANIZE: return vesk_reorganize(db) == 0;
    }
    return false;
}

// Every committed state, as the history of each key: (commit number,
// content or none) at each change, and the commit at which SEQ took each
// step's number.
struct History {
    std::map<std::string, std::vector<std::pair<int, std::optional<std::string>>>> changes;
    std::vector<int> seq_commit; // [step] -> commit
    int commits = 0;

    explicit History(const std::vector<Op> &ops) {
        seq_commit.push_back(0);
        changes[SEQ].emplace_back(0, "0"); // the state before the workload
        std::map<std::string, std::optional<std::string>> pending;
        bool in_tx = false;
        auto change = [&](const std::string &k, std::optional<std::string> v) {
            auto &h = changes[k];
            if (h.empty() || h.back().second != v) h.emplace_back(commits, std::move(v));
        };
        for (const Op &op : ops) {
            if (op.kind == Op::BEGIN) {
                in_tx = true;
                continue;
            }
            if (op.kind == Op::REORGANIZE) continue;
            if (op.kind == Op::COMMIT) {
                commits++;
                for (auto &[k, v] : pending) change(k, v);
                pending.clear();
                in_tx = false;
                continue;
            }
            std::optional<std::string> v;
            if (op.kind == Op::STORE) v = op.value;
            if (in_tx) {
                pending[op.key] = v;
                continue;
            }
            commits++;
            change(op.key, v);
            if (op.key == SEQ) seq_commit.push_back(commits);
        }
    }
    // The contents key had in the commits [lo, hi].
    std::vector<std::optional<std::string>> between(const std::string &key, int lo, int hi) const {
        std::vector<std::optional<std::string>> out;
        auto it = changes.find(key);
        std::optional<std::string> at_lo;
        if (it != changes.end())
            for (const auto &[c, v] : it->second) {
                if (c <= lo) at_lo = v;
                else if (c <= hi) out.push_back(v);
            }
        out.push_back(at_lo);
        return out;
    }
    // The commits a call may have seen, from SEQ read before it (s1) and after it (s2).
    std::pair<int, int> window(int s1, int s2) const {
        const int hi = s2 + 1 < static_cast<int>(seq_commit.size()) ? seq_commit[static_cast<size_t>(s2) + 1] - 1 : commits;
        return {seq_commit[static_cast<size_t>(s1)], hi};
    }
};

// What a reader saw: a fetch (key, content or none) or a walk (its keys),
// with SEQ read before and after the call.
struct Seen {
    int s1, s2;
    bool walk;
    std::string key;
    std::optional<std::string> content;
    std::vector<std::string> keys;
};

// Reads SEQ; -1 on a failure.
int seq_of(vesk_file_info *db) {
    datum d = vesk_fetch(db, D(SEQ));
    if (d.dptr == nullptr) return vesk_geterror(db, nullptr) == VESK_ERR_ITEM_NOT_FOUND ? 0 : -1;
    return std::atoi(vt::take(d).c_str());
}

// A reader: fetches of random keys and whole walks until it has seen the
// last step; the failure that stopped it, or "".
std::string read_until(const std::string &path, int last, uint64_t seed, std::vector<Seen> &seen) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED | VESK_OPEN_ERRORS, 0, nullptr);
    if (db == nullptr) return "open: " + vt::why(path);
    vt::SplitMix rng{seed};
    std::string fail;
    // A writer that stopped short ends the reader after this many calls.
    constexpr size_t MOST = 200000;
    for (int s = 0; s < last && fail.empty();) {
        if (seen.size() == MOST) {
            fail = "the writer never finished";
            break;
        }
        Seen r{};
        r.s1 = seq_of(db);
        r.walk = rng.below(20) == 0;
        if (r.walk) {
            datum k = vesk_firstkey(db);
            while (k.dptr != nullptr) {
                r.keys.push_back(vt::S(k));
                datum next = vesk_nextkey(db, k);
                std::free(k.dptr);
                k = next;
            }
            if (vesk_geterror(db, nullptr) != VESK_NO_ERROR) fail = "walk: " + vt::why(path);
        } else {
            r.key = rng.below(10) == 0 ? SEQ : vt::numbered("k", rng.below(KEYS));
            datum d = vesk_fetch(db, D(r.key));
            if (d.dptr != nullptr) r.content = vt::take(d);
            else if (vesk_geterror(db, nullptr) != VESK_ERR_ITEM_NOT_FOUND) fail = "fetch: " + vt::why(path);
        }
        r.s2 = seq_of(db);
        if (r.s1 < 0 || r.s2 < 0) fail = "fetch of the step: " + vt::why(path);
        s = r.s2;
        seen.push_back(std::move(r));
    }
    vesk_close(db);
    return fail;
}

// The problems of what readers saw, against the history; "" when none.
std::string check(const History &h, const std::vector<Seen> &seen) {
    std::ostringstream out;
    int shown = 0;
    for (const Seen &r : seen) {
        if (shown > 10) break;
        if (r.s1 < 0 || r.s2 < 0) continue; // a failed call, reported as such
        const auto [lo, hi] = h.window(r.s1, r.s2);
        if (!r.walk) {
            const auto could = h.between(r.key, lo, hi);
            if (std::find(could.begin(), could.end(), r.content) == could.end()) {
                out << "fetch " << r.key << " in commits " << lo << ".." << hi << " gave "
                    << (r.content ? *r.content : "<none>") << "\n";
                shown++;
            }
            continue;
        }
        std::set<std::string> keys;
        for (const std::string &k : r.keys) {
            if (!keys.insert(k).second) out << "walk in commits " << lo << ".." << hi << " gave " << k << " twice\n";
            const auto could = h.between(k, lo, hi);
            if (std::none_of(could.begin(), could.end(), [](const auto &v) { return v.has_value(); }))
                out << "walk in commits " << lo << ".." << hi << " gave " << k << ", absent throughout\n";
        }
        for (const auto &[k, changes] : h.changes) {
            const auto could = h.between(k, lo, hi);
            if (std::all_of(could.begin(), could.end(), [](const auto &v) { return v.has_value(); }) && !keys.count(k)) {
                out << "walk in commits " << lo << ".." << hi << " missed " << k << ", present throughout\n";
                shown++;
            }
        }
    }
    return out.str();
}

void write_seen(const std::string &file, const std::vector<Seen> &seen) {
    std::ofstream f(file);
    for (const Seen &r : seen) {
        f << r.s1 << ' ' << r.s2 << ' ' << r.walk << ' ';
        if (r.walk) {
            f << r.keys.size();
            for (const auto &k : r.keys) f << ' ' << k;
        } else {
            f << r.key << ' ' << (r.content ? 1 : 0) << ' ' << (r.content ? *r.content : "-");
        }
        f << '\n';
    }
}

std::vector<Seen> read_seen(const std::string &file) {
    std::vector<Seen> seen;
    std::ifstream f(file);
    Seen r{};
    while (f >> r.s1 >> r.s2 >> r.walk) {
        r.keys.clear();
        r.content.reset();
        if (r.walk) {
            size_t n = 0;
            f >> n;
            r.keys.resize(n);
            for (auto &k : r.keys) f >> k;
        } else {
            int has = 0;
            std::string v;
            f >> r.key >> has >> v;
            if (has) r.content = v;
        }
        seen.push_back(r);
    }
    return seen;
}

pid_t start(const std::function<int()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int finish(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Layout {
    const char *name;
    bool writer_in_child;
    int reader_processes;
    int reader_threads;
};

class BesideAWriter : public ::testing::TestWithParam<Layout> {};

TEST_P(BesideAWriter, EveryAnswerComesFromACommittedState) {
    const Layout &layout = GetParam();
    constexpr int STEPS = 1200;
    const std::vector<Op> ops = workload(21, STEPS);
    const History history(ops);
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path, {{SEQ, "0"}}));
    // The writer waits for the readers' first step, so that they see it work.
    auto write_all = [&]() -> std::string {
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | SHARED, 0644, nullptr);
        if (db == nullptr) return "writer's open: " + vt::why(path);
        for (const Op &op : ops)
            if (!apply(db, op)) return "writer: " + vt::why(path);
        vesk_close(db);
        return "";
    };
    std::vector<pid_t> readers;
    for (int i = 0; i < layout.reader_processes; i++) {
        const std::string out = dir.file(vt::numbered("seen", i));
        readers.push_back(start([&, i, out] {
            std::vector<Seen> seen;
            const std::string fail = read_until(path, STEPS, 100 + static_cast<uint64_t>(i), seen);
            write_seen(out, seen);
            if (!fail.empty()) std::fprintf(stderr, "reader process %d: %s\n", i, fail.c_str());
            return fail.empty() ? 0 : 1;
        }));
    }
    pid_t writer = -1;
    if (layout.writer_in_child)
        writer = start([&] {
            const std::string fail = write_all();
            if (!fail.empty()) std::fprintf(stderr, "%s\n", fail.c_str());
            return fail.empty() ? 0 : 1;
        });
    // Threads start once every process is forked.
    std::vector<std::vector<Seen>> thread_seen(static_cast<size_t>(layout.reader_threads));
    std::vector<std::string> thread_fail(static_cast<size_t>(layout.reader_threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < layout.reader_threads; i++)
        threads.emplace_back([&, i] {
            thread_fail[static_cast<size_t>(i)] =
                read_until(path, STEPS, 200 + static_cast<uint64_t>(i), thread_seen[static_cast<size_t>(i)]);
        });
    std::string writer_fail;
    if (!layout.writer_in_child) writer_fail = write_all();
    for (auto &t : threads) t.join();
    EXPECT_EQ(writer_fail, "");
    if (writer >= 0) {
        EXPECT_EQ(finish(writer), 0);
    }
    for (int i = 0; i < layout.reader_threads; i++) {
        EXPECT_EQ(thread_fail[static_cast<size_t>(i)], "") << "reader thread " << i;
        EXPECT_EQ(check(history, thread_seen[static_cast<size_t>(i)]), "") << "reader thread " << i;
    }
    for (size_t i = 0; i < readers.size(); i++) {
        EXPECT_EQ(finish(readers[i]), 0) << "reader process " << i;
        EXPECT_EQ(check(history, read_seen(dir.file(vt::numbered("seen", static_cast<long long>(i))))), "")
            << "reader process " << i;
    }
    // The database holds the last state and checks clean; the side file is gone.
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::problems_of(db), "");
    EXPECT_EQ(vt::take(vesk_fetch(db, D(SEQ))), std::to_string(STEPS));
    vesk_close(db);
    EXPECT_FALSE(vt::file_exists(path + "-shared"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, BesideAWriter,
                         ::testing::Values(Layout{"ProcessesAndThreads", true, 2, 2},
                                           Layout{"WriterAndReadersInOneProcess", false, 0, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- copies and waiting ----------------------------------------------------

// A load of k0..k(n-1) in transactions of `batch`, each storing SEQ = the
// records stored so far: the committed states are its prefixes.
std::string load(const std::string &path, int flags, int n, int batch) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | flags, 0644, nullptr);
    if (db == nullptr) return "writer's open: " + vt::why(path);
    for (int i = 0; i < n; i += batch) {
        if (vesk_begin(db) != 0) return "begin: " + vt::why(path);
        for (int j = i; j < std::min(n, i + batch); j++)
            if (vesk_store(db, D(vt::numbered("k", j)), D(vt::numbered("v", j)), VESK_STORE_REPLACE) != 0)
                return "store: " + vt::why(path);
        if (vesk_store(db, D(SEQ), D(std::to_string(std::min(n, i + batch))), VESK_STORE_REPLACE) != 0 ||
            vesk_commit(db) != 0)
            return "commit: " + vt::why(path);
    }
    vesk_close(db);
    return "";
}

// What is wrong with the copy at `copy`: it must check clean and hold one
// committed state of load(), SEQ and the first SEQ records.
std::string copy_problems(const std::string &copy) {
    vesk_file_info *db = vesk_open(copy.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    if (db == nullptr) return "open: " + vt::why(copy);
    std::string out = vt::problems_of(db);
    vt::Records got = vt::records_of(db);
    vesk_close(db);
    if (vt::file_exists(copy + "-journal") || vt::file_exists(copy + "-shared")) out += "a side file beside the copy\n";
    const int n = got.count(SEQ) ? std::atoi(got[SEQ].c_str()) : -1;
    vt::Records want;
    for (int j = 0; j < n; j++) want[vt::numbered("k", j)] = vt::numbered("v", j);
    want[SEQ] = std::to_string(n);
    if (got != want) out += "records of no committed state (SEQ " + std::to_string(n) + ", " + std::to_string(got.size()) + " records)\n";
    return out;
}

TEST(SharedCopy, CopiesDuringALoadHoldOneCommittedStateAndCheckClean) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path, {{SEQ, "0"}}));
    constexpr int N = 20000;
    // The reader opens first, so that every copy runs beside the load.
    vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
    ASSERT_NE(reader, nullptr) << vt::why(path);
    const pid_t writer = start([&] {
        const std::string fail = load(path, SHARED, N, 25);
        if (!fail.empty()) std::fprintf(stderr, "%s\n", fail.c_str());
        return fail.empty() ? 0 : 1;
    });
    int copies = 0;
    for (int last = 0; last < N; copies++) {
        const std::string copy = dir.file(vt::numbered("copy", copies));
        ASSERT_EQ(vesk_copy(reader, copy.c_str()), 0) << vt::why(copy);
        EXPECT_EQ(copy_problems(copy), "") << "copy " << copies;
        // The check of the reader's handle sees one committed state too.
        EXPECT_EQ(vt::problems_of(reader), "") << "copy " << copies;
        last = seq_of(reader);
        ASSERT_GE(last, 0) << vt::why(path);
    }
    EXPECT_EQ(finish(writer), 0);
    // A copy under a classic lock, and the refusals.
    vesk_close(reader);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    const std::string last = dir.file("last");
    ASSERT_EQ(vesk_copy(db, last.c_str()), 0) << vt::why(last);
    EXPECT_EQ(copy_problems(last), "");
    EXPECT_EQ(vesk_copy(db, last.c_str()), -1);
    EXPECT_EQ(vesk_geterror(db, nullptr), VESK_ERR_FILE_OPEN);
    ASSERT_EQ(vesk_begin(db), 0);
    EXPECT_EQ(vesk_copy(db, dir.file("in-tx").c_str()), -1);
    EXPECT_EQ(vesk_geterror(db, nullptr), VESK_ERR_TX_OPEN);
    EXPECT_FALSE(vt::file_exists(dir.file("in-tx")));
    vesk_close(db);
}

TEST(SharedWait, OpenWaitsForALockAndNothingElse) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    ASSERT_TRUE(make_db(path));
    // A classic writer in another process, which lets go after a while.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = start([&] {
        vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        const char c = w != nullptr ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) return 1;
        usleep(300000);
        vesk_close(w);
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    for (int flags : {VESK_OPEN_READ, VESK_OPEN_READ | SHARED, VESK_OPEN_WRITE | SHARED}) {
        EXPECT_EQ(vesk_open_wait(path.c_str(), 0, flags, 0, nullptr, 0), nullptr) << flags;
        EXPECT_EQ(vesk_geterror(nullptr, nullptr), (flags & VESK_OPEN_MASK) == VESK_OPEN_READ ? VESK_ERR_CANT_BE_READER
                                                                                              : VESK_ERR_CANT_BE_WRITER);
    }
    vesk_file_info *db = vesk_open_wait(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr, -1);
    EXPECT_NE(db, nullptr) << vt::why(path);
    vesk_close(db);
    EXPECT_EQ(finish(holder), 0);
    // A refusal that is not a lock's comes at once, whatever the timeout.
    EXPECT_EQ(vesk_open_wait(dir.file("missing").c_str(), 0, VESK_OPEN_READ, 0, nullptr, -1), nullptr);
    EXPECT_EQ(vesk_geterror(nullptr, nullptr), VESK_ERR_FILE_OPEN);
    close(ready[0]);
    close(ready[1]);
}

// ---- a reader between two commits -------------------------------------------

// One process, a writer and a reader handle: commits with few regions and
// one with more than the side file's ring holds, each followed by a read
// of every key.  A reader that missed the regions of a commit would keep
// buckets from before it, whose records moved (every value changes size).
TEST(SharedRefresh, AReaderSeesEveryCommitTheRingHoldsOrOverruns) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    vesk_file_info *w = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | SHARED, 0644, nullptr);
    ASSERT_NE(w, nullptr) << vt::why(path);
    constexpr int N = 3000;
    auto value = [](int k, int round) {
        return std::string(static_cast<size_t>(8 + round * 3 + k % 5), static_cast<char>('a' + round));
    };
    ASSERT_EQ(vesk_begin(w), 0);
    for (int k = 0; k < N; k++) ASSERT_EQ(vesk_store(w, D(vt::numbered("k", k)), D(value(k, 0)), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(vesk_commit(w), 0);
    vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
    ASSERT_NE(r, nullptr) << vt::why(path);
    // The keys below `upto` hold the values of `round`, the others those of the round before.
    auto all_read = [&](int round, int upto) {
        for (int k = 0; k < N; k++) {
            datum d = vesk_fetch(r, D(vt::numbered("k", k)));
            const std::string got = d.dptr != nullptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : "(none)";
            std::free(d.dptr);
            if (got != value(k, k < upto ? round : round - 1)) return "key " + std::to_string(k) + ": " + got;
        }
        return std::string();
    };
    ASSERT_EQ(all_read(0, N), "");
    // Round 1: 50 keys at a time (every commit in the ring); round 2:
    // every key in one transaction (more regions than the ring holds).
    for (int k = 0; k < N; k += 50) {
        ASSERT_EQ(vesk_begin(w), 0);
        for (int j = k; j < k + 50; j++)
            ASSERT_EQ(vesk_store(w, D(vt::numbered("k", j)), D(value(j, 1)), VESK_STORE_REPLACE), 0);
        ASSERT_EQ(vesk_commit(w), 0);
        ASSERT_EQ(all_read(1, k + 50), "") << "after the commit of keys " << k << " on";
    }
    ASSERT_EQ(vesk_begin(w), 0);
    for (int k = 0; k < N; k++) ASSERT_EQ(vesk_store(w, D(vt::numbered("k", k)), D(value(k, 2)), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(vesk_commit(w), 0);
    EXPECT_EQ(all_read(2, N), "");
    vesk_close(r);
    vesk_close(w);
}

// A reader that never read a bucket (so it has no bucket cache yet) still
// takes the directory entries its writer's splits rewrote: its check, which
// compares its directory with the file's, and its reads agree with the file.
TEST(SharedRefresh, AReaderWithoutCachedBucketsFollowsSplits) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    vesk_file_info *w = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | SHARED, 0644, nullptr);
    ASSERT_NE(w, nullptr) << vt::why(path);
    for (int k = 0; k < 2000; k++) ASSERT_EQ(vesk_store(w, D(vt::numbered("k", k)), D("v"), VESK_STORE_REPLACE), 0);
    vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
    ASSERT_NE(r, nullptr) << vt::why(path);
    const std::string copy = dir.file("copy");
    ASSERT_EQ(vesk_copy(r, copy.c_str()), 0) << vt::why(copy); // reads no bucket through the cache
    // A few more records: splits that rewrite entries of the same directory.
    for (int k = 2000; k < 2040; k++) ASSERT_EQ(vesk_store(w, D(vt::numbered("k", k)), D("v"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(vt::problems_of(r), "");
    for (int k = 0; k < 2040; k++) EXPECT_EQ(vt::take(vesk_fetch(r, D(vt::numbered("k", k)))), "v") << k;
    vesk_close(r);
    vesk_close(w);
}

// ---- a writer that dies ----------------------------------------------------

// Every committed state of ops, from the state before them.
std::vector<vt::Records> states_of(const vt::Records &before, const std::vector<Op> &ops) {
    std::vector<vt::Records> out{before};
    vt::Records now = before, pending;
    bool in_tx = false;
    for (const Op &op : ops) {
        if (op.kind == Op::BEGIN) {
            in_tx = true;
            pending = now;
            continue;
        }
        if (op.kind == Op::COMMIT) {
            now = pending;
            in_tx = false;
            out.push_back(now);
            continue;
        }
        if (op.kind == Op::REORGANIZE) continue;
        vt::Records &r = in_tx ? pending : now;
        if (op.kind == Op::STORE) r[op.key] = op.value;
        else r.erase(op.key);
        if (!in_tx) out.push_back(now);
    }
    return out;
}

TEST(SharedKill, ReadersKeepTheLastCommittedStateUntilTheNextWriterRollsBack) {
    // Stores that split the one bucket of a 512-byte block and double the
    // directory, a replacement, a delete and a transaction.
    std::vector<Op> ops;
    for (int i = 0; i < 24; i++) ops.push_back({Op::STORE, vt::numbered("k", i), std::string(40, static_cast<char>('a' + i % 26))});
    ops.push_back({Op::STORE, "k3", "replaced"});
    ops.push_back({Op::DELETE, "k5", ""});
    ops.push_back({Op::BEGIN, "", ""});
    for (int i = 20; i < 30; i++) ops.push_back({Op::STORE, vt::numbered("k", i), "in the transaction"});
    ops.push_back({Op::DELETE, "k0", ""});
    ops.push_back({Op::COMMIT, "", ""});
    const vt::Records before = {{"k1", "before"}, {"k5", "before"}};
    const std::vector<vt::Records> states = states_of(before, ops);
    vt::TempDir dir;
    const std::string path = dir.file("db");
    auto fresh = [&] {
        std::remove(path.c_str());
        std::remove((path + "-journal").c_str());
        make_db(path, before);
    };
    auto writer = [&](vt::FaultIo::Action action, long nth) {
        return start([&] {
            vt::FaultIo io;
            if (nth > 0) io.arm(vt::FaultIo::WRITE, nth, action, 0, 7);
            vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | SHARED, 0, nullptr);
            if (db == nullptr) return 1;
            for (const Op &op : ops)
                if (!apply(db, op)) return 2;
            vesk_close(db);
            return 8;
        });
    };
    auto which = [&](const vt::Records &r) {
        return static_cast<int>(std::find(states.begin(), states.end(), r) - states.begin());
    };
    int ended = 0;
    for (long nth = 1; ended < 2; nth++) {
        for (vt::FaultIo::Action action : {vt::FaultIo::STOP_BEFORE, vt::FaultIo::STOP_HALFWAY}) {
            SCOPED_TRACE("killed at write " + std::to_string(nth) + (action == vt::FaultIo::STOP_BEFORE ? "" : ", half-way"));
            fresh();
            vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED | VESK_OPEN_ERRORS, 0, nullptr);
            ASSERT_NE(reader, nullptr) << vt::why(path);
            const int status = finish(writer(action, nth));
            if (status == 8) {
                ended++; // the workload has fewer writes: it ran to its end
                EXPECT_EQ(vt::records_of(reader), states.back());
                vesk_close(reader);
                continue;
            }
            ASSERT_EQ(status, 7);
            // The reader answers from one committed state, twice the same.
            const vt::Records seen = vt::records_of(reader);
            const int at = which(seen);
            EXPECT_LT(at, static_cast<int>(states.size())) << "the reader sees no committed state";
            EXPECT_EQ(vt::records_of(reader), seen);
            EXPECT_EQ(vesk_geterror(reader, nullptr), VESK_NO_ERROR);
            // A reader opening now is told to wait for the rollback, or sees the same.
            vesk_file_info *late = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
            if (late != nullptr) {
                EXPECT_EQ(vt::records_of(late), seen);
                vesk_close(late);
            } else {
                EXPECT_EQ(vesk_errno, VESK_ERR_NEEDS_ROLLBACK) << vt::why(path);
            }
            // The next writer rolls back to that state, which the reader goes on seeing.
            vesk_file_info *next = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | SHARED, 0, nullptr);
            ASSERT_NE(next, nullptr) << vt::why(path);
            EXPECT_EQ(vt::records_of(next), seen);
            EXPECT_EQ(vt::problems_of(next), "");
            EXPECT_EQ(vt::records_of(reader), seen);
            vesk_close(next);
            vesk_close(reader);
        }
    }
}

// A classic writer that a crash interrupted leaves a valid journal and no
// trace in any counter: a shared reader must not read the half-written
// file, and waits for a writer's rollback.
TEST(SharedKill, AClassicWritersInterruptedUpdateKeepsSharedReadersOut) {
    vt::TempDir dir;
    const std::string path = dir.file("db");
    const vt::Records before = {{"a", "1"}};
    const vt::Records after = {{"a", std::string(300, 'x')}, {"b", "2"}};
    bool refused = false;
    for (long nth = 1; nth < 12; nth++) {
        SCOPED_TRACE("killed at write " + std::to_string(nth));
        std::remove(path.c_str());
        std::remove((path + "-journal").c_str());
        ASSERT_TRUE(make_db(path, before));
        const int status = finish(start([&] {
            vt::FaultIo io;
            io.arm(vt::FaultIo::WRITE, nth, vt::FaultIo::STOP_BEFORE, 0, 7);
            vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            if (w == nullptr || vesk_begin(w) != 0) return 1;
            for (const auto &[k, v] : after) vesk_store(w, D(k), D(v), VESK_STORE_REPLACE);
            vesk_commit(w);
            vesk_close(w);
            return 8;
        }));
        if (status == 8) break;
        ASSERT_EQ(status, 7);
        vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
        if (reader == nullptr) {
            ASSERT_EQ(vesk_errno, VESK_ERR_NEEDS_ROLLBACK) << vt::why(path);
            refused = true;
            vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | SHARED, 0, nullptr);
            ASSERT_NE(w, nullptr) << vt::why(path);
            reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED, 0, nullptr);
            ASSERT_NE(reader, nullptr) << vt::why(path);
            vesk_close(w);
        }
        const vt::Records seen = vt::records_of(reader);
        EXPECT_TRUE(seen == before || seen == after) << seen.size();
        vesk_close(reader);
    }
    EXPECT_TRUE(refused) << "no write left the journal valid";
}

// The change counter in the side file (its third word, host order).
uint64_t side_counter(const std::string &path) {
    std::ifstream f(path + "-shared", std::ios::binary);
    uint64_t words[3] = {};
    f.read(reinterpret_cast<char *>(words), sizeof words);
    return words[2];
}

// A writer that returns its errors and fails part-way through a commit (each
// write of its transaction to the database, then to the journal, fails in
// turn) undoes it in place: the counter is even again at once, so a reader
// beside it goes on with the state before instead of waiting for a commit
// that never comes, and so does the next writer.
TEST(SharedFail, ACommitUndoneAfterAFailedWriteLeavesTheStateBefore) {
    vt::TempDir dir;
    const std::string path = dir.file("f.db");
    const vt::Records before = {{"a", "1"}, {"b", "2"}};
    const vt::Records after = {{"a", std::string(200, 'x')}, {"b", "2"}, {"c", "3"}};
    for (const char *file : {"f.db", "-journal"}) {
        bool failed = false;
        for (long nth = 1;; nth++) {
            SCOPED_TRACE(std::string(file) + ", write " + std::to_string(nth));
            std::remove(path.c_str());
            ASSERT_TRUE(make_db(path, before));
            vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | SHARED | VESK_OPEN_ERRORS, 0, nullptr);
            ASSERT_NE(reader, nullptr) << vt::why(path);
            vt::FaultIo io(vt::FaultIo::FOR_HANDLES);
            vesk_file_info *w = _vesk_open_with(path.c_str(), 0, VESK_OPEN_WRITE | SHARED | VESK_OPEN_ERRORS, 0, nullptr, io.ops());
            ASSERT_NE(w, nullptr) << vt::why(path);
            io.arm_on(file, vt::FaultIo::WRITE, nth, vt::FaultIo::FAIL, EIO);
            bool ok = vesk_begin(w) == 0;
            for (const auto &[k, v] : after) ok = ok && vesk_store(w, D(k), D(v), VESK_STORE_REPLACE) == 0;
            ok = ok && vesk_commit(w) == 0;
            if (ok) {
                EXPECT_EQ(vt::records_of(reader), after);
                vesk_close(w);
                vesk_close(reader);
                break;
            }
            failed = true;
            ASSERT_EQ(side_counter(path) % 2, 0u) << "the counter stays odd after the undo";
            EXPECT_EQ(vt::records_of(reader), before);
            vesk_close(w);
            vesk_file_info *next = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | SHARED, 0, nullptr);
            ASSERT_NE(next, nullptr) << vt::why(path);
            EXPECT_EQ(vt::records_of(next), before);
            EXPECT_EQ(vt::problems_of(next), "");
            vesk_close(next);
            EXPECT_EQ(vt::records_of(reader), before);
            vesk_close(reader);
        }
        EXPECT_TRUE(failed) << "no write to " << file << " failed";
    }
}

} // namespace
#endif // _WIN32
