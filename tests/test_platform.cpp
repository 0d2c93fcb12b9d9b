// test_platform.cpp - the platform file calls of src/vesksys.h as the engine
// relies on them on every system (raw bytes, exclusive creation, the write
// bit of the mode, symbolic links refused), and the replacement of an open
// database by its rebuilt file that reorganisation makes: after it the
// database's name refers to a working, locked database.  Windows needs its
// own way there (an open file cannot be replaced), so its failure path is
// tested too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

namespace fs = std::filesystem;
using vt::D;
using vt::take;

std::string read_all(int fd) {
    const int64_t n = vesk_io::length(fd);
    if (n < 0) return "<no length>";
    std::string s(static_cast<size_t>(n), '\0');
    if (!vesk_io::read_at(fd, s.data(), n, 0)) return "<read failed>";
    return s;
}

// --- file calls -----------------------------------------------------------

TEST(FileCalls, BytesGoThroughUntranslated) {
    vt::TempDir dir;
    const std::string path = dir.file("raw");
    const std::string bytes("a\nb\r\n\x1a" "c\0d\n", 10);
    int fd = vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_io::write_at(fd, bytes.data(), 10, 0));
    EXPECT_EQ(vesk_io::length(fd), 10);
    char c = 0;
    ASSERT_TRUE(vesk_io::read_at(fd, &c, 1, 3));
    EXPECT_EQ(c, '\r');
    EXPECT_FALSE(vesk_io::read_at(fd, &c, 1, 10)) << "a read past the end succeeded";
    EXPECT_EQ(errno, 0) << "the end of the file is no error";
    EXPECT_EQ(read_all(fd), bytes);
    ASSERT_EQ(vesk_sys::close_file(fd), 0);
    EXPECT_EQ(vt::file_size(path), 10);

    fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), bytes);
    EXPECT_FALSE(vesk_io::write_at(fd, "x", 1, 0)) << "a read-only descriptor wrote";
    vesk_sys::close_file(fd);

    fd = vesk_sys::open_file(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vesk_io::truncate(fd, 0), 0);
    EXPECT_EQ(vesk_io::length(fd), 0);
    vesk_sys::close_file(fd);
}

TEST(FileCalls, OpenFailuresSetErrno) {
    vt::TempDir dir;
    const std::string path = dir.file("f");
    errno = 0;
    EXPECT_EQ(vesk_sys::open_file(path.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    vesk_sys::close_file(fd);
    // Reorganisation tells a leftover temporary file by EEXIST.
    errno = 0;
    EXPECT_EQ(vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
}

// A file created without the write bit is read-only, and file_mode reports
// the bit that reorganisation hands on to the rebuilt file.
TEST(FileCalls, TheWriteBitOfTheModeIsKept) {
    vt::TempDir dir;
    for (int mode : {0644, 0444}) {
        const std::string path = dir.file(vt::numbered("m", mode));
        int fd = vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT, mode);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(vesk_sys::file_mode(fd) & 0200, mode & 0200) << std::oct << mode;
        vesk_sys::close_file(fd);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add); // so that the directory can go
    }
}

TEST(FileCalls, OnlyRegularFilesArePlain) {
    vt::TempDir dir;
    const std::string file = dir.file("f");
    vt::write_file(file, {1, 2, 3});
    EXPECT_TRUE(vesk_sys::is_plain_file(file.c_str()));
    EXPECT_FALSE(vesk_sys::is_plain_file(dir.path().c_str()));
    EXPECT_FALSE(vesk_sys::is_plain_file(dir.file("missing").c_str()));
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows and are not made by the tests";
#else
    const std::string link = dir.file("l");
    fs::create_symlink(file, link);
    EXPECT_FALSE(vesk_sys::is_plain_file(link.c_str()));
    errno = 0;
    EXPECT_EQ(vesk_sys::open_file(link.c_str(), O_RDONLY | O_NOFOLLOW, 0), -1);
    EXPECT_EQ(errno, ELOOP);
#endif
}

// --- replacing an open file -----------------------------------------------

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        old_fd = make(to, "old contents", true);
        new_fd = make(from, "new contents", true);
        ASSERT_GE(old_fd, 0);
        ASSERT_GE(new_fd, 0);
    }
    void TearDown() override {
        if (old_fd >= 0) vesk_sys::close_file(old_fd);
        if (new_fd >= 0) vesk_sys::close_file(new_fd);
    }
    int make(const std::string &path, const std::string &contents, bool locked) {
        int fd = vesk_sys::open_file(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) return fd;
        if (!vesk_io::write_at(fd, contents.data(), static_cast<int64_t>(contents.size()), 0))
            ADD_FAILURE() << "cannot write " << path;
        if (locked && vesk_sys::lock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
        return fd;
    }
    // True when another descriptor could take an exclusive lock on `path`.
    bool lockable(const std::string &path) {
        int fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        bool ok = vesk_sys::lock(fd, LOCK_EX | LOCK_NB) == 0;
        vesk_sys::close_file(fd);
        return ok;
    }
    std::string contents(const std::string &path) {
        auto b = vt::read_file(path);
        return std::string(b.begin(), b.end());
    }
    vt::TempDir dir;
    std::string to = dir.file("db"), from = dir.file("#db#");
    int old_fd = -1, new_fd = -1;
};

