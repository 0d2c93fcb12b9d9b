// test_falloc.cpp - allocation and release of file space: where a request is
// served from and where released space goes, the balancing between the
// bucket's and the header's tables, spilling to and reloading from the avail
// chain (with the bytes that reach the file), and the 2^31 - 1 limit: the
// fatal exit past it, and the stores that may go ahead near it.
//
// Most cases start from a new database of block size 1024 (header table of
// 122 entries, avail blocks of 508 bytes) with its one bucket current.
// These tests watch the engine's own writes as they happen, so their
// handles keep no journal (VESK_OPEN_NOJOURNAL): with one, the in-place
// writes wait for the commit (test_journal.cpp), in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <ostream>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>
#include <vector>

#include "faultio.h"
#include "testutil.h"
#include "veskcheck.h"

using vt::D;
using vt::le32;
using Table = std::vector<avail_elem>;


namespace {

constexpr int BLOCK_LEN = 508; // 4 * 122 + 20

// n chunks of lengths first, first + 1, ... spaced 1000 bytes apart from adr.
Table run(int n, int first, vesk_off_t adr) {
    Table t;
    for (int i = 0; i < n; i++) t.push_back({first + i, adr + 1000 * i});
    return t;
}

void setopt_on(vesk_file_info *db, int option) {
    int one = 1;
    ASSERT_EQ(vesk_setopt(db, option, &one, sizeof one), 0);
}

Table concat(Table a, const Table &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Entries at even or odd positions of a table.
Table every_other(const Table &t, int parity) {
    Table r;
    for (size_t i = static_cast<size_t>(parity); i < t.size(); i += 2) r.push_back(t[i]);
    return r;
}

void pwrite_all(const std::string &path, int64_t adr, const void *buf, size_t n) {
    ASSERT_TRUE(vt::overwrite_file(path, adr, buf, n));
}

// An avail block image as a spill writes it.
std::vector<unsigned char> block_image(int32_t next, const Table &entries) {
    std::vector<unsigned char> b(BLOCK_LEN, 0);
    vt::put_le32(b, 0, 122);
    vt::put_le32(b, 4, static_cast<int32_t>(entries.size()));
    vt::put_le32(b, 8, next);
    for (size_t i = 0; i < entries.size(); i++) {
        vt::put_le32(b, 12 + 8 * i, entries[i].av_size);
        vt::put_le32(b, 16 + 8 * i, entries[i].av_adr);
    }
    return b;
}

// The entries of the avail block image at adr in a file image.
Table block_entries(const std::vector<unsigned char> &f, size_t adr) {
    Table t;
    for (int i = 0; i < le32(f, adr + 4); i++)
        t.push_back({le32(f, adr + 12 + 8 * static_cast<size_t>(i)), le32(f, adr + 16 + 8 * static_cast<size_t>(i))});
    return t;
}

class Space : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("space.db");
        db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        _vesk_get_bucket(db, 0);
    }
    void TearDown() override { vesk_close(db); }

    Table bucket_table() const {
        return Table(db->bucket->bucket_avail, db->bucket->bucket_avail + db->bucket->av_count);
    }
    Table header_table() const {
        return Table(db->header->avail.av_table, db->header->avail.av_table + db->header->avail.count);
    }
    void set_bucket(const Table &t) {
        db->bucket->av_count = static_cast<int>(t.size());
        std::copy(t.begin(), t.end(), db->bucket->bucket_avail);
    }
    void set_header(const Table &t) {
        db->header->avail.count = static_cast<int>(t.size());
        std::copy(t.begin(), t.end(), db->header->avail.av_table);
    }
    void setopt(int option, int value) { ASSERT_EQ(vesk_setopt(db, option, &value, sizeof value), 0); }
    // Puts an avail block into the file and makes it the chain's head, in
    // the handle and in the file's header, as an earlier update would have.
    void push_block_by_hand(vesk_off_t adr, int32_t next, const Table &entries) {
        auto img = block_image(next, entries);
        pwrite_all(path, adr, img.data(), img.size());
        db->header->avail.next_block = adr;
        std::vector<unsigned char> head;
        vt::put_le32(head, 0, adr);
        pwrite_all(path, 40, head.data(), head.size());
    }

    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
};

