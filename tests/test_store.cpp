// test_store.cpp - vesk_store and the refusals shared by every record call:
// what reaches the file (slots, key_start, record addresses), when the
// allocator is and is not called, insertion into a full bucket, probing
// with wrap-around, and refusals that leave the file byte for byte as it was.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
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

// A fresh single-bucket database: its bucket is at 2 * block size.
class StoreTest : public ::testing::Test {
protected:
    void open_new(int bs) {
        block = bs;
        path = dir.file("s.db");
        db = vesk_open(path.c_str(), bs, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        elems = db->header->bucket_elems;
    }
    void SetUp() override { open_new(1024); }
    void TearDown() override {
        if (db) {
            EXPECT_EQ(problems(db), 0);
            vesk_close(db);
        }
    }
    // Slot s of the first bucket as the file holds it: field f (0 hash,
    // 1 key_start, 2 data_pointer, 3 key_size, 4 data_size).
    size_t slot_offset(int s, int f) const { return static_cast<size_t>(2 * block + 60 + 20 * s + 4 * f); }
    int32_t slot(int s, int f) const { return vt::le32(vt::read_file(path), slot_offset(s, f)); }
    // The same field's four bytes as they lie in the file.
    std::string slot_bytes(int s, int f) const {
        const auto bytes = vt::read_file(path);
        const size_t at = slot_offset(s, f);
        return at + 4 <= bytes.size() ? std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 4))
                                      : std::string();
    }
    // A key of `size` bytes (at least 2) whose home slot is `home`: two
    // varying bytes, then the prefix and padding.  The first byte alone
    // reaches every low bit of the hash.
    std::string key_with_home(const std::string &prefix, int home, size_t size) const {
        for (unsigned i = 0; i < 65536; i++) {
            std::string k = std::string{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)} + prefix;
            k.resize(size, '.');
            if (_vesk_hash(D(k)) % elems == home) return k;
        }
        ADD_FAILURE() << "no key of " << size << " bytes has home slot " << home;
        return prefix;
    }
    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
    int block = 0;
    int elems = 0;
};

} // namespace

