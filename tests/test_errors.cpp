// test_errors.cpp - the error messages, the version banner, which calls
// reset vesk_errno, set it, or leave it alone, and the codes that
// vesk_geterror() keeps per handle and per thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "testutil.h"

namespace {

using vt::D;

TEST(ErrorsTest, MessageTable) {
    const char *const messages[] = {
        "No error",          "Malloc error",        "Block size error",        "File open error",
        "File write error",  "File seek error",     "File read error",         "Bad magic number",
        "Empty database",    "Can't be reader",     "Can't be writer",         "Reader can't delete",
        "Reader can't store", "Reader can't reorganize", "Unknown update",     "Item not found",
        "Reorganize failed", "Cannot replace",      "Illegal data",            "Option already set",
        "Illegal option",
    };
    static_assert(std::size(messages) == 21);
    for (int code = 0; code <= 20; code++) {
        EXPECT_STREQ(vesk_errlist[code], messages[code]) << code;
        EXPECT_EQ(vesk_strerror(code), vesk_errlist[code]) << code;
    }
    // Past the table: vesk's own two codes, and the library's (misspelt) fallback.
    EXPECT_STREQ(vesk_strerror(VESK_ERR_UNSPLITTABLE), "Bucket cannot be split");
    EXPECT_STREQ(vesk_strerror(VESK_ERR_FILE_TOO_LARGE), "File too large");
    EXPECT_STREQ(vesk_strerror(VESK_ERR_IO), "I/O error");
    EXPECT_STREQ(vesk_strerror(VESK_ERR_DAMAGED), "Database damaged");
    EXPECT_STREQ(vesk_strerror(VESK_ERR_NEEDS_ROLLBACK), "Interrupted update needs a writer to roll it back");
    EXPECT_STREQ(vesk_strerror(VESK_ERR_BAD_JOURNAL), "Journal refused");
    for (int code : {21, 29, 40, -1, 1000, INT_MAX, INT_MIN}) EXPECT_STREQ(vesk_strerror(code), "Unkown error") << code;
    vesk_errno = 42;
    vesk_strerror(3);
    EXPECT_EQ(vesk_errno, 42) << "vesk_strerror leaves vesk_errno alone";
}

TEST(ErrorsTest, VersionBanner) {
    EXPECT_STREQ(vesk_version, "This is VESK version 1.8.0, as of May 19, 1999.");
}

// Each call runs with vesk_errno preset to 77 on a database holding "k".
struct ErrnoCase {
    const char *call;
    // A std::function rather than a plain function pointer, because some of the cases capture
    // locals of the test.
    std::function<void(vesk_file_info *)> run;
    // Expected vesk_errno once run returns; 77 means the call did not touch the preset.
    int after;
};

TEST(ErrorsTest, WhichCallsResetOrKeepTheCode) {
    vt::TempDir dir;
    const std::string path = dir.file("e.db");
    const std::string empty_path = dir.file("empty.db");
    vesk_file_info *empty = vesk_open(empty_path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(empty, nullptr);
    int one = 1, bad = 5;
    const ErrnoCase cases[] = {
        {"fetch of a present key", [](vesk_file_info *db) { std::free(vesk_fetch(db, D("k")).dptr); }, 0},
        {"fetch of an absent key", [](vesk_file_info *db) { vesk_fetch(db, D("zz")); }, VESK_ERR_ITEM_NOT_FOUND},
        {"exists", [](vesk_file_info *db) { vesk_exists(db, D("k")); }, 77},
        {"exists of an absent key", [](vesk_file_info *db) { vesk_exists(db, D("zz")); }, 77},
        {"store", [](vesk_file_info *db) { vesk_store(db, D("n"), D("v"), VESK_STORE_INSERT); }, 0},
        {"store of a present key", [](vesk_file_info *db) { vesk_store(db, D("k"), D("v"), VESK_STORE_INSERT); },
         VESK_ERR_CANNOT_REPLACE},
        {"delete of an absent key", [](vesk_file_info *db) { vesk_delete(db, D("zz")); }, VESK_ERR_ITEM_NOT_FOUND},
        {"firstkey", [](vesk_file_info *db) { std::free(vesk_firstkey(db).dptr); }, 0},
        {"firstkey of an empty database",
         [&](vesk_file_info *) {
             datum k = vesk_firstkey(empty);
             EXPECT_EQ(k.dptr, nullptr);
         },
         0},
        {"sync", [](vesk_file_info *db) { vesk_sync(db); }, 0},
        {"fdesc", [](vesk_file_info *db) { vesk_fdesc(db); }, 77},
        {"describe",
         [](vesk_file_info *db) {
             vesk_handle_info info;
             vesk_describe(db, &info);
         },
         77},
        {"successful setopt", [&](vesk_file_info *db) { vesk_setopt(db, VESK_OPT_FAST_WRITE, &one, sizeof one); }, 77},
        {"rejected setopt", [&](vesk_file_info *db) { vesk_setopt(db, VESK_OPT_FAST_WRITE, &bad, sizeof bad); },
         VESK_ERR_OPT_REJECTED},
    };
    for (const ErrnoCase &c : cases) {
        SCOPED_TRACE(c.call);
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("k"), D("v"), VESK_STORE_INSERT), 0);
        vesk_errno = 77;
        c.run(db);
        EXPECT_EQ(vesk_errno, c.after) << vesk_strerror(vesk_errno);
        // The handle and the thread keep what the call left; a call that
        // leaves vesk_errno alone leaves them at the store's 0 (the
        // caller's 77 is not theirs).
        const int kept = c.after == 77 ? 0 : c.after;
        int sys = -1;
        EXPECT_EQ(vesk_geterror(db, &sys), kept);
        if (kept == 0) {
            EXPECT_EQ(sys, 0);
        }
        EXPECT_EQ(vesk_geterror(nullptr, nullptr), kept);
        vesk_errno = 77;
        vesk_close(db);
        EXPECT_EQ(vesk_errno, 77) << "close leaves vesk_errno alone";
    }
    vesk_close(empty);