struct AllocCase {
    const char *what;
    Table bucket, header;
    int request;
    vesk_off_t result;
    Table bucket_after, header_after;
    vesk_off_t next_block;
    int header_changed, bucket_changed;
};

const AllocCase ALLOC_CASES[] = {
    {"100 bytes from the bucket's block", {{1024, 3072}}, {}, 100, 3072, {{924, 3172}}, {}, 4096, 0, 0},
    {"1024 bytes grow the file by one block", {}, {}, 1024, 4096, {}, {}, 5120, 1, 0},
    {"1025 bytes take two blocks, the tail goes to the bucket", {}, {}, 1025, 4096, {{1023, 5121}}, {}, 6144, 1, 0},
    {"0 bytes: the first chunk, listed again whole (through the header, as a block)", {{1024, 3072}}, {}, 0, 3072,
     {{1024, 3072}}, {}, 4096, 1, 1},
    {"0 bytes with nothing listed: a new block, listed again", {}, {}, 0, 4096, {{1024, 4096}}, {}, 5120, 1, 1},
    {"a miss in the bucket is served by the header", {{50, 8000}}, {{60, 9000}, {2000, 9100}}, 55, 9000,
     {{5, 9055}, {50, 8000}}, {{2000, 9100}}, 4096, 1, 0},
    {"the bucket serves though the header fits closer", {{100, 8000}}, {{40, 9000}}, 40, 8000, {{60, 8040}},
     {{40, 9000}}, 4096, 0, 0},
    {"a tail that makes 5 bucket entries is balanced", run(4, 10, 20000), {{600, 9000}}, 500, 9000,
     {{11, 21000}, {12, 22000}, {13, 23000}, {100, 9500}}, {{10, 20000}}, 4096, 1, 1},
};

TEST_F(Space, AllocCases) {
    for (const AllocCase &c : ALLOC_CASES) {
        SCOPED_TRACE(c.what);
        set_bucket(c.bucket);
        set_header(c.header);
        db->header->next_block = 4096;
        db->header_changed = db->bucket_changed = 0;
        EXPECT_EQ(_vesk_alloc(db, c.request), c.result);
        EXPECT_EQ(bucket_table(), c.bucket_after);
        EXPECT_EQ(header_table(), c.header_after);
        EXPECT_EQ(db->header->next_block, c.next_block);
        EXPECT_EQ(db->header_changed, c.header_changed);
        EXPECT_EQ(db->bucket_changed, c.bucket_changed);
    }
}

struct FreeCase {
    const char *what;
    int central_free, coalesce;
    char header_marked;
    Table bucket, header;
    avail_elem release;
    Table bucket_after, header_after;
    int header_changed, bucket_changed;
};

const Table SIX = run(6, 10, 20000);
const Table FOUR = run(4, 10, 20000);

const FreeCase FREE_CASES[] = {
    {"4 bytes are dropped", 0, 0, 0, {{1024, 3072}}, {}, {4, 5000}, {{1024, 3072}}, {}, 0, 0},
    {"5 bytes go to the bucket", 0, 0, 0, {{1024, 3072}}, {}, {5, 5000}, {{5, 5000}, {1024, 3072}}, {}, 0, 0},
    {"a block goes to the header, which gives its last entry to a bucket of 1", 0, 0, 0, {{1024, 3072}},
     {{30, 7000}, {3000, 9000}}, {1024, 8192}, {{1024, 3072}, {3000, 9000}}, {{30, 7000}, {1024, 8192}}, 1, 1},
    {"a full bucket table sends the chunk to the header; balancing leaves 4", 0, 0, 0, SIX, {}, {100, 8000},
     Table(SIX.begin() + 2, SIX.end()), {SIX[0], SIX[1], {100, 8000}}, 1, 1},
    {"a fifth bucket entry is not balanced while the header is clean", 0, 0, 0, FOUR, {}, {100, 8000},
     concat(FOUR, {{100, 8000}}), {}, 0, 0},
    {"a fifth bucket entry is balanced when the header is marked", 0, 0, 1, FOUR, {}, {100, 8000},
     concat(Table(FOUR.begin() + 1, FOUR.end()), {{100, 8000}}), {FOUR[0]}, 1, 1},
    {"central_free: to the header, and one chunk back to an empty bucket", 1, 0, 0, {},
     {{50, 9000}, {2000, 9100}}, {100, 8000}, {{2000, 9100}}, {{50, 9000}, {100, 8000}}, 1, 1},
    {"central_free with 2 bucket entries: nothing is balanced", 1, 0, 0, {{10, 9000}, {20, 9100}}, {}, {100, 8000},
     {{10, 9000}, {20, 9100}}, {{100, 8000}}, 1, 0},
    {"coalescing merges with a bucket entry", 0, 1, 0, {{100, 8000}}, {}, {50, 8100}, {{150, 8000}}, {}, 0, 0},
    {"without coalescing neighbours stay apart", 0, 0, 0, {{100, 8000}}, {}, {50, 8100}, {{50, 8100}, {100, 8000}},
     {}, 0, 0},
    {"coalescing also applies to the balancing move", 1, 1, 0, {{100, 8000}}, {{60, 8100}}, {30, 9000},
     {{160, 8000}}, {{30, 9000}}, 1, 1},
};

