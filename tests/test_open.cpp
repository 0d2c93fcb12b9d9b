// test_open.cpp - vesk_open, vesk_close and vesk_fdesc: the handle a
// successful open builds, the open modes, every refusal with its code and
// the file it leaves, the checks of a loaded header, and the whole-file
// locks between processes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include "vesksys.h" // vesk's own flock() there
#else
#include <sys/file.h>
#endif

#include "child.h"
#include "smallheap.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vt::D;

// Does nothing by design. HandleAfterASuccessfulOpen passes its address to vesk_open and expects
// to find the same address in fatal_err.
void no_fatal(const char *) {}

// Gives each test its own temporary directory and one path in it, o.db, where no file exists until
// the test or a helper creates it. make_db supplies a sound database and expect_refused checks a
// failed open, so most tests prepare the bytes at path and then open them in some mode.
class OpenTest : public ::testing::Test {
protected:
    // Must stay declared above path: members are initialised in declaration order, and the
    // initialiser of path calls dir.file.
    vt::TempDir dir;
    std::string path = dir.file("o.db");

    // A database of block size 1024 holding "k" -> "v" (3074 bytes).
    Bytes make_db(int block_size = 1024) {
        // VESK_OPEN_NEW replaces whatever the file holds, so this can be called again in a loop or
        // after garbage was written. The 3074 bytes are header, directory and bucket at 1024 each,
        // then 2 bytes for "k" and "v".
        vesk_file_info *db = vesk_open(path.c_str(), block_size, VESK_OPEN_NEW, 0644, nullptr);
        EXPECT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        // The gtest ASSERT macros need a function returning void, so a failed open is noted with
        // EXPECT and answered with empty bytes.
        if (db == nullptr) return {};
        EXPECT_EQ(vesk_store(db, D("k"), D("v"), VESK_STORE_INSERT), 0);
        vesk_close(db);
        return vt::read_file(path);
    }

    // Opens and expects a refusal with `code`; the file must be as before.
    void expect_refused(int flags, int code, const std::string &what, int block_size = 1024) {
        // Records the state of the file before the open and compares it afterwards. A missing file
        // must still be missing, so a mode that creates one before refusing fails here too.
        // SCOPED_TRACE adds the case's name to each failure message, which matters to callers that
        // loop over a table.
        SCOPED_TRACE(what);
        const bool existed = vt::file_exists(path);
        const Bytes before = existed ? vt::read_file(path) : Bytes{};
        // 77 is a code that no test expects. If the open failed without setting vesk_errno, an
        // older matching code could otherwise pass for its answer.
        vesk_errno = 77;
        vesk_file_info *db = vesk_open(path.c_str(), block_size, flags, 0644, nullptr);
        EXPECT_EQ(db, nullptr);
        // An open that succeeds unexpectedly is closed, so that its handle and lock do not disturb
        // the cases that follow.
        if (db) vesk_close(db);
        EXPECT_EQ(vesk_errno, code) << vesk_strerror(vesk_errno);
        EXPECT_EQ(vt::file_exists(path), existed);
        if (existed) {
            EXPECT_EQ(vt::read_file(path), before);
        }
    }
};

// One row gives the flags passed to vesk_open and the values that three handle fields must have
// afterwards.
struct FlagCase {
    int flags, read_write, fast_write, file_locking;
};

