// test_reorg.cpp - vesk_reorganize: the temporary name beside the database,
// a rebuild with the same records under the same handle, and the cases
// where something else already stands under the temporary name (a stale
// leftover is removed; a foreign file, a symbolic link or a database that
// another handle holds locked make the call fail and are left alone), a
// failed rename, and a failure that removes the file this call created.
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

#include "testutil.h"
#include "veskcheck.h"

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
