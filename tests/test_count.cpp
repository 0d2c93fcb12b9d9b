// test_count.cpp - vesk_count(): the number of records from the buckets'
// own counts, against a walk, through splits, deletes, a rebuild and a
// transaction; and its refusal on a damaged bucket and a failed handle.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "testutil.h"

namespace {

using vt::D;

int walked(vesk_file_info *db) {
    return static_cast<int>(vt::records_of(db).size());
}

// Stores `stored` numbered records, deletes every third, and checks the
// count against a walk at each stage, for a reader of the same file too.
TEST(Count, MatchesTheWalkThroughSplitsDeletesAndRebuild) {
    vt::TempDir dir;
    struct Case {
        int block_size, stored;
    };
    const Case cases[] = {{512, 0}, {512, 1}, {512, 3000}, {4096, 3000}};
    for (const Case &c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.block_size) + ", " + std::to_string(c.stored) + " stored");
        const std::string path = dir.file("c.db");
        vesk_file_info *db = vesk_open(path.c_str(), c.block_size, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr) << vt::why(path);
        vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
        EXPECT_EQ(vesk_count(db), 0);
        EXPECT_EQ(vesk_errno, VESK_NO_ERROR) << "resets vesk_errno";
        for (int i = 0; i < c.stored; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), VESK_STORE_INSERT), 0);
        EXPECT_EQ(vesk_count(db), c.stored);
        for (int i = 0; i < c.stored; i += 3) ASSERT_EQ(vesk_delete(db, D(vt::numbered("k", i))), 0);
        const int left = walked(db);
        EXPECT_EQ(vesk_count(db), left);
        ASSERT_EQ(vesk_reorganize(db), 0);
        EXPECT_EQ(vesk_count(db), left);
        vesk_close(db);
        vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        ASSERT_NE(reader, nullptr) << vt::why(path);
        EXPECT_EQ(vesk_count(reader), left);
        vesk_close(reader);
    }
}

// The count sees a transaction's held updates and, after a rollback, the
// state before them.
TEST(Count, SeesTheTransactionsOwnUpdates) {
    vt::TempDir dir;
    const std::string path = dir.file("tx.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vt::why(path);
    for (int i = 0; i < 100; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), VESK_STORE_INSERT), 0);
    ASSERT_EQ(vesk_begin(db), 0);
    for (int i = 100; i < 600; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), VESK_STORE_INSERT), 0);
    ASSERT_EQ(vesk_delete(db, D("k0")), 0);
    EXPECT_EQ(vesk_count(db), 599);
    ASSERT_EQ(vesk_rollback(db), 0);
    EXPECT_EQ(vesk_count(db), 100);
    vesk_close(db);
}

// A bucket whose count disagrees with its slots is damage: with
// VESK_OPEN_ERRORS the call fails the handle, and the failed handle refuses
// the next count with the same code.
TEST(Count, DamagedBucketFailsTheHandle) {
    vt::TempDir dir;
    const std::string path = dir.file("d.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vt::why(path);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(vesk_store(db, D(k), D("v"), VESK_STORE_INSERT), 0);
    vesk_close(db);
    // A new database keeps its only bucket at twice the block size.
    auto before = vt::read_file(path);
    const size_t at = 2 * 1024 + offsetof(hash_bucket, count);
    ASSERT_EQ(vt::le32(before, at), 3);
    vt::put_le32(before, at, 2);
    vt::write_file(path, before);
    for (int mode : {VESK_OPEN_READ, VESK_OPEN_WRITE}) {
        SCOPED_TRACE(mode == VESK_OPEN_READ ? "reader" : "writer");
        db = vesk_open(path.c_str(), 0, mode | VESK_OPEN_ERRORS, 0, nullptr);
        ASSERT_NE(db, nullptr) << vt::why(path);
        EXPECT_EQ(vesk_count(db), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
        vesk_errno = VESK_NO_ERROR;
        EXPECT_EQ(vesk_count(db), -1);
        EXPECT_EQ(vesk_geterror(db, nullptr), VESK_ERR_DAMAGED);
        vesk_close(db);
    }
    EXPECT_EQ(vt::read_file(path), before);
}

} // namespace
