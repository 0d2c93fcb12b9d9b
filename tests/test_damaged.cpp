// test_damaged.cpp - buckets and avail blocks damaged on disk: every count,
// bit number and offset read from them is checked before use, and a bad one
// ends in the fatal exit ("damaged bucket", "damaged avail block") instead of
// a read or write outside an image.  Each case patches one field of a small
// database and runs the operation that reads the damaged structure.  Walks
// and lookups also report a bucket that reads well but would make a walk
// go wrong: a key that a fetch cannot find, or one listed twice; with
// VESK_OPEN_ERRORS the same damage fails the call and the handle instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "testutil.h"
#include "veskcheck.h"

using vt::D;

namespace {

struct Patch {
    const char *what;
    size_t offset;
    int32_t value;
};

std::vector<unsigned char> patched(std::vector<unsigned char> f, const Patch &p) {
    vt::put_le32(f, p.offset, p.value);
    return f;
}

// A database of block size 1024 holding "abc" -> "hello": the bucket at
// 2048, the record at 3072 (8 bytes), slot 3, the rest of the block free.
std::vector<unsigned char> one_record_file(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(vesk_store(db, D("abc"), D("hello"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    return vt::read_file(path);
}

constexpr size_t BUCKET = 2048, SLOT3 = BUCKET + 60 + 3 * 20;

const Patch BUCKET_DAMAGE[] = {
    {"av_count above 6", BUCKET + 0, 7},
    {"negative av_count", BUCKET + 0, -1},
    {"bucket_bits above dir_bits", BUCKET + 52, 9},
    {"negative bucket_bits", BUCKET + 52, -1},
    {"count above the slots", BUCKET + 56, 49},
    {"count above the occupied slots", BUCKET + 56, 2},
    {"count below the occupied slots", BUCKET + 56, 0},
    {"a slot hash below -1", BUCKET + 60 + 10 * 20, -7},
    {"a record past next_block", SLOT3 + 8, 4090},
    {"a record in the header block", SLOT3 + 8, 100},
    {"a negative key size", SLOT3 + 12, -3},
    {"a content size past next_block", SLOT3 + 16, 0x7FFFFFF0},
    {"a free chunk past next_block", BUCKET + 8, 3500},
    {"a negative free chunk size", BUCKET + 4, -8},
};

// Opens the file and fetches "abc" (or stores, when store is set); exits 0
// if that comes back.
[[noreturn]] void touch_bucket(const std::string &path, bool store) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, store ? VESK_OPEN_WRITE : VESK_OPEN_READ, 0, nullptr);
    if (db == nullptr) std::exit(3);
    if (store)
        vesk_store(db, D("xyz"), D("v"), VESK_STORE_REPLACE);
    else
        std::free(vesk_fetch(db, D("abc")).dptr);
    std::exit(0);
}

// A full walk of the file (which exits 0 only if it sees all `records` keys)
// and a rebuild must both end in the fatal exit "damaged bucket".
void expect_walk_and_rebuild_end_damaged(const std::string &path, int records) {
    auto walk = [&] {
        vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        if (r == nullptr) std::exit(3);
        int n = 0;
        for (datum k = vesk_firstkey(r); k.dptr; n++) {
            datum next = vesk_nextkey(r, k);
            std::free(k.dptr);
            k = next;
        }
        std::exit(n == records ? 0 : 4);
    };
    EXPECT_EXIT(walk(), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "^vesk fatal: damaged bucket\n$");
    auto rebuild = [&] {
        vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        if (w == nullptr) std::exit(3);
        std::exit(vesk_reorganize(w) == 0 ? 0 : 4);
    };
    EXPECT_EXIT(rebuild(), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "^vesk fatal: damaged bucket\n$");
}

} // namespace

TEST(DamagedBucket, EndsInTheFatalExit) {
    vt::TempDir dir;
    const std::string path = dir.file("bucket.db");
    const auto good = one_record_file(path);
    for (bool store : {false, true}) {
        for (const Patch &p : BUCKET_DAMAGE) {
            SCOPED_TRACE(std::string(p.what) + (store ? " (store)" : " (fetch)"));
            vt::write_file(path, patched(good, p));
            EXPECT_EXIT(touch_bucket(path, store), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS),
                        "^vesk fatal: damaged bucket\n$");
        }
    }
    // The undamaged file passes the same road.
    vt::write_file(path, good);
    EXPECT_EXIT(touch_bucket(path, true), ::testing::ExitedWithCode(0), "");
}