TEST_F(Space, FreeCases) {
    for (const FreeCase &c : FREE_CASES) {
        SCOPED_TRACE(c.what);
        setopt(VESK_OPT_CENTRAL_FREE, c.central_free);
        setopt(VESK_OPT_COALESCE_BLOCKS, c.coalesce);
        set_bucket(c.bucket);
        set_header(c.header);
        db->header_changed = c.header_marked;
        db->bucket_changed = 0;
        _vesk_free(db, c.release.av_adr, c.release.av_size);
        EXPECT_EQ(bucket_table(), c.bucket_after);
        EXPECT_EQ(header_table(), c.header_after);
        EXPECT_EQ(db->header_changed, c.header_changed);
        EXPECT_EQ(db->bucket_changed, c.bucket_changed);
        EXPECT_EQ(db->header->next_block, 4096);
    }
}

TEST_F(Space, BalancingStopsAtAFullHeaderTable) {
    const Table header = run(121, 200, 100000);
    set_bucket(SIX);
    set_header(header);
    _vesk_free(db, 8000, 100); // the bucket is full: the header takes it and is full then
    EXPECT_EQ(bucket_table(), SIX);
    EXPECT_EQ(db->header->avail.count, 122);
    EXPECT_EQ(db->bucket_changed, 0);
    EXPECT_EQ(db->header->avail.next_block, 0);
}

TEST_F(Space, SpillWithoutAFittingChunkGrowsTheFile) {
    db->header->next_block = 262144;
    const Table full = run(122, 10, 8192); // lengths 10 to 131, none holds a block
    set_header(full);
    _vesk_free(db, 200000, 1024); // a block always goes to the header, which spills first

    // The block went to the old end of the file at once, holding the odd half.
    auto f = vt::read_file(path);
    ASSERT_EQ(f.size(), 262144u + BLOCK_LEN);
    EXPECT_EQ(le32(f, 262144), 122);
    EXPECT_EQ(le32(f, 262144 + 8), 0);
    EXPECT_EQ(block_entries(f, 262144), every_other(full, 1));
    for (size_t i = 262144 + 12 + 8 * 61; i < f.size(); i++) ASSERT_EQ(f[i], 0) << i;

    EXPECT_EQ(header_table(), concat(every_other(full, 0), {{1024, 200000}}));
    EXPECT_EQ(db->header->avail.next_block, 262144);
    EXPECT_EQ(db->header->next_block, 262144 + 1024);
    // The block's leftover of 516 bytes went to the bucket's table.
    EXPECT_EQ(bucket_table(), (Table{{516, 262144 + BLOCK_LEN}, {1024, 3072}}));
    EXPECT_EQ(db->header_changed, 1);

    // The header naming the block reaches the file only with the write-back.
    EXPECT_EQ(le32(f, 40), 0);
    _vesk_end_update(db);
    f = vt::read_file(path);
    EXPECT_EQ(le32(f, 28), 262144 + 1024);
    EXPECT_EQ(le32(f, 36), 62);
    EXPECT_EQ(le32(f, 40), 262144);
}