TEST_F(OpenTest, HandleAfterASuccessfulOpen) {
    // The rows show that modes 4, 5 and 6 give writers, that VESK_OPEN_SYNC turns fast_write off,
    // that VESK_OPEN_NOLOCK turns file_locking off, and that the extra bits 0x10 and 0x100 change
    // none of the three fields. The VESK_OPEN_NEW row replaces the file with an empty one of block
    // size 512, so the loop looks at handle fields and not at the stored record.
    const FlagCase cases[] = {
        {VESK_OPEN_READ, 0, 1, 1},      {VESK_OPEN_WRITE, 1, 1, 1},         {VESK_OPEN_CREATE, 1, 1, 1},
        {VESK_OPEN_NEW, 1, 1, 1},       {4, 1, 1, 1},                       {5, 1, 1, 1},
        {6, 1, 1, 1},                   {VESK_OPEN_EXISTING, 1, 1, 1},      {VESK_OPEN_WRITE | VESK_OPEN_SYNC, 1, 0, 1},
        {VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, 1, 0}, {VESK_OPEN_WRITE | 0x10, 1, 1, 1},
        {VESK_OPEN_CREATE | VESK_OPEN_SYNC | VESK_OPEN_NOLOCK | 0x100, 1, 0, 0},
    };
    make_db();
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.flags);
        vesk_errno = 77;
        vesk_file_info *db = vesk_open(path.c_str(), 512, c.flags, 0644, no_fatal);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        EXPECT_EQ(vesk_errno, 0);
        EXPECT_STREQ(db->name, path.c_str());
        // Compares the pointers, not the text: the handle must hold its own copy of the name, so
        // the caller's string may change or go away.
        EXPECT_NE(db->name, path.c_str());
        EXPECT_EQ(db->read_write, c.read_write);
        EXPECT_EQ(db->fast_write, c.fast_write);
        EXPECT_EQ(db->file_locking, c.file_locking);
        EXPECT_EQ(db->central_free, 0);
        EXPECT_EQ(db->coalesce_blocks, 0);
        EXPECT_EQ(db->fatal_err, &no_fatal);
        EXPECT_EQ(vesk_fdesc(db), db->desc);
        ASSERT_NE(db->header, nullptr);
        ASSERT_NE(db->dir, nullptr);
        // An open loads the header and the directory but no bucket. The cache is unallocated,
        // last_read is -1 and no bucket is current until a later call needs one.
        EXPECT_EQ(db->bucket_cache, nullptr);
        EXPECT_EQ(db->cache_size, 0);
        EXPECT_EQ(db->last_read, -1);
        EXPECT_EQ(db->bucket, nullptr);
        EXPECT_EQ(db->bucket_dir, 0);
        EXPECT_EQ(db->cache_entry, nullptr);
        // One sum covers four change flags. As they are not negative, it is 0 only when nothing is
        // waiting to be written.
        EXPECT_EQ(db->header_changed + db->directory_changed + db->bucket_changed + db->second_changed, 0);
        vesk_close(db);
    }
}