// Every refusal comes before the lookup: no cache is created, nothing is
// read or written, and the code is the documented one.
TEST_F(StoreTest, RefusalsTouchNothing) {
    char byte = 'x';
    const datum ok = {&byte, 1};
    const datum null5 = {nullptr, 5}, null0 = {nullptr, 0}, negative = {&byte, -1};
    vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    const auto before = vt::read_file(path);

    struct Case {
        const char *name;
        std::function<int()> call; // the call's result
        int result;
        int code;
    };
    const std::vector<Case> cases = {
        {"reader store", [&] { return vesk_store(reader, ok, ok, 1); }, -1, VESK_ERR_READER_CANT_STORE},
        {"reader store, null key", [&] { return vesk_store(reader, null0, ok, 1); }, -1, VESK_ERR_READER_CANT_STORE},
        {"reader delete", [&] { return vesk_delete(reader, ok); }, -1, VESK_ERR_READER_CANT_DELETE},
        {"reader delete, null key", [&] { return vesk_delete(reader, null5); }, -1, VESK_ERR_READER_CANT_DELETE},
        {"reader reorganize", [&] { return vesk_reorganize(reader); }, -1, VESK_ERR_READER_CANT_REORGANIZE},
        {"store null key, size 0", [&] { return vesk_store(db, null0, ok, 1); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"store null key, size 5", [&] { return vesk_store(db, null5, ok, 0); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"store null content, size 0", [&] { return vesk_store(db, ok, null0, 1); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"store null content, size 5", [&] { return vesk_store(db, ok, null5, 1); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"store negative key size", [&] { return vesk_store(db, negative, ok, 1); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"store negative content size", [&] { return vesk_store(db, ok, negative, 1); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"fetch null key, size 5", [&] { return vesk_fetch(db, null5).dptr == nullptr ? -1 : 0; }, -1,
         VESK_ERR_ILLEGAL_DATA},
        {"fetch negative size", [&] { return vesk_fetch(db, negative).dptr == nullptr ? -1 : 0; }, -1,
         VESK_ERR_ILLEGAL_DATA},
        {"exists null key, size 5", [&] { return vesk_exists(db, null5); }, 0, VESK_ERR_ILLEGAL_DATA},
        {"exists negative size", [&] { return vesk_exists(db, negative); }, 0, VESK_ERR_ILLEGAL_DATA},
        {"delete null key, size 5", [&] { return vesk_delete(db, null5); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"delete negative size", [&] { return vesk_delete(db, negative); }, -1, VESK_ERR_ILLEGAL_DATA},
        {"nextkey null key, size 5", [&] { return vesk_nextkey(db, null5).dptr == nullptr ? -1 : 0; }, -1,
         VESK_ERR_ILLEGAL_DATA},
        {"nextkey negative size", [&] { return vesk_nextkey(db, negative).dptr == nullptr ? -1 : 0; }, -1,
         VESK_ERR_ILLEGAL_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vesk_errno = VESK_NO_ERROR;
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(vesk_errno, c.code);
        EXPECT_EQ(db->bucket_cache, nullptr) << "a refused call looked something up";
        EXPECT_EQ(reader->bucket_cache, nullptr);
        EXPECT_EQ(vt::read_file(path), before);
    }
    vesk_close(reader);
}

// The empty key and empty content are records like any other; a record of
// neither key nor content bytes takes no space of its own.
TEST_F(StoreTest, EmptyKeyAndEmptyContent) {
    char byte = 0;
    const datum empty = {&byte, 0};
    vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
    ASSERT_EQ(vesk_store(db, empty, D("for the empty key"), VESK_STORE_INSERT), 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    ASSERT_EQ(vesk_store(db, D("k"), empty, VESK_STORE_INSERT), 0);

    datum got = vesk_fetch(db, empty);
    EXPECT_EQ(vt::take(got), "for the empty key");
    got = vesk_fetch(db, D("k"));
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(got.dsize, 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    free(got.dptr);
    EXPECT_EQ(vesk_exists(db, empty), 1);

    ASSERT_EQ(vesk_store(db, empty, empty, VESK_STORE_REPLACE), 0);
    got = vesk_fetch(db, empty);
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(got.dsize, 0);
    free(got.dptr);
    EXPECT_EQ(vesk_delete(db, empty), 0);
    EXPECT_EQ(vesk_exists(db, empty), 0);
    EXPECT_EQ(take(vesk_fetch(db, D("k"))), "");
}

// Insert-only on an existing key: result 1, code 17, not a byte changed;
// every flag other than 1 behaves the same.
TEST_F(StoreTest, InsertOnlyLeavesAnExistingKeyAlone) {
    ASSERT_EQ(vesk_store(db, D("apple"), D("red"), VESK_STORE_INSERT), 0);
    const auto before = vt::read_file(path);
    for (int flags : {VESK_STORE_INSERT, 2, -1, 100}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(vesk_store(db, D("apple"), D("green!"), flags), 1);
        EXPECT_EQ(vesk_errno, VESK_ERR_CANNOT_REPLACE);
        EXPECT_EQ(vt::read_file(path), before);
        EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "red");
    }
    EXPECT_EQ(vesk_store(db, D("apple"), D("green!"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    EXPECT_EQ(take(vesk_fetch(db, D("apple"))), "green!");
}

// A replacement of the same length overwrites the record where it stands
// and calls no allocator: the only bytes of the file that change are the
// new content's.  Another length releases the old record first, then
// allocates, so a shorter record lands on the old address again.
TEST_F(StoreTest, ReplacementInPlaceOrReleaseThenAllocate) {
    ASSERT_EQ(vesk_store(db, D("a"), D("0123456789"), 0), 0);
    ASSERT_EQ(vesk_store(db, D("b"), D("spacer"), 0), 0);
    const int s = _vesk_hash(D("a")) % elems;
    const int32_t adr = slot(s, 2);
    EXPECT_EQ(adr, 3 * block);
    const auto before = vt::read_file(path);

    ASSERT_EQ(vesk_store(db, D("a"), D("abcdefghij"), VESK_STORE_REPLACE), 0);
    const auto after = vt::read_file(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        if (i < static_cast<size_t>(adr) + 1 || i >= static_cast<size_t>(adr) + 11) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i << " changed outside the record's content";
        }
    }
    EXPECT_EQ(std::string(after.begin() + adr, after.begin() + adr + 11), "aabcdefghij");

    // Shorter: the 11-byte chunk goes back to the bucket's table first and
    // is the first fit for 10 bytes (its 1-byte tail is dropped).
    ASSERT_EQ(vesk_store(db, D("a"), D("123456789"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(slot(s, 2), adr);
    EXPECT_EQ(slot(s, 4), 9);
    // Longer: the released 10 bytes cannot hold it; new space elsewhere.
    ASSERT_EQ(vesk_store(db, D("a"), D("a much longer content"), VESK_STORE_REPLACE), 0);
    EXPECT_NE(slot(s, 2), adr);
    EXPECT_EQ(slot(s, 4), 21);
    EXPECT_EQ(take(vesk_fetch(db, D("a"))), "a much longer content");
    EXPECT_EQ(take(vesk_fetch(db, D("b"))), "spacer");
}

// Inserting into a full bucket takes the record's space from the full
// bucket's table before the split, then fills a slot of the half the hash
// selects.
TEST_F(StoreTest, FullBucketAllocatesFirstThenSplits) {
    TearDown();
    open_new(512);
    int stored = 0;
    for (int i = 0; stored < elems; i++) {
        std::string k = vt::numbered("k", i);
        if (_vesk_hash(D(k)) >> 30 & 1) continue; // keep bucket 1's half empty
        ASSERT_EQ(vesk_store(db, D(k), D("12345"), 0), 0);
        stored++;
    }
    const auto full = vt::read_file(path);
    ASSERT_EQ(vt::le32(full, 2 * 512 + 56), elems);
    std::string last; // the first key of bucket 1's half
    for (int i = 0;; i++) {
        last = vt::numbered("k", i);
        if (_vesk_hash(D(last)) >> 30 & 1) break;
    }
    int64_t used = 0;
    for (int s = 0; s < elems; s++) used += vt::le32(full, 2 * 512 + 60 + 20 * s + 12) + 5;
    ASSERT_EQ(vesk_store(db, D(last), D("12345"), 0), 0);

    const auto img = vt::read_file(path);
    const int32_t dir = vt::le32(img, 8), bits = vt::le32(img, 16);
    const int h = _vesk_hash(D(last));
    const int32_t bucket = vt::le32(img, static_cast<size_t>(dir + 4 * (h >> (31 - bits))));
    EXPECT_EQ(vt::le32(img, static_cast<size_t>(bucket) + 52), 1) << "bucket_bits of a half";
    EXPECT_EQ(vt::le32(img, static_cast<size_t>(bucket) + 56), 1) << "the new key is alone in its half";
    int s = h % elems;
    ASSERT_EQ(vt::le32(img, static_cast<size_t>(bucket) + 60 + 20 * s), h);
    EXPECT_EQ(vt::le32(img, static_cast<size_t>(bucket) + 60 + 20 * s + 8), 3 * 512 + used)
        << "the record was not placed from the full bucket's free space";
    EXPECT_EQ(take(vesk_fetch(db, D(last))), "12345");
}

// A probe that starts in the last slot wraps to slot 0.
TEST_F(StoreTest, ProbeWrapsAroundOnInsert) {
    const std::string x = key_with_home("x", elems - 1, 8);
    const std::string y = key_with_home("y", elems - 1, 8);
    const std::string z = key_with_home("z", 0, 8);
    ASSERT_EQ(vesk_store(db, D(x), D("1"), 0), 0);
    ASSERT_EQ(vesk_store(db, D(y), D("2"), 0), 0);
    ASSERT_EQ(vesk_store(db, D(z), D("3"), 0), 0);
    EXPECT_EQ(slot(elems - 1, 0), _vesk_hash(D(x)));
    EXPECT_EQ(slot(0, 0), _vesk_hash(D(y)));
    EXPECT_EQ(slot(1, 0), _vesk_hash(D(z)));
    EXPECT_EQ(take(vesk_fetch(db, D(y))), "2");
    EXPECT_EQ(take(vesk_fetch(db, D(z))), "3");
}

// key_start holds min(size, 4) key bytes; a shorter key leaves the rest of
// the field as the slot's previous record had it.
TEST_F(StoreTest, ShortKeyWritesOnlyItsBytesOfKeyStart) {
    const std::string four = key_with_home("W", 7, 4);
    const std::string two = key_with_home("V", 7, 2);
    ASSERT_EQ(vesk_store(db, D(four), D("x"), 0), 0);
    EXPECT_EQ(slot_bytes(7, 1), four);
    ASSERT_EQ(vesk_delete(db, D(four)), 0);
    ASSERT_EQ(vesk_store(db, D(two), D("y"), 0), 0);
    EXPECT_EQ(slot_bytes(7, 1), two + four.substr(2));
    EXPECT_EQ(take(vesk_fetch(db, D(two))), "y");
}

// Keys that no split can separate, and a store that could carry the file
// past 2^31 - 1, are refused before anything is allocated or written.
TEST_F(StoreTest, UnsplittableAndTooLargeStoresChangeNothing) {
    TearDown();
    open_new(512);
    // Three-byte keys whose bytes sum, at shifts 0, 5 and 10, to zero all
    // have one and the same hash.
    std::vector<std::string> same;
    for (int b2 = -3; b2 <= 3 && same.size() <= static_cast<size_t>(elems); b2++)
        for (int b1 = -128; b1 <= 127 && same.size() <= static_cast<size_t>(elems); b1++) {
            const int b0 = -(32 * b1 + 1024 * b2);
            if (b0 < -128 || b0 > 127) continue;
            same.push_back(std::string{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)});
        }
    ASSERT_EQ(same.size(), static_cast<size_t>(elems) + 1);
    for (int i = 0; i < elems; i++) {
        ASSERT_EQ(_vesk_hash(D(same[i])), _vesk_hash(D(same[0])));
        ASSERT_EQ(vesk_store(db, D(same[i]), D(vt::numbered("v", i)), 0), 0);
    }
    auto before = vt::read_file(path);
    EXPECT_EQ(vesk_store(db, D(same[elems]), D("one too many"), 0), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_UNSPLITTABLE);
    EXPECT_EQ(vt::read_file(path), before);
    EXPECT_EQ(problems(db), 0);
    for (int i = 0; i < elems; i++) EXPECT_EQ(take(vesk_fetch(db, D(same[i]))), vt::numbered("v", i));
    // Another key still splits the bucket off.
    EXPECT_EQ(vesk_store(db, D("other"), D("fine"), 0), 0);
    EXPECT_EQ(take(vesk_fetch(db, D("other"))), "fine");
    vesk_close(db);

    // A header whose space ends so close below 2^31 - 1 that no new space
    // may be taken (a block for the record and room for spilled avail
    // blocks no longer fit), with records too long for any listed free
    // chunk (those that fit one are stored: see test_falloc).
    auto img = vt::read_file(path);
    const int32_t high = static_cast<int32_t>((INT32_MAX / 512 - 4) * 512);
    vt::put_le32(img, 28, high);
    vt::write_file(path, img);
    vt::extend_file(path, high); // the space the header claims, as a hole
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    const vt::FileHead head_before = vt::file_head(path);
    struct Case {
        const char *key;
        std::string content;
        int flags;
        int result;
        int code;
    } const near_limit[] = {
        {"big", std::string(20 * 512, 'B'), VESK_STORE_REPLACE, -1, VESK_ERR_FILE_TOO_LARGE},
        {"new", std::string(20 * 512, 'n'), VESK_STORE_INSERT, -1, VESK_ERR_FILE_TOO_LARGE},
        {"other", std::string(20 * 512, 'o'), VESK_STORE_REPLACE, -1, VESK_ERR_FILE_TOO_LARGE},
        {"other", "four", VESK_STORE_INSERT, 1, VESK_ERR_CANNOT_REPLACE},
    };
    for (const Case &c : near_limit) {
        SCOPED_TRACE(std::string(c.key) + " <- " + std::to_string(c.content.size()) + " bytes");
        EXPECT_EQ(vesk_store(db, D(c.key), D(c.content), c.flags), c.result);
        EXPECT_EQ(vesk_errno, c.code);
        EXPECT_EQ(vt::file_head(path), head_before);
    }
    EXPECT_EQ(take(vesk_fetch(db, D("other"))), "fine");
    EXPECT_EQ(take(vesk_fetch(db, D(same[3]))), "v3");
    // A replacement of the same length takes no new space: it still works.
    EXPECT_EQ(vesk_store(db, D("other"), D("good"), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(take(vesk_fetch(db, D("other"))), "good");
}

// A record longer than 2^31 - 1 bytes can never be stored, but that is
// found out after the lookup: an insert-only store of an existing key still
// answers 1, and nothing reads the content bytes of a refused record.
TEST_F(StoreTest, RecordPastTheOffsetRangeIsRefusedAfterTheLookup) {
    ASSERT_EQ(vesk_store(db, D("here"), D("old"), VESK_STORE_INSERT), 0);
    const auto before = vt::read_file(path);
    char byte = 'x';
    const datum huge = {&byte, INT32_MAX};
    struct Case {
        const char *key;
        int flags;
        int result;
        int code;
    } const cases[] = {
        {"here", VESK_STORE_INSERT, 1, VESK_ERR_CANNOT_REPLACE},
        {"here", 2, 1, VESK_ERR_CANNOT_REPLACE},
        {"here", VESK_STORE_REPLACE, -1, VESK_ERR_FILE_TOO_LARGE},
        {"absent", VESK_STORE_INSERT, -1, VESK_ERR_FILE_TOO_LARGE},
        {"absent", VESK_STORE_REPLACE, -1, VESK_ERR_FILE_TOO_LARGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + ", flags " + std::to_string(c.flags));
        vesk_errno = VESK_NO_ERROR;
        EXPECT_EQ(vesk_store(db, D(c.key), huge, c.flags), c.result);
        EXPECT_EQ(vesk_errno, c.code);
        EXPECT_EQ(vt::read_file(path), before);
    }
    EXPECT_EQ(take(vesk_fetch(db, D("here"))), "old");
    EXPECT_EQ(vesk_exists(db, D("absent")), 0);
}