// The name then refers to the new file, whose descriptor still works and
// still holds its lock; the old descriptor is released and closed.
TEST_F(ReplaceFile, NameTakesTheNewFileWhoseDescriptorKeepsWorkingAndLocked) {
    ASSERT_EQ(vesk_sys::replace_file(from.c_str(), to.c_str(), old_fd, true), 0);
    EXPECT_EQ(old_fd, -1);
    EXPECT_FALSE(vt::file_exists(from));
    EXPECT_EQ(contents(to), "new contents");
    EXPECT_FALSE(lockable(to)) << "the new file lost its lock";
    EXPECT_EQ(read_all(new_fd), "new contents");
    ASSERT_TRUE(vesk_io::write_at(new_fd, "!", 1, vesk_io::length(new_fd)));
    EXPECT_EQ(vesk_io::sync(new_fd), 0);
    EXPECT_EQ(contents(to), "new contents!");
    ASSERT_EQ(vesk_sys::lock(new_fd, LOCK_UN), 0);
    EXPECT_TRUE(lockable(to));
}

// Windows refuses to replace a file that another program holds open (the
// runtime's own open does not share deletion).  The old file must then be
// open and locked again for the caller, and the new file left in place.
TEST_F(ReplaceFile, RefusedReplacementGivesTheOldFileBack) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX renames over an open file; the refusal exists only on Windows";
#else
    const int holder = ::_open(to.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(vesk_sys::replace_file(from.c_str(), to.c_str(), old_fd, true), -1);
    ::_close(holder);
    ASSERT_GE(old_fd, 0);
    EXPECT_EQ(read_all(old_fd), "old contents");
    EXPECT_FALSE(lockable(to)) << "the old file was not locked again";
    EXPECT_EQ(contents(from), "new contents");
    EXPECT_EQ(read_all(new_fd), "new contents");
#endif
}

// --- reorganisation leaves a working database under the old name ----------

class Reorganized : public ::testing::Test {
protected:
    void fill(vesk_file_info *db, int n, const std::string &tag) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(vesk_store(db, D(vt::numbered("k", i)), D(tag + std::to_string(i)), VESK_STORE_REPLACE), 0);
    }
    void expect_all(vesk_file_info *db, int n, const std::string &tag) {
        for (int i = 0; i < n; i++) ASSERT_EQ(take(vesk_fetch(db, D(vt::numbered("k", i)))), tag + std::to_string(i));
    }
    int open_refusal(const std::string &path, int flags) {
        vesk_file_info *db = vesk_open(path.c_str(), 0, flags, 0644, nullptr);
        if (db == nullptr) return vesk_errno;
        vesk_close(db);
        return 0;
    }
    void rebuild_and_check(const std::string &path, const std::string &temp_name) {
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        fill(db, 400, "first");
        for (int i = 0; i < 400; i += 2) ASSERT_EQ(vesk_delete(db, D(vt::numbered("k", i))), 0);
        const int64_t before = vt::file_size(path);

        ASSERT_EQ(vesk_reorganize(db), 0) << vesk_strerror(vesk_errno);
        EXPECT_FALSE(vt::file_exists(temp_name));
        EXPECT_LT(vt::file_size(path), before);
        EXPECT_EQ(open_refusal(path, VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER) << "the rebuilt file is not locked";
        EXPECT_EQ(open_refusal(path, VESK_OPEN_READ), VESK_ERR_CANT_BE_READER);
        for (int i = 1; i < 400; i += 2) ASSERT_EQ(take(vesk_fetch(db, D(vt::numbered("k", i)))), "first" + std::to_string(i));
        fill(db, 400, "second"); // the handle writes on through the new file
        vesk_close(db);

        db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        expect_all(db, 400, "second");
        vesk_close(db);
        EXPECT_EQ(open_refusal(path, VESK_OPEN_WRITE), 0);
    }
    vt::TempDir dir;
};

TEST_F(Reorganized, HandleAndNameGoOnWithTheRebuiltFile) {
    rebuild_and_check(dir.file("db"), dir.file("#db#"));
}

TEST_F(Reorganized, BackslashesSeparateThePathOnWindows) {
#ifndef _WIN32
    GTEST_SKIP() << "'\\' is an ordinary file-name character on POSIX";
#else
    std::string d = dir.path();
    for (char &c : d)
        if (c == '/') c = '\\';
    rebuild_and_check(d + "\\db", d + "\\#db#");
#endif
}

// With the old file held open by another program Windows cannot replace it:
// the call fails with code 16 and the handle keeps working on the old file.
TEST_F(Reorganized, RefusedReplacementLeavesTheHandleOnTheOldFile) {
#ifndef _WIN32
    GTEST_SKIP() << "POSIX renames over an open file; the refusal exists only on Windows";
#else
    const std::string path = dir.file("db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    fill(db, 100, "v");
    const int holder = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(vesk_reorganize(db), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_REORGANIZE_FAILED);
    ::_close(holder);
    EXPECT_EQ(open_refusal(path, VESK_OPEN_WRITE), VESK_ERR_CANT_BE_WRITER) << "the old file was not locked again";
    expect_all(db, 100, "v");
    fill(db, 100, "w");
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    expect_all(db, 100, "w");
    vesk_close(db);
#endif
}

} // namespace