TEST_F(Space, SpillTakesAChunkOfTheHeaderTable) {
    db->header->next_block = 262144;
    const Table small = run(121, 10, 8192);
    set_header(concat(small, {{600, 150000}}));
    _vesk_free(db, 200000, 1024);

    auto f = vt::read_file(path);
    EXPECT_EQ(le32(f, 150000), 122);
    EXPECT_EQ(le32(f, 150000 + 4), 60);
    EXPECT_EQ(block_entries(f, 150000), every_other(small, 1));
    EXPECT_EQ(header_table(), concat(every_other(small, 0), {{1024, 200000}})); // 61 kept, then the release
    EXPECT_EQ(db->header->avail.next_block, 150000);
    EXPECT_EQ(db->header->next_block, 262144); // no growth
    EXPECT_EQ(bucket_table(), (Table{{92, 150000 + BLOCK_LEN}, {1024, 3072}}));
}

TEST_F(Space, SpillAtTheFileLimitDropsEntries) {
    const vesk_off_t near = INT32_MAX - 1000;
    db->header->next_block = near;
    const Table full = run(122, 10, 8192);
    set_header(full);
    const auto before = vt::read_file(path);
    _vesk_free(db, 200000, 1024);
    // The odd half is gone; the released block went on to the bucket of one entry.
    EXPECT_EQ(header_table(), every_other(full, 0));
    EXPECT_EQ(bucket_table(), (Table{{1024, 200000}, {1024, 3072}}));
    EXPECT_EQ(db->header->avail.next_block, 0);
    EXPECT_EQ(db->header->next_block, near);
    EXPECT_EQ(vt::read_file(path), before); // no block was written
}

TEST_F(Space, ReloadListsTheBlockAndItsOwnChunk) {
    db->header->next_block = 16384;
    push_block_by_hand(8192, 0, {{30, 10000}, {40, 10030}, {50, 12000}});
    set_bucket({});
    set_header({{100, 10070}});
    EXPECT_EQ(_vesk_alloc(db, 45), 12000);

    // Reloaded entries merged where they touch (the 40 behind the 30, and
    // only there), the block's own chunk listed last; then 50@12000 served
    // the request, its 5-byte tail went to the bucket, and balancing handed
    // the bucket the header's last entry.
    EXPECT_EQ(header_table(), (Table{{70, 10000}, {100, 10070}}));
    EXPECT_EQ(bucket_table(), (Table{{5, 12045}, {BLOCK_LEN, 8192}}));
    EXPECT_EQ(db->header->avail.next_block, 0);
    EXPECT_EQ(db->header_changed, 1);
    // The file's chain stops naming the block before its chunk can be reused.
    EXPECT_EQ(le32(vt::read_file(path), 40), 0);
}

