// test_update.cpp - the write-back at the end of every update (what it
// writes, in which order, and when it flushes), the flushes of open, close
// and vesk_sync, and the fatal exit with and without a fatal function.
//
// Flushes are counted by this program's own fsync(), which the library's
// calls reach at link time and which forwards to the system call (on
// Windows, where it stands in for vesk's own, to the runtime's _commit).
// These tests watch the engine's own writes as they happen, so their
// handles keep no journal (VESK_OPEN_NOJOURNAL): with one, the in-place
// writes wait for the commit (test_journal.cpp), in the same order.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <fcntl.h>

#include "child.h"
#include "testutil.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {
// Running total that is not reset between cases. A test copies it before the call under test and
// checks the difference.
int g_fsyncs = 0;
// Descriptor of the latest flush, -1 before the first. It keeps its value when a call flushes
// nothing, so compare it only after a flush has been counted.
int g_fsync_fd = -1;
} // namespace

extern "C" int fsync(int fd) {
    g_fsyncs++;
    g_fsync_fd = fd;
#ifdef _WIN32
    return _commit(fd);
#else
    // Goes straight to the system call, because calling fsync() by name here would enter this
    // function again.
    return static_cast<int>(syscall(SYS_fsync, fd));
#endif
}

namespace {

using Bytes = std::vector<unsigned char>;
using vt::D;

constexpr int kBlock = 512;
// Slots start at byte 60 and take 20 bytes each, so 60 + 22 * 20 = 500. The 12 bytes from there to
// the end of the block belong to no slot and can carry a marker.
constexpr size_t kBucketSpare = 500; // 22 slots end at byte 500 of a bucket
constexpr size_t kHeaderSpare = 508; // 58 free-table entries end at byte 508 of the header

// Gives an empty result when the range runs past the end of the file, so a region that is not
// fully there compares unequal to a non-empty image instead of being read out of bounds.
Bytes slice(const Bytes &f, int64_t off, size_t n) {
    if (static_cast<size_t>(off) + n > f.size()) return {};
    return Bytes(f.begin() + off, f.begin() + off + static_cast<std::ptrdiff_t>(n));
}
// A region of the file, read without loading the rest.
Bytes region(const std::string &path, int64_t off, size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(off);
    Bytes b(n);
    in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
    // A short read would otherwise leave the tail of b as zeros, which could pass for file
    // content.
    if (static_cast<size_t>(in.gcount()) != n) return {};
    return b;
}

class UpdateTest : public ::testing::Test {
protected:
    vt::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    std::string path = dir.file("u.db");
    // The file as SetUp left it. Tests copy it back over path before each case and use it as the
    // reference for regions that must not change.
    Bytes sound;
    vesk_file_info *db = nullptr;