namespace {

void fatal_to_stderr(const char *message) {
    const std::string line = std::string("handler: ") + message + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

} // namespace

TEST(DamagedBucket, TheFatalFunctionGetsTheMessage) {
    vt::TempDir dir;
    const std::string path = dir.file("handler.db");
    vt::write_file(path, patched(one_record_file(path), {"", BUCKET + 56, 49}));
    auto fetch = [&] {
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, fatal_to_stderr);
        if (db == nullptr) std::exit(3);
        vesk_fetch(db, D("abc"));
        std::exit(0);
    };
    EXPECT_EXIT(fetch(), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "^handler: damaged bucket\n$");
}

// A slot whose hash is not its key's: the walk reads the key and would look
// it up by its real hash next, find nothing and end early without a word, so
// a rebuild would drop every record after it.  Walk and rebuild end in the
// fatal exit instead, and the file stays as it was.
TEST(DamagedBucket, ASlotHashThatIsNotItsKeysEndsTheWalk) {
    vt::TempDir dir;
    const std::string path = dir.file("walk.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 10; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), 1), 0);
    vesk_close(db);
    auto f = vt::read_file(path);
    // The first occupied slot of the only bucket is the first key walked;
    // its hash grows by the slot count, so its home slot stays the same.
    size_t slot = BUCKET + 60;
    while (vt::le32(f, slot) == -1) slot += 20;
    vt::put_le32(f, slot, vt::le32(f, slot) + 48);
    vt::write_file(path, f);

    expect_walk_and_rebuild_end_damaged(path, 10);
    EXPECT_EQ(vt::read_file(path), f);
}

// A slot whose hash is its key's but names another bucket's directory range
// would end a walk just as early: the walk's next lookup goes to the other
// bucket.  The first walked slot of bucket 0 is turned into a key of bucket
// 1's range (its record rewritten in place): the walk ends in the fatal exit
// rather than quietly after that key.
TEST(DamagedBucket, AKeyOutsideItsBucketsRangeEndsTheWalk) {
    vt::TempDir dir;
    const std::string path = dir.file("range.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 60; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("vv"), 1), 0);
    ASSERT_EQ(db->header->dir_bits, 8);
    const vesk_off_t bucket0 = db->dir[0];
    ASSERT_NE(bucket0, db->dir[255]);
    vesk_close(db);

    // A 3-byte key with bit 30 of its hash set belongs to bucket 1's half.
    std::string stray = "aaa";
    while (!(_vesk_hash(D(stray)) & (1 << 30))) stray[2]++;
    auto f = vt::read_file(path);
    size_t slot = static_cast<size_t>(bucket0) + 60;
    while (vt::le32(f, slot) == -1) slot += 20;
    vt::put_le32(f, slot, _vesk_hash(D(stray)));
    std::copy(stray.begin(), stray.end(), f.begin() + static_cast<long>(slot) + 4);
    const size_t record = static_cast<size_t>(vt::le32(f, slot + 8));
    ASSERT_GE(vt::le32(f, slot + 12) + vt::le32(f, slot + 16), 3);
    vt::put_le32(f, slot + 12, 3);
    vt::put_le32(f, slot + 16, 0);
    std::copy(stray.begin(), stray.end(), f.begin() + static_cast<long>(record));
    vt::write_file(path, f);

    // Without the check a walk (and so a dump) would end after the stray key.
    expect_walk_and_rebuild_end_damaged(path, 60);
    EXPECT_EQ(vt::read_file(path), f);
}

namespace {

// A database whose avail chain holds one block at 4096, listing 100@5000 and
// 200@6000; the header hands out space up to 8192.
std::vector<unsigned char> chain_file(const std::string &path) {
    auto f = one_record_file(path);
    vt::put_le32(f, 28, 8192);
    vt::put_le32(f, 40, 4096);
    f.resize(4096 + 508, 0);
    vt::put_le32(f, 4096, 122);
    vt::put_le32(f, 4096 + 4, 2);
    vt::put_le32(f, 4096 + 8, 0);
    vt::put_le32(f, 4096 + 12, 100);
    vt::put_le32(f, 4096 + 16, 5000);
    vt::put_le32(f, 4096 + 20, 200);
    vt::put_le32(f, 4096 + 24, 6000);
    return f;
}

const Patch BLOCK_DAMAGE[] = {
    {"count above the block's 62 entries", 4096 + 4, 63},
    {"negative count", 4096 + 4, -1},
    {"successor past next_block", 4096 + 8, 8000},
    {"successor in the header block", 4096 + 8, 512},
    {"successor is the block itself", 4096 + 8, 4096},
    {"an entry of negative size", 4096 + 12, -100},
    {"an entry in the header block", 4096 + 16, 500},
    {"an entry past next_block", 4096 + 24, 8000},
    {"an entry inside the block itself", 4096 + 16, 4200},
};

// A store of 2000 bytes misses the bucket's table and reloads the block;
// cut_to > 0 cuts the file short behind the open handle first (positioned
// I/O: a mapped handle may end with SIGBUS there).
[[noreturn]] void store_big(const std::string &path, off_t cut_to = 0) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOMAP, 0, nullptr);
    if (db == nullptr) std::exit(3);
    if (cut_to > 0 && ::truncate(path.c_str(), cut_to) != 0) std::exit(7);
    const std::string big(2000, 'b');
    if (vesk_store(db, D("big"), D(big), VESK_STORE_REPLACE) != 0) std::exit(4);
    if (db->header->avail.next_block != 0) std::exit(5); // the block was not reloaded
    if (_vesk_check(db, 1, nullptr, nullptr) != 0) std::exit(6);
    std::exit(0);
}

} // namespace

