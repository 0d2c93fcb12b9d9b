// test_cache.cpp - the bucket cache at the level of the handle's fields:
// creation on first use, hits on the current and on other entries, the
// rotation of misses with write-back of a changed entry, the emptied cached
// record after a write, and creations that run out of memory.
// These tests watch the engine's own writes as they happen, so their
// handles keep no journal (VESK_OPEN_NOJOURNAL): with one, the in-place
// writes wait for the commit (test_journal.cpp), in the same order.
#include <gtest/gtest.h>

#include <cstring>
#include <cerrno>

#include "child.h"
#include "smallheap.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vt::D;

constexpr int kBlock = 512;
constexpr size_t kSpare = 500; // bytes 500 to 511 of a 22-slot bucket belong to no slot

Bytes bytes_at(const std::string &path, int64_t off, size_t n) {
    Bytes f = vt::read_file(path);
    if (static_cast<size_t>(off) + n > f.size()) return {};
    return Bytes(f.begin() + off, f.begin() + off + static_cast<std::ptrdiff_t>(n));
}

// Writes bytes into the file behind any open handle.  A write that does not
// happen fails the test: the checks that nothing was reread would pass
// without it.
void poke(const std::string &path, int64_t off, const std::string &bytes) {
    errno = 0;
    if (!vt::overwrite_file(path, off, bytes.data(), bytes.size()))
        ADD_FAILURE() << "cannot write " << bytes.size() << " bytes at " << off << " of " << path << ": "
                      << vt::errno_text(errno);
}

class CacheTest : public ::testing::Test {
protected:
    vt::TempDir dir;
    std::string path = dir.file("c.db");
    vesk_file_info *db = nullptr;
    std::vector<int> first_index; // for each distinct bucket, the first directory entry naming it

    void SetUp() override {
        db = vesk_open(path.c_str(), kBlock, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        ASSERT_NE(db, nullptr) << "creating " << vt::why(path);
        for (int i = 0; i < 600; i++) {
            std::string k = "key" + std::to_string(i);
            ASSERT_EQ(vesk_store(db, D(k), D("value of " + k), VESK_STORE_INSERT), 0) << k << " in " << vt::why(path);
        }
        vesk_close(db);
        db = nullptr;
    }
    void TearDown() override { vesk_close(db); }

    // Reopens as a writer with a cache of `entries` (0 = let first use create it).
    void open(int entries) {
        vesk_close(db);
        db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
        ASSERT_NE(db, nullptr) << "reopening " << vt::why(path);
        if (entries) {
            ASSERT_EQ(vesk_setopt(db, VESK_OPT_CACHE_SIZE, &entries, sizeof entries), 0)
                << "a cache of " << entries << " on " << vt::why(path);
        }
        first_index.clear();
        for (int i = 0; i < db->header->dir_size / 4; i++)
            if (i == 0 || db->dir[i] != db->dir[i - 1]) first_index.push_back(i);
        ASSERT_GE(first_index.size(), 14u) << "the database needs more buckets";
    }
    // A bucket image as the file holds it, to compare with the file's bytes.
    Bytes image(const hash_bucket *b) const { return vt::file_bucket(db, b); }
    vesk_off_t adr(int bucket) const { return db->dir[first_index[static_cast<size_t>(bucket)]]; }
    void get(int bucket) { _vesk_get_bucket(db, first_index[static_cast<size_t>(bucket)]); }
    int entry_of_current() const { return static_cast<int>(db->cache_entry - db->bucket_cache); }
    std::vector<vesk_off_t> held() const {
        std::vector<vesk_off_t> v;
        for (int i = 0; i < db->cache_size; i++) v.push_back(db->bucket_cache[i].ca_adr);
        return v;
    }
};

TEST_F(CacheTest, FirstLookupCreatesTheDefaultCacheAndFillsEntry0) {
    open(0);
    EXPECT_EQ(db->bucket_cache, nullptr);
    ASSERT_EQ(vesk_exists(db, D("key7")), 1);
    ASSERT_NE(db->bucket_cache, nullptr);
    EXPECT_EQ(db->cache_size, VESK_DEFAULT_CACHE_SIZE);
    EXPECT_EQ(db->last_read, 0);
    EXPECT_EQ(db->cache_entry, &db->bucket_cache[0]);
    EXPECT_EQ(db->bucket, db->bucket_cache[0].ca_bucket);
    EXPECT_EQ(db->bucket_dir, _vesk_hash(D("key7")) >> (31 - db->header->dir_bits));
    EXPECT_EQ(db->bucket_cache[0].ca_adr, db->dir[db->bucket_dir]);
    EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), bytes_at(path, db->bucket_cache[0].ca_adr, kBlock));
    for (int i = 1; i < db->cache_size; i++) EXPECT_EQ(db->bucket_cache[i].ca_adr, 0) << i;
}