TEST_F(Space, ReloadNeedsAMissAndAHeaderAtMostHalfFull) {
    struct Case {
        const char *what;
        int header_count;
        bool bucket_hit, reload;
    } cases[] = {
        {"61 entries and a miss", 61, false, true},
        {"62 entries", 62, false, false},
        {"the bucket serves the request", 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        db->header->next_block = 1 << 20;
        push_block_by_hand(8192, 0, {{30, 10000}});
        set_bucket(c.bucket_hit ? Table{{1024, 3072}} : Table{});
        set_header(run(c.header_count, 200, 100000));
        _vesk_alloc(db, 100);
        EXPECT_EQ(db->header->avail.next_block, c.reload ? 0 : 8192);
        EXPECT_EQ(le32(vt::read_file(path), 40), c.reload ? 0 : 8192);
    }
}

TEST_F(Space, ReloadThatFillsTheHeaderSpillsInTheMiddle) {
    db->header->next_block = 262144;
    push_block_by_hand(9216, 0, {{77, 150000}});                // B, the older block
    push_block_by_hand(8192, 9216, run(61, 200, 20000));         // A, the head
    set_bucket({});
    set_header(run(61, 10, 100000));
    _vesk_alloc(db, 10);

    // A's 61 entries filled the table; listing A's own chunk spilled first
    // into a new block C at the end of the file, linked in front of B.
    const vesk_off_t c = 262144;
    auto f = vt::read_file(path);
    EXPECT_EQ(db->header->avail.next_block, c);
    EXPECT_EQ(le32(f, c + 8), 9216);
    EXPECT_EQ(le32(f, c + 4), 61);
    EXPECT_EQ(le32(f, 9216 + 8), 0);
    Table listed = concat(header_table(), bucket_table());
    EXPECT_NE(std::find(listed.begin(), listed.end(), avail_elem{BLOCK_LEN, 8192}), listed.end());
    // The file named B as soon as A was unlinked ...
    EXPECT_EQ(le32(f, 40), 9216);
    // ... and the write-back leaves exactly the in-memory header in the file.
    _vesk_end_update(db);
    f = vt::read_file(path);
    EXPECT_EQ(le32(f, 40), c);
    EXPECT_EQ(std::memcmp(f.data(), vt::file_words(db->header, 1024).data(), 1024), 0);
}

// Two spills in one update, then a reload of the newer block.  Neither block
// is on the file's chain yet, so the file's chain head must stay as it is:
// naming the older block would point the file at a chunk that the file's own
// header table still lists as free.
TEST_F(Space, ReloadOfABlockSpilledInTheSameUpdateLeavesTheFileChainAlone) {
    db->header->next_block = 262144;
    set_header(concat(run(120, 10, 8192), {{600, 150000}, {600, 160000}}));
    db->header_changed = 1;
    _vesk_end_update(db); // the file lists both 600-byte chunks

    _vesk_free(db, 200000, 1024); // spills into 600@150000
    ASSERT_EQ(db->header->avail.next_block, 150000);
    set_header(concat(run(121, 10, 8192), {{600, 160000}}));
    _vesk_free(db, 210000, 1024); // spills into 600@160000, in front of it
    ASSERT_EQ(db->header->avail.next_block, 160000);
    set_header(run(10, 10, 8192));
    set_bucket({});
    _vesk_alloc(db, 2000); // reloads the block at 160000
    ASSERT_EQ(db->header->avail.next_block, 150000);

    auto f = vt::read_file(path);
    EXPECT_EQ(le32(f, 40), 0);
    Table file_header;
    for (int i = 0; i < le32(f, 36); i++)
        file_header.push_back({le32(f, 44 + 8 * static_cast<size_t>(i)), le32(f, 48 + 8 * static_cast<size_t>(i))});
    EXPECT_NE(std::find(file_header.begin(), file_header.end(), avail_elem{600, 150000}), file_header.end());
}

TEST_F(Space, GrowingPastTheLimitIsFatal) {
    set_bucket({});
    db->header->next_block = INT32_MAX - 1000;
    EXPECT_EXIT(_vesk_alloc(db, 2000), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "vesk fatal: file too large\n");
}

// A reload lists the head block's own chunk as free at once; a record can
// land there in the same update, before the header is written back.  The
// process is stopped right there (the bucket write past a file size limit
// fails), and the file's chain must not lead into the record.
TEST(ReloadCrash, ChainNeverPointsAtRecordBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "needs setrlimit (a file-size limit) in a child process, which Windows lacks";
#else
    vt::TempDir dir;
    const std::string path = dir.file("crash.db");
    auto key = [](int i) {
        std::string k = "record-" + std::to_string(i);
        k.resize(20, '.');
        return k;
    };
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 48; i++) ASSERT_EQ(vesk_store(db, D(key(i)), D(""), VESK_STORE_REPLACE), 0);
    vesk_close(db);

    // The bucket is full and lists nothing; the chain holds one block at 4096.
    {
        auto f = vt::read_file(path);
        ASSERT_EQ(le32(f, 2048 + 56), 48);
        vt::put_le32(f, 28, 5120);
        vt::put_le32(f, 40, 4096);
        vt::put_le32(f, 2048, 0);
        f.resize(4096);
        auto blk = block_image(0, {{16, 4700}, {16, 4800}});
        f.insert(f.end(), blk.begin(), blk.end());
        vt::write_file(path, f);
    }
    const auto before = vt::read_file(path);
    const std::string big = key(48), content(400, 'z');

    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(db, nullptr);
    // In the child nothing may grow the file past its present length.
    auto store_within_limit = [&] {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(before.size());
        std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &lim);
        vesk_store(db, D(big), D(content), VESK_STORE_REPLACE);
        std::exit(0);
    };
    EXPECT_EXIT(store_within_limit(), ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "vesk fatal: write error\n");
    vesk_close(db);

    auto f = vt::read_file(path);
    ASSERT_EQ(f.size(), before.size());
    // The record took the block's own chunk ...
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[4096]), 20), big);
    // ... and the file's chain no longer names that block: the unlink was the
    // only header change that reached the file.
    EXPECT_EQ(le32(f, 40), 0);
    for (size_t i = 0; i < f.size(); i++) {
        const bool changed_by_store = (i >= 40 && i < 44) || (i >= 4096 && i < 4096 + 420);
        if (!changed_by_store) {
            ASSERT_EQ(f[i], before[i]) << "byte " << i;
        }
    }

    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
    for (int i = 0; i < 48; i++) EXPECT_EQ(vt::take(vesk_fetch(db, D(key(i)))), "") << i;
    vesk_close(db);

    // Run to its end, the same store leaves a sound file whose header is the
    // handle's own image.
    vt::write_file(path, before);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D(big), D(content), VESK_STORE_REPLACE), 0);
    f = vt::read_file(path);
    EXPECT_EQ(le32(f, 40), 0);
    EXPECT_EQ(std::memcmp(f.data(), vt::file_words(db->header, 1024).data(), 1024), 0);
    EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
    EXPECT_EQ(vt::take(vesk_fetch(db, D(big))), content);
    vesk_close(db);