TEST(DamagedAvailBlock, EndsInTheFatalExit) {
    vt::TempDir dir;
    const std::string path = dir.file("chain.db");
    const auto good = chain_file(path);
    for (const Patch &p : BLOCK_DAMAGE) {
        SCOPED_TRACE(p.what);
        vt::write_file(path, patched(good, p));
        EXPECT_EXIT(store_big(path), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS),
                    "^vesk fatal: damaged avail block\n$");
    }
    vt::write_file(path, good);
    EXPECT_EXIT(store_big(path), ::testing::ExitedWithCode(0), "");
}

TEST(DamagedAvailBlock, ChainCutShortIsAReadError) {
    vt::TempDir dir;
    const std::string path = dir.file("short.db");
    vt::write_file(path, chain_file(path));
    EXPECT_EXIT(store_big(path, 4096 + 300), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS),
                "^vesk fatal: read error\n$");
}

namespace {

// A database of block size 1024 holding "key-0".."key-9" in its one bucket
// at 2048 (48 slots), each mostly at its home slot.
constexpr int ELEMS = 48;
constexpr int TEN = 10;

std::vector<unsigned char> ten_record_file(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    for (int i = 0; i < TEN; i++)
        EXPECT_EQ(vesk_store(db, D(vt::numbered("key-", i)), D(vt::numbered("content ", i)), 1), 0);
    EXPECT_EQ(db->dir[0], static_cast<vesk_off_t>(BUCKET));
    vesk_close(db);
    return vt::read_file(path);
}

size_t slot_at(int i) { return BUCKET + 60 + 20 * static_cast<size_t>(i % ELEMS); }
bool empty(const std::vector<unsigned char> &f, int i) { return vt::le32(f, slot_at(i)) == -1; }

// The first occupied slot at its home slot with `free_after` empty slots after it.
int slot_with_room(const std::vector<unsigned char> &f, int free_after) {
    for (int i = 0; i < ELEMS; i++) {
        if (empty(f, i) || vt::le32(f, slot_at(i)) % ELEMS != i) continue;
        bool room = true;
        for (int k = 1; k <= free_after; k++) room = room && empty(f, i + k);
        if (room) return i;
    }
    ADD_FAILURE() << "no such slot";
    return 0;
}

void copy_slot(std::vector<unsigned char> &f, int from, int to) {
    std::copy_n(f.begin() + static_cast<long>(slot_at(from)), 20, f.begin() + static_cast<long>(slot_at(to)));
}

struct WalkDamage {
    const char *what;
    void (*patch)(std::vector<unsigned char> &f);
};

// Each leaves a bucket that the check on reading lets through (counts, bits
// and offsets are all possible) but whose walk would go wrong without a word.
const WalkDamage WALK_DAMAGE[] = {
    // The walk lists the key; a fetch of it compares the slot's first bytes
    // and answers "not found".
    {"a slot's first bytes that are not its key's",
     [](std::vector<unsigned char> &f) {
         int s = 0;
         while (empty(f, s)) s++;
         f[slot_at(s) + 4] = 'X';
     }},
    // The walk lists the key twice.
    {"one key in two slots",
     [](std::vector<unsigned char> &f) {
         const int s = slot_with_room(f, 1);
         copy_slot(f, s, s + 1);
         vt::put_le32(f, BUCKET + 56, vt::le32(f, BUCKET + 56) + 1);
     }},
    // The walk lists the key; a fetch of it stops at the empty home slot.
    {"a key cut off from its home slot",
     [](std::vector<unsigned char> &f) {
         const int s = slot_with_room(f, 2);
         copy_slot(f, s, s + 2);
         vt::put_le32(f, slot_at(s), -1);
     }},
};

} // namespace

