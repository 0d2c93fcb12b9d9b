// test_avail.cpp - the two avail table operations: the ordered insertion
// with its optional merge (_vesk_put_av_elem, called directly) and the first
// fit take-out (seen through _vesk_alloc on the current bucket's table).
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "testutil.h"

using Table = std::vector<avail_elem>;


namespace {

// Checks the avail table from both sides with rows of a table before, a request and the table
// expected after. The put rows call the insertion on a plain array, and the get rows plant a table
// in the current bucket of a new database and allocate from it. The test between them chains the
// two, feeding a table left out of order by a merge to the allocator. Chunks are {size, address}
// pairs, and two of them touch when the address plus size of one is the address of the other.
struct PutCase {
    const char *what;
    Table before;
    avail_elem add;
    int can_merge;
    int result;
    Table after;
};

// In the merge rows, {10, 100} ends at 110, so {20, 110} joins it as {30, 100}, while {20, 111}
// leaves a gap and is listed apart. One call merges at most once: {30, 100} then ends at 130 and
// touches {10, 130}, yet the two stay separate.
const PutCase PUT_CASES[] = {
    {"a 4-byte chunk is dropped", {{8, 100}}, {4, 500}, 0, 0, {{8, 100}}},
    {"a zero-length chunk is dropped", {{8, 100}}, {0, 500}, 1, 0, {{8, 100}}},
    {"a negative length is dropped before any merge", {{8, 100}}, {-5, 108}, 1, 0, {{8, 100}}},
    {"a 5-byte chunk is listed", {{8, 100}}, {5, 500}, 0, 1, {{5, 500}, {8, 100}}},
    {"into an empty table", {}, {10, 5}, 1, 1, {{10, 5}}},
    {"in front of equal lengths", {{8, 100}, {16, 200}, {32, 300}}, {16, 900}, 0, 1,
     {{8, 100}, {16, 900}, {16, 200}, {32, 300}}},
    {"the longest goes last", {{8, 100}, {16, 200}, {32, 300}}, {64, 900}, 0, 1,
     {{8, 100}, {16, 200}, {32, 300}, {64, 900}}},
    {"merged behind an entry", {{10, 100}}, {20, 110}, 1, 1, {{30, 100}}},
    {"merged in front of an entry", {{10, 100}}, {20, 80}, 1, 1, {{30, 80}}},
    {"only the first touching entry absorbs", {{10, 100}, {10, 130}}, {20, 110}, 1, 1, {{30, 100}, {10, 130}}},
    {"first in table order, even in front", {{10, 130}, {10, 100}}, {20, 110}, 1, 1, {{30, 110}, {10, 100}}},
    {"a merge stays in place out of order", {{16, 100}, {20, 1000}}, {16, 116}, 1, 1, {{32, 100}, {20, 1000}}},
    {"a gap is no touch", {{10, 100}}, {20, 111}, 1, 1, {{10, 100}, {20, 111}}},
    {"can_merge 0 keeps neighbours apart", {{10, 100}}, {20, 110}, 0, 1, {{10, 100}, {20, 110}}},
    {"can_merge 2 keeps neighbours apart", {{10, 100}}, {20, 110}, 2, 1, {{10, 100}, {20, 110}}},
};

} // namespace

TEST(AvailPut, Cases) {
    const avail_elem untouched{0x5A5A, 0x5A5A};
    for (const PutCase &c : PUT_CASES) {
        SCOPED_TRACE(c.what);
        // Eight slots leave room behind the longest expected table, which has four entries, so a
        // stray write there shows as a changed marker.
        Table table(8, untouched);
        std::copy(c.before.begin(), c.before.end(), table.begin());
        int count = static_cast<int>(c.before.size());
        EXPECT_EQ(_vesk_put_av_elem(c.add, table.data(), &count, c.can_merge), c.result);
        // Must hold before the count is used to cut the table for the comparison below.
        ASSERT_EQ(count, static_cast<int>(c.after.size()));
        EXPECT_EQ(Table(table.begin(), table.begin() + count), c.after);
        // Nothing past the new count is written.
        for (size_t i = static_cast<size_t>(count); i < table.size(); i++) EXPECT_EQ(table[i], untouched) << i;
    }
}