TEST_F(OpenTest, ReaderRefusals) {
    expect_refused(VESK_OPEN_READ, VESK_ERR_FILE_OPEN, "missing file");
    vt::write_file(path, {});
    expect_refused(VESK_OPEN_READ, VESK_ERR_EMPTY_DATABASE, "0-byte file");
    expect_refused(VESK_OPEN_READ | VESK_OPEN_NOLOCK, VESK_ERR_EMPTY_DATABASE, "0-byte file, no lock");
    Bytes db = make_db();
    // A file shorter than the 52-byte fixed header is a read error whatever it contains, so 30
    // bytes of a real database and 30 bytes of 'x' give the same code. Only a file long enough to
    // hold a header gets as far as the magic number, as the 4096 bytes further down do.
    vt::write_file(path, Bytes(db.begin(), db.begin() + 30));
    expect_refused(VESK_OPEN_READ, VESK_ERR_FILE_READ, "30 bytes of a database");
    vt::write_file(path, Bytes(30, 'x'));
    expect_refused(VESK_OPEN_READ, VESK_ERR_FILE_READ, "30 other bytes");
    vt::write_file(path, Bytes(4096, 'x'));
    expect_refused(VESK_OPEN_READ, VESK_ERR_BAD_MAGIC, "other bytes");
    expect_refused(VESK_OPEN_WRITE, VESK_ERR_BAD_MAGIC, "other bytes, writer");
    EXPECT_EQ(vesk_open(nullptr, 1024, VESK_OPEN_CREATE, 0644, nullptr), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
}

TEST_F(OpenTest, WriterModesCreateInitialiseOrLoad) {
    // Each mode meets the same path in three states: missing, 0 bytes long, and holding a
    // database. The first two must end in a fresh database of three blocks (3 * 512 = 1536 bytes),
    // the third in the old one, loaded.
    const int modes[] = {VESK_OPEN_WRITE, VESK_OPEN_CREATE, 4, 5, 6};
    for (int mode : modes) {
        SCOPED_TRACE(mode);
        // The previous round left a database here, and the missing-file case needs the path free.
        std::remove(path.c_str());
        vesk_file_info *db = vesk_open(path.c_str(), 512, mode, 0600, nullptr);
        ASSERT_NE(db, nullptr) << "missing file: " << vesk_strerror(vesk_errno);
        vesk_close(db);
        EXPECT_EQ(vt::file_size(path), 3 * 512);
#ifndef _WIN32
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The open passed 0600, so no group or other bit may appear. This holds under any umask,
        // because a umask can only take bits away.
        EXPECT_EQ(st.st_mode & 0077, 0u) << "created with the caller's permission mode";
#endif

        vt::write_file(path, {});
        db = vesk_open(path.c_str(), 512, mode, 0644, nullptr);
        ASSERT_NE(db, nullptr) << "0-byte file: " << vesk_strerror(vesk_errno);
        vesk_close(db);
        EXPECT_EQ(vt::file_size(path), 3 * 512);

        // make_db writes block size 1024 and the open asks for 4096. The size in the file wins,
        // and opening, fetching and closing as a writer must not change a single byte.
        const Bytes before = make_db();
        db = vesk_open(path.c_str(), 4096, mode, 0644, nullptr);
        ASSERT_NE(db, nullptr) << "existing database: " << vesk_strerror(vesk_errno);
        EXPECT_EQ(db->header->block_size, 1024);
        EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
        vesk_close(db);
        EXPECT_EQ(vt::read_file(path), before);
    }
}

TEST_F(OpenTest, NewReplacesAnExistingDatabase) {
    make_db(1024);
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(db->header->block_size, 512);
    EXPECT_EQ(vesk_exists(db, D("k")), 0);
    vesk_close(db);
    // The old file had 3074 bytes. Exactly 1536 shows that it was cut down and not merely
    // overwritten from the start.
    EXPECT_EQ(vt::file_size(path), 3 * 512);
    // Bytes that are no database are replaced as well.
    vt::write_file(path, Bytes(5000, 'x'));
    db = vesk_open(path.c_str(), 0, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    vesk_close(db);
    // Block size 0 selects the default of 1024, hence three blocks of 1024.
    EXPECT_EQ(vt::file_size(path), 3 * 1024);
}

// A refused block size must not cost the caller the database in the file.
TEST_F(OpenTest, NewWithARefusedBlockSizeLeavesTheFileAsItWas) {
    // 1000, 3000 and INT_MAX are no powers of two; 1 << 29 is one but is refused as well.
    // expect_refused compares the bytes for each size, so the refusal has to come before the file
    // is emptied.
    make_db();
    for (int bs : {1000, 3000, 1 << 29, INT_MAX})
        expect_refused(VESK_OPEN_NEW, VESK_ERR_BLOCK_SIZE, "block size " + std::to_string(bs), bs);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
    vesk_close(db);
    // A file that this open creates stays behind empty.
    std::string fresh = dir.file("fresh.db");
    EXPECT_EQ(vesk_open(fresh.c_str(), 1000, VESK_OPEN_NEW, 0644, nullptr), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_BLOCK_SIZE);
    EXPECT_EQ(vt::file_size(fresh), 0);
}

TEST_F(OpenTest, ExistingModeIsAWriterThatNeverCreates) {
    expect_refused(VESK_OPEN_EXISTING, VESK_ERR_FILE_OPEN, "missing file");
    const Bytes before = make_db();
    // The requested 512 is ignored for a file that already holds a database.
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_EXISTING, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(db->read_write, 1);
    EXPECT_EQ(db->header->block_size, 1024) << "loaded, not emptied";
    EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
    EXPECT_EQ(vesk_store(db, D("k2"), D("v2"), VESK_STORE_INSERT), 0);
    EXPECT_EQ(vesk_delete(db, D("k")), 0);
    vesk_close(db);
    // Reopened as a reader to show that the store and the delete reached the file and not just the
    // writer's memory.
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("k2"))), "v2");
    EXPECT_EQ(vesk_exists(db, D("k")), 0);
    vesk_close(db);
    // An existing empty file gets a database, as with the other writer modes.
    vt::write_file(path, {});
    db = vesk_open(path.c_str(), 512, VESK_OPEN_EXISTING, 0644, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    vesk_close(db);
    EXPECT_EQ(vt::file_size(path), 3 * 512);
}

