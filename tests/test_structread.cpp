// test_structread.cpp - the reader of the format's structures that the
// engine, the check and the salvage share (structread.h): images come back
// in host order field by field with a slot's key_start bytes as the file
// holds them, and a failed read says whether the file ended or the system
// refused it, with its errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "faultio.h"
#include "structread.h"
#include "testutil.h"
#include "vesksys.h"

namespace {

constexpr int BS = 512;

// A database of one bucket holding one record, and its bytes.
struct Fixture {
    vt::TempDir dir;
    std::string path = dir.file("db");
    std::vector<unsigned char> raw;

    Fixture() {
        vesk_file_info *db = vesk_open(path.c_str(), BS, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        EXPECT_NE(db, nullptr);
        if (db == nullptr) return;
        EXPECT_EQ(vesk_store(db, vt::D("key-bytes"), vt::D("content"), VESK_STORE_INSERT), 0);
        vesk_close(db);
        raw = vt::read_file(path);
    }
    int32_t at(int64_t off) const { return vt::le32(raw, static_cast<size_t>(off)); }
};

TEST(StructRead, ImagesArriveInHostOrder) {
    Fixture f;
    ASSERT_GE(f.raw.size(), size_t{3 * BS});
    const int fd = vesk_sys::open_file(f.path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    vesk_read::reader file(fd);

    vesk_file_header fixed{};
    ASSERT_TRUE(file.header_fixed(fixed));
    EXPECT_EQ(fixed.header_magic, VESK_HEADER_MAGIC);
    EXPECT_EQ(fixed.block_size, BS);
    EXPECT_EQ(fixed.dir, f.at(8));
    EXPECT_EQ(fixed.next_block, f.at(28));

    // The rest of the block after a fixed part already in place, and the
    // whole block, agree; one field alone too.
    std::vector<char> rest(BS), whole(BS);
    std::memcpy(rest.data(), &fixed, sizeof fixed);
    ASSERT_TRUE(file.header_block(rest.data(), BS, sizeof fixed));
    ASSERT_TRUE(file.header_block(whole.data(), BS));
    EXPECT_EQ(rest, whole);
    int32_t avail_size = 0;
    ASSERT_TRUE(file.header_field(32, avail_size));
    EXPECT_EQ(avail_size, fixed.avail.size);

    std::vector<vesk_off_t> dir(static_cast<size_t>(fixed.dir_size / 4));
    ASSERT_TRUE(file.directory(fixed.dir, dir.data(), fixed.dir_size));
    for (size_t i = 0; i < dir.size(); i++) ASSERT_EQ(dir[i], f.at(fixed.dir + 4 * int64_t(i))) << "entry " << i;

    const int64_t adr = dir[0];
    std::vector<char> image(BS);
    ASSERT_TRUE(file.bucket(adr, image.data(), BS, fixed.bucket_elems));
    const auto *b = reinterpret_cast<const hash_bucket *>(image.data());
    EXPECT_EQ(b->av_count, f.at(adr));
    EXPECT_EQ(b->count, 1);
    int slots = 0;
    for (int s = 0; s < fixed.bucket_elems; s++) {
        const bucket_element &e = b->h_table[s];
        const int64_t at = adr + 60 + 20 * int64_t{s};
        EXPECT_EQ(e.hash_value, f.at(at)) << "slot " << s;
        if (e.hash_value == -1) continue;
        slots++;
        EXPECT_EQ(0, std::memcmp(e.key_start, &f.raw[static_cast<size_t>(at + 4)], sizeof e.key_start));
        EXPECT_EQ(0, std::memcmp(e.key_start, "key-", 4));
        EXPECT_EQ(e.data_pointer, f.at(at + 8));
        EXPECT_EQ(e.key_size, 9);
        EXPECT_EQ(e.data_size, 7);
    }
    EXPECT_EQ(slots, 1);
    vesk_sys::close_file(fd);
}

// Every read, over bytes that lie past the end of the file and over a
// refused read: END with errno 0, or IO_ERROR with the system's errno.
TEST(StructRead, FailuresSayWhy) {
    Fixture f;
    const int fd = vesk_sys::open_file(f.path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    vesk_read::reader file(fd);
    const int elems = vesk_bucket_elems_for(BS);
    std::vector<char> buf(BS);
    vesk_file_header fixed{};
    int32_t field = 0;
    vesk_off_t *dir = reinterpret_cast<vesk_off_t *>(buf.data());
    // Each read at `off` (the header's reads ignore it: they start at 0).
    const struct {
        const char *what;
        std::function<vesk_read::status(int64_t off)> read;
        bool at_start; // reads from offset 0
    } reads[] = {
        {"header_fixed", [&](int64_t) { return file.header_fixed(fixed); }, true},
        {"header_block", [&](int64_t) { return file.header_block(buf.data(), BS); }, true},
        {"header_field", [&](int64_t off) { return file.header_field(off, field); }, false},
        {"directory", [&](int64_t off) { return file.directory(off, dir, 64); }, false},
        {"bucket", [&](int64_t off) { return file.bucket(off, buf.data(), BS, elems); }, false},
        {"avail", [&](int64_t off) { return file.avail(off, buf.data(), 64); }, false},
        {"read", [&](int64_t off) { return file.read(off, buf.data(), 8); }, false},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(r.read(BS));
        if (!r.at_start) {
            const vesk_read::status end = r.read(int64_t(f.raw.size()) - 2); // the last two bytes and beyond
            EXPECT_EQ(end.what, vesk_read::kind::end);
            EXPECT_EQ(end.err, 0);
        }
        vt::FaultIo io;
        io.arm(vt::FaultIo::READ, 1, vt::FaultIo::FAIL, EIO);
        const vesk_read::status refused = r.read(BS);
        EXPECT_EQ(refused.what, vesk_read::kind::io_error);
        EXPECT_EQ(refused.err, EIO);
    }
    // A header block that the file cuts short ends like any other read.
    ASSERT_EQ(vesk_sys::close_file(fd), 0);
    std::vector<unsigned char> cut(f.raw.begin(), f.raw.begin() + 100);
    vt::write_file(f.path, cut);
    const int short_fd = vesk_sys::open_file(f.path.c_str(), O_RDONLY, 0);
    ASSERT_GE(short_fd, 0);
    vesk_read::reader short_file(short_fd);
    const vesk_read::status s = short_file.header_block(buf.data(), BS, sizeof fixed);
    EXPECT_EQ(s.what, vesk_read::kind::end);
    EXPECT_EQ(s.err, 0);
    vesk_sys::close_file(short_fd);
}

} // namespace
