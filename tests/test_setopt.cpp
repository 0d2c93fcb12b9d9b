// test_setopt.cpp - vesk_setopt: the cache size (only before the first
// bucket access), the two write-back switches, the two free-space switches,
// and the refusal of everything else; vesk_sync on a reader.
#include <gtest/gtest.h>

#include <functional>

#include "testutil.h"

namespace {

using vt::D;

// Sets options on a live handle and then reads the handle's own fields to see what changed and
// what was left alone. SetUp stores one record and reopens the file for writing, so a test starts
// with data on disk but no bucket cache in memory, the state in which a cache size is still
// accepted. Tests go through reopen to return to that state, or to turn the same path into a
// reader or an empty database. TearDown closes whichever handle is current by then.
class SetoptTest : public ::testing::Test {
protected:
    vt::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.file("s.db");
    vesk_file_info *db = nullptr;

    void SetUp() override {
        db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("k"), D("v"), VESK_STORE_INSERT), 0);
        // The store above has already created a cache in this handle; a new handle is needed to
        // start without one.
        reopen(VESK_OPEN_WRITE);
    }
    void TearDown() override { vesk_close(db); }
    void reopen(int flags) {
        vesk_close(db);
        db = vesk_open(path.c_str(), 0, flags, 0, nullptr);
        ASSERT_NE(db, nullptr);
    }
    int set(int opt, int value) { return vesk_setopt(db, opt, &value, sizeof value); }
};

TEST_F(SetoptTest, CacheSizeCreatesTheCacheOnce) {
    // Pairs of requested size and resulting entry count: requests below 10, even zero or negative
    // ones, are raised to 10, while 10 and above are taken as given, so 11 stays 11.
    const std::pair<int, int> sizes[] = {{5, 10}, {0, 10}, {-3, 10}, {10, 10}, {11, 11}, {250, 250}};
    for (auto [given, entries] : sizes) {
        SCOPED_TRACE(given);
        reopen(VESK_OPEN_WRITE);
        // An arbitrary marker: finding 77 again after the call shows that a successful vesk_setopt
        // does not touch vesk_errno.
        vesk_errno = 77;
        ASSERT_EQ(set(VESK_OPT_CACHE_SIZE, given), 0);
        EXPECT_EQ(vesk_errno, 77);
        ASSERT_NE(db->bucket_cache, nullptr);
        EXPECT_EQ(db->cache_size, entries);
        EXPECT_EQ(db->cache_entry, &db->bucket_cache[0]);
        EXPECT_EQ(db->bucket, db->bucket_cache[0].ca_bucket);
        EXPECT_EQ(db->last_read, -1) << "no bucket read yet";
        for (int i = 0; i < entries; i++) {
            const cache_elem &e = db->bucket_cache[i];
            ASSERT_NE(e.ca_bucket, nullptr);
            EXPECT_EQ(e.ca_adr, 0);
            EXPECT_EQ(e.ca_changed, 0);
            EXPECT_EQ(e.ca_data.elem_loc, -1);
            EXPECT_EQ(e.ca_data.hash_val, -1);
            EXPECT_EQ(e.ca_data.dptr, nullptr);
        }
        // A valid size is refused too once a cache exists, and the entry count set first stays in
        // force.
        EXPECT_EQ(set(VESK_OPT_CACHE_SIZE, 20), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_OPT_ALREADY_SET);
        EXPECT_EQ(db->cache_size, entries);
        // The cache works as any other: the first lookup fills entry 0.
        EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
        EXPECT_EQ(db->last_read, 0);
    }
}