// Header damage that the magic number lets through.  Each case is a set of
// 32-bit fields written into a sound database of block size 1024 (header
// fields at 0 to 44, directory at 1024 to 2047, bucket at 2048), or a cut.
struct Damage {
    // Names the case in the trace of a failure.
    const char *what;
    // Pairs of byte offset and new value, written little-endian. Several pairs in one case change
    // related fields together, so that the damage passes the simpler checks and meets a later one.
    std::vector<std::pair<size_t, int32_t>> fields;
    int code;
    // As 0 stands for no cut, a case cannot ask for an empty file. ReaderRefusals covers that one.
    size_t cut = 0; // file length after the damage; 0 = unchanged
};

TEST_F(OpenTest, DamagedHeadersAreRefused) {
    // Code 7 (VESK_ERR_BAD_MAGIC) answers fields that contradict each other or next_block; code 6
    // (VESK_ERR_FILE_READ) answers fields that agree but lead past the end of the file. A
    // directory at 3072 would end at 4096, still within next_block, yet the file has 3074 bytes:
    // 6. One at 1 << 30 lies beyond next_block: 7. In the sound header dir_bits is 8 and dir_size
    // 4 * 2^8 = 1024, bucket_elems is (1024 - 80) / 20 + 1 = 48 and avail.size is (1024 - 52) / 8
    // + 1 = 122, in integer division.
    const std::vector<Damage> cases = {
        {"magic", {{0, 0x13579ACF}}, 7},
        {"block size 0", {{4, 0}}, 7},
        {"block size below the fixed header", {{4, 51}}, 7},
        {"block size negative", {{4, -1024}}, 7},
        {"block size not a power of two", {{4, 1000}}, 7},
        {"block size 256", {{4, 256}, {20, 256}, {24, 10}, {32, 26}}, 7},
        {"block size 4096 over a file of 1024", {{4, 4096}, {20, 4096}, {24, 201}, {32, 506}}, 7},
        {"block size 2^30", {{4, 1 << 30}, {20, 1 << 30}, {24, ((1 << 30) - 80) / 20 + 1}, {32, ((1 << 30) - 52) / 8 + 1}}, 7},
        {"bucket size", {{20, 2048}}, 7},
        {"bucket size 0", {{20, 0}}, 7},
        {"bucket_elems one less", {{24, 47}}, 7},
        {"bucket_elems one more", {{24, 49}}, 7},
        {"bucket_elems 0", {{24, 0}}, 7},
        {"avail.size one less", {{32, 121}}, 7},
        {"avail.size one more", {{32, 123}}, 7},
        {"avail.size 0", {{32, 0}}, 7},
        {"avail.count negative", {{36, -1}}, 7},
        {"avail.count above avail.size", {{36, 123}}, 7},
        {"free chunk of size 0", {{36, 1}}, 7},
        {"free chunk inside the header", {{36, 1}, {44, 100}, {48, 512}}, 7},
        {"free chunk past next_block", {{36, 1}, {44, 100}, {48, 4090}}, 7},
        {"dir_size not 4 x 2^dir_bits", {{12, 1020}}, 7},
        {"dir_size doubled alone", {{12, 2048}}, 7},
        {"dir_bits grown alone", {{16, 9}}, 7},
        {"dir_bits negative", {{16, -1}}, 7},
        {"dir_bits 31", {{16, 31}}, 7},
        {"dir_bits 0 with dir_size 1024", {{16, 0}}, 7},
        {"directory doubled over the bucket", {{12, 2048}, {16, 9}}, 7},
        {"directory past next_block", {{12, 4096}, {16, 10}}, 7},
        {"huge directory", {{12, 1 << 30}, {16, 28}}, 7},
        {"huge directory inside next_block", {{12, 1 << 30}, {16, 28}, {28, INT_MAX}}, 6},
        {"directory at 0", {{8, 0}}, 7},
        {"directory inside the header", {{8, 512}}, 7},
        {"directory negative", {{8, -4}}, 7},
        {"directory past the file", {{8, 3072}}, 6},
        {"directory far away", {{8, 1 << 30}}, 7},
        {"next_block 0", {{28, 0}}, 7},
        {"next_block inside the directory", {{28, 2047}}, 7},
        {"next_block inside the bucket", {{28, 3000}}, 7},
        {"avail chain head 1", {{40, 1}}, 7},
        {"avail chain head negative", {{40, -8}}, 7},
        {"avail chain head past next_block", {{40, 4000}}, 7},
        {"avail chain head past the file", {{40, 3072}}, 6},
        {"directory entry 0", {{1024, 0}}, 7},
        {"directory entry inside the header", {{1024 + 4 * 100, 1000}}, 7},
        {"directory entry past next_block", {{1024 + 4 * 255, 4096}}, 7},
        {"directory entry past the file", {{1024 + 4 * 255, 3072}}, 6},
        {"cut inside the header", {}, 6, 1000},
        {"cut at the fixed header", {}, 6, 52},
        {"cut inside the directory", {}, 6, 2000},
        {"cut inside the bucket", {}, 6, 3000},
    };
    const Bytes sound = make_db();
    // The offsets in the table fit only this layout. If make_db wrote something else, the cases
    // would damage other fields than their names say.
    ASSERT_EQ(sound.size(), 3074u);
    for (const Damage &c : cases) {
        // Starts from the sound bytes each time, so damage does not add up from case to case.
        Bytes m = sound;
        for (auto [off, v] : c.fields) vt::put_le32(m, off, v);
        if (c.cut) m.resize(c.cut);
        vt::write_file(path, m);
        // Opened as a writer because a writer could initialise or rewrite the file; expect_refused
        // then shows that it did not.
        expect_refused(VESK_OPEN_WRITE, c.code, c.what);
    }
    // A listed free chunk inside the file's space is sound.
    Bytes m = sound;
    // One chunk of 100 bytes at 3900, ending at 4000. It lies beyond the present 3074 bytes of the
    // file and is still accepted, because a free chunk is held to next_block and not to the file's
    // length.
    vt::put_le32(m, 36, 1);
    vt::put_le32(m, 44, 100);
    vt::put_le32(m, 48, 3900);
    vt::write_file(path, m);
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("k"))), "v");
    vesk_close(db);
}

