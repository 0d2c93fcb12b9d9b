// test_ndbm.cpp - the ndbm-style interface: file names, the translation of
// open flags, the library-owned result buffers, the walk, store flags, the
// descriptors, refusals of a null DBM * and the error state.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <ndbm.h>

#include "testutil.h"

using vt::D;
using vt::S;

static_assert(DBM_INSERT == 0 && DBM_REPLACE == 1);

namespace {

// A temporary directory with the base name "db" in it and a known umask.
class Ndbm : public ::testing::Test {
protected:
    void SetUp() override { old_mask_ = umask(022); }
    void TearDown() override { umask(old_mask_); }

    std::string base() const { return dir_.file("db"); }
    std::string pag() const { return dir_.file("db.pag"); }

    // Creates db.pag with one record, "old" -> "kept", through the native API.
    void make_database() const {
        vesk_file_info *db = vesk_open(pag().c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("old"), D("kept"), VESK_STORE_REPLACE), 0);
        vesk_close(db);
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    vt::TempDir dir_;
    mode_t old_mask_ = 0;
};

#ifndef _WIN32
int permissions(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
#endif

TEST_F(Ndbm, OpenCreatesOnlyThePagFileAndBothDescriptorsAreTheHandles) {
    DBM *db = dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    // The writer's rollback journal stands beside the database while it is open.
    EXPECT_EQ(entries(), (std::vector<std::string>{"db.pag", "db.pag-journal"}));
    EXPECT_EQ(vt::le32(vt::read_file(pag()), 4), 1024); // default block size
    EXPECT_EQ(dbm_dirfno(db), vesk_fdesc(db));
    EXPECT_EQ(dbm_pagfno(db), vesk_fdesc(db));
    EXPECT_EQ(dbm_rdonly(db), 0);
    EXPECT_EQ(dbm_store(db, D("k"), D("v"), DBM_INSERT), 0);
    dbm_close(db);
    EXPECT_EQ(entries(), std::vector<std::string>{"db.pag"});

    // The file is an ordinary vesk database.
    vesk_file_info *native = vesk_open(pag().c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(native, D("k"))), "v");
    vesk_close(native);
}

// How each combination of open flags opens a missing or an existing database.
struct FlagCase {
    const char *name;
    int flags;
    bool existing;       // db.pag holds a database with "old" -> "kept" beforehand
    bool opens;          // dbm_open returns a handle
    int rdonly;          // dbm_rdonly of the handle
    bool kept;           // "old" is still there
    int created_perm;    // permission bits of a file this open created (-1: none created)
};

const FlagCase flag_cases[] = {
    {"RdonlyMissing", O_RDONLY, false, false, 0, false, -1},
    {"RdonlyExisting", O_RDONLY, true, true, 1, true, -1},
    {"WronlyExistingIsAReader", O_WRONLY, true, true, 1, true, -1},
    {"WronlyMissing", O_WRONLY, false, false, 0, false, -1},
    {"RdwrCreatMissing", O_RDWR | O_CREAT, false, true, 0, false, 0640},
    {"RdwrCreatExisting", O_RDWR | O_CREAT, true, true, 0, true, -1},
    {"RdwrCreatExclIgnored", O_RDWR | O_CREAT | O_EXCL, true, true, 0, true, -1},
    {"RdwrCreatTruncEmpties", O_RDWR | O_CREAT | O_TRUNC, true, true, 0, false, -1},
    {"TruncAloneEmpties", O_TRUNC, true, true, 0, false, -1},
    {"RdwrTruncEmpties", O_RDWR | O_TRUNC, true, true, 0, false, -1},
    {"CreatTruncMissing", O_CREAT | O_TRUNC, false, true, 0, false, 0640},
    {"RdwrAloneExisting", O_RDWR, true, true, 0, true, -1},
    // O_RDWR alone names no mode: 0666 less the umask (022); O_CREAT alone
    // creates with the caller's mode, as open() does.
    {"RdwrAloneMissingMode0666", O_RDWR, false, true, 0, false, 0644},
    {"CreatAloneMissingGetsTheMode", O_CREAT, false, true, 0, false, 0640},
    {"WronlyCreatIsCreatAlone", O_WRONLY | O_CREAT, false, true, 0, false, 0640},
    {"CreatAloneExisting", O_CREAT, true, true, 0, true, -1},
};

void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }

class NdbmFlags : public Ndbm, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(NdbmFlags, OpensAsTheTableSays) {
    const FlagCase &c = GetParam();
    if (c.existing) make_database();
    DBM *db = dbm_open(base().c_str(), c.flags, 0640);
    if (!c.opens) {
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
        EXPECT_FALSE(vt::file_exists(pag()));
        return;
    }
    ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
    EXPECT_EQ(dbm_rdonly(db), c.rdonly);
    EXPECT_EQ(S(dbm_fetch(db, D("old"))), c.kept ? "kept" : "<null>");
    if (c.rdonly) {
        EXPECT_EQ(dbm_store(db, D("new"), D("x"), DBM_REPLACE), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_READER_CANT_STORE);
        EXPECT_EQ(dbm_delete(db, D("old")), -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_READER_CANT_DELETE);
    } else {
        EXPECT_EQ(dbm_store(db, D("new"), D("x"), DBM_REPLACE), 0);
    }
    dbm_close(db);
#ifndef _WIN32 // Windows keeps no permission bits beyond read-only
    if (c.created_perm >= 0) {
        EXPECT_EQ(permissions(pag()), c.created_perm);
    }
    if (c.existing) {
        EXPECT_EQ(permissions(pag()), 0644);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, NdbmFlags, ::testing::ValuesIn(flag_cases),
                         [](const ::testing::TestParamInfo<FlagCase> &i) { return std::string(i.param.name); });

TEST_F(Ndbm, EveryOpenFailureIsReportedAsFileOpen) {
    // Native codes 8 (empty file), 6 (short file) and 7 (not a database)
    // become 3, and so does 10 (locked) below.
    struct Bad {
        std::vector<unsigned char> bytes;
        int native;
        std::vector<int> flags;
    };
    const Bad bad[] = {
        {{}, VESK_ERR_EMPTY_DATABASE, {O_RDONLY}}, // a writer would initialise the empty file
        {{'a', 'b', 'c'}, VESK_ERR_FILE_READ, {O_RDONLY, O_RDWR | O_CREAT}},
        {std::vector<unsigned char>(100, 'x'), VESK_ERR_BAD_MAGIC, {O_RDONLY, O_RDWR | O_CREAT, O_RDWR}},
    };
    for (const Bad &b : bad) {
        vt::write_file(pag(), b.bytes);
        vesk_file_info *native = vesk_open(pag().c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        EXPECT_EQ(native, nullptr);
        EXPECT_EQ(vesk_errno, b.native);
        for (int flags : b.flags) {
            EXPECT_EQ(dbm_open(base().c_str(), flags, 0644), nullptr) << flags;
            EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN) << flags;
        }
        EXPECT_EQ(vt::read_file(pag()), b.bytes); // untouched
    }

    make_database();
    DBM *writer = dbm_open(base().c_str(), O_RDWR, 0);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    dbm_close(writer);

    EXPECT_EQ(dbm_open(nullptr, O_RDWR | O_CREAT, 0644), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
}

TEST_F(Ndbm, FetchBufferBelongsToTheLibraryAndIsReplacedByTheNextFetch) {
    DBM *db = dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, D("a"), D("alpha"), DBM_INSERT), 0);
    ASSERT_EQ(dbm_store(db, D("b"), D("beta"), DBM_INSERT), 0);
    ASSERT_EQ(dbm_store(db, D("e"), D(""), DBM_INSERT), 0);

    datum a = dbm_fetch(db, D("a"));
    EXPECT_EQ(S(a), "alpha");
    EXPECT_EQ(_vesk_fetch_val, a.dptr);
    datum b = dbm_fetch(db, D("b")); // frees a's buffer (LSan reports it otherwise)
    EXPECT_EQ(S(b), "beta");
    EXPECT_EQ(_vesk_fetch_val, b.dptr);
    datum e = dbm_fetch(db, D("e"));
    EXPECT_NE(e.dptr, nullptr);
    EXPECT_EQ(e.dsize, 0);
    EXPECT_EQ(_vesk_fetch_val, e.dptr);

    datum none = dbm_fetch(db, D("absent")); // also frees the previous buffer
    EXPECT_EQ(none.dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(_vesk_fetch_val, nullptr);

    // The buffer outlives the handle it came from.
    datum last = dbm_fetch(db, D("a"));
    dbm_close(db);
    EXPECT_EQ(_vesk_fetch_val, last.dptr);
    EXPECT_EQ(S(last), "alpha");
}

TEST_F(Ndbm, WalkReturnsEveryKeyOnceThenNullForEver) {
    DBM *db = dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    datum first = dbm_firstkey(db);
    EXPECT_EQ(first.dptr, nullptr); // empty database
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
    EXPECT_EQ(_vesk_memory.dptr, nullptr);

    std::set<std::string> stored;
    for (int i = 0; i < 600; i++) { // enough for several splits
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(dbm_store(db, D(k), D(std::string(40, 'v')), DBM_INSERT), 0);
        stored.insert(k);
    }
    std::multiset<std::string> seen;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
        EXPECT_EQ(_vesk_memory.dptr, k.dptr);
        seen.insert(S(k));
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), stored);
    EXPECT_EQ(seen.size(), stored.size());
    EXPECT_EQ(_vesk_memory.dptr, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(dbm_nextkey(db).dptr, nullptr);

    // A new walk starts over.
    datum again = dbm_firstkey(db);
    ASSERT_NE(again.dptr, nullptr);
    EXPECT_TRUE(stored.count(S(again)));
    dbm_close(db);
}

