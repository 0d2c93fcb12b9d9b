// test_journal.cpp - crash-atomic updates and errors that return.
//
// The crash loop stops a child process at every write of a seeded workload
// (creation, stores of every size, replacements, deletes, splits with
// doublings, spills and reloads of avail blocks, a reorganisation), before
// the write and half-way through it, then opens the file again as a reader
// or a writer: it must hold the records of the state before the interrupted
// operation or after it, and pass the structural check.  The error loop
// fails the Nth write, read or flush in the error-returning mode: the call
// returns its failure with VESK_ERR_IO, the handle refuses everything after
// it, and the file holds the state before the failed operation.
//
// VESK_CRASH_STRIDE=n tries every nth point only (the default is 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "faultio.h"
#include "testutil.h"
#include "veskcheck.h"

using vt::D;
using vt::FaultIo;

namespace {

using vt::Records;

using vt::Op;

// 90 keys in a 512-byte block (22 slots a bucket): splits and doublings;
// released space to the header's table (central free): spills and reloads.
std::vector<Op> make_workload(int n) {
    vt::SplitMix r{42};
    std::vector<Op> ops;
    std::map<std::string, size_t> sizes;
    for (int i = 0; i < n; i++) {
        if (i == n / 2) {
            ops.push_back({Op::REORGANIZE, "", ""});
            continue;
        }
        const std::string key = "key-" + std::to_string(r.below(90));
        vt::RandomUpdate u = vt::random_update(r, sizes, key, i, {25, 40, 200, 1500});
        if (u.erase)
            ops.push_back({Op::DELETE, key, ""});
        else
            ops.push_back({Op::STORE, key, std::move(u.content)});
    }
    return ops;
}

using vt::apply;

void apply_model(Records &m, const Op &op) {
    if (op.kind == Op::STORE) m[op.key] = op.content;
    if (op.kind == Op::DELETE) m.erase(op.key);
}

int open_flags(int extra) { return VESK_OPEN_CREATE | extra; }

vesk_file_info *open_for_run(const std::string &path, int extra) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, open_flags(extra), 0644, nullptr);
    if (db != nullptr) {
        int one = 1;
        vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &one, sizeof one);
    }
    return db;
}

using vt::problems_of;
using vt::records_of;

int stride() {
    const char *s = std::getenv("VESK_CRASH_STRIDE");
    const int n = s ? std::atoi(s) : 1;
    return n > 0 ? n : 1;
}

class Journal : public testing::Test {
protected:
    void SetUp() override {
        ops = make_workload(160);
        // The reference run: the state after each operation, and the writes
        // made up to its end (operation 0 is the creation).
        std::remove(path.c_str());
        FaultIo io;
        vesk_file_info *db = open_for_run(path, 0);
        ASSERT_NE(db, nullptr);
        states.push_back({});
        writes_after.push_back(io.count(FaultIo::WRITE));
        Records m;
        for (const Op &op : ops) {
            ASSERT_TRUE(apply(db, op)) << vesk_strerror(vesk_errno);
            apply_model(m, op);
            states.push_back(m);
            writes_after.push_back(io.count(FaultIo::WRITE));
        }
        vesk_close(db);
        ASSERT_EQ(states.back().size(), m.size());
    }
    // The operation in flight at write n (from 1): 0 is the creation.
    size_t in_flight(long n) const {
        size_t i = 0;
        while (writes_after[i] < n) i++;
        return i;
    }
    vt::TempDir dir;
    std::string path = dir.file("crash.db");
    std::vector<Op> ops;
    std::vector<Records> states; // states[i]: after operation i (0: the new database)
    std::vector<long> writes_after;
};

