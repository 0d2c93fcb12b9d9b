// test_seq.cpp - walking the keys with vesk_firstkey / vesk_nextkey: the
// order (buckets by their first directory entry, slots in order), the end
// {NULL, 0}, the caller's key as the only cursor, and the cached record that
// lets a fetch of the key just returned read nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

using vt::D;
using vt::take;

namespace {

// All keys of a walk, in order; every returned buffer is freed.
std::vector<std::string> walk(vesk_file_info *db) {
    std::vector<std::string> keys;
    datum k = vesk_firstkey(db);
    while (k.dptr != nullptr) {
        keys.push_back(vt::S(k));
        datum n = vesk_nextkey(db, k);
        free(k.dptr);
        k = n;
    }
    EXPECT_EQ(k.dsize, 0) << "the end of a walk is {NULL, 0}";
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    return keys;
}

// The order the file prescribes: buckets in the order of the first
// directory entry naming them, and within a bucket its slots in order.
std::vector<std::string> file_order(const std::string &path) {
    const auto img = vt::read_file(path);
    const int32_t dir = vt::le32(img, 8), entries = vt::le32(img, 12) / 4, elems = vt::le32(img, 24);
    std::set<int32_t> seen;
    std::vector<std::string> keys;
    for (int i = 0; i < entries; i++) {
        const int32_t b = vt::le32(img, static_cast<size_t>(dir + 4 * i));
        if (!seen.insert(b).second) continue;
        for (int s = 0; s < elems; s++) {
            const size_t slot = static_cast<size_t>(b + 60 + 20 * s);
            if (vt::le32(img, slot) == -1) continue;
            const int32_t ptr = vt::le32(img, slot + 8), size = vt::le32(img, slot + 12);
            keys.emplace_back(img.begin() + ptr, img.begin() + ptr + size);
        }
    }
    return keys;
}

class SeqTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("seq.db");
        db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { vesk_close(db); }
    void fill(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(vesk_store(db, D("key" + std::to_string(i)), D("value" + std::to_string(i)), 0), 0);
    }
    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
};

} // namespace

TEST_F(SeqTest, EmptyDatabase) {
    vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
    datum k = vesk_firstkey(db);
    EXPECT_EQ(k.dptr, nullptr);
    EXPECT_EQ(k.dsize, 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    // All 128 directory entries name the one bucket: the walk ran past them all.
    EXPECT_EQ(db->bucket_dir, 128);
}

TEST_F(SeqTest, OrderIsDirectoryThenSlotsAndEveryKeyComesOnce) {
    fill(400);
    const auto keys = walk(db);
    EXPECT_EQ(keys, file_order(path));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 400u);
    EXPECT_GT(db->header->dir_bits, 0);
    // A reader walks the same way.
    vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(walk(reader), keys);
    vesk_close(reader);
}

// The empty key is returned as a non-null pointer of size 0, and the walk
// goes on after it.
TEST_F(SeqTest, EmptyKeyIsWalked) {
    char none = 0;
    fill(30);
    ASSERT_EQ(vesk_store(db, datum{&none, 0}, D("empty"), 0), 0);
    int empties = 0, total = 0;
    datum k = vesk_firstkey(db);
    while (k.dptr != nullptr) {
        total++;
        if (k.dsize == 0) empties++;
        datum n = vesk_nextkey(db, k);
        free(k.dptr);
        k = n;
    }
    EXPECT_EQ(empties, 1);
    EXPECT_EQ(total, 31);
}

TEST_F(SeqTest, NextkeyWithoutAKeyOrWithAnAbsentOne) {
    fill(10);
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
    datum r = vesk_nextkey(db, datum{nullptr, 0});
    EXPECT_EQ(r.dptr, nullptr);
    EXPECT_EQ(r.dsize, 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    EXPECT_EQ(db->bucket_cache, nullptr) << "a null key must not be looked up";
    vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
    r = vesk_nextkey(db, D("not there"));
    EXPECT_EQ(r.dptr, nullptr);
    EXPECT_EQ(r.dsize, 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
}

// The previous key is the cursor: deleting it ends the walk, and a walk
// can restart from any key.
TEST_F(SeqTest, TheCallersKeyIsTheCursor) {
    fill(100);
    const auto keys = walk(db);
    datum third = vesk_nextkey(db, D(keys[1]));
    EXPECT_EQ(take(third), keys[2]);
    EXPECT_EQ(vesk_exists(db, D(keys[70])), 1); // another lookup in between changes nothing
    EXPECT_EQ(take(vesk_nextkey(db, D(keys[50]))), keys[51]);
    ASSERT_EQ(vesk_delete(db, D(keys[50])), 0);
    datum after = vesk_nextkey(db, D(keys[50]));
    EXPECT_EQ(after.dptr, nullptr);
    EXPECT_EQ(after.dsize, 0);
}

// Each step leaves the returned key's record cached: the fetch that
// follows reads nothing, so bytes changed behind the handle do not show.
TEST_F(SeqTest, FetchAfterAStepReadsNothing) {
    fill(50);
    datum k = vesk_firstkey(db);
    ASSERT_NE(k.dptr, nullptr);
    k = [&] {
        datum n = vesk_nextkey(db, k);
        free(k.dptr);
        return n;
    }();
    ASSERT_NE(k.dptr, nullptr);
    const std::string key = vt::S(k);
    const std::string value = "value" + key.substr(3);
    // Find the record in the file and change its content behind the handle.
    const auto img = vt::read_file(path);
    const std::string rec = key + value;
    const auto at = std::search(img.begin(), img.end(), rec.begin(), rec.end());
    ASSERT_NE(at, img.end());
    const std::string other(value.size(), '#');
    ASSERT_TRUE(vt::overwrite_file(path, (at - img.begin()) + static_cast<int64_t>(key.size()), other.data(),
                                   other.size()));
    EXPECT_EQ(take(vesk_fetch(db, k)), value);
    free(k.dptr);
}