TEST_F(SetoptTest, CacheSizeIsRefusedAfterAnyBucketAccess) {
    const std::pair<const char *, std::function<void(vesk_file_info *)>> accesses[] = {
        {"fetch", [](vesk_file_info *h) { std::free(vesk_fetch(h, D("x")).dptr); }},
        {"exists", [](vesk_file_info *h) { vesk_exists(h, D("x")); }},
        {"store", [](vesk_file_info *h) { vesk_store(h, D("x"), D("y"), VESK_STORE_REPLACE); }},
        {"delete", [](vesk_file_info *h) { vesk_delete(h, D("x")); }},
        {"firstkey", [](vesk_file_info *h) { std::free(vesk_firstkey(h).dptr); }},
        {"nextkey", [](vesk_file_info *h) { std::free(vesk_nextkey(h, D("k")).dptr); }},
    };
    // Even lookups that find nothing, such as fetching "x", must create the cache at its default
    // size. A fresh handle per case makes the access under test the one that did it.
    for (const auto &[name, access] : accesses) {
        SCOPED_TRACE(name);
        reopen(VESK_OPEN_WRITE);
        access(db);
        ASSERT_NE(db->bucket_cache, nullptr);
        EXPECT_EQ(db->cache_size, VESK_DEFAULT_CACHE_SIZE);
        EXPECT_EQ(set(VESK_OPT_CACHE_SIZE, 50), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_OPT_ALREADY_SET);
        // The existing cache is the reason, whatever the value pointer is.
        EXPECT_EQ(vesk_setopt(db, VESK_OPT_CACHE_SIZE, nullptr, 0), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_OPT_ALREADY_SET);
        EXPECT_EQ(db->cache_size, VESK_DEFAULT_CACHE_SIZE);
    }
}

// One call and the field values it should lead to. Only the column of the field that the option
// governs is compared; for the other two fields the test expects the starting value instead.
struct SwitchCase {
    int option, value;
    int fast_write, central_free, coalesce_blocks;
};

TEST_F(SetoptTest, SwitchesSetTheirField) {
    const SwitchCase cases[] = {
        {VESK_OPT_FAST_WRITE, 0, 0, 0, 0},   {VESK_OPT_FAST_WRITE, 1, 1, 0, 0},
        {VESK_OPT_SYNC, 1, 0, 0, 0},         {VESK_OPT_SYNC, 0, 1, 0, 0},
        {VESK_OPT_CENTRAL_FREE, 1, 1, 1, 0}, {VESK_OPT_CENTRAL_FREE, 0, 1, 0, 0},
        {VESK_OPT_COALESCE_BLOCKS, 1, 1, 0, 1}, {VESK_OPT_COALESCE_BLOCKS, 0, 1, 0, 0},
    };
    // Starting from all 0 and then all 1 makes each call once a change and once a repeat, and
    // exposes a write to a neighbouring field. VESK_OPT_SYNC is the inverse of
    // VESK_OPT_FAST_WRITE: value 1 gives fast_write 0.
    for (int start : {0, 1})
        for (const SwitchCase &c : cases) {
            SCOPED_TRACE("option " + std::to_string(c.option) + " value " + std::to_string(c.value));
            db->fast_write = db->central_free = db->coalesce_blocks = start;
            vesk_errno = 77;
            ASSERT_EQ(set(c.option, c.value), 0);
            EXPECT_EQ(vesk_errno, 77);
            // Relies on the option numbering: both options that govern fast_write must be at or
            // below VESK_OPT_SYNC, and the two free-space options above it.
            const int want_fw = c.option <= VESK_OPT_SYNC ? c.fast_write : start;
            EXPECT_EQ(db->fast_write, want_fw);
            EXPECT_EQ(db->central_free, c.option == VESK_OPT_CENTRAL_FREE ? c.central_free : start);
            EXPECT_EQ(db->coalesce_blocks, c.option == VESK_OPT_COALESCE_BLOCKS ? c.coalesce_blocks : start);
        }
    // Also on a reader: the switches govern only later write-backs.
    reopen(VESK_OPEN_READ);
    EXPECT_EQ(set(VESK_OPT_SYNC, 1), 0);
    EXPECT_EQ(db->fast_write, 0);
}

