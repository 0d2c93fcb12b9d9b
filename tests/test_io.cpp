// test_io.cpp - the positioned-I/O layer and its seam: which calls each
// operation makes (a fetch reads with positioned reads and never moves the
// descriptor's offset; a new record is one gathered write), how injected
// failures end (the fatal exit with its message in an update, an error code
// at open), that short transfers are carried on to the same bytes, and that
// a process stopped at its Nth write leaves exactly the first N - 1 writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "faultio.h"
#include "sha256.h"
#include "testutil.h"
#include "veskio.h"

using vt::D;
using vt::FaultIo;

namespace {

// A few hundred stores, replacements and deletes: splits, a doubling, frees.
// before_each, when given, runs before each operation.
void workload(vesk_file_info *db, int n, const std::function<void(int)> &before_each = {}) {
    for (int i = 0; i < n; i++) {
        if (before_each) before_each(i);
        const std::string k = std::string("key-") + std::to_string(i * 7919 % 1000);
        const std::string v(static_cast<size_t>(i * 37 % 300), static_cast<char>('a' + i % 26));
        if (i % 5 == 4)
            vesk_delete(db, D(k));
        else
            ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
    }
}

std::string digest_of(const std::string &path) { return vt::sha256_hex(vt::read_file(path)); }

long long file_offset(int fd) {
#ifdef _WIN32
    return _lseeki64(fd, 0, SEEK_CUR);
#else
    return ::lseek(fd, 0, SEEK_CUR);
#endif
}

class Io : public testing::Test {
protected:
    vt::TempDir dir;
    std::string path = dir.file("io.db");
};

// Without a journal, the engine's own writes as they happen.
TEST_F(Io, NewRecordIsOneGatheredWriteThenTheBucketThenTheHeader) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    FaultIo io;
    ASSERT_EQ(vesk_store(db, D("apple"), D("red fruit"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(io.count(FaultIo::READ), 1) << "the bucket, read once into the cache";
    std::vector<FaultIo::Call> c;
    for (const FaultIo::Call &call : io.calls())
        if (call.kind != FaultIo::READ) c.push_back(call);
    ASSERT_GE(c.size(), 2u);
    ASSERT_LE(c.size(), 3u);
    if (c.size() == 3) {
        EXPECT_EQ(c[2].offset, 0) << "nothing but the header after the bucket";
    }
    EXPECT_EQ(c[0].kind, FaultIo::WRITE);
    EXPECT_EQ(c[0].buffers, 2) << "key and content in one gathered write";
    EXPECT_EQ(c[0].bytes, 14);
    EXPECT_EQ(c[0].offset, 3072);
    EXPECT_EQ(c[1].kind, FaultIo::WRITE);
    EXPECT_EQ(c[1].offset, db->dir[0]) << "then the bucket";
    EXPECT_EQ(c[1].bytes, 1024);
    vesk_close(db);
}

TEST_F(Io, FetchReadsAtOffsetsAndLeavesTheDescriptorOffsetAlone) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_NO_FATAL_FAILURE(workload(db, 400));
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    const long long offset = file_offset(db->desc);
    FaultIo io;
    for (int i = 0; i < 1000; i += 3) std::free(vesk_fetch(db, D(std::string("key-") + std::to_string(i))).dptr);
    for (datum k = vesk_firstkey(db); k.dptr;) {
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    EXPECT_GT(io.count(FaultIo::READ), 0);
    EXPECT_EQ(io.count(FaultIo::READ), static_cast<long>(io.calls().size())) << "a reader only reads";
#ifndef _WIN32
    // Windows' positioned calls leave the offset where they end; nothing relies on it.
    EXPECT_EQ(file_offset(db->desc), offset);
#else
    (void)offset;
#endif
    vesk_close(db);
}

// Short transfers are carried on: the file ends byte for byte as without them.
TEST_F(Io, ShortTransfersAreCarriedOnToTheSameBytes) {
    const std::string clean = dir.file("clean.db");
    vesk_file_info *db = vesk_open(clean.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_NO_FATAL_FAILURE(workload(db, 300));
    vesk_close(db);

    db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    {
        FaultIo io;
        ASSERT_NO_FATAL_FAILURE(
            workload(db, 300, [&](int i) { io.arm(i % 2 ? FaultIo::WRITE : FaultIo::READ, 1, FaultIo::SHORT); }));
    }
    vesk_close(db);
    EXPECT_EQ(digest_of(path), digest_of(clean));
}

// Failures in the middle of an update end in the fatal exit, with the messages
// of the system calls they stand for.
struct FatalCase {
    const char *name;
    FaultIo::Kind kind;
    int err;
    const char *message;
};

class IoFatal : public Io, public testing::WithParamInterface<FatalCase> {};

TEST_P(IoFatal, FailureInAnUpdateEndsInTheFatalExit) {
    const FatalCase &c = GetParam();
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_NO_FATAL_FAILURE(workload(db, 100));
    vesk_close(db);
    EXPECT_EXIT(
        {
            vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            if (w == nullptr) std::exit(3);
            FaultIo io;
            io.arm(c.kind, 1, FaultIo::FAIL, c.err);
            workload(w, 100);
            std::exit(4);
        },
        testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), std::string("vesk fatal: ") + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, IoFatal,
                         testing::Values(FatalCase{"ReadEio", FaultIo::READ, EIO, "read error"},
                                         FatalCase{"WriteEnospc", FaultIo::WRITE, ENOSPC, "write error"},
                                         FatalCase{"WriteEio", FaultIo::WRITE, EIO, "write error"}),
                         [](const testing::TestParamInfo<FatalCase> &i) { return std::string(i.param.name); });

// Opening returns codes instead: a failed read of the header, a failed write
// of a new file's first blocks.
TEST_F(Io, FailuresAtOpenAreErrorCodes) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    vesk_close(db);
    const std::vector<unsigned char> before = vt::read_file(path);
    {
        FaultIo io;
        io.arm(FaultIo::READ, 1, FaultIo::FAIL, EIO);
        EXPECT_EQ(vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr), nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_READ);
        io.arm(FaultIo::WRITE, 1, FaultIo::FAIL, ENOSPC);
        EXPECT_EQ(vesk_open(dir.file("new.db").c_str(), 512, VESK_OPEN_NEW, 0644, nullptr), nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_WRITE);
    }
    EXPECT_EQ(vt::read_file(path), before);
}

// A process stopped at its Nth write (before it, after it, half-way) leaves
// the file with exactly the writes before it, and that one as far as it got
// (the seam itself; without a journal, so that every write is the engine's).
class IoStop : public Io {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "a death test's child on Windows runs the test anew in a temporary directory of its own";
#endif
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_NO_FATAL_FAILURE(workload(db, 50));
        vesk_close(db);
        start = vt::read_file(path);
        // The whole run once, with its writes recorded.
        db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
        ASSERT_NE(db, nullptr);
        {
            FaultIo io;
            run(db);
            for (const FaultIo::Call &c : io.calls())
                if (c.kind == FaultIo::WRITE) writes.push_back(c);
        }
        vesk_close(db);
        complete = vt::read_file(path);
    }
    static void run(vesk_file_info *db) {
        for (int i = 0; i < 40; i++) {
            const std::string k = std::string("more-") + std::to_string(i);
            vesk_store(db, D(k), D(std::string(static_cast<size_t>(i * 11), 'm')), VESK_STORE_REPLACE);
        }
    }
    // The file a run stopped at write n leaves.
    std::vector<unsigned char> stopped(size_t n, FaultIo::Action a) {
        vt::write_file(path, start);
        EXPECT_EXIT(
            {
                vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
                if (w == nullptr) std::_Exit(3);
                FaultIo io;
                io.arm(FaultIo::WRITE, static_cast<long>(n), a, 0, 7);
                run(w);
                std::_Exit(4);
            },
            testing::ExitedWithCode(7), "");
        return vt::read_file(path);
    }
    std::vector<unsigned char> start, complete;
    std::vector<FaultIo::Call> writes;
};

TEST_F(IoStop, StopsBeforeAndAfterAWriteAgree) {
    ASSERT_GT(writes.size(), 80u);
    EXPECT_EQ(stopped(1, FaultIo::STOP_BEFORE), start);
    for (size_t n : {size_t{2}, writes.size() / 2, writes.size()})
        EXPECT_EQ(stopped(n, FaultIo::STOP_BEFORE), stopped(n - 1, FaultIo::STOP_AFTER)) << "write " << n;
    EXPECT_EQ(stopped(writes.size(), FaultIo::STOP_AFTER), complete);
}

TEST_F(IoStop, StopHalfWayThroughARecordWritesPartOfIt) {
    size_t n = 0; // the last gathered record write of some size, from 1
    for (size_t i = 0; i < writes.size(); i++)
        if (writes[i].buffers == 2 && writes[i].bytes >= 100) n = i + 1;
    ASSERT_GT(n, 0u);
    const auto before = stopped(n, FaultIo::STOP_BEFORE), after = stopped(n, FaultIo::STOP_AFTER);
    const auto half = stopped(n, FaultIo::STOP_HALFWAY);
    EXPECT_NE(half, before);
    EXPECT_NE(half, after);
}

} // namespace
