// test_describe.cpp - vesk_describe(): what a handle is (reader or writer,
// its database's block size) and the failure that failed it, the record
// that callers outside the library read instead of the handle's fields.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "faultio.h"
#include "testutil.h"

namespace {

using vt::D;
using vt::FaultIo;

vesk_handle_info describe(vesk_file_info *db) {
    vesk_handle_info info{-1, -1, -1, -1};
    EXPECT_EQ(vesk_describe(db, &info), 0);
    return info;
}

// Every open mode against its kind, and the block size a new database gets,
// an existing one keeps, and a rebuild keeps.
TEST(Describe, KindAndBlockSizeOfEachMode) {
    vt::TempDir dir;
    struct Case {
        int mode;
        int asked; // block size passed to vesk_open
        int writer, block_size;
    };
    // Each case opens the same file; the first makes it with 4096-byte blocks.
    const Case cases[] = {
        {VESK_OPEN_NEW, 4096, 1, 4096},     {VESK_OPEN_READ, 512, 0, 4096},     {VESK_OPEN_WRITE, 512, 1, 4096},
        {VESK_OPEN_CREATE, 1024, 1, 4096},  {VESK_OPEN_EXISTING, 0, 1, 4096},   {4, 0, 1, 4096},
        {6, 0, 1, 4096},                    {VESK_OPEN_NEW, 0, 1, VESK_DEFAULT_BLOCK_SIZE},
        {VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, 0, VESK_DEFAULT_BLOCK_SIZE},
    };
    const std::string path = dir.file("d.db");
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", block size " + std::to_string(c.asked));
        vesk_file_info *db = vesk_open(path.c_str(), c.asked, c.mode, 0644, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        vesk_errno = 77;
        const vesk_handle_info info = describe(db);
        EXPECT_EQ(vesk_errno, 77) << "success leaves vesk_errno alone";
        EXPECT_EQ(info.writer, c.writer);
        EXPECT_EQ(info.block_size, c.block_size);
        EXPECT_EQ(info.failed, 0);
        EXPECT_EQ(info.failed_errno, 0);
        if (c.writer) {
            ASSERT_EQ(vesk_store(db, D("k"), D("v"), VESK_STORE_REPLACE), 0);
            ASSERT_EQ(vesk_reorganize(db), 0);
            EXPECT_EQ(describe(db).block_size, c.block_size) << "after vesk_reorganize";
        }
        vesk_close(db);
    }
}

TEST(Describe, NullHandleOrRecordIsRefused) {
    vt::TempDir dir;
    const std::string path = dir.file("d.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    vesk_handle_info info{7, 8, 9, 10};
    vesk_errno = 0;
    EXPECT_EQ(vesk_describe(nullptr, &info), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ILLEGAL_DATA);
    EXPECT_EQ(info.writer, 7);
    EXPECT_EQ(info.block_size, 8);
    EXPECT_EQ(info.failed, 9);
    EXPECT_EQ(info.failed_errno, 10);
    vesk_errno = 0;
    EXPECT_EQ(vesk_describe(db, nullptr), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ILLEGAL_DATA);
    vesk_close(db);
}

// A handle failed by an I/O failure (VESK_OPEN_ERRORS) is described, not
// refused: its code and the system's errno, while the other calls are
// refused; its kind and block size stay.
TEST(Describe, FailedHandleTellsItsFailure) {
    struct Case {
        const char *name;
        int mode;
        FaultIo::Kind kind;
        int err;
    };
    const Case cases[] = {
        {"reader, read fails", VESK_OPEN_READ, FaultIo::READ, EIO},
        {"writer, write fails", VESK_OPEN_WRITE, FaultIo::WRITE, ENOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("d.db");
        vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("k"), D("v"), VESK_STORE_REPLACE), 0);
        vesk_close(db);

        db = vesk_open(path.c_str(), 0, c.mode | VESK_OPEN_ERRORS, 0, nullptr);
        ASSERT_NE(db, nullptr);
        {
            FaultIo io;
            io.arm(c.kind, 1, FaultIo::FAIL, c.err);
            if (c.mode == VESK_OPEN_READ) {
                EXPECT_EQ(vesk_fetch(db, D("k")).dptr, nullptr);
            } else {
                EXPECT_EQ(vesk_store(db, D("n"), D("w"), VESK_STORE_REPLACE), -1);
            }
        }
        ASSERT_EQ(vesk_errno, VESK_ERR_IO);
        vesk_errno = 77;
        errno = 0;
        const vesk_handle_info info = describe(db);
        EXPECT_EQ(vesk_errno, 77);
        EXPECT_EQ(info.failed, VESK_ERR_IO);
        EXPECT_EQ(info.failed_errno, c.err);
        EXPECT_EQ(info.writer, c.mode == VESK_OPEN_READ ? 0 : 1);
        EXPECT_EQ(info.block_size, 1024);
        EXPECT_EQ(vesk_exists(db, D("k")), 0) << "the other calls are refused";
        EXPECT_EQ(describe(db).failed, VESK_ERR_IO) << "and the failure sticks";
        vesk_close(db);
    }
}

} // namespace