    // A failed lookup's code survives a later call that does not reset it.
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vesk_errno, 0) << "a successful open resets";
    EXPECT_EQ(vesk_fetch(db, D("absent")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vesk_exists(db, D("k")), 1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vesk_setopt(db, 0, &one, sizeof one), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_OPT_REJECTED);
    EXPECT_STREQ(vesk_strerror(vesk_errno), "Unkown error");
    vesk_close(db);
}

// Each handle keeps its own last code, whatever the other handles and the
// caller's writes of vesk_errno did since; the thread's code follows its
// last call on any handle, a failed open included, with the open's errno;
// vesk_clearerror() clears one of them.
TEST(ErrorsTest, GetErrorKeepsACodePerHandleAndPerThread) {
    vt::TempDir dir;
    vesk_file_info *a = vesk_open(dir.file("a.db").c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    vesk_file_info *b = vesk_open(dir.file("b.db").c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(vesk_geterror(a, nullptr), 0) << "a new handle holds 0";
    ASSERT_EQ(vesk_store(a, D("k"), D("v"), VESK_STORE_INSERT), 0);
    EXPECT_EQ(vesk_store(a, D("k"), D("w"), VESK_STORE_INSERT), 1);
    EXPECT_EQ(vesk_delete(b, D("k")), -1);
    vesk_errno = 77;
    EXPECT_EQ(vesk_geterror(a, nullptr), VESK_ERR_CANNOT_REPLACE);
    EXPECT_EQ(vesk_geterror(b, nullptr), VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vesk_geterror(nullptr, nullptr), VESK_ERR_ITEM_NOT_FOUND) << "b's delete was the thread's last";

    int sys = 0;
    EXPECT_EQ(vesk_open(dir.file("missing.db").c_str(), 0, VESK_OPEN_READ, 0, nullptr), nullptr);
    EXPECT_EQ(vesk_geterror(nullptr, &sys), VESK_ERR_FILE_OPEN);
    EXPECT_EQ(sys, ENOENT);
    EXPECT_EQ(vesk_open(dir.file("a.db").c_str(), 0, VESK_OPEN_WRITE, 0, nullptr), nullptr);
    EXPECT_EQ(vesk_geterror(nullptr, nullptr), VESK_ERR_CANT_BE_WRITER);
    EXPECT_EQ(vesk_geterror(a, nullptr), VESK_ERR_CANNOT_REPLACE) << "a refused open is not the handle's";

    std::free(vesk_fetch(a, D("k")).dptr);
    EXPECT_EQ(vesk_geterror(a, &sys), 0);
    EXPECT_EQ(sys, 0);
    EXPECT_EQ(vesk_geterror(nullptr, nullptr), 0);
    EXPECT_EQ(vesk_geterror(b, nullptr), VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(vesk_errno, 0);

    // vesk_exists() leaves the code alone unless refused: cleared first,
    // the code tells an absent key from a refusal.
    vesk_clearerror(b);
    EXPECT_EQ(vesk_geterror(b, nullptr), 0);
    EXPECT_EQ(vesk_exists(b, D("absent")), 0);
    EXPECT_EQ(vesk_geterror(b, nullptr), 0) << "an absent key";
    EXPECT_EQ(vesk_exists(b, datum{nullptr, 1}), 0);
    EXPECT_EQ(vesk_geterror(b, nullptr), VESK_ERR_ILLEGAL_DATA) << "a refusal";
    vesk_clearerror(nullptr);
    EXPECT_EQ(vesk_geterror(nullptr, &sys), 0);
    EXPECT_EQ(sys, 0);
    EXPECT_EQ(vesk_geterror(b, nullptr), VESK_ERR_ILLEGAL_DATA) << "the thread's clear is not the handle's";
    EXPECT_EQ(vesk_errno, VESK_ERR_ILLEGAL_DATA) << "vesk_clearerror leaves vesk_errno alone";
    vesk_close(a);
    vesk_close(b);
}

} // namespace