TEST_F(CacheTest, HitOnTheCurrentBucketChangesOnlyBucketDir) {
    // A fresh file: all 128 directory entries name its one bucket.
    vesk_close(db);
    db = vesk_open(path.c_str(), kBlock, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
    ASSERT_NE(db, nullptr) << "creating " << vt::why(path);
    _vesk_get_bucket(db, 0);
    const Bytes before = image(db->bucket);
    const hash_bucket *bucket = db->bucket;
    poke(path, 2 * kBlock + kSpare, "behind"); // a reread would show this
    for (int index : {127, 64, 0}) {
        _vesk_get_bucket(db, index);
        EXPECT_EQ(db->bucket_dir, index);
        EXPECT_EQ(db->cache_entry, &db->bucket_cache[0]);
        EXPECT_EQ(db->bucket, bucket);
        EXPECT_EQ(db->last_read, 0);
        EXPECT_EQ(db->bucket_cache[1].ca_adr, 0) << "no second entry for the same bucket";
        EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), before) << "nothing was read";
    }
}

TEST_F(CacheTest, HitOnAnotherEntryMakesItCurrentWithoutIo) {
    open(10);
    for (int b = 0; b < 3; b++) get(b);
    ASSERT_EQ(db->last_read, 2);
    const Bytes cached = image(db->bucket_cache[0].ca_bucket);
    poke(path, adr(0) + static_cast<int64_t>(kSpare), "behind");
    get(0);
    EXPECT_EQ(entry_of_current(), 0);
    EXPECT_EQ(db->bucket, db->bucket_cache[0].ca_bucket);
    EXPECT_EQ(db->bucket_dir, first_index[0]);
    EXPECT_EQ(db->last_read, 2) << "a hit does not move the rotation";
    EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), cached) << "nothing was read";
}

TEST_F(CacheTest, MissesTakeTheNextEntryInRotation) {
    open(10);
    for (int b = 0; b < 10; b++) {
        get(b);
        ASSERT_EQ(db->last_read, b);
        ASSERT_EQ(entry_of_current(), b);
        ASSERT_EQ(db->bucket_cache[b].ca_adr, adr(b));
        ASSERT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), bytes_at(path, adr(b), kBlock));
    }
    get(0); // current is now entry 0 again, by a hit
    ASSERT_EQ(entry_of_current(), 0);
    // The next miss wraps to entry 0, though it holds the current bucket.
    get(10);
    EXPECT_EQ(db->last_read, 0);
    EXPECT_EQ(entry_of_current(), 0);
    EXPECT_EQ(db->bucket_cache[0].ca_adr, adr(10));
    EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), bytes_at(path, adr(10), kBlock));
    // An empty entry elsewhere does not jump the queue.
    db->bucket_cache[5].ca_adr = 0;
    get(11);
    EXPECT_EQ(db->last_read, 1);
    EXPECT_EQ(db->bucket_cache[1].ca_adr, adr(11));
    EXPECT_EQ(db->bucket_cache[5].ca_adr, 0);
    for (int e = 2; e < 10; e++)
        if (e != 5) {
            EXPECT_EQ(db->bucket_cache[e].ca_adr, adr(e)) << e;
        }
    // Bucket 0 left the cache: reaching it again is a miss into entry 2.
    get(0);
    EXPECT_EQ(db->last_read, 2);
    EXPECT_EQ(entry_of_current(), 2);
}

TEST_F(CacheTest, AChangedEntryIsWrittenBeforeItIsReused) {
    open(10);
    for (int b = 0; b < 10; b++) get(b);
    const Bytes file_b1 = bytes_at(path, adr(1), kBlock);
    // Entry 0 is changed; entry 1's image differs from the file but is not marked.
    std::memcpy(reinterpret_cast<char *>(db->bucket_cache[0].ca_bucket) + kSpare, "changed0", 8);
    db->bucket_cache[0].ca_changed = 1;
    std::memcpy(reinterpret_cast<char *>(db->bucket_cache[1].ca_bucket) + kSpare, "stray1", 6);
    const Bytes changed0 = image(db->bucket_cache[0].ca_bucket);

    get(10);
    EXPECT_PRED_FORMAT2(vt::same_bytes, bytes_at(path, adr(0), kBlock), changed0) << "written to its own offset first";
    EXPECT_EQ(db->bucket_cache[0].ca_adr, adr(10));
    EXPECT_EQ(db->bucket_cache[0].ca_changed, 0);
    EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), bytes_at(path, adr(10), kBlock))
        << "then the new bucket read over it";

    get(11);
    EXPECT_PRED_FORMAT2(vt::same_bytes, bytes_at(path, adr(1), kBlock), file_b1)
        << "an unmarked image is never written";
    EXPECT_PRED_FORMAT2(vt::same_bytes, image(db->bucket), bytes_at(path, adr(11), kBlock));
}