// A directory must name each bucket by one aligned run of entries whose
// length is a power of two.
TEST_F(OpenTest, DirectoryRunsAreChecked) {
    // Grow the directory: block size 512, enough keys for many buckets.
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    // With 512-byte blocks the 400 keys split buckets many times and the directory doubles along
    // the way. Buckets that split less often are then named by several neighbouring entries, which
    // are the runs this test needs.
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 400; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(vesk_store(db, D(k), D(k), VESK_STORE_INSERT), 0);
    }
    const int entries = db->header->dir_size / 4;
    const size_t dir_at = static_cast<size_t>(db->header->dir);
    // Copied while the handle is open, since the directory in memory belongs to the handle and the
    // cases below still need it after the close.
    std::vector<int32_t> d(db->dir, db->dir + entries);
    vesk_close(db);
    const Bytes sound = vt::read_file(path);
    // Find a run of length >= 2 followed by another bucket's run.
    int start = -1, len = 0;
    for (int i = 0; i < entries && start < 0;) {
        int j = i;
        while (j < entries && d[j] == d[i]) j++;
        // A run of at least 2 can be cut by one and still exist, and j < entries guarantees a
        // following run, whose first entry d[start + len] the cases read.
        if (j - i >= 2 && j < entries) start = i, len = j - i;
        i = j;
    }
    ASSERT_GE(start, 0);
    struct RunCase {
        // Each case changes one directory entry to another valid bucket address, so only the check
        // of the runs can object. With a run at entries 4 and 5, the first case gives entry 6 to
        // it (length 3), the second hands entry 5 to the next bucket, and the third names the
        // bucket again half a directory away, which makes two runs for one bucket.
        const char *what;
        int index;
        int32_t value;
    } cases[] = {
        {"run grown by one", start + len, d[start]},
        {"run cut by one", start + len - 1, d[start + len]},
        {"bucket named again far away", (start + len + entries / 2) % entries, d[start]},
    };
    for (const RunCase &c : cases) {
        // Writing the value already there would leave a sound file, which opens, and
        // expect_refused would report a failure.
        if (d[c.index] == c.value) continue;
        Bytes m = sound;
        vt::put_le32(m, dir_at + 4 * static_cast<size_t>(c.index), c.value);
        vt::write_file(path, m);
        expect_refused(VESK_OPEN_READ, VESK_ERR_BAD_MAGIC, c.what);
    }
}

