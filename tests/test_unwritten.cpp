// test_unwritten.cpp - how far a header's next_block may lie past the end of
// the file: seeded workloads at several block sizes hold the bound of
// vesk_unwritten_limit after every operation (on the file itself), and a
// header promising far more space than the file has is refused by a writer,
// opened by a reader that never reads past the end unchecked, reported by
// the check and salvaged by recover.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "veskcheck.h"
#include "vesksalvage.h"

using vt::D;

namespace {

#ifdef _WIN32
constexpr int READ_BINARY = O_RDONLY | O_BINARY;
#else
constexpr int READ_BINARY = O_RDONLY;
#endif

struct Gap {
    int64_t past;  // next_block - file length
    int64_t limit; // vesk_unwritten_limit for the file's directory
};

// next_block's excess over the file's length, and the bound, from the file.
Gap gap_of(const std::string &path) {
    const int fd = open(path.c_str(), READ_BINARY);
    std::vector<unsigned char> header(32);
    EXPECT_EQ(vt::read_at(fd, header.data(), header.size(), 0), 32);
    const int32_t dir = vt::le32(header, 8);
    const int32_t dir_size = vt::le32(header, 12);
    std::vector<unsigned char> entries(static_cast<size_t>(dir_size));
    EXPECT_EQ(vt::read_at(fd, entries.data(), entries.size(), dir), dir_size);
    close(fd);
    std::set<int32_t> buckets;
    for (size_t i = 0; i < entries.size(); i += 4) buckets.insert(vt::le32(entries, i));
    return {int64_t{vt::le32(header, 28)} - vt::file_size(path),
            vesk_unwritten_limit(vt::le32(header, 4), static_cast<int64_t>(buckets.size()), dir_size)};
}

struct Workload {
    int block_size;
    int ops;
    int keys;
    int flags;     // open flags besides VESK_OPEN_NEW
    int option;    // a vesk_setopt option set to 1, or 0
    bool tx;       // transactions of random length now and then
    bool big_only; // records of one to three blocks only
};

// A record size around and above the block size (0 included).
int record_size(vt::SplitMix &r, int bs, bool big_only) {
    switch (big_only ? 3 + r.below(3) : r.below(8)) {
    case 0: return r.below(40);
    case 1: return bs - 1 - r.below(3);
    case 2: return bs - 1 + r.below(3);
    case 3: return bs + 1 + r.below(bs);
    case 4: return 2 * bs - 1 + r.below(3);
    case 5: return r.below(3 * bs);
    case 6: return 0;
    default: return bs / 2;
    }
}

// The bound holds after every store, delete and commit of seeded workloads,
// and a writer opens the file at the end.  Also a workload made to stack
// unwritten blocks: a record of exactly two blocks is deleted before each
// split, so both new buckets come from its space and the split's free
// block from the end of the file (the excess grows by a block per split).
TEST(UnwrittenSpace, WorkloadsKeepTheBound) {
    const Workload table[] = {
        {512, 3000, 400, 0, 0, true, false},
        {512, 3000, 400, VESK_OPEN_NOJOURNAL, VESK_OPT_COALESCE_BLOCKS, false, false},
        {1024, 3000, 400, 0, VESK_OPT_CENTRAL_FREE, true, false},
        {4096, 2000, 300, VESK_OPEN_NOJOURNAL, 0, false, true},
        {8192, 1500, 300, 0, VESK_OPT_COALESCE_BLOCKS, true, false},
        {65536, 600, 200, VESK_OPEN_NOJOURNAL, 0, false, true},
    };
    vt::TempDir dir;
    int64_t most_blocks = 0;
    for (const Workload &w : table) {
        for (uint64_t seed = 1; seed <= 2; seed++) {
            SCOPED_TRACE(testing::Message() << "block size " << w.block_size << " seed " << seed);
            const std::string path = dir.file("w.db");
            vesk_file_info *db = vesk_open(path.c_str(), w.block_size, VESK_OPEN_NEW | w.flags, 0600, nullptr);
            ASSERT_NE(db, nullptr);
            int one = 1;
            if (w.option != 0) {
                ASSERT_EQ(vesk_setopt(db, w.option, &one, sizeof one), 0);
            }
            vt::SplitMix r{seed * 7919 + static_cast<uint64_t>(w.block_size)};
            bool in_tx = false;
            for (int i = 0; i < w.ops; i++) {
                if (w.tx && r.below(60) == 0) {
                    ASSERT_EQ(in_tx ? vesk_commit(db) : vesk_begin(db), 0);
                    in_tx = !in_tx;
                }
                const std::string key = r.below(40) == 0 ? std::string() : vt::numbered("k", r.below(w.keys));
                if (r.below(10) < 7) {
                    const int size = record_size(r, w.block_size, w.big_only) - static_cast<int>(key.size());
                    const std::string content(static_cast<size_t>(size > 0 ? size : 0), 'c');
                    vesk_store(db, D(key), D(content), r.below(2) ? VESK_STORE_REPLACE : VESK_STORE_INSERT);
                } else {
                    vesk_delete(db, D(key));
                }
                const Gap g = gap_of(path);
                ASSERT_LE(g.past, g.limit) << "after operation " << i;
                most_blocks = std::max(most_blocks, g.past / w.block_size);
            }
            if (in_tx) {
                ASSERT_EQ(vesk_commit(db), 0);
            }
            vesk_close(db);
            db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(db, nullptr) << vesk_errno;
            EXPECT_EQ(_vesk_check(db, 1, nullptr, nullptr), 0);
            vesk_close(db);
        }
    }

    for (int bs : {512, 4096}) {
        SCOPED_TRACE(testing::Message() << "stacking, block size " << bs);
        const std::string path = dir.file("s.db");
        vesk_file_info *db = vesk_open(path.c_str(), bs, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0600, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 1500; i++) {
            const std::string key = vt::numbered("big", i);
            ASSERT_EQ(vesk_store(db, D(key), D(std::string(2 * static_cast<size_t>(bs) - key.size(), 'b')), 1), 0);
        }
        int small = 0;
        int64_t stacked = 0;
        for (int round = 0; round < 1500; round++) {
            ASSERT_EQ(vesk_delete(db, D(vt::numbered("big", round))), 0);
            const int64_t before = db->header->next_block;
            for (int guard = 0; guard < 200 && db->header->next_block == before; guard++)
                ASSERT_EQ(vesk_store(db, D(vt::numbered("s", small++)), D("abc"), 1), 0);
            const Gap g = gap_of(path);
            ASSERT_LE(g.past, g.limit) << "round " << round;
            stacked = std::max(stacked, g.past / bs);
        }
        vesk_close(db);
        EXPECT_GE(stacked, 4) << "the workload no longer stacks unwritten blocks";
        db = vesk_open(path.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_errno;
        vesk_close(db);
    }
    // A single block past the end is the common case, not the most.
    EXPECT_GE(most_blocks, 1);
}

// A small database of a few records whose header then claims next_block
// far beyond the file.
std::string far_header(const vt::TempDir &dir, int32_t next_block) {
    const std::string path = dir.file("far.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0600, nullptr);
    EXPECT_NE(db, nullptr);
    for (int i = 0; i < 6; i++) vesk_store(db, D(vt::numbered("key", i)), D(vt::numbered("value", i)), 1);
    vesk_close(db);
    auto bytes = vt::read_file(path);
    vt::put_le32(bytes, 28, next_block);
    vt::write_file(path, bytes);
    return path;
}

int count_problems(const std::string &path, std::string *first) {
    const int fd = open(path.c_str(), READ_BINARY);
    auto report = [](void *ctx, long long, const char *what) {
        auto *s = static_cast<std::string *>(ctx);
        if (s->empty()) *s = what;
    };
    const int n = _vesk_check_file(fd, 1, report, first, nullptr);
    close(fd);
    return n;
}

// next_block of 2^30 and 2^31 - 1 on a file of a few KB: writers are
// refused (7, or VESK_ERR_DAMAGED with VESK_OPEN_ERRORS) without a byte
// written; a reader opens it and fetches what the file holds; the check
// reports it and salvage reads every record back.
TEST(UnwrittenSpace, FarNextBlockIsRefusedToWriters) {
    vt::TempDir dir;
    for (int32_t next_block : {int32_t{1} << 30, int32_t{0x7fffffff}}) {
        SCOPED_TRACE(next_block);
        const std::string path = far_header(dir, next_block);
        const auto before = vt::read_file(path);
        struct {
            int flags, code;
        } writers[] = {{VESK_OPEN_EXISTING, VESK_ERR_BAD_MAGIC},
                       {VESK_OPEN_WRITE, VESK_ERR_BAD_MAGIC},
                       {VESK_OPEN_EXISTING | VESK_OPEN_NOJOURNAL, VESK_ERR_BAD_MAGIC},
                       {VESK_OPEN_EXISTING | VESK_OPEN_ERRORS, VESK_ERR_DAMAGED},
                       {VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, VESK_ERR_DAMAGED}};
        for (const auto &w : writers) {
            EXPECT_EQ(vesk_open(path.c_str(), 0, w.flags, 0, nullptr), nullptr) << w.flags;
            EXPECT_EQ(vesk_errno, w.code) << w.flags;
            EXPECT_EQ(vt::read_file(path), before);
            EXPECT_FALSE(vt::file_exists(path + "-journal"));
        }

        for (int flags : {VESK_OPEN_READ, VESK_OPEN_READ | VESK_OPEN_ERRORS}) {
            vesk_file_info *db = vesk_open(path.c_str(), 0, flags, 0, nullptr);
            ASSERT_NE(db, nullptr) << vesk_errno;
            for (int i = 0; i < 6; i++) EXPECT_EQ(vt::take(vesk_fetch(db, D(vt::numbered("key", i)))), vt::numbered("value", i));
            EXPECT_EQ(vt::take(vesk_fetch(db, D("absent"))), "<null>");
            EXPECT_EQ(vesk_store(db, D("k"), D("v"), 1), -1);
            vesk_close(db);
        }
        EXPECT_EQ(vt::read_file(path), before);

        // 2^31 - 1 is no whole number of blocks, which the check reports first.
        std::string first;
        EXPECT_GE(count_problems(path, &first), 1);
        EXPECT_NE(first.find(next_block % 512 == 0 ? "past the end of the file" : "whole number of blocks"),
                  std::string::npos)
            << first;

        const int fd = open(path.c_str(), READ_BINARY);
        std::vector<std::string> got;
        vesk_salvage_calls calls{};
        calls.ctx = &got;
        calls.record = [](void *ctx, const char *key, int ksize, const char *, int, long long, int) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(key, static_cast<size_t>(ksize));
            return 0;
        };
        vesk_salvage_stats stats{};
        _vesk_salvage(fd, &calls, &stats);
        close(fd);
        EXPECT_EQ(got.size(), 6u);
    }
}

} // namespace
