// test_reorg.cpp - vesk_reorganize: the temporary name beside the database,
// a rebuild with the same records under the same handle, and the cases
// where something else already stands under the temporary name (a stale
// leftover is removed; a foreign file, a symbolic link or a database that
// another handle holds locked make the call fail and are left alone), a
// failed rename, and a failure that removes the file this call created.
// The compact rebuild: a table of block sizes and record mixes (the file
// sound, the fewest buckets, nothing free but the last block's rest, later
// stores on it), refused arguments, keys that share every hash bit, rebuilds
// between random updates against a map, and a crash at every write, flush
// and rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#ifndef _WIN32
#include "child.h"
#endif
#include "faultio.h"
#include "testutil.h"
#include "veskcheck.h"
#include "vesksalvage.h"

using vt::D;
using vt::take;
namespace fs = std::filesystem;

namespace {

int problems(vesk_file_info *db) {
    return _vesk_check(db, 1, [](void *, long long off, const char *what) {
        ADD_FAILURE() << "check: " << off << ": " << what;
    }, nullptr);
}

using Model = std::map<std::string, std::string>;

// Every key of the model fetches its content, and the walk has no others.
void expect_holds(vesk_file_info *db, const Model &model) {
    for (auto &[k, v] : model) EXPECT_EQ(take(vesk_fetch(db, D(k))), v) << k;
    size_t n = 0;
    for (datum k = vesk_firstkey(db); k.dptr;) {
        EXPECT_TRUE(model.count(vt::S(k))) << "unexpected key " << vt::S(k);
        n++;
        datum next = vesk_nextkey(db, k);
        free(k.dptr);
        k = next;
    }
    EXPECT_EQ(n, model.size());
}

// Runs the test body in another working directory, restoring it after.
class InDirectory {
public:
    explicit InDirectory(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

class ReorgTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("abc");
        temp = dir.file("#abc#");
        db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 500; i++) put("key" + std::to_string(i), std::string(static_cast<size_t>(i % 150), 'a' + i % 26));
        for (int i = 0; i < 500; i += 3) del("key" + std::to_string(i));
    }
    void TearDown() override {
        if (db) vesk_close(db);
    }
    void put(const std::string &k, const std::string &v) {
        ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
        model[k] = v;
    }
    void del(const std::string &k) {
        ASSERT_EQ(vesk_delete(db, D(k)), 0);
        model.erase(k);
    }
    // A failed call: code 16, the database file unchanged, the handle still
    // working on it.
    void expect_refused(const std::vector<unsigned char> &before) {
        EXPECT_EQ(vesk_reorganize(db), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
        EXPECT_EQ(vt::read_file(path), before);
        EXPECT_EQ(problems(db), 0);
        expect_holds(db, model);
    }
    vt::TempDir dir;
    std::string path, temp;
    vesk_file_info *db = nullptr;
    Model model;
};

} // namespace

TEST_F(ReorgTest, RebuildKeepsRecordsAndTheHandlesSettings) {
    int v = 0;
    ASSERT_EQ(vesk_setopt(db, VESK_OPT_FAST_WRITE, &v, sizeof v), 0);
    const int64_t before = vt::file_size(path);
    vesk_errno = VESK_ERR_ITEM_NOT_FOUND;
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    EXPECT_FALSE(vt::file_exists(temp));
    EXPECT_LT(vt::file_size(path), before);
    EXPECT_EQ(db->fast_write, 0);
    EXPECT_EQ(db->cache_size, 100);
    EXPECT_EQ(db->header->block_size, 512);
    EXPECT_EQ(problems(db), 0);
    expect_holds(db, model);

    // The handle goes on with the new file, which it holds locked.
    EXPECT_EQ(vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_CANT_BE_WRITER);
    put("after", "reorganize");
    del("key1");
    EXPECT_EQ(problems(db), 0);
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(problems(db), 0);
    expect_holds(db, model);
}

TEST_F(ReorgTest, CacheSizeOptionGivesWayToTheDefault) {
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    int size = 20;
    ASSERT_EQ(vesk_setopt(db, VESK_OPT_CACHE_SIZE, &size, sizeof size), 0);
    ASSERT_EQ(db->cache_size, 20);
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_EQ(db->cache_size, 100);
    expect_holds(db, model);
}

