// test_flock.cpp - the whole-file lock and flush.
//
// FlockLogic and FsyncLogic run vesk's own flock()/fsync() logic (the one the
// library exports on Windows) over a replacement of the platform operations
// that records every call and returns programmed results, so they run on any
// system.  FlockFiles and LockedOpen take real locks through the calls the
// library uses (the system's on POSIX, vesk's own on Windows): two
// descriptors of one file must conflict the same way everywhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "veskio.h"
#include "vesksys.h"
#include "winlock.h"

namespace {

using vesk_winlock::lock_start;
using vesk_winlock::os_handle;
using vesk_winlock::platform_ops;

// --- the replacement platform ---------------------------------------------

struct Call {
    explicit Call(std::string o, os_handle hh = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0,
                  uint32_t a4 = 0)
        : op(std::move(o)), h(hh), a(a1), b(a2), c(a3), d(a4) {}
    std::string op;
    os_handle h;
    uint32_t a, b, c, d;                // the call's 32-bit arguments in order
    lock_start start{0, 0, nullptr};    // what LockFileEx was given as its OVERLAPPED
};

bool operator==(const Call &x, const Call &y) {
    return x.op == y.op && x.h == y.h && x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d &&
           x.start.offset_low == y.start.offset_low && x.start.offset_high == y.start.offset_high &&
           x.start.event == y.start.event;
}

// Programmed results and the record of calls.  The operations answer like
// the system's: a handle or -1 for a descriptor, non-zero for success, the
// reason through the last error.
struct FakePlatform {
    std::vector<Call> calls;
    os_handle handle = 0x1234; // what every descriptor maps to; -1: not open
    int lock_ok = 1, unlock_ok = 1, flush_ok = 1;
    uint32_t last_error = 0;
    int err = -7; // the emulation's errno; -7 means untouched
};

FakePlatform *fake = nullptr;

os_handle fake_get_osfhandle(int fd) {
    fake->calls.push_back(Call("get_osfhandle", 0, static_cast<uint32_t>(fd)));
    return fake->handle;
}
int fake_lock_file_ex(os_handle h, uint32_t flags, uint32_t reserved, uint32_t low, uint32_t high, lock_start *s) {
    Call c("LockFileEx", h, flags, reserved, low, high);
    c.start = *s;
    fake->calls.push_back(c);
    return fake->lock_ok;
}
int fake_unlock_file(os_handle h, uint32_t off_low, uint32_t off_high, uint32_t low, uint32_t high) {
    fake->calls.push_back(Call("UnlockFile", h, off_low, off_high, low, high));
    return fake->unlock_ok;
}
int fake_flush_file_buffers(os_handle h) {
    fake->calls.push_back(Call("FlushFileBuffers", h));
    return fake->flush_ok;
}
uint32_t fake_get_last_error() { return fake->last_error; }
int *fake_errno_location() { return &fake->err; }

const platform_ops fake_ops = {fake_get_osfhandle,      fake_lock_file_ex,   fake_unlock_file,
                               fake_flush_file_buffers, fake_get_last_error, fake_errno_location};

constexpr int FD = 7;
constexpr os_handle H = 0x1234;
constexpr uint32_t LEN_LOW = 0xFFFFFFFFu, LEN_HIGH = 0x7FFFFFFFu;

Call descriptor_lookup() { return Call("get_osfhandle", 0, static_cast<uint32_t>(FD)); }
Call lock_call(uint32_t flags) {
    return Call("LockFileEx", H, flags, 0, LEN_LOW, LEN_HIGH);
}
Call unlock_call() { return Call("UnlockFile", H, 0, 0, LEN_LOW, LEN_HIGH); }

class Emulation : public ::testing::Test {
protected:
    void SetUp() override { fake = &p; }
    void TearDown() override { fake = nullptr; }
    int flock(int op) { return vesk_winlock::flock_over(fake_ops, FD, op); }
    int fsync() { return vesk_winlock::fsync_over(fake_ops, FD); }
    FakePlatform p;
};

std::string calls_text(const std::vector<Call> &calls) {
    std::string s;
    for (const Call &c : calls)
        s += c.op + "(" + std::to_string(c.h) + ", " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
             std::to_string(c.c) + ", " + std::to_string(c.d) + ") ";
    return s;
}

// --- flock() logic --------------------------------------------------------

using FlockLogic = Emulation;

// The descriptor is looked up before the operation is examined: a bad
// descriptor gives EBADF for every operation, valid or not.
TEST_F(FlockLogic, BadDescriptorIsReportedBeforeTheOperationIsExamined) {
    for (int op : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, -1}) {
        p = FakePlatform{};
        p.handle = vesk_winlock::INVALID_OS_HANDLE;
        EXPECT_EQ(flock(op), -1) << op;
        EXPECT_EQ(p.err, 9) << op;
        EXPECT_EQ(p.calls, std::vector<Call>{descriptor_lookup()}) << op << ": " << calls_text(p.calls);
    }
}

