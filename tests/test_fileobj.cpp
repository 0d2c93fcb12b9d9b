// test_fileobj.cpp - file objects per handle: a handle opened with a table
// of its own (_vesk_open_with) sends every call on its files through it,
// database, journal, recovery and reorganisation included, while the other
// handles of the process keep the default table; and faults aimed at one
// file only (the journal) are rolled back like any other.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include "child.h"
#endif
#include "extern.h"
#include "faultio.h"
#include "testutil.h"
#include "veskcheck.h"

using vt::D;
using vt::FaultIo;

namespace {

using vt::problems_of;
using vt::Records;
using vt::records_of;

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The i-th operation of a small workload: stores of growing contents (splits,
// a doubling) and every fifth a delete.  False when the call failed.
bool step(vesk_file_info *db, int i, Records &m) {
    const std::string k = vt::numbered("key", i * 7 % 90);
    if (i % 5 == 4) {
        if (vesk_delete(db, D(k)) != 0) return vesk_errno == VESK_ERR_ITEM_NOT_FOUND;
        m.erase(k);
        return true;
    }
    const std::string v(static_cast<size_t>(20 + i * 13 % 200), static_cast<char>('a' + i % 26));
    if (vesk_store(db, D(k), D(v), VESK_STORE_REPLACE) != 0) return false;
    m[k] = v;
    return true;
}

class FileObjects : public testing::Test {
protected:
    vt::TempDir dir;
    std::string a = dir.file("a.db"), b = dir.file("b.db");
};

// Two writers in one process: the one with a faulty file object fails at its
// Nth write and rolls back; the other, on the default table, never sees the
// faulty table and goes on to the end.  A default table put in place while
// both are open reaches the second handle only.
TEST_F(FileObjects, AFaultyHandleLeavesTheOtherHandleAlone) {
    FaultIo own(FaultIo::FOR_HANDLES);
    vesk_file_info *fa = _vesk_open_with(a.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_ERRORS, 0644, nullptr, own.ops());
    ASSERT_NE(fa, nullptr) << vesk_strerror(vesk_errno);
    vesk_file_info *fb = vesk_open(b.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(fb, nullptr);
    EXPECT_GT(own.count_on("a.db", FaultIo::OPEN), 0) << "the database was opened through the handle's table";
    EXPECT_GT(own.count_on("a.db-journal", FaultIo::OPEN), 0) << "and so was its journal";

    own.arm(FaultIo::WRITE, 40, FaultIo::FAIL, EIO);
    Records ma, mb, before_failure;
    int failed_at = -1;
    {
        FaultIo fallback; // the default table from here on
        for (int i = 0; i < 150; i++) {
            ASSERT_TRUE(step(fb, i, mb)) << "the healthy handle failed at operation " << i;
            if (failed_at >= 0) continue;
            const Records kept = ma;
            if (!step(fa, i, ma)) {
                failed_at = i;
                before_failure = kept;
                EXPECT_EQ(vesk_errno, VESK_ERR_IO);
                EXPECT_EQ(errno, EIO);
            }
        }
        EXPECT_GT(fallback.count(FaultIo::WRITE), 0) << "the default table serves the second handle";
        // The descriptors of the first handle's files, from their opens.
        std::set<int> own_fds;
        for (const FaultIo::Call &c : own.calls())
            if (c.kind == FaultIo::OPEN && c.result == 0) own_fds.insert(c.fd);
        ASSERT_EQ(own_fds.size(), 2u);
        for (const FaultIo::Call &c : fallback.calls())
            EXPECT_EQ(own_fds.count(c.fd), 0u) << "a call of the handle with a table of its own reached the default";
    }
    ASSERT_GE(failed_at, 0) << "the 40th write never came";
    for (const FaultIo::Call &c : own.calls())
        EXPECT_TRUE(ends_with(c.file, "a.db") || ends_with(c.file, "a.db-journal"))
            << "the handle's own table saw another file: " << c.file;
    EXPECT_GT(own.count_on("a.db-journal", FaultIo::WRITE), 0);
    EXPECT_EQ(records_of(fb), mb);
    EXPECT_EQ(problems_of(fb), "");
    vesk_close(fa);
    vesk_close(fb);

    fa = vesk_open(a.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(records_of(fa), before_failure) << "operation " << failed_at << " was not undone";
    EXPECT_EQ(problems_of(fa), "");
    vesk_close(fa);
}

// The Nth write of the journal alone fails, for every N the workload makes:
// the operation it belongs to returns VESK_ERR_IO, and the database holds the
// records from before it (flushed commits and plain ones alike).
struct JournalCase {
    const char *name;
    int flags;
};

class JournalOnly : public FileObjects, public testing::WithParamInterface<JournalCase> {};

TEST_P(JournalOnly, FailedJournalWriteIsRolledBack) {
    const int flags = GetParam().flags;
    constexpr int OPS = 80;
    long journal_writes = 0;
    {
        FaultIo own(FaultIo::FOR_HANDLES);
        vesk_file_info *db = _vesk_open_with(a.c_str(), 512, VESK_OPEN_NEW | flags, 0644, nullptr, own.ops());
        ASSERT_NE(db, nullptr);
        Records m;
        for (int i = 0; i < OPS; i++) ASSERT_TRUE(step(db, i, m));
        vesk_close(db);
        journal_writes = own.count_on("-journal", FaultIo::WRITE);
    }
    ASSERT_GT(journal_writes, 10);
    for (long n = 1; n <= journal_writes; n += 3) {
        SCOPED_TRACE("journal write " + std::to_string(n));
        std::remove(a.c_str());
        FaultIo own(FaultIo::FOR_HANDLES);
        own.arm_on("-journal", FaultIo::WRITE, n, FaultIo::FAIL, EIO);
        vesk_file_info *db = _vesk_open_with(a.c_str(), 512, VESK_OPEN_NEW | flags, 0644, nullptr, own.ops());
        if (db == nullptr) continue; // the creation's journal write
        Records m, before;
        int failed_at = -1;
        for (int i = 0; i < OPS && failed_at < 0; i++) {
            before = m;
            if (!step(db, i, m)) {
                failed_at = i;
                EXPECT_EQ(vesk_errno, VESK_ERR_IO);
                EXPECT_EQ(errno, EIO);
            }
        }
        vesk_close(db);
        ASSERT_GE(failed_at, 0) << "the journal's write " << n << " never came";

        db = vesk_open(a.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_EQ(records_of(db), before) << "operation " << failed_at << " was not undone";
        EXPECT_EQ(problems_of(db), "");
        vesk_close(db);
        if (testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalOnly,
                         testing::Values(JournalCase{"Plain", VESK_OPEN_ERRORS},
                                         JournalCase{"Synced", VESK_OPEN_ERRORS | VESK_OPEN_SYNC}),
                         [](const testing::TestParamInfo<JournalCase> &i) { return std::string(i.param.name); });

// A reorganisation builds its new file through the handle's own table, which
// follows the file under its new name: the handle's writes after it are the
// database's again.
TEST_F(FileObjects, ReorganisationKeepsTheHandlesTable) {
    FaultIo own(FaultIo::FOR_HANDLES);
    vesk_file_info *db = _vesk_open_with(a.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr, own.ops());
    ASSERT_NE(db, nullptr);
    Records m;
    for (int i = 0; i < 60; i++) ASSERT_TRUE(step(db, i, m));
    FaultIo fallback;
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_GT(own.count_on("#a.db#", FaultIo::WRITE), 0) << "the new file was not written through the handle's table";
    EXPECT_GT(own.count(FaultIo::RENAME), 0);
    own.clear();
    ASSERT_TRUE(step(db, 61, m));
    EXPECT_GT(own.count_on("/a.db", FaultIo::WRITE), 0);
    EXPECT_EQ(fallback.calls().size(), 0u) << "the default table saw the handle's calls";
    EXPECT_EQ(records_of(db), m);
    EXPECT_EQ(problems_of(db), "");
    vesk_close(db);
}

#ifndef _WIN32
// An update stopped right after its journal went out leaves a valid journal;
// the next writer opened with a table of its own reads it, rolls the
// database back and removes it, all through that table.
TEST_F(FileObjects, RecoveryAtOpenGoesThroughTheHandlesTable) {
    vesk_file_info *db = vesk_open(a.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    Records m;
    for (int i = 0; i < 40; i++) ASSERT_TRUE(step(db, i, m));
    vesk_close(db);
    const vt::ChildResult r = vt::run_child([&] {
        FaultIo own(FaultIo::FOR_HANDLES);
        vesk_file_info *w = _vesk_open_with(a.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr, own.ops());
        CHILD_CHECK(w != nullptr);
        own.arm_on("-journal", FaultIo::WRITE, 1, FaultIo::STOP_AFTER, 0, 7);
        Records scratch;
        for (int i = 40; i < 200; i++) step(w, i, scratch);
        _exit(8);
    });
    ASSERT_TRUE(r.exited && r.status == 7);
    ASSERT_TRUE(vt::file_exists(a + "-journal"));

    FaultIo own(FaultIo::FOR_HANDLES);
    db = _vesk_open_with(a.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr, own.ops());
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_GT(own.count_on("a.db-journal", FaultIo::READ), 0) << "the journal was not read through the table";
    EXPECT_GT(own.count_on("a.db-journal", FaultIo::UNLINK), 0) << "nor removed through it";
    EXPECT_EQ(records_of(db), m);
    EXPECT_EQ(problems_of(db), "");
    vesk_close(db);
}
#endif

} // namespace