TEST_F(OpenTest, NoMemoryForANewDatabaseLeavesAnEmptyFile) {
    // A block size of 1 << 28 passes the size check, so the open gets as far as asking for 256 MiB
    // blocks and fails there. The file has been created by then but must have no bytes, which
    // means the memory is obtained before the first write. The lambda returns a description of
    // what went wrong, or an empty string.
    vt::with_small_heap([&]() -> std::string {
        vesk_file_info *db = vesk_open(path.c_str(), 1 << 28, VESK_OPEN_CREATE, 0644, nullptr);
        if (db != nullptr) return "open succeeded";
        if (vesk_errno != VESK_ERR_MALLOC) return "code " + std::to_string(vesk_errno);
        if (vt::file_size(path) != 0) return "the file is not empty";
        return "";
    });
}

TEST_F(OpenTest, AShortWriteOfANewFileFailsWithCode4) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file-size limit (setrlimit) in a child process, which Windows lacks";
#else
    // The size limit holds for a whole process, so it is set in a child and the test process can
    // go on writing files freely.
    vt::ChildResult r = vt::run_child([&] {
        vt::limit_file_size(1024 + 512);
        vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_CREATE, 0644, nullptr);
        CHILD_CHECK(db == nullptr);
        CHILD_CHECK(vesk_errno == VESK_ERR_FILE_WRITE);
    });
    // The child must end by itself: a signal raised on passing the limit would leave exited false
    // and fail here.
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    // The file holds what was written: the whole header and part of the directory.
    Bytes f = vt::read_file(path);
    // 1536 is the limit itself: 1024 bytes of header and the first 512 of the directory.
    ASSERT_EQ(f.size(), 1536u);
    EXPECT_EQ(vt::le32(f, 0), 0x13579ACE);
    // The first directory entry names the only bucket, which follows the header and directory
    // blocks at 2048.
    EXPECT_EQ(vt::le32(f, 1024), 2048);
#endif
}

#ifndef _WIN32
// A second process competes for the lock of a database that this process
// holds open; returns the code of the child's open (0 = it succeeded).
int open_in_other_process(const std::string &path, int flags) {
    // The child opens the path anew and so gets a lock owner of its own, although it also inherits
    // the parent's descriptor. Its exit status carries the code of the open; _exit ends it without
    // running the exit handlers copied from the parent.
    vt::ChildResult r = vt::run_child([&] {
        vesk_file_info *db = vesk_open(path.c_str(), 1024, flags, 0644, nullptr);
        if (db == nullptr) _exit(vesk_errno);
        vesk_close(db);
    });
    // An exit status is at most 255, so adding 1000 keeps a death by signal apart from every error
    // code.
    return r.exited ? r.status : 1000 + r.signal;
}
#endif

