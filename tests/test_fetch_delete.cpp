// test_fetch_delete.cpp - vesk_fetch, vesk_exists and vesk_delete: results
// and codes, the cached record that spares a second read, the repair that
// keeps every key reachable after a slot is emptied, and the reuse of a
// deleted record's space.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "veskcheck.h"

using vt::D;
using vt::take;

namespace {

int problems(vesk_file_info *db) {
    return _vesk_check(db, 1, [](void *, long long off, const char *what) {
        ADD_FAILURE() << "check: " << off << ": " << what;
    }, nullptr);
}

// Overwrites bytes of the file behind the handle.
void poke(const std::string &path, int64_t offset, const std::string &bytes) {
    ASSERT_TRUE(vt::overwrite_file(path, offset, bytes.data(), bytes.size()));
}

class FetchDeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("fd.db");
        db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        elems = db->header->bucket_elems; // 48, all in the one bucket at 2048
    }
    void TearDown() override {
        EXPECT_EQ(problems(db), 0);
        vesk_close(db);
    }
    // Slot s of the first bucket in the file: its hash value and data pointer.
    int32_t hash_at(int s) const { return vt::le32(vt::read_file(path), static_cast<size_t>(2048 + 60 + 20 * s)); }
    int32_t pointer_at(int s) const {
        return vt::le32(vt::read_file(path), static_cast<size_t>(2048 + 60 + 20 * s + 8));
    }
    // A new 6-byte key (distinct from the earlier ones) whose home slot is `home`.
    std::string key_with_home(int home) {
        for (;; next++) {
            std::string k = std::string{static_cast<char>('A' + next % 26), static_cast<char>('a' + next / 26 % 26)} +
                            std::to_string(next / 676);
            k.resize(6, '.');
            if (_vesk_hash(D(k)) % elems == home) {
                next++;
                return k;
            }
        }
    }
    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
    int elems = 0;
    unsigned next = 0;
};

} // namespace

TEST_F(FetchDeleteTest, FetchAndExistsResultsAndCodes) {
    ASSERT_EQ(vesk_store(db, D("apple"), D("red"), 0), 0);
    datum miss = vesk_fetch(db, D("pear"));
    EXPECT_EQ(miss.dptr, nullptr);
    EXPECT_EQ(miss.dsize, 0);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    // exists leaves the code of the failed fetch, whatever it answers.
    EXPECT_EQ(vesk_exists(db, D("apple")), 1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vesk_exists(db, D("pear")), 0);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "red");
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);

    // Readers fetch and test too; two fetches give two buffers.
    vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    datum a = vesk_fetch(reader, D("apple")), b = vesk_fetch(reader, D("apple"));
    EXPECT_NE(a.dptr, b.dptr);
    EXPECT_EQ(take(a), "red");
    EXPECT_EQ(take(b), "red");
    EXPECT_EQ(vesk_exists(reader, D("pear")), 0);
    vesk_close(reader);
}

// The record found last in a bucket stays cached: a second lookup reads
// nothing (bytes changed behind the handle do not show), and the write of
// the bucket by an update empties the cache (they then do).
TEST_F(FetchDeleteTest, CachedRecordSparesTheRead) {
    ASSERT_EQ(vesk_store(db, D("apple"), D("red"), 0), 0);
    ASSERT_EQ(vesk_store(db, D("plum"), D("blue"), 0), 0);
    const int32_t adr = pointer_at(_vesk_hash(D("apple")) % elems);
    ASSERT_EQ(vesk_exists(db, D("apple")), 1);
    poke(path, adr + 5, "RED");
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "red");
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "red");
    // Another key of the bucket replaces the cached record; a store writes
    // the bucket, which empties it.
    EXPECT_EQ(take(vesk_fetch(db, D("plum"))), "blue");
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "RED");
    poke(path, adr + 5, "red");
    ASSERT_EQ(vesk_store(db, D("fig"), D("green"), 0), 0);
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "red");
}

