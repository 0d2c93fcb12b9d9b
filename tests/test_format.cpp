// test_format.cpp - the bytes of a newly created database file, the sizes
// derived from the block size, and which block size a new file gets.
#include <gtest/gtest.h>

#include <climits>

#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Derived {
    int block_size, bucket_elems, avail_size, dir_entries, dir_bits;
};

// The derived sizes of the format, written out rather than computed.
const Derived kSizes[] = {
    {512, 22, 58, 128, 7},
    {1024, 48, 122, 256, 8},
    {4096, 201, 506, 1024, 10},
    {8192, 406, 1018, 2048, 11},
};

// The whole file a fresh database of these sizes must be: header block,
// directory and one empty bucket owning the free block past the file's end.
Bytes expected_image(const Derived &d) {
    const int bs = d.block_size;
    Bytes f(static_cast<size_t>(3 * bs), 0);
    vt::put_le32(f, 0, 0x13579ACE);
    vt::put_le32(f, 4, bs);
    vt::put_le32(f, 8, bs);       // dir
    vt::put_le32(f, 12, bs);      // dir_size
    vt::put_le32(f, 16, d.dir_bits);
    vt::put_le32(f, 20, bs);      // bucket_size
    vt::put_le32(f, 24, d.bucket_elems);
    vt::put_le32(f, 28, 4 * bs);  // next_block
    vt::put_le32(f, 32, d.avail_size);
    for (int i = 0; i < d.dir_entries; i++) vt::put_le32(f, static_cast<size_t>(bs + 4 * i), 2 * bs);
    const size_t b = static_cast<size_t>(2 * bs);
    vt::put_le32(f, b + 0, 1);        // av_count
    vt::put_le32(f, b + 4, bs);       // bucket_avail[0].av_size
    vt::put_le32(f, b + 8, 3 * bs);   // bucket_avail[0].av_adr
    for (int i = 0; i < d.bucket_elems; i++) vt::put_le32(f, b + 60 + 20 * static_cast<size_t>(i), -1);
    return f;
}

// Index and value of the first differing byte, for a readable failure.
std::string first_difference(const Bytes &got, const Bytes &want) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    return "";
}

class FormatTest : public ::testing::Test {
protected:
    vt::TempDir dir;
    std::string path = dir.file("f.db");
};

TEST_F(FormatTest, NewFileOfBlockSize1024IsTheDocumentedImage) {
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    vesk_close(db);
    Bytes f = vt::read_file(path);
    ASSERT_EQ(f.size(), 3072u);
    // Spot checks in the format's own terms, independent of the image builder.
    EXPECT_EQ(f[0], 0xCE);
    EXPECT_EQ(f[1], 0x9A);
    EXPECT_EQ(f[2], 0x57);
    EXPECT_EQ(f[3], 0x13);
    const int32_t header[] = {1024, 1024, 1024, 8, 1024, 48, 4096, 122, 0, 0};
    for (size_t i = 0; i < std::size(header); i++) EXPECT_EQ(vt::le32(f, 4 + 4 * i), header[i]) << "field at " << 4 + 4 * i;
    for (size_t off = 44; off < 1024; off++) ASSERT_EQ(f[off], 0) << "header byte " << off;
    for (size_t off = 1024; off < 2048; off += 4) ASSERT_EQ(vt::le32(f, off), 2048) << "directory entry at " << off;
    EXPECT_EQ(vt::le32(f, 2048), 1);
    EXPECT_EQ(vt::le32(f, 2052), 1024);
    EXPECT_EQ(vt::le32(f, 2056), 3072);
    EXPECT_EQ(vt::le32(f, 2048 + 52), 0); // bucket_bits
    EXPECT_EQ(vt::le32(f, 2048 + 56), 0); // count
    EXPECT_EQ(first_difference(f, expected_image(kSizes[1])), "");
}

TEST_F(FormatTest, DerivedSizesHoldForEveryBlockSize) {
    for (const Derived &d : kSizes) {
        SCOPED_TRACE(d.block_size);
        vesk_file_info *db = vesk_open(path.c_str(), d.block_size, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_EQ(db->header->bucket_elems, d.bucket_elems);
        EXPECT_EQ(db->header->avail.size, d.avail_size);
        EXPECT_EQ(db->header->dir_size / 4, d.dir_entries);
        // The slot table and the header's free table fit their blocks.
        EXPECT_LE(60 + 20 * d.bucket_elems, d.block_size);
        EXPECT_LE(44 + 8 * d.avail_size, d.block_size);
        vesk_close(db);
        EXPECT_EQ(first_difference(vt::read_file(path), expected_image(d)), "");
    }
}

// What a new database's block size becomes: the effective size, or 0 when
// the open must fail with code 2.
struct BlockSizeCase {
    int given, effective;
};

TEST_F(FormatTest, BlockSizeOfANewDatabase) {
    const BlockSizeCase cases[] = {
        {0, 1024},   {100, 1024},     {511, 1024},     {-4096, 1024},   {INT_MIN, 1024}, {512, 512},
        {2048, 2048}, {1000, 0},      {3000, 0},       {513, 0},        {INT_MAX, 0},
        // 4 x block size must fit a 32-bit offset: larger powers of two are refused.
        {1 << 29, 0}, {1 << 30, 0},
    };
    for (const BlockSizeCase &c : cases) {
        SCOPED_TRACE(c.given);
        std::string p = dir.file("bs" + std::to_string(c.given) + ".db");
        vesk_errno = 77;
        vesk_file_info *db = vesk_open(p.c_str(), c.given, VESK_OPEN_CREATE, 0644, nullptr);
        if (c.effective == 0) {
            EXPECT_EQ(db, nullptr);
            EXPECT_EQ(vesk_errno, VESK_ERR_BLOCK_SIZE);
            EXPECT_EQ(vt::file_size(p), 0) << "the file this open created stays empty";
            continue;
        }
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_EQ(vesk_errno, 0);
        EXPECT_EQ(db->header->block_size, c.effective);
        vesk_close(db);
        EXPECT_EQ(vt::file_size(p), 3 * c.effective);
    }
}

TEST_F(FormatTest, ExistingFileKeepsItsOwnBlockSize) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, vt::D("k"), vt::D("v"), VESK_STORE_INSERT), 0);
    vesk_close(db);
    const Bytes before = vt::read_file(path);
    const int modes[] = {VESK_OPEN_READ, VESK_OPEN_WRITE, VESK_OPEN_CREATE, VESK_OPEN_EXISTING};
    for (int mode : modes)
        for (int bs : {0, 1000, 4096}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " block size " + std::to_string(bs));
            db = vesk_open(path.c_str(), bs, mode, 0644, nullptr);
            ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
            EXPECT_EQ(db->header->block_size, 512);
            EXPECT_EQ(db->header->bucket_elems, 22);
            EXPECT_EQ(vt::take(vesk_fetch(db, vt::D("k"))), "v");
            vesk_close(db);
            EXPECT_EQ(vt::read_file(path), before);
        }
}

} // namespace