    void SetUp() override {
        db = vesk_open(path.c_str(), kBlock, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        // 300 records at 22 slots per bucket need at least 14 buckets, which gives the tests below
        // the two or three distinct buckets they search the directory for.
        for (int i = 0; i < 300; i++) {
            std::string k = "key" + std::to_string(i);
            ASSERT_EQ(vesk_store(db, D(k), D("value of " + k), VESK_STORE_INSERT), 0);
        }
        vesk_close(db);
        db = nullptr;
        sound = vt::read_file(path);
    }
    void TearDown() override { vesk_close(db); }

    // A writer on a fresh copy of the sound file, with buckets 0 and 1 of
    // the directory cached and bucket 0 current.
    void open_with_two_buckets(int flags = VESK_OPEN_WRITE, vesk_fatal_func fatal = nullptr) {
        // Tests call this once per case, so the handle of the previous case is closed before its
        // file is replaced.
        vesk_close(db);
        vt::write_file(path, sound);
        db = vesk_open(path.c_str(), 0, flags | VESK_OPEN_NOJOURNAL, 0, fatal);
        ASSERT_NE(db, nullptr);
        // Several directory entries may point to the same bucket, so addresses are compared, not
        // indexes. The search has no bound and relies on the file having at least two buckets.
        int other = 0;
        while (db->dir[other] == db->dir[0]) other++;
        // The order matters: the first bucket fetched takes cache index 0 and bucket 0 then takes
        // index 1 and becomes current. The asserts below check this, since current() and other()
        // depend on it.
        _vesk_get_bucket(db, other);
        _vesk_get_bucket(db, 0);
        ASSERT_EQ(db->cache_entry, &db->bucket_cache[1]);
        ASSERT_EQ(db->bucket_cache[0].ca_adr, db->dir[other]);
    }
    // Follows cache_entry, so it names another bucket after a further _vesk_get_bucket, while
    // other() stays at index 0.
    cache_elem &current() { return *db->cache_entry; }
    cache_elem &other() { return db->bucket_cache[0]; }

    // Changes every image in memory, visibly, without raising any flag.
    void change_all_images() {
        // The markers go into spare bytes, so slots, counts and addresses in the bucket images
        // stay valid while the images differ from the sound file.
        std::memcpy(reinterpret_cast<char *>(current().ca_bucket) + kBucketSpare, "current", 7);
        std::memcpy(reinterpret_cast<char *>(other().ca_bucket) + kBucketSpare, "other", 5);
        // dir_size is in bytes, hence the division by 4 to reach the last entry. This alters a
        // bucket address, so fetch the buckets you need before calling change_all_images().
        db->dir[db->header->dir_size / 4 - 1] ^= 0x00100000;
        std::memcpy(reinterpret_cast<char *>(db->header) + kHeaderSpare, "hdr", 3);
    }
};

// Which images reach the file, and how often it is flushed, for each
// combination of change flags and write mode.
struct FlagCase {
    // Nonzero suppresses the flush but not the writes: the row with fast_write 1 and all four
    // flags set expects every region in the file and 0 flushes.
    int fast_write;
    bool bucket, second, directory, header;
    int flushes;
};

TEST_F(UpdateTest, WriteBackWritesWhatTheFlagsMarkAndFlushesOnce) {
    // Bucket writes alone expect no flush. A directory or header write expects one, and both
    // together still expect one, not two.
    const FlagCase cases[] = {
        {0, false, false, false, false, 0}, {0, true, false, false, false, 0}, {0, false, true, false, false, 0},
        {0, true, true, false, false, 0},   {0, false, false, true, false, 1}, {0, false, false, false, true, 1},
        {0, false, false, true, true, 1},   {0, true, true, true, true, 1},    {1, true, true, true, true, 0},
        {1, false, false, true, false, 0},  {1, false, false, false, true, 0},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "fast_write " << c.fast_write << " bucket " << c.bucket << " second "
                                        << c.second << " directory " << c.directory << " header " << c.header);
        open_with_two_buckets();
        // All images change in memory whatever the flags say, so an image written without its flag
        // shows up just as clearly as a flagged one left out.
        change_all_images();
        db->fast_write = c.fast_write;
        // A changed bucket is marked twice, on the handle and on its cache entry. The test sets
        // both marks and expects both to be cleared.
        db->bucket_changed = c.bucket;
        if (c.bucket) current().ca_changed = 1;
        db->second_changed = c.second;
        if (c.second) other().ca_changed = 1;
        db->directory_changed = c.directory;
        db->header_changed = c.header;
        const int flushes = g_fsyncs;
        _vesk_end_update(db);
        EXPECT_EQ(g_fsyncs - flushes, c.flushes);
        EXPECT_EQ(db->bucket_changed + db->second_changed + db->directory_changed + db->header_changed, 0);
        EXPECT_EQ(current().ca_changed + other().ca_changed, 0);

        const Bytes f = vt::read_file(path);
        const vesk_file_header &h = *db->header;
        // img: the image as the file holds it.
        auto expect_region = [&](bool written, int64_t off, const Bytes &img, const char *what) {
            // A region that was not flagged must still hold the bytes of the sound file, not
            // merely differ from the image in memory.
            EXPECT_EQ(slice(f, off, img.size()), written ? img : slice(sound, off, img.size())) << what;
        };
        expect_region(c.bucket, current().ca_adr, vt::file_bucket(db, current().ca_bucket), "current bucket");
        expect_region(c.second, other().ca_adr, vt::file_bucket(db, other().ca_bucket), "other bucket");
        expect_region(c.directory, h.dir, vt::file_words(db->dir, static_cast<size_t>(h.dir_size)), "directory");
        expect_region(c.header, 0, vt::file_words(db->header, kBlock), "header");
        EXPECT_EQ(f.size(), sound.size());
    }
}

TEST_F(UpdateTest, ACurrentBucketFlagWithoutACacheStaysSet) {
    vt::write_file(path, sound);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(db, nullptr);
    // No bucket has been fetched since the open, so there is no cache and nothing to write for
    // either flag. The two differ: second_changed is cleared, bucket_changed stays.
    db->bucket_changed = 1;
    db->second_changed = 1;
    _vesk_end_update(db);
    EXPECT_EQ(db->bucket_changed, 1);
    EXPECT_EQ(db->second_changed, 0);
    EXPECT_EQ(vt::read_file(path), sound);
    // Lowered by hand, as the write-back left it set and TearDown still has to close this handle.
    db->bucket_changed = 0;
}

// In a real workload under VESK_OPEN_SYNC, a store flushes exactly when it
// rewrote the header or the directory; without it nothing is flushed.
TEST_F(UpdateTest, StoresFlushOnlyAfterHeaderOrDirectoryWrites) {
    for (int flags : {VESK_OPEN_NEW | VESK_OPEN_SYNC, VESK_OPEN_NEW}) {
        SCOPED_TRACE(flags);
        vesk_close(db);
        db = vesk_open(path.c_str(), kBlock, flags | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        int flushed = 0, quiet = 0, doublings = 0;
        for (int i = 0; i < 3000; i++) {
            const int dir_bits = db->header->dir_bits;
            const Bytes header_before = region(path, 0, kBlock);
            // Read at the address and size in force before the store. If the store doubles the
            // directory, the later read uses the new size, so the two byte vectors differ in
            // length and count as a rewrite.
            const Bytes dir_before = region(path, db->header->dir, static_cast<size_t>(db->header->dir_size));
            const int fsyncs = g_fsyncs;
            std::string k = vt::numbered("s", i);
            ASSERT_EQ(vesk_store(db, D(k), D(k), VESK_STORE_INSERT), 0);
            const int delta = g_fsyncs - fsyncs;
            const vesk_file_header &h = *db->header;
            const bool rewrote = region(path, 0, kBlock) != header_before ||
                                 region(path, h.dir, static_cast<size_t>(h.dir_size)) != dir_before;
            doublings += h.dir_bits != dir_bits;
            if (flags & VESK_OPEN_SYNC) {
                ASSERT_EQ(delta, rewrote ? 1 : 0) << "store " << i;
                if (h.dir_bits != dir_bits) { ASSERT_EQ(delta, 1); }
            } else {
                ASSERT_EQ(delta, 0) << "store " << i;
            }
            (delta ? flushed : quiet)++;
        }
        // These totals guard against a loop that proves nothing: the run must include directory
        // doublings, stores without a flush and, under VESK_OPEN_SYNC, stores with one. 3000
        // records need at least 137 buckets of 22 slots.
        EXPECT_GT(doublings, 0);
        EXPECT_GT(quiet, 0);
        if (flags & VESK_OPEN_SYNC) { EXPECT_GT(flushed, 0); }
    }
}

TEST_F(UpdateTest, OpenCloseAndSyncFlush) {
    struct Case {
        const char *what;
        int flags;
        int at_open, at_close;
    } cases[] = {
        {"reader", VESK_OPEN_READ, 0, 0},
        {"writer", VESK_OPEN_WRITE, 0, 1},
        {"existing-file writer", VESK_OPEN_EXISTING, 0, 1},
        {"writer without lock", VESK_OPEN_WRITE | VESK_OPEN_NOLOCK, 0, 1},
        {"new file", VESK_OPEN_NEW, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(path, sound);
        int n = g_fsyncs;
        db = vesk_open(path.c_str(), kBlock, c.flags | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(g_fsyncs - n, c.at_open);
        if (c.at_open) { EXPECT_EQ(g_fsync_fd, vesk_fdesc(db)); }
        // Makes the handle do a lookup before the sync and close are counted. The new file has no
        // key1.
        std::free(vesk_fetch(db, D("key1")).dptr);
        n = g_fsyncs;
        vesk_sync(db);
        // One flush is expected for every row, the reader included.
        EXPECT_EQ(g_fsyncs - n, 1);
        EXPECT_EQ(g_fsync_fd, vesk_fdesc(db));
        // Saved now because the handle cannot be asked for its descriptor once it is closed.
        const int fd = vesk_fdesc(db);
        n = g_fsyncs;
        vesk_close(db);
        db = nullptr;
        EXPECT_EQ(g_fsyncs - n, c.at_close);
        if (c.at_close) { EXPECT_EQ(g_fsync_fd, fd); }
    }
}

// Write-back order, seen from the file: a write that the file-size limit
// stops ends the process, and only what came before it is in the file.
TEST_F(UpdateTest, WriteBackOrderIsCurrentOthersDirectoryHeader) {
#ifdef _WIN32
    GTEST_SKIP() << "stops each write-back with a file-size limit in a child process made by fork, which Windows lacks";
#else
    struct Case {
        const char *what;
        // The stage whose target address is moved past the size limit. The three flags after it
        // tell which stages must already be in the file by then.
        int fail;           // 0 current, 1 others, 2 directory
        bool current, others, directory;
    } cases[] = {
        {"current bucket fails", 0, false, false, false},
        {"another bucket fails", 1, true, false, false},
        {"directory fails", 2, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_with_two_buckets();
        // A third entry, later in the cache than `other`, also changed.
        int third = 0;
        while (db->dir[third] == db->dir[0] || db->dir[third] == other().ca_adr) third++;
        _vesk_get_bucket(db, third);
        _vesk_get_bucket(db, 0);
        cache_elem &later = db->bucket_cache[2];
        ASSERT_EQ(later.ca_adr, db->dir[third]);
        change_all_images();
        std::memcpy(reinterpret_cast<char *>(later.ca_bucket) + kBucketSpare, "later", 5);
        current().ca_changed = other().ca_changed = later.ca_changed = 1;
        db->bucket_changed = db->second_changed = db->directory_changed = db->header_changed = 1;
        // Eight blocks, 4096 bytes, past the end. The limit set in the child equals the file's
        // size, so writes inside the file succeed and only the one sent here fails.
        const vesk_off_t past_limit = static_cast<vesk_off_t>(sound.size() + 8 * kBlock);
        // The true addresses, taken before one of them is replaced below, because the file is
        // checked at these places.
        const vesk_off_t adr[] = {current().ca_adr, other().ca_adr, later.ca_adr};
        if (c.fail == 0) current().ca_adr = past_limit;
        if (c.fail == 1) other().ca_adr = past_limit;
        if (c.fail == 2) db->header->dir = past_limit;
        // The child works on a forked copy of the handle but on the same file. Its writes are
        // visible here, while the parent's flags and moved addresses stay as they were set.
        vt::ChildResult r = vt::run_child([&] {
            vt::limit_file_size(sound.size());
            _vesk_end_update(db);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "vesk fatal: write error\n");
        const Bytes f = vt::read_file(path);
        EXPECT_EQ(f.size(), sound.size());
        // Whether the file at a holds the marked spare bytes of the image.
        auto has = [&](vesk_off_t a, const hash_bucket *img) {
            return slice(f, a + static_cast<int64_t>(kBucketSpare), kBlock - kBucketSpare) ==
                   slice(vt::file_bucket(db, img), kBucketSpare, kBlock - kBucketSpare);
        };
        EXPECT_EQ(has(adr[0], current().ca_bucket), c.current);
        // When `other` at index 0 fails, `later` at index 2 must still be unwritten, which is what
        // shows the order.
        EXPECT_EQ(has(adr[2], later.ca_bucket), c.others) << "other buckets go in index order";
        EXPECT_EQ(slice(f, 0, kBlock), slice(sound, 0, kBlock)) << "the header is written last";
        // Taken from the sound file, since the directory case has overwritten header->dir in
        // memory.
        const vesk_off_t dir_at = vt::le32(sound, 8);
        EXPECT_EQ(slice(f, dir_at, static_cast<size_t>(db->header->dir_size)) !=
                      slice(sound, dir_at, static_cast<size_t>(db->header->dir_size)),
                  c.directory);
        // Keep the parent's handle harmless: nothing more to write.
        db->bucket_changed = db->second_changed = db->directory_changed = db->header_changed = 0;
    }
#endif
}

// ---- the fatal exit ---------------------------------------------------------

#ifndef _WIN32

void report_to_stderr(const char *msg) {
    // Spelling out a null message shows that the function received the null itself and not an
    // empty string. It returns normally, and the cases still expect the process to end with 255.
    std::string s = std::string("handler got: ") + (msg ? msg : "(null)") + "\n";
    [[maybe_unused]] auto n = write(2, s.data(), s.size());
}

// Puts a descriptor on `target` in the place of the handle's own.
void swap_descriptor(vesk_file_info *h, const char *target, int oflag) {
    int fd = open(target, oflag);
    CHILD_CHECK(fd >= 0);
    // dup2 closes the handle's old file and puts the new one on the same number, so the handle
    // uses it without any change to its own fields.
    CHILD_CHECK(dup2(fd, vesk_fdesc(h)) == vesk_fdesc(h));
    close(fd);
}

#endif

TEST_F(UpdateTest, FatalExitMessages) {
#ifdef _WIN32
    GTEST_SKIP() << "each case ends a child process made by fork, which Windows lacks";
#else
    struct Case {
        const char *what;
        vesk_fatal_func fatal;
        std::function<void(vesk_file_info *)> act;
        std::string err;
    } cases[] = {
        {"header write on a read-only descriptor", nullptr,
         [&](vesk_file_info *h) {
             swap_descriptor(h, path.c_str(), O_RDONLY);
             h->header_changed = 1;
             _vesk_end_update(h);
         },
         "vesk fatal: write error\n"},
        {"the same with a fatal function", report_to_stderr,
         [&](vesk_file_info *h) {
             swap_descriptor(h, path.c_str(), O_RDONLY);
             h->header_changed = 1;
             _vesk_end_update(h);
         },
         "handler got: write error\n"},
        {"null message", nullptr, [](vesk_file_info *h) { _vesk_fatal(h, nullptr); }, "vesk fatal: \n"},
        {"null message to a fatal function", report_to_stderr, [](vesk_file_info *h) { _vesk_fatal(h, nullptr); },
         "handler got: (null)\n"},
        {"no handle", nullptr, [](vesk_file_info *) { _vesk_fatal(nullptr, "lseek error"); },
         "vesk fatal: lseek error\n"},
        {"header write to /dev/full", nullptr,
         [](vesk_file_info *h) {
             swap_descriptor(h, "/dev/full", O_WRONLY);
             h->header_changed = 1;
             _vesk_end_update(h);
         },
         "vesk fatal: write error\n"},
        {"record write past the file-size limit", nullptr,
         [&](vesk_file_info *h) {
             vt::limit_file_size(sound.size());
             vesk_store(h, D("big"), D(std::string(3000, 'x')), VESK_STORE_INSERT);
         },
         "vesk fatal: write error\n"},
        {"bucket read of a file cut short", nullptr,
         [&](vesk_file_info *h) {
             CHILD_CHECK(truncate(path.c_str(), h->dir[0] + 100) == 0);
             _vesk_get_bucket(h, 0);
         },
         "vesk fatal: read error\n"},
        {"bucket whose count is impossible", nullptr,
         [&](vesk_file_info *h) {
             Bytes f = sound;
             vt::put_le32(f, static_cast<size_t>(h->dir[0]) + 56, 999);
             vt::write_file(path, f);
             _vesk_get_bucket(h, 0);
         },
         "vesk fatal: damaged bucket\n"},
        {"bucket whose bits disagree with the directory", nullptr,
         [&](vesk_file_info *h) {
             Bytes f = sound;
             const size_t b = static_cast<size_t>(h->dir[0]) + 52;
             vt::put_le32(f, b, vt::le32(f, b) - 1);
             vt::write_file(path, f);
             _vesk_get_bucket(h, 0);
         },
         "vesk fatal: damaged bucket\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(path, sound);
        vt::ChildResult r = vt::run_child([&] {
            // Positioned I/O: the cases swap the descriptor and cut the file
            // behind the handle.
            vesk_file_info *h =
                vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_NOMAP, 0, c.fatal);
            CHILD_CHECK(h != nullptr);
            c.act(h);
            std::fprintf(stderr, "returned from the fatal path\n");
            _exit(50);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
    }
#endif
}

// A step routine called on its own, outside any exported call, on a handle
// that returns its errors: the handle fails with the code of what failed,
// the routine returns, and every later call is refused with that code.
TEST_F(UpdateTest, StepRoutinesFailAHandleThatReturnsErrors) {
#ifdef _WIN32
    GTEST_SKIP() << "the cases rewrite and cut the file behind an open handle";
#else
    struct Case {
        const char *what;
        std::function<void(vesk_file_info *)> act;
        int code;
    } cases[] = {
        {"bucket read of a file cut short",
         [&](vesk_file_info *h) {
             ASSERT_EQ(truncate(path.c_str(), h->dir[0] + 100), 0);
             _vesk_get_bucket(h, 0);
         },
         VESK_ERR_IO},
        {"bucket whose count is impossible",
         [&](vesk_file_info *h) {
             Bytes f = sound;
             vt::put_le32(f, static_cast<size_t>(h->dir[0]) + 56, 999);
             vt::write_file(path, f);
             _vesk_get_bucket(h, 0);
         },
         VESK_ERR_DAMAGED},
        {"header write on a read-only descriptor",
         [&](vesk_file_info *h) {
             swap_descriptor(h, path.c_str(), O_RDONLY);
             h->header_changed = 1;
             _vesk_end_update(h);
         },
         VESK_ERR_IO},
        {"the fatal exit's own entry", [](vesk_file_info *h) { EXPECT_EQ(_vesk_fatal(h, "lseek error"), -1); },
         VESK_ERR_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt::write_file(path, sound);
        vesk_file_info *h =
            vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, 0, nullptr);
        ASSERT_NE(h, nullptr);
        c.act(h);
        EXPECT_EQ(h->failed, c.code);
        EXPECT_EQ(vesk_fetch(h, D("key1")).dptr, nullptr);
        EXPECT_EQ(vesk_errno, c.code);
        vesk_close(h);
    }
#endif
}

} // namespace