TEST_F(FlockLogic, OperationsOutsideTheContractAreRefusedWithoutASystemCall) {
    for (int op : {0, 3, 4, 7, 9, 10, 11, 13, 14, 15, 16, 17, 18, 20, 24, 32, 0x100, -1, -8, INT_MIN, INT_MAX}) {
        p = FakePlatform{};
        EXPECT_EQ(flock(op), -1) << op;
        EXPECT_EQ(p.err, 22) << op;
        EXPECT_EQ(p.calls, std::vector<Call>{descriptor_lookup()}) << op << ": " << calls_text(p.calls);
    }
}

// 1 = fail at once, 2 = exclusive; one range from offset 0 (no event) that
// reaches the largest offset, whatever the file's length.
TEST_F(FlockLogic, LocksPassTheirFlagsAndTheWholeFileRange) {
    const struct {
        int op;
        uint32_t flags;
    } cases[] = {{1, 0}, {5, 1}, {2, 2}, {6, 3}};
    for (const auto &c : cases) {
        p = FakePlatform{};
        EXPECT_EQ(flock(c.op), 0) << c.op;
        EXPECT_EQ(p.err, -7) << "errno changed on success, op " << c.op;
        EXPECT_EQ(p.calls, (std::vector<Call>{descriptor_lookup(), lock_call(c.flags)}))
            << c.op << ": " << calls_text(p.calls);
    }
}

// 12 is a release with the do-not-wait bit and acts exactly as 8; both name
// the very range every lock takes.
TEST_F(FlockLogic, ReleaseNamesTheRangeOfTheLockAndTwelveActsAsEight) {
    for (int op : {8, 12}) {
        p = FakePlatform{};
        EXPECT_EQ(flock(op), 0) << op;
        EXPECT_EQ(p.err, -7) << op;
        EXPECT_EQ(p.calls, (std::vector<Call>{descriptor_lookup(), unlock_call()})) << op << ": " << calls_text(p.calls);
    }
    EXPECT_EQ(unlock_call().c, lock_call(3).c);
    EXPECT_EQ(unlock_call().d, lock_call(3).d);
}

TEST_F(FlockLogic, SystemErrorsOfLockAndReleaseMapToErrno) {
    const struct {
        uint32_t sys;
        int err;
    } table[] = {
        {33, 11},    // lock violation: a conflicting lock is held
        {8, 12},     // not enough memory
        {22, 22},    // bad command
        {1, 1},      // anything else passes unchanged, EINVAL included only for 22
        {5, 5},      //
        {6, 6},      //
        {158, 158},  // not locked
        {0, 0},      //
        {1000, 1000} //
    };
    for (int op : {1, 2, 5, 6, 8, 12}) {
        for (const auto &t : table) {
            p = FakePlatform{};
            p.lock_ok = p.unlock_ok = 0;
            p.last_error = t.sys;
            EXPECT_EQ(flock(op), -1) << "op " << op << " error " << t.sys;
            EXPECT_EQ(p.err, t.err) << "op " << op << " error " << t.sys;
            EXPECT_EQ(p.calls.size(), 2u) << "op " << op;
        }
    }
}

// --- fsync() logic --------------------------------------------------------

using FsyncLogic = Emulation;

TEST_F(FsyncLogic, FlushesTheDescriptorsHandle) {
    EXPECT_EQ(fsync(), 0);
    EXPECT_EQ(p.err, -7);
    EXPECT_EQ(p.calls, (std::vector<Call>{descriptor_lookup(), Call("FlushFileBuffers", H)})) << calls_text(p.calls);
}

TEST_F(FsyncLogic, BadDescriptorGivesEbadfWithoutAFlush) {
    p.handle = vesk_winlock::INVALID_OS_HANDLE;
    EXPECT_EQ(fsync(), -1);
    EXPECT_EQ(p.err, 9);
    EXPECT_EQ(p.calls, std::vector<Call>{descriptor_lookup()});
}

TEST_F(FsyncLogic, FlushFailuresMapToEinvalForABadHandleAndEioOtherwise) {
    const struct {
        uint32_t sys;
        int err;
    } table[] = {{6, 22}, {5, 5}, {1, 5}, {8, 5}, {22, 5}, {33, 5}, {112, 5}, {0, 5}};
    for (const auto &t : table) {
        p = FakePlatform{};
        p.flush_ok = 0;
        p.last_error = t.sys;
        EXPECT_EQ(fsync(), -1) << t.sys;
        EXPECT_EQ(p.err, t.err) << t.sys;
    }
}

// --- real locks on real files ---------------------------------------------

// Two descriptors of one file, as two handles (or two processes) have them.
class FlockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("locked");
        a = open_rw();
        b = open_rw();
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
    }
    void TearDown() override {
        vesk_sys::close_file(a);
        vesk_sys::close_file(b);
    }
    int open_rw() { return vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT, 0644); }
    // flock's result, with errno when it fails.
    int lock(int fd, int op) {
        errno = 0;
        return vesk_sys::lock(fd, op) == 0 ? 0 : errno;
    }
    void grow(int fd, unsigned n) {
        std::vector<char> bytes(n, 'x');
        ASSERT_TRUE(vesk_io::write_at(fd, bytes.data(), n, vesk_io::length(fd)));
    }
    vt::TempDir dir;
    std::string path;
    int a = -1, b = -1;
};