#endif
}

} // namespace

// ---- stores near the 2^31 - 1 limit ----------------------------------------

namespace {

// A database whose header says its space ends at the last whole block below
// 2^31 - 1 (the file itself stays small), so no new block fits, with free
// space listed:
// "k0".."k39" hold 40 bytes each and the even ones are deleted (their space
// in the bucket's table and the header's), "big0".."big3" hold 3000 bytes
// and the first two are deleted (3004 bytes each in the header's table).
constexpr int32_t NEAR_LIMIT = INT32_MAX / 1024 * 1024;

std::vector<unsigned char> near_limit_file(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(std::string(40, 'a')), VESK_STORE_INSERT), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vesk_store(db, D(vt::numbered("big", i)), D(std::string(3000, 'b')), VESK_STORE_INSERT), 0);
    for (int i = 0; i < 40; i += 2) EXPECT_EQ(vesk_delete(db, D(vt::numbered("k", i))), 0);
    for (int i = 0; i < 2; i++) EXPECT_EQ(vesk_delete(db, D(vt::numbered("big", i))), 0);
    vesk_close(db);
    auto f = vt::read_file(path);
    vt::put_le32(f, 28, NEAR_LIMIT);
    return f;
}

} // namespace

// Near the limit, a store whose record fits a listed free chunk needs no new
// space and succeeds; one that would need new space is refused with code 31
// and leaves the file as it was.
TEST(NearTheLimit, StoresServedFromListedSpaceSucceed) {
    vt::TempDir dir;
    const std::string path = dir.file("near.db");
    const auto fixture = near_limit_file(path);
    struct Case {
        const char *what;
        const char *key;
        size_t content;
        int flags, result, code;
    } const cases[] = {
        {"a shorter replacement", "k31", 10, VESK_STORE_REPLACE, 0, 0},
        {"a longer replacement that fits a chunk of the header's table", "k31", 2500, VESK_STORE_REPLACE, 0, 0},
        {"a replacement of a big record by a small one", "big3", 5, VESK_STORE_REPLACE, 0, 0},
        {"an insert that fits a chunk of the bucket's table", "new", 30, VESK_STORE_INSERT, 0, 0},
        {"an insert that fits a chunk of the header's table only", "new", 2900, VESK_STORE_INSERT, 0, 0},
        {"an insert longer than every listed chunk", "new", 4000, VESK_STORE_INSERT, -1, VESK_ERR_FILE_TOO_LARGE},
        {"a replacement longer than every listed chunk", "k31", 4000, VESK_STORE_REPLACE, -1,
         VESK_ERR_FILE_TOO_LARGE},
        {"an insert-only store of a present key", "k31", 4000, VESK_STORE_INSERT, 1, VESK_ERR_CANNOT_REPLACE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(path, fixture);
        vt::extend_file(path, NEAR_LIMIT); // the space the header claims, as a hole
        const vt::FileHead head = vt::file_head(path);
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_errno;
        const std::string old = vt::take(vesk_fetch(db, D(c.key)));
        const std::string content(c.content, 'n');
        EXPECT_EQ(vesk_store(db, D(c.key), D(content), c.flags), c.result);
        EXPECT_EQ(vesk_errno, c.code);
        EXPECT_EQ(db->failed, 0);
        EXPECT_EQ(db->header->next_block, NEAR_LIMIT);
        if (c.result == 0) {
            vesk_close(db);
            db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(vt::take(vesk_fetch(db, D(c.key))), content);
            EXPECT_EQ(vt::take(vesk_fetch(db, D("k33"))), std::string(40, 'a'));
            EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
        } else {
            EXPECT_EQ(vt::file_head(path), head);
            EXPECT_EQ(vt::take(vesk_fetch(db, D(c.key))), old);
        }
        vesk_close(db);
    }
}

// A record that only an entry of the newest avail block fits: the reload
// that the allocation makes first is foreseen, so the store is served.
TEST_F(Space, NearTheLimitAReloadedBlockServesTheStore) {
    db->header->next_block = NEAR_LIMIT;
    set_header(run(10, 10, 8192));
    set_bucket({{100, 30000}});
    push_block_by_hand(20000, 0, {{16, 21000}, {2000, 40000}});
    const std::string content(1500, 'r');
    ASSERT_EQ(vesk_store(db, D("key"), D(content), VESK_STORE_REPLACE), 0);
    EXPECT_EQ(db->header->avail.next_block, 0); // reloaded
    EXPECT_EQ(db->header->next_block, NEAR_LIMIT);
    char *dptr = nullptr;
    int hash = 0;
    const int loc = _vesk_findkey(db, D("key"), &dptr, &hash);
    ASSERT_NE(loc, -1);
    EXPECT_EQ(db->bucket->h_table[loc].data_pointer, 40000);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("key"))), content);

    // With the bucket's table and the header's table more than half full, no
    // reload comes, and nothing listed fits 1600 bytes.
    set_header(run(62, 10, 50000));
    push_block_by_hand(20000, 0, {{2000, 42000}});
    const auto before = vt::read_file(path);
    EXPECT_EQ(vesk_store(db, D("other"), D(std::string(1600, 'o')), VESK_STORE_REPLACE), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_TOO_LARGE);
    EXPECT_EQ(vt::read_file(path), before);
    EXPECT_EQ(db->header->avail.next_block, 20000);
}