TEST(Reorg, EmptyDatabaseStaysEmpty) {
    vt::TempDir dir;
    const std::string path = dir.file("empty.db");
    vesk_file_info *db = vesk_open(path.c_str(), 2048, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_EQ(db->header->block_size, 2048);
    EXPECT_EQ(db->cache_size, 100);
    EXPECT_EQ(vt::file_size(path), 3 * 2048);
    EXPECT_FALSE(vt::file_exists(dir.file("#empty.db#")));
    datum k = vesk_firstkey(db);
    EXPECT_EQ(k.dptr, nullptr);
    EXPECT_EQ(problems(db), 0);
    vesk_close(db);
}

// "abc" is rebuilt through "#abc#", "data/abc" through "data/#abc#": a
// foreign file under exactly that name blocks the call.
TEST(Reorg, TemporaryNameBesideTheDatabase) {
    vt::TempDir dir;
    InDirectory here(dir.path());
    fs::create_directory("data");
    for (auto [name, temp] : {std::pair{"abc", "#abc#"}, std::pair{"data/abc", "data/#abc#"}}) {
        SCOPED_TRACE(name);
        vesk_file_info *db = vesk_open(name, 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("k"), D("v"), 0), 0);
        vt::write_file(temp, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'});
        EXPECT_EQ(vesk_reorganize(db), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
        EXPECT_EQ(vt::read_file(temp).size(), 8u);
        fs::remove(temp);
        EXPECT_EQ(vesk_reorganize(db), 0);
        EXPECT_FALSE(vt::file_exists(temp));
        EXPECT_EQ(take(vesk_fetch(db, D("k"))), "v");
        vesk_close(db);
    }
}

// A leftover of an earlier rebuild that nobody holds is removed first: its
// records (one the database has deleted since, one it holds too) do not
// come back and do not make the copy fail.  An empty leftover goes too.
TEST_F(ReorgTest, StaleLeftoversAreRemovedFirst) {
    vesk_file_info *old = vesk_open(temp.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(vesk_store(old, D("key0"), D("deleted since"), 0), 0);
    ASSERT_EQ(vesk_store(old, D("key1"), D("stale content"), 0), 0);
    vesk_close(old);
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_FALSE(vt::file_exists(temp));
    EXPECT_EQ(vesk_exists(db, D("key0")), 0);
    expect_holds(db, model);

    vt::write_file(temp, {});
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_FALSE(vt::file_exists(temp));
    expect_holds(db, model);
}

// What the call did not create and cannot prove stale stays untouched.
TEST_F(ReorgTest, ForeignFilesUnderTheTemporaryNameStay) {
    const auto before = vt::read_file(path);
    {
        SCOPED_TRACE("a file that is not a database");
        const std::vector<unsigned char> text = {'k', 'e', 'e', 'p', '\n'};
        vt::write_file(temp, text);
        ::chmod(temp.c_str(), 0600);
        expect_refused(before);
        EXPECT_EQ(vt::read_file(temp), text);
#ifndef _WIN32 // Windows keeps no permission bits beyond the write bit
        struct stat st;
        ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        fs::remove(temp);
    }
#ifdef _WIN32
    std::cout << "[   NOTE   ] the symbolic-link cases are left out on Windows, where making links needs privileges\n";
#else
    {
        SCOPED_TRACE("a symbolic link to an unlocked database");
        const std::string target = dir.file("precious.db");
        vesk_file_info *other = vesk_open(target.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(vesk_store(other, D("mine"), D("keep out"), 0), 0);
        vesk_close(other);
        const auto target_bytes = vt::read_file(target);
        fs::create_symlink(target, temp);
        expect_refused(before);
        EXPECT_TRUE(fs::is_symlink(temp));
        EXPECT_EQ(fs::read_symlink(temp), target);
        EXPECT_EQ(vt::read_file(target), target_bytes);
        fs::remove(temp);
    }
    {
        SCOPED_TRACE("a dangling symbolic link");
        const std::string nowhere = dir.file("nowhere");
        fs::create_symlink(nowhere, temp);
        expect_refused(before);
        EXPECT_FALSE(vt::file_exists(nowhere));
        EXPECT_TRUE(fs::is_symlink(temp));
        fs::remove(temp);
    }
#endif
    {
        SCOPED_TRACE("a directory");
        fs::create_directory(temp);
        expect_refused(before);
        EXPECT_TRUE(fs::is_directory(temp));
        fs::remove(temp);
    }
    {
        SCOPED_TRACE("a database another handle holds");
        vesk_file_info *holder = vesk_open(temp.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(vesk_store(holder, D("held"), D("yes"), 0), 0);
        const auto held = vt::read_file(temp);
        expect_refused(before);
        EXPECT_EQ(vt::read_file(temp), held);
        EXPECT_EQ(take(vesk_fetch(holder, D("held"))), "yes");
        vesk_close(holder);
    }
}

// When the database's name has become a directory, the rename fails: the
// complete, flushed temporary file stays, the old file is untouched, and
// the handle goes on with it.  The next call removes that leftover.
TEST_F(ReorgTest, FailedRenameLeavesTheCompleteTemporaryFile) {
    const std::string moved = dir.file("abc.moved");
    fs::rename(path, moved);
    fs::create_directory(path);
    vt::write_file(path + "/inside", {'x'}); // a non-empty directory: no rename replaces it
    const auto before = vt::read_file(moved);
    EXPECT_EQ(vesk_reorganize(db), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
    EXPECT_EQ(vt::read_file(moved), before);
    ASSERT_TRUE(vt::file_exists(temp));
    expect_holds(db, model);

    vesk_file_info *left = vesk_open(temp.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(left, nullptr) << "the temporary file is a complete database";
    EXPECT_EQ(problems(left), 0);
    expect_holds(left, model);
    vesk_close(left);

    fs::remove_all(path);
    fs::rename(moved, path);
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_FALSE(vt::file_exists(temp));
    expect_holds(db, model);
}

// A rebuild that fails after the temporary file was created (here the new
// file cannot be written past a small file-size limit) removes that file.
TEST_F(ReorgTest, FailureAfterCreationRemovesTheTemporaryFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs setrlimit (a file-size limit) in a child process, which Windows lacks";
#else
    const auto before = vt::read_file(path);
    auto attempt = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const int r = vesk_reorganize(db);
        const bool ok = r == -1 && vesk_errno == VESK_ERR_REORGANIZE_FAILED && !vt::file_exists(temp) &&
                        vt::read_file(path) == before;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(vt::file_exists(temp));
    EXPECT_EQ(vt::read_file(path), before);
#endif
}

// ---- The compact rebuild ----------------------------------------------------

namespace {

// Opens a new database of block size bs holding one mix of records.
struct Mix {
    const char *name;
    void (*fill)(vesk_file_info *db, int bs, Model &model);
};

void put_in(vesk_file_info *db, Model &model, const std::string &k, const std::string &v) {
    ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0) << vesk_strerror(vesk_errno);
    model[k] = v;
}

const Mix MIXES[] = {
    {"empty", [](vesk_file_info *, int, Model &) {}},
    {"one record", [](vesk_file_info *db, int, Model &m) { put_in(db, m, "only", "record"); }},
    // Fewer records than the smallest bucket's 22 slots, empty key and content among them.
    {"one bucket",
     [](vesk_file_info *db, int, Model &m) {
         put_in(db, m, "", "");
         put_in(db, m, "k", "");
         for (int i = 0; i < 18; i++) put_in(db, m, vt::numbered("small", i), std::string(static_cast<size_t>(i), 's'));
     }},
    {"large records",
     [](vesk_file_info *db, int bs, Model &m) {
         for (int i = 0; i < 30; i++)
             put_in(db, m, vt::numbered("large", i), std::string(static_cast<size_t>(bs * (i % 3 + 1) + i), 'L'));
     }},
    {"half deleted",
     [](vesk_file_info *db, int, Model &m) {
         for (int i = 0; i < 1500; i++)
             put_in(db, m, vt::numbered("key", i), std::string(static_cast<size_t>(i % 150), static_cast<char>('a' + i % 26)));
         for (int i = 0; i < 1500; i += 2) {
             ASSERT_EQ(vesk_delete(db, D(vt::numbered("key", i))), 0);
             m.erase(vt::numbered("key", i));
         }
     }},
};

// True when no two buckets could be one: the hash range of every bucket's
// parent prefix (one bit fewer) holds more records than a bucket's slots.
// That is the fewest buckets the hashes allow.
void expect_fewest_buckets(vesk_file_info *db) {
    const int dir_bits = db->header->dir_bits;
    const int entries = 1 << dir_bits;
    std::vector<int> count_at(static_cast<size_t>(entries), 0), bits_at(static_cast<size_t>(entries), 0);
    for (int i = 0; i < entries; i++) {
        if (i > 0 && db->dir[i] == db->dir[i - 1]) continue;
        _vesk_get_bucket(db, i);
        count_at[static_cast<size_t>(i)] = db->bucket->count;
        bits_at[static_cast<size_t>(i)] = db->bucket->bucket_bits;
        EXPECT_EQ(db->bucket->av_count, 0) << "bucket " << i << " lists free space";
    }
    for (int i = 0; i < entries; i++) {
        if (i > 0 && db->dir[i] == db->dir[i - 1]) continue;
        const int b = bits_at[static_cast<size_t>(i)];
        if (b == 0) continue;
        const int span = 1 << (dir_bits - b + 1);
        const int start = i / span * span;
        int records = 0;
        for (int j = start; j < start + span; j++) records += count_at[static_cast<size_t>(j)];
        EXPECT_GT(records, db->header->bucket_elems) << "the buckets under entries " << start << " to "
                                                     << start + span - 1 << " fit in one";
    }
}

struct CompactCase {
    int block_size; // of the database
    int rebuilt;    // the block size asked of the rebuild (0: the same)
};

class CompactRebuild : public testing::TestWithParam<CompactCase> {};

} // namespace

// Every mix at every block size: the rebuilt file is sound, holds the
// records, has the fewest buckets, lists nothing free but the rest of the
// last block, is no larger than the file it replaces (same block size), and
// later stores split its full buckets as any other file's.
TEST_P(CompactRebuild, SmallestSoundFileThatGrowsOnAsAnyOther) {
    const CompactCase c = GetParam();
    const int bs = c.rebuilt != 0 ? c.rebuilt : c.block_size;
    for (const Mix &mix : MIXES) {
        SCOPED_TRACE(mix.name);
        vt::TempDir dir;
        const std::string path = dir.file("c.db");
        vesk_file_info *db = vesk_open(path.c_str(), c.block_size, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        Model model;
        mix.fill(db, c.block_size, model);
        const int64_t before = vt::file_size(path);
        ASSERT_EQ(vesk_reorganize_with(db, c.rebuilt, 0), 0) << vesk_strerror(vesk_errno);
        EXPECT_FALSE(vt::file_exists(dir.file("#c.db#")));
        EXPECT_EQ(db->header->block_size, bs);
        EXPECT_EQ(problems(db), 0);
        expect_holds(db, model);
        expect_fewest_buckets(db);
        vesk_check_stats st{};
        ASSERT_EQ(_vesk_check_stats(db, 1, nullptr, nullptr, &st), 0);
        EXPECT_LT(st.free_bytes, bs) << "only the rest of the last block";
        EXPECT_EQ(st.unlisted_bytes, 0);
        EXPECT_EQ(st.avail_blocks, 0);
        EXPECT_EQ(st.next_block - st.file_size, st.free_bytes) << "the rest of the last block is never written";
        if (c.rebuilt == 0) {
            EXPECT_LE(st.file_size, before);
        }
        // The salvage reads it as any sound file: every record through the
        // directory, nothing lost (its notes, which cost nothing, aside).
        vesk_salvage_stats ss{};
        vesk_salvage_calls calls{};
        calls.report = [](void *, long long off, int lost, const char *, int, const char *what) {
            if (lost != 0) ADD_FAILURE() << "salvage lost at " << off << ": " << what;
        };
        ASSERT_EQ(_vesk_salvage(vesk_fdesc(db), &calls, &ss), 0);
        EXPECT_EQ(ss.directory_used, 1);
        EXPECT_EQ(ss.records, static_cast<long long>(model.size()));
        EXPECT_EQ(ss.images, 0);
        // A second rebuild of the compact file gives the same bytes.
        const auto image = vt::read_file(path);
        ASSERT_EQ(vesk_reorganize(db), 0);
        EXPECT_EQ(vt::read_file(path), image);

        // Stores into its full buckets split them; deletes and the avail
        // tables work on it as on any file.
        for (int i = 0; i < 400; i++) put_in(db, model, vt::numbered("later", i), std::string(static_cast<size_t>(i % 90), 'n'));
        for (int i = 0; i < 400; i += 3) {
            ASSERT_EQ(vesk_delete(db, D(vt::numbered("later", i))), 0);
            model.erase(vt::numbered("later", i));
        }
        EXPECT_EQ(problems(db), 0);
        vesk_close(db);
        db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(problems(db), 0);
        expect_holds(db, model);
        vesk_close(db);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CompactRebuild,
                         testing::Values(CompactCase{512, 0}, CompactCase{1024, 0}, CompactCase{4096, 0},
                                         CompactCase{65536, 0}, CompactCase{512, 4096}, CompactCase{4096, 512},
                                         CompactCase{1024, 65536}, CompactCase{65536, 1024}),
                         [](const testing::TestParamInfo<CompactCase> &i) {
                             // Appended piece by piece: GCC 12 at -O3 flags "b" + std::to_string(...) (-Wrestrict).
                             std::string name = "b";
                             name.append(std::to_string(i.param.block_size));
                             if (i.param.rebuilt) name.append("_to_").append(std::to_string(i.param.rebuilt));
                             return name;
                         });

// Bad arguments are refused before anything is created; a reader's and an
// open transaction's refusals come first.
TEST_F(ReorgTest, BadBlockSizeOrFlagIsRefusedAndNothingChanges) {
    const auto before = vt::read_file(path);
    const struct {
        int block_size, flags, code;
    } cases[] = {
        {1000, 0, VESK_ERR_BLOCK_SIZE},
        {256, 0, VESK_ERR_BLOCK_SIZE},
        {-512, 0, VESK_ERR_BLOCK_SIZE},
        {1 << 29, 0, VESK_ERR_BLOCK_SIZE},
        {0, 2, VESK_ERR_OPT_REJECTED},
        {0, -1, VESK_ERR_OPT_REJECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.block_size) + " " + std::to_string(c.flags));
        EXPECT_EQ(vesk_reorganize_with(db, c.block_size, c.flags), -1);
        EXPECT_EQ(vesk_errno, c.code);
        EXPECT_FALSE(vt::file_exists(temp));
        EXPECT_EQ(vt::read_file(path), before);
    }
    expect_holds(db, model);
    vesk_file_info *reader = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(vesk_reorganize_with(reader, 1000, 2), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_READER_CANT_REORGANIZE);
    vesk_close(reader);
    ASSERT_EQ(vesk_begin(db), 0);
    EXPECT_EQ(vesk_reorganize_with(db, 1000, 0), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_TX_OPEN);
    ASSERT_EQ(vesk_rollback(db), 0);
}

// Keys crafted to share all 31 hash bits: as many as a bucket of 1024
// bytes holds rebuild at that size, but no bucket of 512 bytes can hold
// them, so neither rebuild to 512 makes a file (code 16, nothing left).
// Whatever their order in the old file, they come out in one order.
TEST(Reorg, KeysThatShareEveryHashBitFailOnlyWhereNoBucketHoldsThem) {
    // b0 + 32 b1 + 1024 b2 is the same for all: the hash sums the bytes shifted.
    std::vector<std::string> keys;
    for (int b2 = -3; b2 <= 3; b2++)
        for (int t = -3; t <= 3; t++)
            keys.push_back({static_cast<char>(-32 * t), static_cast<char>(t - 32 * b2), static_cast<char>(b2)});
    keys.resize(30);
    for (const std::string &k : keys) ASSERT_EQ(_vesk_hash(D(k)), _vesk_hash(D(keys[0])));
    vt::TempDir dir;
    const std::string path = dir.file("h.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    Model model;
    for (int i = 0; i < 300; i++) put_in(db, model, vt::numbered("plain", i), "p");
    for (const std::string &k : keys) put_in(db, model, k, "same hash");
    ASSERT_EQ(vesk_reorganize(db), 0);
    EXPECT_EQ(problems(db), 0);
    expect_holds(db, model);
    const auto before = vt::read_file(path);
    for (int flags : {0, VESK_REORG_RECORD_BY_RECORD}) {
        EXPECT_EQ(vesk_reorganize_with(db, 512, flags), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
        EXPECT_FALSE(vt::file_exists(dir.file("#h.db#")));
        EXPECT_EQ(vt::read_file(path), before);
    }
    expect_holds(db, model);

    // The compact file follows from the records alone: the same records
    // stored in another order, in a file of another block size with deletes
    // behind it, rebuild to the same bytes (keys that share a hash included).
    const std::string other = dir.file("other.db");
    vesk_file_info *db2 = vesk_open(other.c_str(), 4096, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db2, nullptr);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_EQ(vesk_store(db2, D(*k), D("same hash"), 0), 0);
    for (int i = 299; i >= 0; i--) ASSERT_EQ(vesk_store(db2, D(vt::numbered("plain", i)), D("gone"), 0), 0);
    for (int i = 299; i >= 0; i--) ASSERT_EQ(vesk_store(db2, D(vt::numbered("plain", i)), D("p"), 1), 0);
    ASSERT_EQ(vesk_reorganize_with(db2, 1024, 0), 0);
    EXPECT_EQ(vt::read_file(other), vt::read_file(path));
    vesk_close(db2);
    vesk_close(db);
}

// Records stored, replaced and deleted at random between compact rebuilds
// (to block sizes 512 to 65536 in turn) agree with a map after every
// rebuild, and the file stays sound.
TEST(Reorg, CompactRebuildsBetweenUpdatesAgreeWithAMap) {
    vt::TempDir dir;
    const std::string path = dir.file("m.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    Model model;
    vt::SplitMix r{77};
    for (int size : {512, 0, 65536, 2048, 512, 8192, 1024}) {
        SCOPED_TRACE(size);
        for (int i = 0; i < 700; i++) {
            const std::string k = vt::numbered("m", r.below(900));
            if (r.below(100) < 30) {
                const int got = vesk_delete(db, D(k));
                EXPECT_EQ(got == 0, model.erase(k) == 1);
            } else {
                put_in(db, model, k, std::string(static_cast<size_t>(r.below(300)), static_cast<char>('a' + r.below(26))));
            }
        }
        ASSERT_EQ(vesk_reorganize_with(db, size, 0), 0) << vesk_strerror(vesk_errno);
        EXPECT_EQ(problems(db), 0);
        expect_holds(db, model);
    }
    vesk_close(db);
}

#ifndef _WIN32
// A crash at any write, flush or rename of the compact rebuild leaves the
// database whole: it opens with every record, before the rename as the old
// file, after it as the new one, and the next rebuild removes what the
// crash left under the temporary name.
TEST(Reorg, CrashAnywhereInTheCompactRebuildLeavesTheDatabaseWhole) {
    for (int bs : {512, 1024, 4096, 65536}) {
        SCOPED_TRACE(bs);
        vt::TempDir dir;
        const std::string path = dir.file("k.db"), temp = dir.file("#k.db#");
        Model model;
        {
            vesk_file_info *db = vesk_open(path.c_str(), bs, VESK_OPEN_NEW, 0644, nullptr);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < 900; i++) put_in(db, model, vt::numbered("k", i), std::string(static_cast<size_t>(i % 200), 'c'));
            for (int i = 0; i < 900; i += 4) {
                ASSERT_EQ(vesk_delete(db, D(vt::numbered("k", i))), 0);
                model.erase(vt::numbered("k", i));
            }
            vesk_close(db);
        }
        const auto image = vt::read_file(path);
        for (vt::FaultIo::Kind kind : {vt::FaultIo::WRITE, vt::FaultIo::SYNC, vt::FaultIo::RENAME}) {
            for (vt::FaultIo::Action action : {vt::FaultIo::STOP_BEFORE, vt::FaultIo::STOP_AFTER}) {
                for (long n = 1;; n++) {
                    SCOPED_TRACE("call " + std::to_string(n) + " of kind " + std::to_string(kind) + ", action " +
                                 std::to_string(action));
                    const vt::ChildResult child = vt::run_child([&] {
                        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
                        CHILD_CHECK(db != nullptr);
                        vt::FaultIo io;
                        io.arm(kind, n, action, 0, 7);
                        CHILD_CHECK(vesk_reorganize(db) == 0);
                        _exit(8);
                    });
                    ASSERT_TRUE(child.exited && (child.status == 7 || child.status == 8)) << child.err;
                    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
                    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
                    EXPECT_EQ(problems(db), 0);
                    expect_holds(db, model);
                    ASSERT_EQ(vesk_reorganize(db), 0) << vesk_strerror(vesk_errno);
                    EXPECT_FALSE(vt::file_exists(temp));
                    vesk_close(db);
                    vt::write_file(path, image);
                    if (n == 1) {
                        EXPECT_EQ(child.status, 7) << "the rebuild makes such a call";
                    }
                    if (child.status == 8) break; // the rebuild made fewer calls than n
                }
            }
        }
    }
}
#endif