TEST_F(OpenTest, WholeFileLocksBetweenProcesses) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a second process made by fork; test_flock's LockedOpen runs the same conflicts "
                    "between two descriptors";
#else
    const Bytes before = make_db();
    vesk_file_info *w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(w, nullptr);
    // A writer's lock is exclusive and keeps out writers and readers alike, each with its own
    // code. Opens with VESK_OPEN_NOLOCK do not ask for the lock and therefore succeed, even as a
    // writer.
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_NEW), VESK_ERR_CANT_BE_WRITER);
    // VESK_OPEN_NEW must take the lock before it empties the file; in the other order the refused
    // child would already have destroyed the database.
    EXPECT_EQ(vt::read_file(path), before) << "a refused VESK_OPEN_NEW empties nothing";
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_EXISTING), VESK_ERR_CANT_BE_WRITER);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_READ), VESK_ERR_CANT_BE_READER);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_READ | VESK_OPEN_NOLOCK), 0);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_WRITE | VESK_OPEN_NOLOCK), 0);
    vesk_close(w);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_WRITE), 0) << "close releases the lock";

    // A reader's lock is shared: other readers get in, a writer does not.
    vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_READ), 0) << "readers share";
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER);
    vesk_close(r);

    // Without a lock of its own, a writer keeps no one out.
    w = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOLOCK, 0, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(open_in_other_process(path, VESK_OPEN_WRITE), 0);
    vesk_close(w);
#endif
}

TEST_F(OpenTest, FdescIsTheDescriptorOfTheFile) {
    make_db();
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    const int fd = vesk_fdesc(db);
#ifndef _WIN32 // the runtime's stat on Windows reports no file identity
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(path.c_str(), &b), 0);
    // Inode and device together identify a file; an inode number alone may occur on another device
    // too.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
#endif
    // It carries the writer's lock: another descriptor cannot take one.
    int other = open(path.c_str(), O_RDONLY);
    // flock belongs to the open file description, so a second open() conflicts with the handle
    // even inside one process. LOCK_NB makes the attempt fail at once; without it the test would
    // wait for a lock that this same thread holds.
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
    vesk_close(db);
#ifdef _WIN32
    EXPECT_EQ(_get_osfhandle(fd), -1) << "close closes the descriptor";
#else
    // fd is tested right after the close, before its number can be given to a new file. The
    // descriptor other was opened earlier and has a different number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "close closes the descriptor";
#endif
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "close releases the lock";
    close(other);
}