// Seeded runs of stores, replacements and deletes just below the limit, with
// each of the allocator's switches: every store succeeds or is refused
// (codes 30 and 31) without writing a byte, and none ever fails the handle,
// as the last-resort fatal exit "file too large" would.  Small blocks make
// the header's table spill and reload often.
TEST(NearTheLimit, NoStoreLetThroughMeetsTheLimit) {
    struct Config {
        int block_size;
        int blocks; // whole blocks that still fit between next_block and 2^31 - 1
        int option;    // 0, VESK_OPT_CENTRAL_FREE or VESK_OPT_COALESCE_BLOCKS
    } const configs[] = {
        {512, 0, 0},
        {512, 12, VESK_OPT_CENTRAL_FREE},
        {512, 40, VESK_OPT_COALESCE_BLOCKS},
        {1024, 3, VESK_OPT_CENTRAL_FREE},
        {1024, 40, 0},
    };
    for (const Config &cfg : configs) {
        SCOPED_TRACE("block " + std::to_string(cfg.block_size) + ", room for " + std::to_string(cfg.blocks) +
                     " blocks, option " + std::to_string(cfg.option));
        vt::TempDir dir;
        const std::string path = dir.file("edge.db");
        vt::SplitMix rng{static_cast<uint64_t>(cfg.block_size + cfg.blocks + cfg.option)};
        auto size = [&] {
            const int r = rng.below(10);
            return static_cast<size_t>(r < 6 ? rng.below(60) : r < 9 ? rng.below(700) : rng.below(3000));
        };
        std::map<std::string, std::string> model;
        vesk_file_info *db = vesk_open(path.c_str(), cfg.block_size, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 600; i++) {
            const std::string k = vt::numbered("key", i), v(size(), 'a' + static_cast<char>(i % 26));
            ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
            model[k] = v;
        }
        for (int i = 0; i < 600; i += 3) {
            ASSERT_EQ(vesk_delete(db, D(vt::numbered("key", i))), 0);
            model.erase(vt::numbered("key", i));
        }
        vesk_close(db);
        auto f = vt::read_file(path);
        vt::put_le32(f, 28, (INT32_MAX / cfg.block_size - cfg.blocks) * cfg.block_size);
        vt::write_file(path, f);
        vt::extend_file(path, (INT32_MAX / cfg.block_size - cfg.blocks) * cfg.block_size);

        db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_ERRORS, 0, nullptr);
        ASSERT_NE(db, nullptr);
        if (cfg.option != 0) setopt_on(db, cfg.option);
        int stored = 0, refused = 0;
        for (int step = 0; step < 1500; step++) {
            const std::string k = vt::numbered("key", rng.below(900));
            if (rng.below(4) == 0) {
                const int r = vesk_delete(db, D(k));
                ASSERT_EQ(r, model.erase(k) ? 0 : -1);
                continue;
            }
            const std::string v(size(), 'A' + static_cast<char>(step % 26));
            vt::FaultIo io;
            const int r = vesk_store(db, D(k), D(v), VESK_STORE_REPLACE);
            ASSERT_EQ(db->failed, 0) << "step " << step << ": the store failed the handle, code " << vesk_errno;
            if (r == 0) {
                model[k] = v;
                stored++;
            } else {
                ASSERT_EQ(r, -1);
                ASSERT_TRUE(vesk_errno == VESK_ERR_FILE_TOO_LARGE || vesk_errno == VESK_ERR_UNSPLITTABLE)
                    << vesk_errno;
                ASSERT_EQ(io.count(vt::FaultIo::WRITE), 0) << "step " << step << ": a refused store wrote";
                refused++;
            }
            ASSERT_LE(int64_t{db->header->next_block}, VESK_MAX_OFFSET);
        }
        EXPECT_GT(stored, 100);
        EXPECT_GT(refused, 10);
        EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
        for (const auto &[k, v] : model) ASSERT_EQ(vt::take(vesk_fetch(db, D(k))), v) << k;
        vesk_close(db);
    }
}

