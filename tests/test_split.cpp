// test_split.cpp - the split of a full bucket: the directory ranges the two
// new buckets take, directory doubling (once or twice in one call), the
// hand-over of free space, the choice of cache entries, and the refusals of
// splits that can never succeed or would carry the file past 2^31 - 1 bytes.
//
// Most cases fill the current bucket of a new database (block size 1024, 48
// slots) with hash values chosen bit by bit and call _vesk_split_bucket
// directly; the store cases craft keys with chosen hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

#include "hashkeys.h"
#include "testutil.h"
#include "veskcheck.h"

using vt::D;
using vt::le32;
using Table = std::vector<avail_elem>;


namespace {

constexpr int ELEMS = 48;

Table table_of(const hash_bucket *b) { return Table(b->bucket_avail, b->bucket_avail + b->av_count); }

// Bits of a hash counted from the top: `value` in the top `bits` bits.
int32_t top(int32_t value, int bits) { return value << (31 - bits); }

class Split : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("split.db");
        db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { vesk_close(db); }

    // Makes directory entry dir_index's bucket current with `bits` bits and
    // an empty avail table, and fills its slots in order with the hashes
    // (records of no bytes, told apart by their data_pointer 100 + i).
    void full_bucket(int dir_index, int bits, const std::vector<int32_t> &hashes) {
        ASSERT_EQ(hashes.size(), static_cast<size_t>(ELEMS));
        _vesk_get_bucket(db, dir_index);
        hash_bucket *b = db->bucket;
        b->bucket_bits = bits;
        b->av_count = 0;
        b->count = ELEMS;
        for (int i = 0; i < ELEMS; i++) {
            bucket_element &e = b->h_table[i];
            e.hash_value = hashes[static_cast<size_t>(i)];
            std::memset(e.key_start, 0, sizeof e.key_start);
            e.data_pointer = 100 + i;
            e.key_size = e.data_size = 0;
        }
    }
    // The cache entry holding the bucket at adr.
    cache_elem *entry_at(vesk_off_t adr) {
        for (int i = 0; i < db->cache_size; i++)
            if (db->bucket_cache[i].ca_adr == adr) return &db->bucket_cache[i];
        return nullptr;
    }
    void setopt(int option, int value) { ASSERT_EQ(vesk_setopt(db, option, &value, sizeof value), 0); }

    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
};

// Hashes of `bits` leading bits `prefix`, the next bit alternating from slot
// to slot (0 in even slots), the rest distinct.
std::vector<int32_t> alternating(int32_t prefix, int bits) {
    std::vector<int32_t> h;
    for (int i = 0; i < ELEMS; i++) h.push_back(top(prefix, bits) | top(i % 2, bits + 1) | (i * 97 + 3));
    return h;
}

} // namespace