// The repair after a delete, without and with wrap-around (48 slots):
//   A5 B6(home 5) C7 D8(home 6), delete A  ->  B5 D6 C7, slot 8 empty;
//   X46 Y47(home 46) Z0(home 46) W1, delete X  ->  Y46 Z47 W1, slot 0 empty;
//   P47 Q0(home 47) R1(home 47), delete P  ->  Q47 R0, slot 1 empty.
TEST_F(FetchDeleteTest, DeleteRepairsProbeSequences) {
    struct Case {
        const char *name;
        std::vector<int> homes;         // inserted in this order
        std::vector<int> slots_before;  // where they land
        std::vector<int> slots_after;   // after deleting the first key (-1: gone)
        int emptied;                    // the slot that must end empty
    };
    const Case cases[] = {
        {"no wrap", {5, 5, 7, 6}, {5, 6, 7, 8}, {-1, 5, 7, 6}, 8},
        {"wrap", {46, 46, 46, 1}, {46, 47, 0, 1}, {-1, 46, 47, 1}, 0},
        {"hole in the last slot", {47, 47, 47}, {47, 0, 1}, {-1, 47, 0}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> keys;
        for (int home : c.homes) keys.push_back(key_with_home(home));
        for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(vesk_store(db, D(keys[i]), D("v" + keys[i]), 0), 0);
        for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(hash_at(c.slots_before[i]), _vesk_hash(D(keys[i])));

        const int32_t freed = pointer_at(c.slots_before[0]);
        ASSERT_EQ(vesk_delete(db, D(keys[0])), 0);
        EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
        for (size_t i = 1; i < keys.size(); i++) {
            EXPECT_EQ(hash_at(c.slots_after[i]), _vesk_hash(D(keys[i]))) << keys[i];
            EXPECT_EQ(take(vesk_fetch(db, D(keys[i]))), "v" + keys[i]);
        }
        EXPECT_EQ(hash_at(c.emptied), -1);
        EXPECT_EQ(vt::le32(vt::read_file(path), 2048 + 56), static_cast<int>(keys.size()) - 1);
        EXPECT_EQ(vesk_exists(db, D(keys[0])), 0);
        EXPECT_EQ(problems(db), 0);

        // The deleted record's space is listed free: a record of the same
        // length is placed there.
        const std::string again = key_with_home(20);
        ASSERT_EQ(again.size(), keys[0].size());
        ASSERT_EQ(vesk_store(db, D(again), D("v" + keys[0]), 0), 0);
        EXPECT_EQ(pointer_at(20), freed);

        for (size_t i = 1; i < keys.size(); i++) ASSERT_EQ(vesk_delete(db, D(keys[i])), 0);
        ASSERT_EQ(vesk_delete(db, D(again)), 0);
    }
    // The last delete left the bucket empty.
    const auto img = vt::read_file(path);
    EXPECT_EQ(vt::le32(img, 2048 + 56), 0);
    for (int s = 0; s < elems; s++) EXPECT_EQ(vt::le32(img, static_cast<size_t>(2048 + 60 + 20 * s)), -1) << s;
}

TEST_F(FetchDeleteTest, DeleteOfAnAbsentKeyChangesNothing) {
    ASSERT_EQ(vesk_store(db, D("apple"), D("red"), 0), 0);
    ASSERT_EQ(vesk_delete(db, D("apple")), 0);
    const auto before = vt::read_file(path);
    EXPECT_EQ(vesk_delete(db, D("apple")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    datum gone = vesk_fetch(db, D("apple"));
    EXPECT_EQ(gone.dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vt::read_file(path), before);
}

// A full bucket (every slot occupied, no empty slot to stop a probe or a
// repair): deleting from it in any order keeps every other key reachable.
TEST_F(FetchDeleteTest, DeletesFromAFullBucket) {
    std::vector<std::string> keys;
    for (int s = 0; s < elems; s++) keys.push_back(key_with_home(s % 3 == 0 ? 40 : s)); // clusters round the end
    for (auto &k : keys) ASSERT_EQ(vesk_store(db, D(k), D(k + k), 0), 0);
    ASSERT_EQ(vt::le32(vt::read_file(path), 2048 + 56), elems);
    ASSERT_EQ(problems(db), 0);
    std::vector<bool> deleted(keys.size());
    for (size_t i = 0; i < keys.size(); i += 2) {
        const size_t victim = (i * 7) % keys.size();
        ASSERT_EQ(vesk_delete(db, D(keys[victim])), 0);
        deleted[victim] = true;
        ASSERT_EQ(problems(db), 0);
    }
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(vesk_exists(db, D(keys[i])), deleted[i] ? 0 : 1) << keys[i];
        if (!deleted[i]) {
            EXPECT_EQ(take(vesk_fetch(db, D(keys[i]))), keys[i] + keys[i]);
        }
    }
}