TEST_F(Ndbm, StoreFlagsInsertAndReplaceAndDelete) {
    DBM *db = dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dbm_store(db, D("k"), D("one"), DBM_INSERT), 0);
    EXPECT_EQ(dbm_store(db, D("k"), D("two"), DBM_INSERT), 1);
    EXPECT_EQ(vesk_errno, VESK_ERR_CANNOT_REPLACE);
    EXPECT_EQ(S(dbm_fetch(db, D("k"))), "one");
    EXPECT_EQ(dbm_store(db, D("k"), D("three"), DBM_REPLACE), 0);
    EXPECT_EQ(S(dbm_fetch(db, D("k"))), "three");

    EXPECT_EQ(dbm_store(db, datum{nullptr, 0}, D("x"), DBM_REPLACE), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ILLEGAL_DATA);

    EXPECT_EQ(dbm_delete(db, D("k")), 0);
    EXPECT_EQ(dbm_fetch(db, D("k")).dptr, nullptr);
    EXPECT_EQ(dbm_delete(db, D("k")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    dbm_close(db);
}

TEST_F(Ndbm, NativeAndNdbmHandlesAreInterchangeable) {
    make_database();
    vesk_file_info *native = vesk_open(pag().c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(S(dbm_fetch(native, D("old"))), "kept");
    EXPECT_EQ(dbm_rdonly(native), 0);
    vesk_close(native);

    DBM *db = dbm_open(base().c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(vt::take(vesk_fetch(db, D("old"))), "kept");
    dbm_close(db);

    // The native mode 7 is a writer, so not read-only.
    vesk_file_info *existing = vesk_open(pag().c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(dbm_rdonly(existing), 0);
    vesk_close(existing);
}

TEST_F(Ndbm, NullDbmIsRefusedWithFileOpenAndLeavesTheBuffersAlone) {
    DBM *db = dbm_open(base().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, D("a"), D("alpha"), DBM_INSERT), 0);
    ASSERT_EQ(dbm_store(db, D("b"), D("beta"), DBM_INSERT), 0);
    datum fetched = dbm_fetch(db, D("a"));
    datum key = dbm_firstkey(db);
    ASSERT_NE(key.dptr, nullptr);

    auto refused = [](int result) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
        vesk_errno = VESK_NO_ERROR;
    };
    auto refused_datum = [](datum d) {
        EXPECT_EQ(d.dptr, nullptr);
        EXPECT_EQ(d.dsize, 0);
        EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
        vesk_errno = VESK_NO_ERROR;
    };
    refused_datum(dbm_fetch(nullptr, D("a")));
    refused(dbm_store(nullptr, D("a"), D("x"), DBM_REPLACE));
    refused(dbm_delete(nullptr, D("a")));
    refused_datum(dbm_firstkey(nullptr));
    refused_datum(dbm_nextkey(nullptr));
    refused(dbm_dirfno(nullptr));
    refused(dbm_pagfno(nullptr));
    refused(dbm_rdonly(nullptr));
    dbm_close(nullptr);

    EXPECT_EQ(_vesk_fetch_val, fetched.dptr);
    EXPECT_EQ(S(fetched), "alpha");
    EXPECT_EQ(_vesk_memory.dptr, key.dptr);
    // The walk goes on where it was (the step frees key's buffer).
    const std::string key_text = S(key);
    datum next = dbm_nextkey(db);
    ASSERT_NE(next.dptr, nullptr);
    EXPECT_NE(S(next), key_text);
    dbm_close(db);
}

TEST_F(Ndbm, ErrorStateStandsUntilClearedAndIgnoresAnswers) {
    make_database();
    DBM *db = dbm_open(base().c_str(), O_RDONLY, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dbm_error(db), 0);
    EXPECT_EQ(dbm_store(db, D("x"), D("y"), DBM_REPLACE), -1);
    EXPECT_EQ(dbm_error(db), VESK_ERR_READER_CANT_STORE);
    EXPECT_GE(dbm_dirfno(db), 0); // calls that do not reset leave it standing
    EXPECT_NE(dbm_error(db), 0);
    EXPECT_EQ(dbm_clearerr(db), 0);
    EXPECT_EQ(dbm_error(db), 0);

    // An absent key is an answer, not an error.
    EXPECT_EQ(dbm_fetch(db, D("absent")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(dbm_error(db), 0);
    dbm_close(db);

    db = dbm_open(base().c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dbm_store(db, D("old"), D("x"), DBM_INSERT), 1);
    EXPECT_EQ(dbm_error(db), 0);
    EXPECT_EQ(dbm_store(db, D("old"), datum{nullptr, 0}, DBM_REPLACE), -1);
    EXPECT_EQ(dbm_error(db), VESK_ERR_ILLEGAL_DATA);
    dbm_close(db);

    // The state is the process's: a failed open is seen through any handle.
    EXPECT_EQ(dbm_open(dir_.file("missing").c_str(), O_RDONLY, 0), nullptr);
    EXPECT_EQ(dbm_error(nullptr), VESK_ERR_FILE_OPEN);
    dbm_clearerr(nullptr);
    EXPECT_EQ(vesk_errno, VESK_NO_ERROR);
}

} // namespace