TEST(SplitStore, FirstSplitOfANewDatabase) {
    vt::TempDir dir;
    const std::string path = dir.file("first.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> keys = {"abc"};
    for (int i = 0; keys.size() < ELEMS + 1; i++) keys.push_back(vt::numbered("k", i));
    for (int i = 0; i < ELEMS; i++) ASSERT_EQ(vesk_store(db, D(keys[i]), D("v"), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(vesk_store(db, D(keys[ELEMS]), D("v"), VESK_STORE_REPLACE), 0);

    auto f = vt::read_file(path);
    ASSERT_EQ(le32(f, 8), 1024); // the directory did not move
    ASSERT_EQ(le32(f, 16), 8);
    const vesk_off_t adr0 = 4096, adr1 = 5120; // both grew the file; bucket 1's block follows
    for (size_t i = 0; i < 256; i++) ASSERT_EQ(le32(f, 1024 + 4 * i), i < 128 ? adr0 : adr1) << i;
    EXPECT_EQ(le32(f, adr0 + 52), 1);
    EXPECT_EQ(le32(f, adr1 + 52), 1);

    // The old image at 2048 is never written again: replay the split from it.
    // In slot order each key goes to the half its bit 30 selects, at the first
    // free slot from its home; then the new key.
    std::vector<int32_t> want[2] = {std::vector<int32_t>(ELEMS, -1), std::vector<int32_t>(ELEMS, -1)};
    auto place = [&](int32_t h) {
        auto &b = want[(h >> 30) & 1];
        int loc = h % ELEMS;
        while (b[static_cast<size_t>(loc)] != -1) loc = (loc + 1) % ELEMS;
        b[static_cast<size_t>(loc)] = h;
    };
    for (size_t i = 0; i < ELEMS; i++) place(le32(f, 2048 + 60 + 20 * i));
    place(_vesk_hash(D(keys[ELEMS])));
    for (int half = 0; half < 2; half++) {
        const size_t adr = static_cast<size_t>(half ? adr1 : adr0);
        int count = 0;
        for (size_t i = 0; i < ELEMS; i++) {
            EXPECT_EQ(le32(f, adr + 60 + 20 * i), want[half][i]) << "bucket " << half << " slot " << i;
            count += want[half][i] != -1;
        }
        EXPECT_EQ(le32(f, adr + 56), count);
    }
    // "abc" (hash 1109765619, bit 30 set) is in bucket 1.
    EXPECT_NE(std::find(want[1].begin(), want[1].end(), 1109765619), want[1].end());

    // Bucket 1 got the new block; the old bucket's space went to the half
    // that did not become current.
    const int current = (_vesk_hash(D(keys[ELEMS])) >> 30) & 1;
    const size_t other = static_cast<size_t>(current ? adr0 : adr1);
    bool old_listed = false;
    for (size_t i = 0; i < static_cast<size_t>(le32(f, other)); i++)
        old_listed |= le32(f, other + 4 + 8 * i) == 1024 && le32(f, other + 8 + 8 * i) == 2048;
    EXPECT_TRUE(old_listed);
    EXPECT_EQ(db->cache_entry->ca_adr, current ? adr1 : adr0);

    EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
    for (const auto &k : keys) EXPECT_EQ(vt::take(vesk_fetch(db, D(k))), "v") << k;
    vesk_close(db);
}

TEST_F(Split, RangeRewriteWithoutDoubling) {
    // Bucket of 2 bits (10) reached through entry 154 = 100 11010: new bits 3.
    std::vector<int32_t> h = alternating(0b10, 2);
    full_bucket(154, 2, h);
    _vesk_split_bucket(db, top(154, 8) | 5);

    for (int i = 0; i < 256; i++) {
        const vesk_off_t want = i >= 128 && i < 160 ? 4096 : i >= 160 && i < 192 ? 5120 : 2048;
        ASSERT_EQ(db->dir[i], want) << i;
    }
    EXPECT_EQ(db->header->dir_bits, 8);
    EXPECT_EQ(db->bucket_dir, 154);
    EXPECT_EQ(db->cache_entry->ca_adr, 4096);
    EXPECT_EQ(db->bucket->bucket_bits, 3);
    EXPECT_EQ(db->bucket->count, 24);
    EXPECT_EQ(entry_at(5120)->ca_bucket->bucket_bits, 3);
    EXPECT_EQ(entry_at(5120)->ca_bucket->count, 24);
    EXPECT_TRUE(db->bucket_changed && db->directory_changed && db->second_changed);
}

TEST_F(Split, DoublingTheDirectory) {
    // A bucket using all 8 directory bits, reached through entry 37.
    full_bucket(37, 8, alternating(37, 8));
    _vesk_split_bucket(db, top(74, 9) | 11);

    vesk_file_header &h = *db->header;
    EXPECT_EQ(h.dir_bits, 9);
    EXPECT_EQ(h.dir_size, 2048);
    EXPECT_EQ(h.dir, 6144); // after the two buckets
    EXPECT_EQ(db->header_changed, 1);
    for (int i = 0; i < 512; i++) ASSERT_EQ(db->dir[i], i == 74 ? 4096 : i == 75 ? 5120 : 2048) << i;
    EXPECT_EQ(db->bucket_dir, 74);
    EXPECT_EQ(db->cache_entry->ca_adr, 4096);

    // Bucket 1's block is new space at 8192, not the old directory's: that
    // was released only at the end, into the header, and balancing then gave
    // it to the current bucket.
    EXPECT_EQ(table_of(entry_at(5120)->ca_bucket), (Table{{1024, 2048}, {1024, 8192}}));
    EXPECT_EQ(table_of(db->bucket), (Table{{1024, 1024}}));
    EXPECT_EQ(h.avail.count, 0);
    EXPECT_EQ(h.next_block, 9216);
}

TEST_F(Split, TwoIterationsDoubleTwiceAndReleaseTheOlderDirectoryFirst) {
    // All keys and the new one share the bit after entry 37's 8: the first
    // split leaves them together, the second divides them on the next bit.
    std::vector<int32_t> h;
    for (int i = 0; i < ELEMS; i++) h.push_back(top(37, 8) | top(1, 9) | top(i % 2, 10) | (i * 97 + 3));
    full_bucket(37, 8, h);
    _vesk_split_bucket(db, top(37, 8) | top(1, 9) | top(1, 10) | 11);

    vesk_file_header &hd = *db->header;
    EXPECT_EQ(hd.dir_bits, 10);
    EXPECT_EQ(hd.dir_size, 4096);
    EXPECT_EQ(hd.dir, 10240);
    for (int i = 0; i < 1024; i++) {
        const vesk_off_t want = i == 148 || i == 149 ? 4096 : i == 150 ? 8192 : i == 151 ? 9216 : 2048;
        ASSERT_EQ(db->dir[i], want) << i;
    }
    EXPECT_EQ(db->bucket_dir, 151);
    EXPECT_EQ(db->cache_entry->ca_adr, 9216);
    EXPECT_EQ(db->bucket->bucket_bits, 10);
    EXPECT_EQ(db->bucket->count, 24);

    // First iteration: bucket 0 at 4096 (empty, with the first bucket's space).
    cache_elem *b0 = entry_at(4096);
    ASSERT_NE(b0, nullptr);
    EXPECT_EQ(b0->ca_bucket->bucket_bits, 9);
    EXPECT_EQ(b0->ca_bucket->count, 0);
    EXPECT_EQ(table_of(b0->ca_bucket), (Table{{1024, 2048}}));
    EXPECT_EQ(b0->ca_changed, 1);
    // Second iteration: its bucket 0 took the block of the first iteration's
    // bucket 1 (then the splitting bucket), whose space it received.
    cache_elem *b00 = entry_at(8192);
    ASSERT_NE(b00, nullptr);
    EXPECT_EQ(b00->ca_bucket->count, 24);
    EXPECT_EQ(table_of(b00->ca_bucket), (Table{{1024, 5120}}));
    EXPECT_EQ(entry_at(5120), nullptr);

    // The 1024-byte directory was released before the 2048-byte one: it
    // reached the current bucket (of one entry), the later one stayed in the header.
    EXPECT_EQ(table_of(db->bucket), (Table{{1024, 1024}, {1024, 14336}}));
    EXPECT_EQ(Table(hd.avail.av_table, hd.avail.av_table + hd.avail.count), (Table{{2048, 6144}}));
    EXPECT_EQ(hd.next_block, 15360);
}

TEST_F(Split, CacheEntriesSkipTheCurrentBucketAndChangedOnesAreWrittenFirst) {
    full_bucket(0, 0, alternating(0, 0));
    ASSERT_EQ(db->cache_entry, &db->bucket_cache[0]);
    db->last_read = db->cache_size - 1; // the rotation's next entry holds the current bucket
    cache_elem &changed = db->bucket_cache[1], &clean = db->bucket_cache[2];
    changed.ca_adr = 3072;
    changed.ca_changed = 1;
    std::memset(changed.ca_bucket, 0x5A, 1024);
    clean.ca_adr = 9000;
    std::memset(clean.ca_bucket, 0x6B, 1024);

    _vesk_split_bucket(db, top(1, 1) | 7);

    EXPECT_EQ(db->last_read, 2);
    EXPECT_EQ(changed.ca_adr, 4096);
    EXPECT_EQ(clean.ca_adr, 5120);
    EXPECT_EQ(db->cache_entry, &clean);
    EXPECT_EQ(changed.ca_changed, 1);
    EXPECT_EQ(clean.ca_changed, 1);
    EXPECT_EQ(db->bucket_cache[0].ca_adr, 0); // the split bucket's entry, retired
    EXPECT_EQ(db->bucket_cache[0].ca_changed, 0);
    // The changed entry's image reached its own offset before it was reused;
    // the clean one was not written.
    auto f = vt::read_file(path);
    ASSERT_EQ(f.size(), 4096u);
    for (size_t i = 3072; i < 4096; i++) ASSERT_EQ(f[i], 0x5A) << i;
}

TEST_F(Split, AvailTableHandOver) {
    // The first chunk begins where the split bucket (1024@2048) ends, the
    // last ends where it begins.
    const Table six = {{10, 3072}, {20, 9100}, {30, 9200}, {40, 9300}, {50, 9400}, {60, 1988}};
    const Table five(six.begin(), six.begin() + 5);
    const avail_elem old_bucket{1024, 2048}, block{1024, 6144};
    struct Case {
        const char *what;
        Table split_table;
        int selected;
        Table bucket0, bucket1;
    } cases[] = {
        // The first (shortest) of 6 entries goes to bucket 1; the old
        // bucket's space goes to the bucket not made current, never merged.
        {"6 entries, bucket 0 current", six, 0, Table(six.begin() + 1, six.end()), {six[0], old_bucket, block}},
        {"6 entries, bucket 1 current", six, 1, {six[1], six[2], six[3], six[4], six[5], old_bucket}, {six[0], block}},
        {"5 entries, bucket 0 current", five, 0, five, {old_bucket, block}},
        {"5 entries, bucket 1 current", five, 1, {five[0], five[1], five[2], five[3], five[4], old_bucket}, {block}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vesk_close(db);
        db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        setopt(VESK_OPT_COALESCE_BLOCKS, 1);
        full_bucket(0, 0, alternating(0, 0));
        db->bucket->av_count = static_cast<int>(c.split_table.size());
        std::copy(c.split_table.begin(), c.split_table.end(), db->bucket->bucket_avail);

        _vesk_split_bucket(db, top(c.selected, 1) | 7);
        ASSERT_EQ(db->cache_entry->ca_adr, c.selected ? 5120 : 4096);
        EXPECT_EQ(table_of(entry_at(4096)->ca_bucket), c.bucket0);
        EXPECT_EQ(table_of(entry_at(5120)->ca_bucket), c.bucket1);
    }
}

namespace {

// A database of block size 1024 holding 48 records whose keys all have the
// given hashes: one full bucket, as the store sees it.
vesk_file_info *full_database(const std::string &path, const std::vector<int32_t> &hashes,
                              std::vector<std::string> *keys) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) return nullptr;
    for (size_t i = 0; i < hashes.size(); i++) {
        keys->push_back(vt::key_with_hash(hashes[i], static_cast<uint32_t>(i)));
        if (vesk_store(db, D(keys->back()), D("content " + std::to_string(i)), VESK_STORE_REPLACE) != 0)
            return nullptr;
    }
    return db;
}

// Checks that a refused store changed nothing, in the file and in memory.
void expect_refused(vesk_file_info *db, const std::string &path, const std::string &key, int code,
                    const std::string &content = "new") {
    const vt::FileHead file_before = vt::file_head(path);
    const int32_t next_block = db->header->next_block, header_count = db->header->avail.count;
    const Table bucket_before = table_of(db->bucket);
    EXPECT_EQ(vesk_store(db, D(key), D(content), VESK_STORE_REPLACE), -1);
    EXPECT_EQ(vesk_errno, code);
    EXPECT_EQ(vt::file_head(path), file_before);
    EXPECT_EQ(db->header->next_block, next_block);
    EXPECT_EQ(db->header->avail.count, header_count);
    EXPECT_EQ(table_of(db->bucket), bucket_before);
    EXPECT_FALSE(db->header_changed || db->directory_changed || db->bucket_changed || db->second_changed);
}

} // namespace

TEST(SplitStore, BucketOfOneHashIsUnsplittable) {
    vt::TempDir dir;
    const std::string path = dir.file("hostile.db");
    const int32_t H = 0x1234567; // bit 30 clear
    std::vector<std::string> keys;
    vesk_file_info *db = full_database(path, std::vector<int32_t>(ELEMS, H), &keys);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->bucket->count, ELEMS);

    const std::string intruder = vt::key_with_hash(H, 1000);
    expect_refused(db, path, intruder, VESK_ERR_UNSPLITTABLE);
    int64_t growth = 0;
    EXPECT_EQ(_vesk_split_check(db, H, &growth), VESK_ERR_UNSPLITTABLE);
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(vt::take(vesk_fetch(db, D(keys[i]))), "content " + std::to_string(i));

    // A key with other bits still splits the bucket and is stored.
    ASSERT_EQ(vesk_store(db, D("abc"), D("x"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("abc"))), "x");
    EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
    vesk_close(db);
}

TEST(SplitStore, LongSharedPrefixSplitsDeeply) {
    vt::TempDir dir;
    const std::string path = dir.file("deep.db");
    const int32_t prefix = 0xA5C3; // 16 bits, then the bit that finally divides
    std::vector<int32_t> hashes;
    for (int i = 0; i < ELEMS; i++) hashes.push_back(top(prefix, 16) | top(0, 17) | (i * 131 + 1));
    std::vector<std::string> keys;
    vesk_file_info *db = full_database(path, hashes, &keys);
    ASSERT_NE(db, nullptr);
    const std::string last = vt::key_with_hash(top(prefix, 16) | top(1, 17) | 5, 99);
    ASSERT_EQ(vesk_store(db, D(last), D("last"), VESK_STORE_REPLACE), 0);

    EXPECT_EQ(db->header->dir_bits, 17);
    EXPECT_EQ(db->bucket->bucket_bits, 17);
    vesk_check_stats st;
    EXPECT_EQ(_vesk_check_stats(db, 1, nullptr, nullptr, &st), 0);
    EXPECT_EQ(st.buckets, 18); // one more per iteration
    // Every replaced directory (8 to 16 bits) is listed as free space.
    Table listed = table_of(db->bucket);
    listed.insert(listed.end(), db->header->avail.av_table, db->header->avail.av_table + db->header->avail.count);
    for (int bits = 8; bits <= 16; bits++) {
        bool found = false;
        for (const avail_elem &e : listed) found |= e.av_size == 4 << bits;
        EXPECT_TRUE(found) << "directory of " << bits << " bits";
    }
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(vt::take(vesk_fetch(db, D(keys[i]))), "content " + std::to_string(i));
    EXPECT_EQ(vt::take(vesk_fetch(db, D(last))), "last");
    vesk_close(db);
}

// Splits whose directory would grow out of proportion to the file: 31 bits
// (past the file limit too) and 21 bits (past 2^20 entries for a file of a
// few blocks) are refused before anything changes; 20 bits still split.
TEST(SplitStore, SplitsThatWouldBlowUpTheDirectoryAreRefused) {
    struct Case {
        const char *what;
        int shared_bits; // bits the new key shares with every stored key
        int result;
    } cases[] = {
        {"only bit 0 tells the new key apart", 30, VESK_ERR_UNSPLITTABLE},
        {"a 21-bit directory for a few blocks", 20, VESK_ERR_UNSPLITTABLE},
        {"a 20-bit directory is allowed", 19, VESK_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::TempDir dir;
        const std::string path = dir.file("wide.db");
        const int32_t H = 0x2468ACE & ~((1 << (31 - c.shared_bits)) - 1);
        std::vector<int32_t> hashes;
        // The stored keys differ from each other only past the shared bits,
        // and from the new key in the bit right after them.
        for (int i = 0; i < ELEMS; i++) hashes.push_back(H | ((i * 7) & ((1 << (30 - c.shared_bits)) - 1)));
        std::vector<std::string> keys;
        vesk_file_info *db = full_database(path, hashes, &keys);
        ASSERT_NE(db, nullptr);
        const std::string key = vt::key_with_hash(H | (1 << (30 - c.shared_bits)), 7);
        char *dptr = nullptr;
        int hash = 0;
        ASSERT_EQ(_vesk_findkey(db, D(key), &dptr, &hash), -1);
        int64_t growth = 0;
        EXPECT_EQ(_vesk_split_check(db, hash, &growth), c.result);
        if (c.result != VESK_NO_ERROR) {
            expect_refused(db, path, key, c.result);
        } else {
            ASSERT_EQ(vesk_store(db, D(key), D("x"), VESK_STORE_REPLACE), 0);
            EXPECT_EQ(db->header->dir_bits, 20);
        }
        ASSERT_EQ(vesk_store(db, D("abc"), D("x"), VESK_STORE_REPLACE), 0);
        EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
        for (size_t i = 0; i < keys.size(); i++)
            EXPECT_EQ(vt::take(vesk_fetch(db, D(keys[i]))), "content " + std::to_string(i));
        vesk_close(db);
    }
}

// Near the limit a store needs room at the end of the file only for what
// listed free space cannot serve: the record, unless it fits a listed chunk
// (the free rest of the new file's first block here), and a split's three
// blocks in any case.
TEST(SplitStore, StoresNearTheFileLimit) {
    struct Case {
        const char *what;
        int32_t next_block;
        bool full;
        size_t content;
        int result;
    } cases[] = {
        {"room for a record, a block and spills", INT32_MAX - 8191, false, 1, 0},
        {"no room at the end, the record fits a listed chunk", INT32_MAX - 10, false, 1, 0},
        {"no room for a record longer than every listed chunk", INT32_MAX - 4095, false, 2000, -1},
        {"a split's blocks fit exactly, the record a listed chunk", INT32_MAX - 3072, true, 1, 0},
        {"no room for a split's blocks", INT32_MAX - 3071, true, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::TempDir dir;
        const std::string path = dir.file("edge.db");
        std::vector<std::string> keys;
        vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; c.full && i < ELEMS; i++)
            ASSERT_EQ(vesk_store(db, D("key" + std::to_string(i)), D("v"), VESK_STORE_REPLACE), 0);
        vesk_close(db);
        // The header claims the space handed out; the file has it as a hole.
        auto f = vt::read_file(path);
        vt::put_le32(f, 28, c.next_block);
        vt::write_file(path, f);
        vt::extend_file(path, c.next_block);
        db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_errno;
        _vesk_get_bucket(db, 0);
        const std::string content(c.content, 'v');
        if (c.result == 0) {
            EXPECT_EQ(vesk_store(db, D("abc"), D(content), VESK_STORE_REPLACE), 0);
            EXPECT_EQ(vt::take(vesk_fetch(db, D("abc"))), content);
            EXPECT_LE(int64_t{db->header->next_block}, VESK_MAX_OFFSET);
        } else {
            expect_refused(db, path, "abc", VESK_ERR_FILE_TOO_LARGE, content);
        }
        vesk_close(db);
    }
}