TEST(DamagedBucket, AWalkThatWouldGoWrongEndsInTheFatalExit) {
    vt::TempDir dir;
    const std::string path = dir.file("walk.db");
    const auto good = ten_record_file(path);
    for (const WalkDamage &d : WALK_DAMAGE) {
        SCOPED_TRACE(d.what);
        auto f = good;
        d.patch(f);
        vt::write_file(path, f);
        expect_walk_and_rebuild_end_damaged(path, TEN);
        EXPECT_EQ(vt::read_file(path), f);
    }
}

// The two copies of a key, the second in slot order first in the probe: the
// key's home slot is the last one, its copy is in slot 0.
TEST(DamagedBucket, AKeyTwiceAcrossTheEndOfTheSlotsEndsTheWalk) {
    vt::TempDir dir;
    const std::string path = dir.file("wrap.db");
    std::string last;
    for (int i = 0; last.empty() || _vesk_hash(D(last)) % ELEMS != ELEMS - 1; i++) last = vt::numbered("wrap-", i);
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D(last), D("at the end"), 1), 0);
    for (int i = 0; i < TEN; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("key-", i)), D("v"), 1), 0);
    vesk_close(db);
    auto f = vt::read_file(path);
    ASSERT_EQ(vt::le32(f, slot_at(ELEMS - 1)), _vesk_hash(D(last)));
    ASSERT_TRUE(empty(f, 0));
    copy_slot(f, ELEMS - 1, 0);
    vt::put_le32(f, BUCKET + 56, vt::le32(f, BUCKET + 56) + 1);
    vt::write_file(path, f);
    expect_walk_and_rebuild_end_damaged(path, TEN + 1);
}

// A lookup that reads a record whose key does not begin with its slot's
// first bytes (the record's key changed in its first byte) reports the
// damage rather than answering "not found".
TEST(DamagedBucket, ALookupThatReadsAnotherKeyEndsInTheFatalExit) {
    vt::TempDir dir;
    const std::string path = dir.file("lookup.db");
    auto f = ten_record_file(path);
    int s = 0;
    while (empty(f, s)) s++;
    const size_t record = static_cast<size_t>(vt::le32(f, slot_at(s) + 8));
    const std::string key(reinterpret_cast<const char *>(&f[record]), 5);
    f[record] = 'X';
    vt::write_file(path, f);
    auto fetch = [&] {
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        if (db == nullptr) std::exit(3);
        std::free(vesk_fetch(db, D(key)).dptr);
        std::exit(0);
    };
    EXPECT_EXIT(fetch(), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "^vesk fatal: damaged bucket\n$");
}

// With VESK_OPEN_ERRORS the same damage ends the walk with {NULL, 0} and
// VESK_ERR_DAMAGED instead of the process, and fails the handle: every
// later call is refused with the same code.  The file is not touched.
TEST(DamagedBucket, WithErrorsReturnedTheWalkFailsTheHandle) {
    vt::TempDir dir;
    const std::string path = dir.file("errors.db");
    const auto good = ten_record_file(path);
    for (const WalkDamage &d : WALK_DAMAGE) {
        for (int mode : {VESK_OPEN_READ, VESK_OPEN_WRITE}) {
            SCOPED_TRACE(std::string(d.what) + (mode == VESK_OPEN_READ ? ", reader" : ", writer"));
            auto f = good;
            d.patch(f);
            vt::write_file(path, f);
            vesk_file_info *db = vesk_open(path.c_str(), 0, mode | VESK_OPEN_ERRORS, 0, nullptr);
            ASSERT_NE(db, nullptr);
            int listed = 0;
            datum k = vesk_firstkey(db);
            while (k.dptr != nullptr) {
                listed++;
                datum next = vesk_nextkey(db, k);
                std::free(k.dptr);
                k = next;
            }
            EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
            EXPECT_EQ(k.dsize, 0);
            EXPECT_LE(listed, TEN);
            EXPECT_EQ(db->failed, VESK_ERR_DAMAGED);
            vesk_errno = VESK_NO_ERROR;
            EXPECT_EQ(vesk_fetch(db, D("key-1")).dptr, nullptr);
            EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
            if (mode == VESK_OPEN_WRITE) {
                EXPECT_EQ(vesk_reorganize(db), -1);
                EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
            }
            vesk_close(db);
            EXPECT_EQ(vt::read_file(path), f);
        }
    }

    // And a lookup that reads another key's record.
    auto f = good;
    int s = 0;
    while (empty(f, s)) s++;
    const size_t record = static_cast<size_t>(vt::le32(f, slot_at(s) + 8));
    const std::string key(reinterpret_cast<const char *>(&f[record]), 5);
    f[record] = 'X';
    vt::write_file(path, f);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_ERRORS, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vesk_fetch(db, D(key)).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
    EXPECT_EQ(vesk_exists(db, D("key-1")), 0);
    EXPECT_EQ(db->failed, VESK_ERR_DAMAGED);
    vesk_close(db);
}