// A store whose record comes from the bucket's table and whose split's three
// blocks just fit below the limit.  The record's rest, released into a full
// header table (option 4) that lists nothing as large as an avail block,
// spills; growing the file for the spilled block would leave the split one
// block short, so the spill drops its half instead and the split gets its
// room.
TEST_F(Space, NearTheLimitASpillLeavesTheSplitItsBlocks) {
    for (int i = 0; i < 48; i++) ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D("v"), VESK_STORE_REPLACE), 0);
    ASSERT_EQ(db->bucket->count, 48);
    setopt(VESK_OPT_CENTRAL_FREE, 1);
    const int32_t last = INT32_MAX / 1024 * 1024;
    db->header->next_block = last - 3 * 1024;
    set_bucket(run(6, 100, 100000));
    set_header(run(122, 10, 200000));
    auto store = [&] {
        if (vesk_store(db, D("abc"), D("xy"), VESK_STORE_REPLACE) != 0) std::exit(3);
        if (db->header->next_block != last) std::exit(4);
        if (db->header->avail.next_block != 0) std::exit(5);
        if (vt::take(vesk_fetch(db, D("abc"))) != "xy") std::exit(6);
        std::exit(0);
    };
    EXPECT_EXIT(store(), ::testing::ExitedWithCode(0), "");
}