// Random damage to the header block and directory of a sound file: open
// either refuses it with 6 or 7, leaving the file alone, or gives a handle
// on which lookups and a walk end normally or in the fatal exit.
TEST_F(OpenTest, RandomHeaderDamageIsRefusedOrHarmless) {
#ifdef _WIN32
    GTEST_SKIP() << "runs each damaged file in a child process made by fork, which Windows lacks";
#else
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 150; i++) {
        // Data lengths run from 0 to 39, so empty values occur as well. Deleting every fourth key
        // afterwards removes 38 of the 150 and leaves 112 for the walk.
        keys.push_back("fuzz" + std::to_string(i));
        ASSERT_EQ(vesk_store(db, D(keys.back()), D(std::string(static_cast<size_t>(i % 40), 'c')), VESK_STORE_INSERT), 0);
    }
    for (int i = 0; i < 150; i += 4) ASSERT_EQ(vesk_delete(db, D(keys[static_cast<size_t>(i)])), 0);
    const int entries = db->header->dir_size / 4;
    const size_t dir_at = static_cast<size_t>(db->header->dir);
    vesk_close(db);
    const Bytes sound = vt::read_file(path);

    // The fixed seed gives the same damage in every run, so the iteration number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int refused = 0, opened = 0;
    for (int iter = 0; iter < 300; iter++) {
        Bytes m = sound;
        const int edits = 1 + pick(3);
        for (int e = 0; e < edits; e++) {
            size_t off;
            const int where = pick(4);
            // Half of the edits hit a fixed field at offset 4 to 40. Offset 0 is left out, because
            // a wrong magic number would end the open before the other checks. A quarter go to the
            // first four free chunks at 44 to 72, and a quarter to any directory entry.
            if (where <= 1) off = 4 * static_cast<size_t>(1 + pick(10));               // a fixed header field
            else if (where == 2) off = 44 + 8 * static_cast<size_t>(pick(4)) + 4 * static_cast<size_t>(pick(2)); // a free chunk
            else off = dir_at + 4 * static_cast<size_t>(pick(entries));                   // a directory entry
            // Unsigned, so that adding, subtracting and doubling wrap around; on int32_t the same
            // steps could overflow, which is undefined.
            const uint32_t old = static_cast<uint32_t>(vt::le32(m, off));
            auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
            // Mixes boundary values, near misses of the old value, powers of two up to 1 << 30,
            // offsets in or shortly after the file, and a bucket address taken from the directory.
            // The last kind is plausible by itself and tests how the fields fit together.
            const int32_t choices[] = {0, -1, 1, i32(old + 1), i32(old - 1), i32(old * 2), i32(old / 2), i32(rng()),
                                       1 << pick(31), INT_MAX, INT_MIN, pick(static_cast<int>(sound.size()) + 2048),
                                       vt::le32(m, dir_at + 4 * static_cast<size_t>(pick(entries)))};
            vt::put_le32(m, off, choices[pick(static_cast<int>(std::size(choices)))]);
        }
        // Edits can write back the old value or undo each other. Such a file is sound and would
        // count as opened without testing anything.
        if (m == sound) continue;
        vt::write_file(path, m);
        vesk_errno = 0;
        db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        if (db == nullptr) {
            refused++;
            ASSERT_TRUE(vesk_errno == VESK_ERR_FILE_READ || vesk_errno == VESK_ERR_BAD_MAGIC)
                << "iteration " << iter << ": code " << vesk_errno;
            ASSERT_EQ(vt::read_file(path), m) << "iteration " << iter;
            continue;
        }
        // The parent only finds out whether the damaged file opens. The lookups run in a child,
        // because the library's fatal exit ends the process that meets it, and a crash would end
        // the whole test run.
        vesk_close(db);
        opened++;
        vt::ChildResult r = vt::run_child([&] {
            // A lookup that never returns is ended by SIGALRM after 30 seconds; exited is then
            // false and the signal appears in the message.
            alarm(30);
            vesk_file_info *h = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
            CHILD_CHECK(h != nullptr);
            for (const std::string &k : keys) {
                // The results do not matter, since damage may hide a key. A key that is not found
                // gives a null dptr, which free accepts.
                std::free(vesk_fetch(h, D(k)).dptr);
                vesk_exists(h, D(k));
            }
            size_t steps = 0;
            for (datum k = vesk_firstkey(h); k.dptr;) {
                // Damage may make a walk return keys twice or go round in a circle. 300 steps
                // leave ample room above the 112 stored keys and still end an endless walk.
                CHILD_CHECK(++steps <= 2 * keys.size());
                // The next key is looked up from k, so k may be freed only after this call.
                datum n = vesk_nextkey(h, k);
                std::free(k.dptr);
                k = n;
            }
            vesk_close(h);
        });
        // Two endings are accepted: exit status 0, or status 255 with an error output that begins
        // with "vesk fatal: ". rfind with position 0 matches at the start only.
        const bool ok = r.exited && (r.status == 0 || (r.status == 255 && r.err.rfind("vesk fatal: ", 0) == 0));
        ASSERT_TRUE(ok) << "iteration " << iter << ": status " << r.status << " signal " << r.signal << "\n" << r.err;
    }
    // Both outcomes must occur. If every file were refused or every file opened, one half of the
    // loop would have tested nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
#endif
}

} // namespace
