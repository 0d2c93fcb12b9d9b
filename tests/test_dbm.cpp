// test_dbm.cpp - the old single-database dbm interface: dbminit's writer
// and reader attempts (with another process holding the lock), the calls
// without an open database, the buffers it shares with the ndbm calls, and
// dbmclose.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Both drop-in headers in one C++ unit: they must coexist.
#include <dbm.h>
#include <ndbm.h>

#include "child.h"
#include "testutil.h"

using vt::D;
using vt::S;

namespace {

// Another holder of a database's lock until the object goes away: a child
// process.  On Windows, where locks belong to a file handle, a second handle
// of this process stands in for it.
class LockHolder {
public:
    LockHolder(const std::string &path, int open_mode) {
#ifdef _WIN32
        db_ = vesk_open(path.c_str(), 0, open_mode, 0644, nullptr);
        held_ = db_ != nullptr;
#else
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            vesk_file_info *db = vesk_open(path.c_str(), 0, open_mode, 0644, nullptr);
            char c = db != nullptr ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0); // the lock goes with the process
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char c = 'n';
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
#endif
    }
    ~LockHolder() {
#ifdef _WIN32
        vesk_close(db_);
#else
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
#endif
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    bool held() const { return held_; }

private:
#ifdef _WIN32
    vesk_file_info *db_ = nullptr;
#else
    pid_t pid_ = -1;
    int release_ = -1;
#endif
    bool held_ = false;
};

// A temporary directory, and no database open before or after each test.
class Dbm : public ::testing::Test {
protected:
    void SetUp() override {
        old_mask_ = umask(022);
        ASSERT_EQ(dbmclose(), 0);
    }
    void TearDown() override {
        dbmclose();
        umask(old_mask_);
    }

    std::string base(const std::string &name = "db") const { return dir_.file(name); }
    std::string pag(const std::string &name = "db") const { return dir_.file(name + ".pag"); }