TEST_F(SetoptTest, RefusalsChangeNothing) {
    for (int option = VESK_OPT_FAST_WRITE; option <= VESK_OPT_COALESCE_BLOCKS; option++)
        for (int value : {2, -1, 100}) {
            SCOPED_TRACE("option " + std::to_string(option) + " value " + std::to_string(value));
            // Reset before every call, so that a rejected 2, -1 or 100 stored in any of the three
            // fields would show in the checks below.
            db->fast_write = 1;
            db->central_free = db->coalesce_blocks = 0;
            EXPECT_EQ(set(option, value), -1);
            EXPECT_EQ(vesk_errno, VESK_ERR_OPT_REJECTED);
            EXPECT_EQ(db->fast_write, 1);
            EXPECT_EQ(db->central_free + db->coalesce_blocks, 0);
        }
    // The value 1 is valid for a switch, so the refusal here must come from the option number.
    for (int option : {0, 7, 99, -1, 20}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(set(option, 1), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_OPT_REJECTED);
        EXPECT_STREQ(vesk_strerror(vesk_errno), "Unkown error");
    }
    // No cache exists yet, so a null value pointer gives VESK_ERR_OPT_REJECTED for the cache size
    // as well; with a cache present the same call reports VESK_ERR_OPT_ALREADY_SET.
    for (int option = 0; option <= 7; option++) {
        SCOPED_TRACE(option);
        vesk_errno = 0;
        EXPECT_EQ(vesk_setopt(db, option, nullptr, 0), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_OPT_REJECTED);
    }
    EXPECT_EQ(set(VESK_OPT_TX_BUFFER, -1), -1) << "a negative bound";
    EXPECT_EQ(vesk_errno, VESK_ERR_OPT_REJECTED);
    EXPECT_EQ(db->bucket_cache, nullptr) << "a refused cache size creates nothing";
    EXPECT_EQ(db->fast_write, 1);
}

// The free-space switches reach the allocator: released space goes to the
// header's table with central_free, and adjacent chunks merge with coalesce.
TEST_F(SetoptTest, FreeSpaceSwitchesReachTheAllocator) {
    // Three 102-byte records side by side, carved from the bucket's free block.
    auto fill = [&] {
        // Recreates the file through a new handle, so the second round starts with empty
        // free-space tables.
        reopen(VESK_OPEN_NEW);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(vesk_store(db, D(vt::numbered("r", i)), D(std::string(100, 'b')), VESK_STORE_INSERT), 0);
        // The one entry is what remains of the free block after the three records, the baseline
        // for the counts below.
        ASSERT_EQ(db->bucket->av_count, 1);
        ASSERT_EQ(db->header->avail.count, 0);
    };
    fill();
    ASSERT_EQ(vesk_delete(db, D("r0")), 0);
    ASSERT_EQ(db->bucket->av_count, 2) << "without central_free the bucket keeps released space";
    ASSERT_EQ(set(VESK_OPT_CENTRAL_FREE, 1), 0);
    // The bucket stays at 2 entries and the header goes from 0 to 1, so this release went to the
    // header alone.
    ASSERT_EQ(vesk_delete(db, D("r2")), 0);
    EXPECT_EQ(db->bucket->av_count, 2);
    EXPECT_EQ(db->header->avail.count, 1);

    fill();
    ASSERT_EQ(set(VESK_OPT_COALESCE_BLOCKS, 1), 0);
    ASSERT_EQ(vesk_delete(db, D("r0")), 0);
    ASSERT_EQ(vesk_delete(db, D("r1")), 0);
    // Deleting r0 adds a 102-byte entry, making 2; r1 lies right behind it, so the entry grows to
    // 204 bytes and the count stays at 2. Without merging it would be 3.
    ASSERT_EQ(db->bucket->av_count, 2) << "the second release merges with the first";
    EXPECT_EQ(db->bucket->bucket_avail[0].av_size, 2 * 102);
}

TEST_F(SetoptTest, SyncOnAReaderResetsTheCode) {
    reopen(VESK_OPEN_READ);
    // Unlike a successful vesk_setopt, vesk_sync clears an earlier code, even on a handle that
    // cannot write.
    vesk_errno = 77;
    vesk_sync(db);
    EXPECT_EQ(vesk_errno, 0);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
}

} // namespace