TEST(AvailPut, MergedTableThenFirstFitInTableOrder) {
    vt::TempDir dir;
    std::string path = dir.file("order.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    _vesk_get_bucket(db, 0);
    hash_bucket *b = db->bucket;
    // Drops whatever the new bucket listed, so that only the chunks below can be found.
    b->av_count = 0;
    _vesk_put_av_elem({16, 100}, b->bucket_avail, &b->av_count, 0);
    _vesk_put_av_elem({20, 1000}, b->bucket_avail, &b->av_count, 0);
    // 100 + 16 is 116, so the first entry grows to {32, 100} and stays in front of the shorter
    // {20, 1000}.
    _vesk_put_av_elem({16, 116}, b->bucket_avail, &b->av_count, 1);
    ASSERT_EQ(b->av_count, 2);
    // The 32 bytes at 100 are met first and are enough. The 12 left over, at 120, go back in front
    // of the 20.
    EXPECT_EQ(_vesk_alloc(db, 20), 100); // not the exact fit at 1000
    EXPECT_EQ(Table(b->bucket_avail, b->bucket_avail + b->av_count), (Table{{12, 120}, {20, 1000}}));
    vesk_close(db);
}

namespace {

// A request of 10 against {16, 200} returns 200 and puts back {6, 210}, which sorts to the front.
// A request of 12 leaves 4 bytes, which are dropped. When nothing fits, a 1024-byte block is taken
// at 4096: a request of 33 leaves {991, 4129}.
struct GetCase {
    const char *what;
    Table before;
    int request;
    vesk_off_t result;
    Table after;
    bool grew;
};

// The tail of the chunk beyond the request goes back into the same table
// (dropped when 4 bytes or less), so `after` shows it too.
const GetCase GET_CASES[] = {
    {"first fit, the table closes up", {{8, 100}, {16, 200}, {32, 300}}, 12, 200, {{8, 100}, {32, 300}}, false},
    {"first fit, the tail comes back", {{8, 100}, {16, 200}, {32, 300}}, 10, 200, {{6, 210}, {8, 100}, {32, 300}},
     false},
    {"size 0 takes the first entry whole", {{8, 100}, {16, 200}, {32, 300}}, 0, 100,
     {{8, 100}, {16, 200}, {32, 300}}, false},
    {"an exact fit", {{8, 100}, {16, 200}, {32, 300}}, 32, 300, {{8, 100}, {16, 200}}, false},
    {"nothing fits", {{8, 100}, {16, 200}, {32, 300}}, 33, 4096, {{8, 100}, {16, 200}, {32, 300}, {991, 4129}}, true},
    {"an empty table", {}, 10, 4096, {{1014, 4106}}, true},
};

} // namespace

TEST(AvailGet, CasesThroughTheBucketTable) {
    for (const GetCase &c : GET_CASES) {
        SCOPED_TRACE(c.what);
        // A new database for each row makes growth start from 4096 again.
        vt::TempDir dir;
        std::string path = dir.file("get.db");
        vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        _vesk_get_bucket(db, 0);
        hash_bucket *b = db->bucket;
        b->av_count = static_cast<int>(c.before.size());
        std::copy(c.before.begin(), c.before.end(), b->bucket_avail);

        EXPECT_EQ(_vesk_alloc(db, c.request), c.result);
        EXPECT_EQ(Table(b->bucket_avail, b->bucket_avail + b->av_count), c.after);
        // The tail went to the bucket's table, not the header's.
        EXPECT_EQ(db->header->avail.count, 0);
        // Growth moves the end of the file by one block, 4096 + 1024 = 5120, and only then is the
        // header marked as changed.
        EXPECT_EQ(db->header->next_block, c.grew ? 5120 : 4096);
        EXPECT_EQ(db->header_changed, c.grew ? 1 : 0);
        vesk_close(db);
    }
}