    // Creates <name>.pag (mode 0644) holding the given keys, each with content "c-" + key.
    void make_database(const std::string &name, const std::vector<std::string> &keys) const {
        vesk_file_info *db = vesk_open(pag(name).c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (const std::string &k : keys) ASSERT_EQ(vesk_store(db, D(k), D("c-" + k), VESK_STORE_REPLACE), 0);
        vesk_close(db);
    }

    vt::TempDir dir_;
    mode_t old_mask_ = 0;
};

std::vector<std::string> some_keys(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; i++) keys.push_back("key" + std::to_string(i));
    return keys;
}

TEST_F(Dbm, InitCreatesANewPagFileWithMode0666LessTheUmaskAndDefaultBlockSize) {
    ASSERT_EQ(dbminit(base().c_str()), 0) << vesk_strerror(vesk_errno);
    ASSERT_NE(_vesk_file, nullptr);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The writer's rollback journal stands beside the database while it is open.
    EXPECT_EQ(names, (std::vector<std::string>{"db.pag", "db.pag-journal"}));
#ifndef _WIN32 // Windows keeps no permission bits beyond read-only
    // 0666 less the umask 022; the journal gets the database file's mode.
    struct stat st;
    ASSERT_EQ(::stat(pag().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((pag() + "-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
    EXPECT_EQ(vt::le32(vt::read_file(pag()), 4), 1024);
    EXPECT_EQ(dbm_rdonly(_vesk_file), 0);

    EXPECT_EQ(store(D("k"), D("one")), 0);
    EXPECT_EQ(store(D("k"), D("two")), 0); // always replaces, never 1
    datum got = fetch(D("k"));
    EXPECT_EQ(S(got), "two");
    EXPECT_EQ(_vesk_fetch_val, got.dptr);
    EXPECT_EQ(fetch(D("absent")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
    EXPECT_EQ(_vesk_fetch_val, nullptr);

    EXPECT_EQ(dbm_old_delete(D("k")), 0);
    EXPECT_EQ(fetch(D("k")).dptr, nullptr);
    EXPECT_EQ(dbm_old_delete(D("k")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
}

#ifndef _WIN32
// The calls that create a missing database without a mode from the caller.
struct CreateWithoutMode {
    const char *name;
    bool (*open_writer)(const std::string &base); // opens the process's database as its writer
    void (*close)();
};

const CreateWithoutMode create_without_mode[] = {
    {"Dbminit", [](const std::string &base) { return dbminit(base.c_str()) == 0 && dbm_rdonly(_vesk_file) == 0; },
     [] { dbmclose(); }},
    {"DbmOpenRdwrAlone",
     [](const std::string &base) { return (_vesk_file = dbm_open(base.c_str(), O_RDWR, 0)) != nullptr; },
     [] { dbm_close(_vesk_file), _vesk_file = nullptr; }},
    {"DbmOpenCreatAlone",
     [](const std::string &base) { return (_vesk_file = dbm_open(base.c_str(), O_CREAT, 0644)) != nullptr; },
     [] { dbm_close(_vesk_file), _vesk_file = nullptr; }},
};

void PrintTo(const CreateWithoutMode &c, std::ostream *os) { *os << c.name; }

class DbmUnprivileged : public Dbm, public ::testing::WithParamInterface<CreateWithoutMode> {};

// A database created without a mode can be opened again by its creator when
// that is an ordinary user (for root, permission bits do not count).  Run
// as root, the test drops to the uid and gid 65534 in a child, in the
// temporary directory handed over to that user.
TEST_P(DbmUnprivileged, CreatorOpensTheNewDatabaseAgain) {
    const CreateWithoutMode &c = GetParam();
    const bool root = geteuid() == 0;
    const uid_t user = 65534;
    if (root && ::chown(dir_.path().c_str(), user, user) != 0)
        GTEST_SKIP() << "cannot hand the temporary directory to uid " << user;
    const std::string b = base();
    vt::ChildResult r = vt::run_child([&] {
        if (root && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
            std::fprintf(stderr, "cannot drop privileges to uid %u", static_cast<unsigned>(user));
            _exit(77);
        }
        if (geteuid() == 0) {
            std::fprintf(stderr, "still privileged after setuid");
            _exit(77);
        }
        if (access(dir_.path().c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr, "uid %u cannot write the temporary directory", static_cast<unsigned>(geteuid()));
            _exit(77);
        }
        umask(022);
        CHILD_CHECK(c.open_writer(b));
        CHILD_CHECK(store(D("k"), D("v")) == 0);
        c.close();
        // Opened again, as its writer and as a reader: the record is there.
        CHILD_CHECK(c.open_writer(b));
        CHILD_CHECK(S(fetch(D("k"))) == "v");
        CHILD_CHECK(store(D("k2"), D("v2")) == 0);
        c.close();
        DBM *reader = dbm_open(b.c_str(), O_RDONLY, 0);
        CHILD_CHECK(reader != nullptr);
        CHILD_CHECK(S(dbm_fetch(reader, D("k2"))) == "v2");
        dbm_close(reader);
        struct stat st;
        CHILD_CHECK(::stat((b + ".pag").c_str(), &st) == 0 && (st.st_mode & 07777) == 0644);
        CHILD_CHECK(st.st_uid == geteuid());
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << r.err;
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status << ", signal " << r.signal << ": " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Dbm, DbmUnprivileged, ::testing::ValuesIn(create_without_mode),
                         [](const auto &info) { return std::string(info.param.name); });
#endif

TEST_F(Dbm, WalkVisitsEveryKeyOnceAndNullKeyIsReturnedUnchanged) {
    const std::vector<std::string> keys = some_keys(400);
    make_database("db", keys);
    ASSERT_EQ(dbminit(base().c_str()), 0);
    std::multiset<std::string> seen;
    datum k = firstkey();
    for (; k.dptr != nullptr; k = nextkey(k)) {
        EXPECT_EQ(_vesk_memory.dptr, k.dptr);
        seen.insert(S(k));
    }
    EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
    EXPECT_EQ(_vesk_memory.dptr, nullptr);

    // nextkey of a null dptr gives back that very datum and touches nothing.
    datum first = firstkey();
    ASSERT_NE(first.dptr, nullptr);
    vesk_errno = VESK_ERR_ILLEGAL_DATA;
    datum null_key = {nullptr, 7};
    datum back = nextkey(null_key);
    EXPECT_EQ(back.dptr, nullptr);
    EXPECT_EQ(back.dsize, 7);
    EXPECT_EQ(vesk_errno, VESK_ERR_ILLEGAL_DATA);
    EXPECT_EQ(_vesk_memory.dptr, first.dptr);
}

// The calls while no database is open, in each way of getting there.
struct NoDatabase {
    const char *name;
    void (*arrive)(const std::string &base);
};

const NoDatabase no_database[] = {
    {"BeforeInit", [](const std::string &) {}},
    {"AfterClose",
     [](const std::string &base) {
         ASSERT_EQ(dbminit(base.c_str()), 0);
         ASSERT_EQ(store(D("k"), D("v")), 0);
         ASSERT_EQ(dbmclose(), 0);
     }},
    {"AfterFailedInit",
     [](const std::string &base) {
         ASSERT_EQ(dbminit(base.c_str()), 0);
         vt::write_file(base + "bad.pag", std::vector<unsigned char>(100, 'x')); // not a database
         ASSERT_EQ(dbminit((base + "bad").c_str()), -1);
         ASSERT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
     }},
};

void PrintTo(const NoDatabase &c, std::ostream *os) { *os << c.name; }

class DbmNoDatabase : public Dbm, public ::testing::WithParamInterface<NoDatabase> {};

TEST_P(DbmNoDatabase, CallsFailWithFileOpenAndTouchNoBuffer) {
    GetParam().arrive(base());
    ASSERT_EQ(_vesk_file, nullptr);
    // Leave something in the shared buffers through an ndbm handle.
    make_database("other", {"a", "b"});
    DBM *other = dbm_open(base("other").c_str(), O_RDONLY, 0);
    ASSERT_NE(other, nullptr);
    datum fetched = dbm_fetch(other, D("a"));
    datum key = dbm_firstkey(other);
    dbm_close(other);

    EXPECT_EQ(fetch(D("a")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    vesk_errno = 0;
    EXPECT_EQ(store(D("a"), D("x")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    vesk_errno = 0;
    EXPECT_EQ(dbm_old_delete(D("a")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    vesk_errno = 0;
    EXPECT_EQ(firstkey().dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    vesk_errno = 0;
    EXPECT_EQ(nextkey(key).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    vesk_errno = 0;
    EXPECT_EQ(nextkey(datum{nullptr, 0}).dptr, nullptr);
    EXPECT_EQ(vesk_errno, 0);
    EXPECT_EQ(dbmclose(), 0);

    EXPECT_EQ(_vesk_fetch_val, fetched.dptr);
    EXPECT_EQ(S(fetched), "c-a");
    EXPECT_EQ(_vesk_memory.dptr, key.dptr);
}

INSTANTIATE_TEST_SUITE_P(States, DbmNoDatabase, ::testing::ValuesIn(no_database),
                         [](const ::testing::TestParamInfo<NoDatabase> &i) { return std::string(i.param.name); });

TEST_F(Dbm, InitFallsBackToAReaderWhileAnotherProcessReads) {
    make_database("db", {"k"});
    LockHolder reader(pag(), VESK_OPEN_READ);
    ASSERT_TRUE(reader.held());
    ASSERT_EQ(dbminit(base().c_str()), 0) << vesk_strerror(vesk_errno);
    EXPECT_EQ(dbm_rdonly(_vesk_file), 1);
    EXPECT_EQ(S(fetch(D("k"))), "c-k");
    EXPECT_EQ(store(D("k"), D("new")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_READER_CANT_STORE);
    EXPECT_EQ(dbm_old_delete(D("k")), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_READER_CANT_DELETE);
    datum k = firstkey();
    EXPECT_EQ(S(k), "k");
    EXPECT_EQ(nextkey(k).dptr, nullptr);
}

TEST_F(Dbm, InitFailsBothAttemptsWhileAnotherProcessWrites) {
    make_database("db", {"k"});
    ASSERT_EQ(dbminit(base("first").c_str()), 0); // an earlier database gets closed
    LockHolder writer(pag(), VESK_OPEN_WRITE);
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(dbminit(base().c_str()), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    EXPECT_EQ(_vesk_file, nullptr);
    EXPECT_EQ(fetch(D("k")).dptr, nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
}

TEST_F(Dbm, SecondInitClosesTheFirstDatabase) {
    make_database("a", {"in-a"});
    make_database("b", {"in-b"});
    ASSERT_EQ(dbminit(base("a").c_str()), 0);
    ASSERT_EQ(dbminit(base("b").c_str()), 0);
    // a's writer lock is gone: another writer gets it.
    vesk_file_info *a = vesk_open(pag("a").c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
    EXPECT_NE(a, nullptr) << vesk_strerror(vesk_errno);
    vesk_close(a);
    EXPECT_EQ(S(fetch(D("in-b"))), "c-in-b");
    EXPECT_EQ(fetch(D("in-a")).dptr, nullptr);

    // Refusals before anything changes leave b open.
    EXPECT_EQ(dbminit(nullptr), -1);
    EXPECT_EQ(vesk_errno, VESK_ERR_FILE_OPEN);
    EXPECT_EQ(S(fetch(D("in-b"))), "c-in-b");
}

TEST_F(Dbm, CloseReleasesTheKeyButKeepsTheLastFetchUntilTheNextOne) {
    make_database("db", {"k", "j"});
    ASSERT_EQ(dbminit(base().c_str()), 0);
    datum content = fetch(D("k"));
    ASSERT_NE(firstkey().dptr, nullptr);
    EXPECT_EQ(dbmclose(), 0);
    EXPECT_EQ(_vesk_file, nullptr);
    EXPECT_EQ(_vesk_memory.dptr, nullptr);
    EXPECT_EQ(_vesk_memory.dsize, 0);
    EXPECT_EQ(_vesk_fetch_val, content.dptr);
    EXPECT_EQ(S(content), "c-k"); // still valid
    EXPECT_EQ(dbmclose(), 0);
    EXPECT_EQ(_vesk_fetch_val, content.dptr);

    ASSERT_EQ(dbminit(base().c_str()), 0);
    datum next = fetch(D("j")); // frees the old buffer (LSan reports it otherwise)
    EXPECT_EQ(_vesk_fetch_val, next.dptr);
    EXPECT_EQ(S(next), "c-j");
}

TEST_F(Dbm, BothInterfacesShareTheTraversalKeyAndTheFetchBuffer) {
    make_database("db", some_keys(50));
    ASSERT_EQ(dbminit(base().c_str()), 0);
    // The walk's order, through the native calls (caller-owned buffers).
    std::vector<std::string> order;
    for (datum k = vesk_firstkey(_vesk_file); k.dptr != nullptr;) {
        order.push_back(S(k));
        datum n = vesk_nextkey(_vesk_file, k);
        std::free(k.dptr);
        k = n;
    }
    ASSERT_GE(order.size(), 4u);

    EXPECT_EQ(S(firstkey()), order[0]);
    datum second = dbm_nextkey(_vesk_file); // continues from firstkey's key
    EXPECT_EQ(S(second), order[1]);
    datum third = nextkey(second);
    EXPECT_EQ(S(third), order[2]);
    EXPECT_EQ(S(dbm_nextkey(_vesk_file)), order[3]);
    EXPECT_EQ(S(dbm_firstkey(_vesk_file)), order[0]);

    datum a = fetch(D("key1"));
    EXPECT_EQ(_vesk_fetch_val, a.dptr);
    datum b = dbm_fetch(_vesk_file, D("key2"));
    EXPECT_EQ(_vesk_fetch_val, b.dptr);
    EXPECT_EQ(S(b), "c-key2");
}

} // namespace