TEST_F(FlockFiles, ExclusiveExcludesEveryOtherLockAndSharedLocksShare) {
    grow(a, 100);
    ASSERT_EQ(lock(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), EAGAIN);
    EXPECT_EQ(lock(b, LOCK_SH | LOCK_NB), EAGAIN);
    ASSERT_EQ(lock(a, LOCK_UN), 0);

    ASSERT_EQ(lock(a, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(lock(b, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(lock(b, LOCK_UN), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), EAGAIN);
    EXPECT_EQ(lock(a, LOCK_UN), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), 0);
}

// A writer creating a database locks a file of 0 bytes; the lock must still
// exclude others, also from the bytes written after it was taken.  The
// release must then free all of it.
TEST_F(FlockFiles, LockOnAnEmptyFileCoversTheFileAsItGrows) {
    ASSERT_EQ(vesk_io::length(a), 0);
    ASSERT_EQ(lock(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), EAGAIN);
    grow(a, 3 * 1024);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), EAGAIN);
    EXPECT_EQ(lock(b, LOCK_SH | LOCK_NB), EAGAIN);
    grow(a, 70000);
    ASSERT_EQ(lock(a, LOCK_UN), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock(a, LOCK_SH | LOCK_NB), EAGAIN);
}

TEST_F(FlockFiles, ReleaseWithTheNoWaitBitReleasesLikeAPlainRelease) {
    ASSERT_EQ(lock(a, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(lock(a, LOCK_UN | LOCK_NB), 0);
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), 0);
}

TEST_F(FlockFiles, OperationsOutsideTheContractAreRefusedWithEinval) {
    for (int op : {0, 3, 4, 7, 16}) EXPECT_EQ(lock(a, op), EINVAL) << op;
    EXPECT_EQ(lock(b, LOCK_EX | LOCK_NB), 0) << "a refused operation must not lock";
}

TEST_F(FlockFiles, ClosedDescriptorGivesEbadfForEveryOperation) {
    const int fd = open_rw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vesk_sys::close_file(fd), 0);
    // vesk's own flock() looks at the descriptor first, also for refused
    // operations; Linux's checks the operation first.
#ifdef _WIN32
    const std::vector<int> ops = {0, 5, 6, 8, 12, 16};
#else
    const std::vector<int> ops = {5, 6, 8, 12};
#endif
    for (int op : ops) EXPECT_EQ(lock(fd, op), EBADF) << op;
    errno = 0;
    EXPECT_EQ(vesk_io::sync(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(vesk_io::sync(a), 0);
}

// --- vesk_open's locks ----------------------------------------------------

class LockedOpen : public ::testing::Test {
protected:
    vesk_file_info *open(int flags) { return vesk_open(path.c_str(), 512, flags, 0644, nullptr); }
    // The code a refused open leaves, or 0 for an open that succeeds (and is closed again).
    int refusal(int flags) {
        vesk_file_info *db = open(flags);
        if (db == nullptr) return vesk_errno;
        vesk_close(db);
        return 0;
    }
    vt::TempDir dir;
    std::string path = dir.file("db");
};

// The first writer creates the database: its lock is taken while the file
// still has 0 bytes.
TEST_F(LockedOpen, WriterOfANewDatabaseExcludesWritersAndReaders) {
    vesk_file_info *w = open(VESK_OPEN_NEW);
    ASSERT_NE(w, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(refusal(VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER);
    EXPECT_EQ(refusal(VESK_OPEN_READ), VESK_ERR_CANT_BE_READER);
    ASSERT_EQ(vesk_store(w, vt::D("k"), vt::D("v"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(refusal(VESK_OPEN_CREATE), VESK_ERR_CANT_BE_WRITER);
    vesk_close(w);
    EXPECT_EQ(refusal(VESK_OPEN_WRITE), 0);
}

TEST_F(LockedOpen, ReadersShareAndExcludeWriters) {
    vesk_file_info *w = open(VESK_OPEN_NEW);
    ASSERT_NE(w, nullptr);
    vesk_close(w);
    vesk_file_info *r1 = open(VESK_OPEN_READ);
    vesk_file_info *r2 = open(VESK_OPEN_READ);
    ASSERT_NE(r1, nullptr) << vesk_strerror(vesk_errno);
    ASSERT_NE(r2, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(refusal(VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER);
    EXPECT_EQ(vt::take(vesk_fetch(r2, vt::D("absent"))), "<null>");
    vesk_close(r1);
    EXPECT_EQ(refusal(VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER);
    vesk_close(r2);
    EXPECT_EQ(refusal(VESK_OPEN_WRITE), 0);
}

} // namespace