TEST_F(CacheTest, WritingAnEntryEmptiesItsCachedRecord) {
    open(10);
    ASSERT_EQ(vt::take(vesk_fetch(db, D("key42"))), "value of key42");
    cache_elem *e = db->cache_entry;
    ASSERT_NE(e->ca_data.elem_loc, -1);
    EXPECT_EQ(e->ca_data.hash_val, _vesk_hash(D("key42")));
    const bucket_element &slot = db->bucket->h_table[e->ca_data.elem_loc];
    poke(path, slot.data_pointer + slot.key_size, "VALUE");
    EXPECT_EQ(vt::take(vesk_fetch(db, D("key42"))), "value of key42") << "served from the cached record";

    e->ca_changed = 1;
    _vesk_write_bucket(db, e);
    EXPECT_EQ(e->ca_changed, 0);
    EXPECT_EQ(e->ca_data.elem_loc, -1);
    EXPECT_EQ(e->ca_data.hash_val, -1);
    EXPECT_NE(e->ca_data.dptr, nullptr) << "the record buffer is kept for reuse";
    EXPECT_PRED_FORMAT2(vt::same_bytes, bytes_at(path, e->ca_adr, kBlock), image(e->ca_bucket));
    EXPECT_EQ(vt::take(vesk_fetch(db, D("key42"))), "VALUE of key42") << "read from the file again";
}

TEST_F(CacheTest, ACacheThatCannotBeAllocatedIsNotThere) {
    open(0);
    vt::with_small_heap([&]() -> std::string {
        int size = INT32_MAX;
        if (vesk_setopt(db, VESK_OPT_CACHE_SIZE, &size, sizeof size) != -1) return "setopt succeeded";
        if (vesk_errno != VESK_ERR_MALLOC) return "code " + std::to_string(vesk_errno);
        if (db->bucket_cache != nullptr || db->cache_entry != nullptr) return "a cache is left";
        if (vt::take(vesk_fetch(db, D("key3"))) != "value of key3") return "fetch failed";
        if (db->cache_size != VESK_DEFAULT_CACHE_SIZE) return "the default cache was not made";
        return "";
    });
}

// Part-way failures need a heap that fills up, which a sanitizer's
// allocator does not give; the check runs in an address-space-limited child.
TEST_F(CacheTest, ACreationThatFailsPartWayLeavesNoCache) {
#ifdef _WIN32
    GTEST_SKIP() << "needs an address-space limit (setrlimit) in a child process made by fork, which Windows lacks";
#else
    if (vt::kAsan) GTEST_SKIP() << "needs a limited address space";
#endif
#if !defined(VT_ASAN) && !defined(_WIN32)
    if (!vt::address_space_limit_holds()) GTEST_SKIP() << vt::kNoAddressSpaceLimit;
    open(0);
    vt::ChildResult r = vt::run_child([&] {
        vt::limit_address_space(32u << 20);
        int size = 200000; // 10 MB of entries, 100 MB of images
        CHILD_CHECK(vesk_setopt(db, VESK_OPT_CACHE_SIZE, &size, sizeof size) == -1);
        CHILD_CHECK(vesk_errno == VESK_ERR_MALLOC);
        CHILD_CHECK(db->bucket_cache == nullptr);
        CHILD_CHECK(vt::take(vesk_fetch(db, D("key3"))) == "value of key3");
        CHILD_CHECK(db->cache_size == VESK_DEFAULT_CACHE_SIZE);
        CHILD_CHECK(vesk_store(db, D("new"), D("v"), VESK_STORE_INSERT) == 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.signal << ": " << r.err;

    // On first use the same failure is fatal.
    vesk_close(db);
    db = vesk_open(path.c_str(), 1 << 20, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
    ASSERT_NE(db, nullptr) << "creating " << vt::why(path);
    r = vt::run_child([&] {
        vt::limit_address_space(32u << 20);
        vesk_exists(db, D("k"));
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "vesk fatal: couldn't init cache\n");
#endif
}

} // namespace