#ifndef _WIN32
TEST_F(Journal, EveryKillPointLeavesTheStateBeforeOrAfter) {
    const long total = writes_after.back();
    ASSERT_GT(total, 500);
    int checked = 0;
    for (long n = 1; n <= total; n += stride()) {
        for (FaultIo::Action a : {FaultIo::STOP_BEFORE, FaultIo::STOP_HALFWAY}) {
            std::remove(path.c_str());
            const vt::ChildResult r = vt::run_child([&] {
                FaultIo io;
                io.arm(FaultIo::WRITE, n, a, 0, 7);
                vesk_file_info *db = open_for_run(path, 0);
                CHILD_CHECK(db != nullptr);
                for (const Op &op : ops) CHILD_CHECK(apply(db, op));
                _exit(8);
            });
            ASSERT_TRUE(r.exited && r.status == 7) << "write " << n << ": " << r.status << " " << r.err;
            const size_t op = in_flight(n);
            SCOPED_TRACE("write " + std::to_string(n) + (a == FaultIo::STOP_HALFWAY ? " half-way" : "") +
                         ", operation " + std::to_string(op));
            // Reader first or writer first, by turns: both roll back.
            const bool reader_first = (n + (a == FaultIo::STOP_HALFWAY)) % 2 == 0;
            for (int pass = 0; pass < 2; pass++) {
                const bool reader = (pass == 0) == reader_first;
                vesk_file_info *db = vesk_open(path.c_str(), 0, reader ? VESK_OPEN_READ : VESK_OPEN_WRITE, 0644, nullptr);
                if (db == nullptr) {
                    // Only a creation that did not finish leaves no database.
                    ASSERT_EQ(op, 0u) << "open: " << vesk_strerror(vesk_errno);
                    ASSERT_TRUE(reader && (vesk_errno == VESK_ERR_EMPTY_DATABASE || vesk_errno == VESK_ERR_FILE_OPEN))
                        << vesk_strerror(vesk_errno);
                    continue;
                }
                const Records got = records_of(db);
                const bool before = op > 0 && got == states[op - 1];
                const bool after = got == states[op];
                EXPECT_TRUE(before || after) << (reader ? "reader" : "writer") << " sees " << got.size()
                                             << " records; before " << (op > 0 ? states[op - 1].size() : 0)
                                             << ", after " << states[op].size();
                EXPECT_EQ(problems_of(db), "");
                vesk_close(db);
                if (testing::Test::HasFailure()) return;
            }
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}
#endif

// Failures in the error-returning mode: the call fails with VESK_ERR_IO and
// the system's errno, the handle refuses what follows, and the file holds
// the state before the failed operation.
struct FailCase {
    const char *name;
    FaultIo::Kind kind;
    int err;
    int flags;
};

class JournalErrors : public Journal, public testing::WithParamInterface<FailCase> {};

TEST_P(JournalErrors, FailedOperationIsUndoneAndTheHandleRefusesTheRest) {
    const FailCase &c = GetParam();
    // Count the calls of that kind over the second half of the workload.
    const size_t from = ops.size() / 2 + 1; // after the reorganisation
    const std::vector<unsigned char> base = [&] {
        std::remove(path.c_str());
        vesk_file_info *db = open_for_run(path, 0);
        for (size_t i = 0; i + 1 < from; i++) apply(db, ops[i]);
        vesk_close(db);
        return vt::read_file(path);
    }();
    long calls;
    {
        vt::write_file(path, base);
        FaultIo io;
        vesk_file_info *db = open_for_run(path, c.flags);
        ASSERT_NE(db, nullptr);
        for (size_t i = from; i < ops.size(); i++) ASSERT_TRUE(apply(db, ops[i]));
        vesk_close(db);
        calls = io.count(c.kind);
    }
    ASSERT_GT(calls, 10);
    int failures = 0;
    for (long n = 1; n <= calls; n += stride()) {
        SCOPED_TRACE(std::string(c.name) + " at call " + std::to_string(n));
        vt::write_file(path, base);
        std::optional<size_t> failed_op;
        {
            FaultIo io;
            io.arm(c.kind, n, FaultIo::FAIL, c.err);
            vesk_file_info *db = open_for_run(path, c.flags);
            if (db == nullptr) {
                EXPECT_EQ(vt::read_file(path), base) << "a failed open changed the file";
                continue;
            }
            for (size_t i = from; i < ops.size(); i++) {
                if (apply(db, ops[i])) continue;
                failed_op = i;
                EXPECT_EQ(vesk_errno, VESK_ERR_IO) << vesk_strerror(vesk_errno);
                EXPECT_EQ(errno, c.err);
                int sys = 0;
                EXPECT_EQ(vesk_geterror(db, &sys), VESK_ERR_IO);
                EXPECT_EQ(sys, c.err);
                // Everything after it is refused with the same code.
                EXPECT_EQ(vesk_fetch(db, D("key-1")).dptr, nullptr);
                EXPECT_EQ(vesk_errno, VESK_ERR_IO);
                EXPECT_EQ(vesk_store(db, D("x"), D("y"), VESK_STORE_REPLACE), -1);
                EXPECT_EQ(vesk_errno, VESK_ERR_IO);
                sys = 0;
                EXPECT_EQ(vesk_geterror(db, &sys), VESK_ERR_IO);
                EXPECT_EQ(sys, c.err) << "a failed handle's refusals keep its errno";
                break;
            }
            vesk_close(db);
        }
        if (!failed_op) continue; // the failing call was a read that a cache had no need of
        failures++;
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_EQ(records_of(db), states[*failed_op]) << "operation " << *failed_op << " was not undone";
        EXPECT_EQ(problems_of(db), "");
        vesk_close(db);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalErrors,
    testing::Values(FailCase{"WriteEio", FaultIo::WRITE, EIO, VESK_OPEN_ERRORS},
                    FailCase{"WriteEnospc", FaultIo::WRITE, ENOSPC, VESK_OPEN_ERRORS},
                    FailCase{"ReadEio", FaultIo::READ, EIO, VESK_OPEN_ERRORS},
                    FailCase{"FlushEio", FaultIo::SYNC, EIO, VESK_OPEN_ERRORS | VESK_OPEN_SYNC}),
    [](const testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

std::string journal_of(const std::string &db) { return db + "-journal"; }

// The journal stands beside a writer while it is open and is gone after
// close; a reader and a handle without a journal make none.
TEST(JournalFile, LivesWithTheWriterOnly) {
    vt::TempDir dir;
    const std::string path = dir.file("j.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(vt::file_exists(journal_of(path)));
    ASSERT_EQ(vesk_store(db, D("a"), D("b"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    EXPECT_FALSE(vt::file_exists(journal_of(path)));

    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(vt::file_exists(journal_of(path)));
    vesk_close(db);

    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("c"), D("d"), VESK_STORE_REPLACE), 0);
    EXPECT_FALSE(vt::file_exists(journal_of(path)));
    vesk_close(db);
}

// With VESK_OPEN_SYNC an update flushes the journal before the database is
// written, the database before the journal is invalidated, and then the
// invalidation: durable across a power loss.
TEST(JournalFile, SyncedCommitFlushesInItsOrder) {
    vt::TempDir dir;
    const std::string path = dir.file("j.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_SYNC, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("first"), D("1"), VESK_STORE_REPLACE), 0);
    FaultIo io;
    ASSERT_EQ(vesk_store(db, D("second"), D("2"), VESK_STORE_REPLACE), 0);
    const int dbfd = vesk_fdesc(db);
    std::string seq; // J: journal write, D: database write, j/d: their flushes
    for (const FaultIo::Call &c : io.calls()) {
        if (c.kind == FaultIo::WRITE) seq += c.fd == dbfd ? 'D' : 'J';
        if (c.kind == FaultIo::SYNC) seq += c.fd == dbfd ? 'd' : 'j';
    }
    // The new record goes past the old end at once; then the commit.
    EXPECT_EQ(seq, "DJjDdJj");
    vesk_close(db);
}

// A reader without locks cannot roll an interrupted update back safely: it
// is refused and the file is left alone; a locking reader rolls it back.
#ifndef _WIN32
TEST(JournalFile, InterruptedUpdateIsRolledBackByALockingReaderOnly) {
    vt::TempDir dir;
    const std::string path = dir.file("j.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("kept"), D("old-content-xxxxxxxx"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    const std::vector<unsigned char> before = vt::read_file(path);
    // Stop right after the journal write of a replacement.
    const vt::ChildResult r = vt::run_child([&] {
        vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        CHILD_CHECK(w != nullptr);
        FaultIo io;
        // Same size, so in place: the journal, then half of the record.
        io.arm(FaultIo::WRITE, 2, FaultIo::STOP_HALFWAY, 0, 7);
        vesk_store(w, D("kept"), D("NEW-CONTENT-YYYYYYYY"), VESK_STORE_REPLACE);
        _exit(8);
    });
    ASSERT_TRUE(r.exited && r.status == 7) << r.err;
    ASSERT_NE(vt::read_file(path), before) << "the stop left the database untouched";
    const std::vector<unsigned char> torn = vt::read_file(path);

    EXPECT_EQ(vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_NEEDS_ROLLBACK);
    EXPECT_EQ(vt::read_file(path), torn);

    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("kept"))), "old-content-xxxxxxxx");
    vesk_close(db);
    EXPECT_EQ(vt::read_file(path), before);
}
#endif

// A journal whose checksum fails (torn while it was written) is ignored:
// the database was not touched yet.
TEST(JournalFile, TornJournalIsIgnored) {
    vt::TempDir dir;
    const std::string path = dir.file("j.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("kept"), D("old"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    const std::vector<unsigned char> before = vt::read_file(path);
    // A journal that would cut the file to nothing, with one byte of its checksum wrong.
    std::vector<unsigned char> j(40, 0);
    const char magic[] = "VESKJRNL";
    std::copy(magic, magic + 8, j.begin());
    j[8] = 1;
    j[39] = 0x5a;
    vt::write_file(journal_of(path), j);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("kept"))), "old");
    vesk_close(db);
    EXPECT_EQ(vt::read_file(path), before);
}

// The journal keeps its length from commit to commit, but a commit that
// grew it past four mebibytes cuts it back to that; the updates are whole
// either way and the journal stays usable.
TEST(JournalFile, GrownJournalIsCutBackAfterItsCommit) {
    vt::TempDir dir;
    const std::string path = dir.file("j.db"), jpath = journal_of(path);
    constexpr int64_t keep = int64_t{4} << 20;
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    const std::string old_value(1000, 'o'), new_value(1000, 'n');
    auto key = [](int i) { return vt::numbered("k", i); };
    for (int i = 0; i < 6000; i++) ASSERT_EQ(vesk_store(db, D(key(i)), D(old_value), VESK_STORE_INSERT), 0);
    const int64_t small = vt::file_size(jpath);
    EXPECT_LT(small, keep);
    // One transaction replaces every record in place: its journal holds
    // the old bytes of most of the file.
    ASSERT_EQ(vesk_begin(db), 0);
    for (int i = 0; i < 6000; i++) ASSERT_EQ(vesk_store(db, D(key(i)), D(new_value), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(vesk_commit(db), 0);
    EXPECT_EQ(vt::file_size(jpath), keep);
    // A small commit writes inside it and leaves its length alone.
    ASSERT_EQ(vesk_store(db, D(key(1)), D("short"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(vt::file_size(jpath), keep);
    EXPECT_EQ(vt::take(vesk_fetch(db, D(key(5999)))), new_value);
    EXPECT_EQ(vt::take(vesk_fetch(db, D(key(1)))), "short");
    vesk_close(db);
    EXPECT_FALSE(vt::file_exists(jpath));
}

// A full disk while reorganisation writes its new file: -1 with code 16,
// the new file removed, the database and the handle untouched, in both modes
// and both rebuilds.  The compact rebuild makes few writes: each of them
// fails in turn, until the one past its last lets the call succeed.
class ReorganizeFull : public testing::TestWithParam<int> {};

TEST_P(ReorganizeFull, RemovesTheNewFileAndLeavesTheDatabase) {
    for (const int flags : {VESK_REORG_RECORD_BY_RECORD, 0}) {
        SCOPED_TRACE(flags ? "record by record" : "compact");
        vt::TempDir dir;
        const std::string path = dir.file("r.db");
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | GetParam(), 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 200; i++)
            ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(std::string(50, 'x')), VESK_STORE_REPLACE), 0);
        for (int i = 0; i < 200; i += 3) ASSERT_EQ(vesk_delete(db, D(vt::numbered("k", i))), 0);
        const std::vector<unsigned char> before = vt::read_file(path);
        const std::vector<long> writes = flags ? std::vector<long>{1, 5, 40} : std::vector<long>{1, 2, 3, 4, 5};
        for (long n : writes) {
            SCOPED_TRACE("write " + std::to_string(n));
            int r;
            {
                FaultIo io;
                io.arm(FaultIo::WRITE, n, FaultIo::FAIL, ENOSPC);
                r = vesk_reorganize_with(db, 0, flags);
            }
            if (r == 0 && !flags && n > 1) break; // past the compact rebuild's last write
            EXPECT_EQ(r, -1);
            EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
            EXPECT_FALSE(vt::file_exists(dir.file("#r.db#")));
            EXPECT_EQ(vt::read_file(path), before);
            EXPECT_EQ(vt::take(vesk_fetch(db, D("k1"))), std::string(50, 'x'));
        }
        ASSERT_EQ(vesk_reorganize_with(db, 0, flags), 0) << "the handle still works";
        EXPECT_EQ(vt::take(vesk_fetch(db, D("k2"))), std::string(50, 'x'));
        vesk_close(db);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReorganizeFull, testing::Values(0, VESK_OPEN_ERRORS),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "Errors" : "FatalExit"; });

} // namespace

namespace {

std::string g_notified;
void notify(const char *message) { g_notified = message; }

// In the error-returning mode damage is a return, not the end of the
// process; the fatal function hears of it first.
TEST(ErrorsMode, DamagedBucketFailsTheHandleAndNotifies) {
    vt::TempDir dir;
    const std::string path = dir.file("d.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("a"), D("b"), VESK_STORE_REPLACE), 0);
    const int32_t bucket = db->dir[0];
    vesk_close(db);
    std::vector<unsigned char> f = vt::read_file(path);
    vt::put_le32(f, static_cast<size_t>(bucket) + 56, 999); // the bucket's count
    vt::write_file(path, f);

    g_notified.clear();
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_ERRORS, 0, notify);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vesk_fetch(db, D("a")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
    EXPECT_EQ(g_notified, "damaged bucket");
    EXPECT_EQ(vesk_firstkey(db).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED) << "a failed handle refuses what follows";
    EXPECT_EQ(vesk_exists(db, D("a")), 0);
    EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
    vesk_close(db);
    EXPECT_EQ(vt::read_file(path), f);
}

// vesk_sync's failed flush: unreported by default; in the error-returning
// mode it fails the handle like any I/O failure, for a reader as for a
// writer.
TEST(ErrorsMode, FailedSyncFailsTheHandleOnlyWhenErrorsReturn) {
    struct Case {
        const char *what;
        int flags;
        bool fails;
    };
    const Case cases[] = {
        {"writer", VESK_OPEN_WRITE, false},
        {"reader", VESK_OPEN_READ, false},
        {"writer, errors return", VESK_OPEN_WRITE | VESK_OPEN_ERRORS, true},
        {"reader, errors return", VESK_OPEN_READ | VESK_OPEN_ERRORS, true},
    };
    vt::TempDir dir;
    const std::string path = dir.file("s.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("a"), D("b"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_notified.clear();
        db = vesk_open(path.c_str(), 0, c.flags, 0, notify);
        ASSERT_NE(db, nullptr);
        {
            FaultIo io;
            io.arm(FaultIo::SYNC, 1, FaultIo::FAIL, EIO);
            vesk_errno = 77;
            vesk_sync(db);
            EXPECT_EQ(io.count(FaultIo::SYNC), 1);
        }
        vesk_handle_info info;
        ASSERT_EQ(vesk_describe(db, &info), 0);
        if (c.fails) {
            EXPECT_EQ(vesk_errno, VESK_ERR_IO);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(g_notified, "flush error");
            EXPECT_EQ(info.failed, VESK_ERR_IO);
            EXPECT_EQ(vesk_fetch(db, D("a")).dptr, nullptr) << "a failed handle refuses what follows";
            EXPECT_EQ(vesk_errno, VESK_ERR_IO);
        } else {
            EXPECT_EQ(vesk_errno, 0) << "the failed flush goes unreported";
            EXPECT_EQ(g_notified, "");
            EXPECT_EQ(info.failed, 0);
            EXPECT_EQ(vt::take(vesk_fetch(db, D("a"))), "b");
        }
        vesk_close(db);
    }
}

} // namespace

// ---- transactions -----------------------------------------------------------

namespace {

// A seeded workload in groups: with begin/commit around each group, or
// without; the files must be the same bytes.  Small held-back bounds make
// some groups write early, and one group is big enough to spill on its own.
struct TxRun {
    std::vector<Op> ops;
    std::vector<size_t> group_ends;
};

TxRun tx_workload() {
    TxRun r;
    r.ops = make_workload(600);
    r.ops.erase(std::remove_if(r.ops.begin(), r.ops.end(), [](const Op &o) { return o.kind == Op::REORGANIZE; }),
                r.ops.end());
    for (size_t end : {size_t{40}, size_t{41}, size_t{200}, size_t{390}, r.ops.size()}) r.group_ends.push_back(end);
    return r;
}

std::vector<unsigned char> run_tx(const std::string &path, const TxRun &r, bool transactions, int buffer,
                                  int extra = 0) {
    std::remove(path.c_str());
    vesk_file_info *db = open_for_run(path, extra);
    if (db == nullptr) return {};
    if (buffer) vesk_setopt(db, VESK_OPT_TX_BUFFER, &buffer, sizeof buffer);
    size_t i = 0;
    for (size_t end : r.group_ends) {
        if (transactions && vesk_begin(db) != 0) ADD_FAILURE() << "begin: " << vesk_strerror(vesk_errno);
        for (; i < end; i++) EXPECT_TRUE(apply(db, r.ops[i]));
        if (transactions && vesk_commit(db) != 0) ADD_FAILURE() << "commit: " << vesk_strerror(vesk_errno);
    }
    EXPECT_EQ(problems_of(db), "");
    vesk_close(db);
    return vt::read_file(path);
}

TEST(Transactions, CommittedFileIsTheFileOfTheSameUpdatesOneByOne) {
    vt::TempDir dir;
    const TxRun r = tx_workload();
    const auto plain = run_tx(dir.file("plain.db"), r, false, 0);
    ASSERT_FALSE(plain.empty());
    for (int buffer : {0, 4096, 1}) {
        SCOPED_TRACE("held-back bound " + std::to_string(buffer));
        EXPECT_EQ(run_tx(dir.file("tx.db"), r, true, buffer), plain);
    }
    // With VESK_OPEN_SYNC the transaction holds its writes back (and
    // writes them early past the bound) instead of writing through.
    for (int buffer : {0, 4096}) {
        SCOPED_TRACE("synced, held-back bound " + std::to_string(buffer));
        EXPECT_EQ(run_tx(dir.file("tx.db"), r, true, buffer, VESK_OPEN_SYNC), plain);
    }
}

// A rollback leaves the file as it was at begin, byte for byte, and the
// handle as if the transaction had never run: what follows writes the same
// bytes as on a handle that never ran it.
TEST(Transactions, RollbackLeavesTheFileAndTheHandleAsAtBegin) {
    vt::TempDir dir;
    const TxRun r = tx_workload();
    const size_t half = r.ops.size() / 3;
    for (int buffer : {0, 2048}) {
        SCOPED_TRACE("held-back bound " + std::to_string(buffer));
        // Reference: the first part, then the last part.
        const std::string ref = dir.file("ref.db"), path = dir.file("rb.db");
        std::remove(ref.c_str());
        vesk_file_info *a = open_for_run(ref, 0);
        ASSERT_NE(a, nullptr);
        // Without the middle part some deletes find nothing: both handles
        // get the same answers.
        for (size_t i = 0; i < half; i++) ASSERT_TRUE(apply(a, r.ops[i]));
        std::vector<bool> answers;
        for (size_t i = 2 * half; i < r.ops.size(); i++) answers.push_back(apply(a, r.ops[i]));
        vesk_close(a);

        std::remove(path.c_str());
        vesk_file_info *b = open_for_run(path, 0);
        ASSERT_NE(b, nullptr);
        if (buffer) vesk_setopt(b, VESK_OPT_TX_BUFFER, &buffer, sizeof buffer);
        for (size_t i = 0; i < half; i++) ASSERT_TRUE(apply(b, r.ops[i]));
        const auto at_begin = vt::read_file(path);
        const Records before = records_of(b);
        ASSERT_EQ(vesk_begin(b), 0);
        // The middle part: stores, replacements, deletes, splits with
        // doublings, spills and reloads; the handle sees it.
        Records m = before;
        for (size_t i = half; i < 2 * half; i++) {
            ASSERT_TRUE(apply(b, r.ops[i]));
            apply_model(m, r.ops[i]);
        }
        EXPECT_EQ(records_of(b), m);
        ASSERT_EQ(vesk_rollback(b), 0);
        EXPECT_EQ(vt::read_file(path), at_begin);
        EXPECT_EQ(records_of(b), before);
        EXPECT_EQ(problems_of(b), "");
        for (size_t i = 2 * half; i < r.ops.size(); i++) EXPECT_EQ(apply(b, r.ops[i]), answers[i - 2 * half]);
        vesk_close(b);
        EXPECT_EQ(vt::read_file(path), vt::read_file(ref));
    }
}

// A process that ends inside a long transaction on a mapped file (the
// default: its changes went into the mapping, and its journal grew ahead of
// the segments) leaves the state at vesk_begin for the next opener; one
// that ends after the commit leaves the state after it.
TEST(Transactions, ProcessEndedInsideALongTransactionLeavesTheStateAtBegin) {
#ifdef _WIN32
    GTEST_SKIP() << "the process that ends is a child made by fork, which Windows lacks";
#else
    vt::TempDir dir;
    const std::string path = dir.file("txend.db");
    auto value = [](int i, int round) { return std::string(static_cast<size_t>(20 + (i * 7 + round) % 300), char('a' + round)); };
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "ended after the commit" : "ended inside the transaction");
        std::remove(path.c_str());
        Records before, after;
        {
            vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < 2000; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(value(i, 0)), VESK_STORE_REPLACE), 0);
            vesk_close(db);
        }
        for (int i = 0; i < 2000; i++) before[vt::numbered("k", i)] = value(i, 0);
        after = before;
        const vt::ChildResult c = vt::run_child([&] {
            vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            CHILD_CHECK(db != nullptr);
            CHILD_CHECK(vesk_begin(db) == 0);
            // Replacements of other sizes, deletes, and new keys that split buckets.
            for (int i = 0; i < 2000; i++) {
                CHILD_CHECK(vesk_store(db, D(vt::numbered("k", i)), D(value(i, 1)), VESK_STORE_REPLACE) == 0);
                if (i % 5 == 0) CHILD_CHECK(vesk_delete(db, D(vt::numbered("k", i))) == 0);
                CHILD_CHECK(vesk_store(db, D(vt::numbered("n", i)), D(value(i, 2)), VESK_STORE_INSERT) == 0);
            }
            if (commit) CHILD_CHECK(vesk_commit(db) == 0);
            _exit(7);
        });
        ASSERT_TRUE(c.exited && c.status == 7) << c.err;
        for (int i = 0; i < 2000; i++) {
            after[vt::numbered("k", i)] = value(i, 1);
            if (i % 5 == 0) after.erase(vt::numbered("k", i));
            after[vt::numbered("n", i)] = value(i, 2);
        }
        EXPECT_TRUE(vt::file_exists(journal_of(path)));
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_TRUE(records_of(db) == (commit ? after : before));
        EXPECT_EQ(problems_of(db), "");
        vesk_close(db);
    }
#endif
}

TEST(Transactions, RefusalsAndClose) {
    vt::TempDir dir;
    const std::string path = dir.file("t.db");
    vesk_file_info *w = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(vesk_store(w, D("k"), D("v"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(vesk_commit(w), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_NO_TX);
    EXPECT_EQ(vesk_rollback(w), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_NO_TX);
    ASSERT_EQ(vesk_begin(w), 0);
    EXPECT_EQ(vesk_begin(w), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_TX_OPEN);
    EXPECT_EQ(vesk_reorganize(w), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_TX_OPEN);
    // Closing with the transaction open rolls it back.
    const auto at_begin = vt::read_file(path);
    ASSERT_EQ(vesk_store(w, D("k"), D("changed"), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(vesk_store(w, D("new"), D("x"), VESK_STORE_REPLACE), 0);
    vesk_close(w);
    EXPECT_EQ(vt::read_file(path), at_begin);

    vesk_file_info *rd = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(rd, D("k"))), "v");
    EXPECT_EQ(vesk_begin(rd), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_NOT_WRITER);
    vesk_close(rd);
    vesk_file_info *nj = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(nj, nullptr);
    EXPECT_EQ(vesk_begin(nj), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_NO_JOURNAL);
    vesk_close(nj);
}

#ifndef _WIN32
// The crash loop over transactions: a stop at any write of a transaction,
// its early writes or its commit leaves the state at begin or after commit.
TEST(Transactions, EveryKillPointLeavesTheStateAtBeginOrAfterCommit) {
    vt::TempDir dir;
    const std::string path = dir.file("txcrash.db");
    TxRun r = tx_workload();
    r.ops.resize(120);
    r.group_ends = {30, 31, 90, 120};
    const int buffer = 3000; // early writes in every big group
    auto run = [&](FaultIo *io, long n, FaultIo::Action a) {
        std::remove(path.c_str());
        if (io) io->arm(FaultIo::WRITE, n, a, 0, 7);
        vesk_file_info *db = open_for_run(path, 0);
        if (db == nullptr) return false;
        vesk_setopt(db, VESK_OPT_TX_BUFFER, const_cast<int *>(&buffer), sizeof buffer);
        size_t i = 0;
        for (size_t end : r.group_ends) {
            if (vesk_begin(db) != 0) return false;
            for (; i < end; i++)
                if (!apply(db, r.ops[i])) return false;
            if (vesk_commit(db) != 0) return false;
        }
        vesk_close(db);
        return true;
    };
    // The reference: states after each commit, and the writes up to it.
    std::vector<Records> states{{}};
    std::vector<long> writes_at;
    {
        FaultIo io;
        ASSERT_TRUE(run(nullptr, 0, FaultIo::NONE));
        writes_at.push_back(io.count(FaultIo::WRITE));
        Records m;
        size_t i = 0;
        for (size_t end : r.group_ends) {
            for (; i < end; i++) apply_model(m, r.ops[i]);
            states.push_back(m);
        }
    }
    // Writes per group, measured by a second run that counts at each commit.
    std::vector<long> ends;
    {
        std::remove(path.c_str());
        FaultIo io;
        vesk_file_info *db = open_for_run(path, 0);
        ASSERT_NE(db, nullptr);
        vesk_setopt(db, VESK_OPT_TX_BUFFER, const_cast<int *>(&buffer), sizeof buffer);
        ends.push_back(io.count(FaultIo::WRITE)); // creation
        size_t i = 0;
        for (size_t end : r.group_ends) {
            ASSERT_EQ(vesk_begin(db), 0);
            for (; i < end; i++) ASSERT_TRUE(apply(db, r.ops[i]));
            ASSERT_EQ(vesk_commit(db), 0);
            ends.push_back(io.count(FaultIo::WRITE));
        }
        vesk_close(db);
    }
    const long total = ends.back();
    for (long n = 1; n <= total; n += stride()) {
        for (FaultIo::Action a : {FaultIo::STOP_BEFORE, FaultIo::STOP_HALFWAY}) {
            const vt::ChildResult c = vt::run_child([&] {
                FaultIo io;
                run(&io, n, a);
                _exit(8);
            });
            ASSERT_TRUE(c.exited && c.status == 7) << "write " << n << ": " << c.status << " " << c.err;
            size_t g = 0; // the group in flight (0: the creation)
            while (ends[g] < n) g++;
            vesk_file_info *db = vesk_open(path.c_str(), 0, n % 2 ? VESK_OPEN_READ : VESK_OPEN_WRITE, 0644, nullptr);
            if (db == nullptr) {
                ASSERT_EQ(g, 0u) << "write " << n << ": " << vesk_strerror(vesk_errno);
                continue;
            }
            const Records got = records_of(db);
            EXPECT_TRUE((g > 0 && got == states[g - 1]) || got == states[g])
                << "write " << n << " in group " << g << ": " << got.size() << " records";
            EXPECT_EQ(problems_of(db), "") << "write " << n;
            vesk_close(db);
            if (testing::Test::HasFailure()) return;
        }
    }
}
#endif

} // namespace
