// test_journal_hostile.cpp - files under the journal's name that the library
// did not write, or that say more than an update could have changed.
//
// Each case of the table puts one such thing beside a database (a FIFO, hard
// links, a symbolic link, a directory, journals reaching past the end, a
// sparse journal of gigabytes, an unreadable or failing journal, another
// user's journal) and opens the database as writer and reader, with and
// without VESK_OPEN_ERRORS, in a child process under alarm() and a limit on
// its address space: the open must end at once with the expected code and a
// vesk_explain() naming the journal and the reason, and no file may change
// (the database neither written nor grown).  The good paths (a real
// interrupted update, a group member's journal) must still roll back, and a
// journal of thousands of segments rolls back oldest bytes first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faultio.h"
#include "journalimage.h"
#include "testutil.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"

using vt::D;
using vt::FaultIo;
using vt::Bytes;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// ---- the journal format, as journal.h documents it ---------------------------

using vt::get64;
using vt::put32;
using vt::put64;
constexpr size_t HEADER = vt::JOURNAL_HEADER;
void seal(Bytes &j, size_t at = 0) { vt::seal_segment(j, at); }

// One segment: entries of (offset, old bytes), in the version vesk writes
// (2) or the one older journals have (1); they differ in the checksum.
Bytes segment(uint64_t start_len, uint64_t generation, uint32_t index,
              const std::vector<std::pair<uint64_t, Bytes>> &entries, uint32_t version = 2) {
    Bytes s(HEADER, 0);
    for (const auto &[off, bytes] : entries) {
        const size_t at = s.size();
        s.resize(at + 16 + bytes.size());
        put64(s, at, off);
        put64(s, at + 8, bytes.size());
        std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<long>(at + 16));
    }
    std::memcpy(s.data(), "VESKJRNL", 8);
    put32(s, 8, version);
    put32(s, 12, static_cast<uint32_t>(entries.size()));
    put64(s, 16, start_len);
    put64(s, 24, s.size() - HEADER);
    put64(s, 32, generation);
    put32(s, 40, index);
    seal(s);
    return s;
}

// ---- the fixture -------------------------------------------------------------

// A database of a few records, the same file torn by an update stopped
// half-way through its in-place write (`torn`), and that update's valid
// journal (`hot`).
struct Files {
    vt::TempDir dir;
    std::string db = dir.file("h.db");
    std::string journal = db + "-journal";
    std::string other = dir.file("precious");
    Bytes clean, torn, hot;
    Bytes precious = Bytes(3000, 0x5a);

    Files() {
        vesk_file_info *w = vesk_open(db.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
        if (w == nullptr) throw std::runtime_error("cannot create the database");
        for (int i = 0; i < 40; i++) vesk_store(w, D(vt::numbered("k", i)), D(std::string(30, 'a')), VESK_STORE_REPLACE);
        vesk_store(w, D("kept"), D("old-content-xxxxxxxx"), VESK_STORE_REPLACE);
        vesk_close(w);
        clean = vt::read_file(db);
        const vt::ChildResult r = vt::run_child([&] {
            vesk_file_info *h = vesk_open(db.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            CHILD_CHECK(h != nullptr);
            FaultIo io;
            io.arm(FaultIo::WRITE, 2, FaultIo::STOP_HALFWAY, 0, 7); // the journal, then half the record
            vesk_store(h, D("kept"), D("NEW-CONTENT-YYYYYYYY"), VESK_STORE_REPLACE);
            _exit(8);
        });
        if (!r.exited || r.status != 7) throw std::runtime_error("the interrupted update did not stop: " + r.err);
        torn = vt::read_file(db);
        hot = vt::read_file(journal);
        if (torn == clean || hot.size() <= HEADER || get64(hot, 16) != clean.size())
            throw std::runtime_error("no hot journal");
        vt::write_file(other, precious);
    }
    // The files as a case leaves them: the database (torn or clean) and the
    // journal's place emptied.
    void reset(const Bytes &db_bytes) {
        std::remove(journal.c_str());
        ::rmdir(journal.c_str());
        vt::write_file(db, db_bytes);
        ::chmod(db.c_str(), 0644);
        [[maybe_unused]] int r = ::chown(db.c_str(), ::geteuid(), ::getegid());
        vt::write_file(other, precious);
    }
};

struct Outcome {
    bool ended = false; // the child ended by itself (no alarm, no crash)
    int code = -1;      // 0: opened
    std::string detail; // vesk_explain()
    long peak_kb = 0;   // the child's peak resident memory
    std::string err;
};

// Opens the database in a child: ended within the alarm, with its peak
// resident memory; an address-space limit of 4 GiB (where the sanitizer's
// shadow memory allows one) keeps a fault from taking the machine's memory.
Outcome attempt(const std::string &db, int flags, const std::function<void()> &inside = {}) {
    const vt::ChildResult r = vt::run_child([&] {
        alarm(60);
        if (!SANITIZED) {
            const rlim_t limit = rlim_t{4} << 30;
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_AS, &rl);
        }
        if (inside) inside();
        vesk_file_info *h = vesk_open(db.c_str(), 0, flags, 0, nullptr);
        const int code = h == nullptr ? vesk_errno : 0;
        const std::string detail = vesk_explain();
        if (h != nullptr) vesk_close(h);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr, "%d|%ld|%s", code, ru.ru_maxrss, detail.c_str());
        _exit(0);
    });
    Outcome o;
    o.err = r.err;
    o.ended = r.exited && r.status == 0;
    const size_t a = r.err.find('|'), b = a == std::string::npos ? a : r.err.find('|', a + 1);
    if (!o.ended || b == std::string::npos) return o;
    o.code = std::stoi(r.err.substr(0, a));
    o.peak_kb = std::stol(r.err.substr(a + 1, b - a - 1));
    o.detail = r.err.substr(b + 1);
    return o;
}

// ---- the cases -----------------------------------------------------------------

struct Case {
    const char *name;
    // Puts the thing under the journal's name (and sets the database);
    // returns a reason to skip, or "".
    std::function<std::string(Files &)> make;
    int code;            // expected: 0 opened, else the refusal
    const char *reason;  // in the detail after the journal's name
    bool rolled_back;    // opened: the database is the clean one afterwards
    std::function<void()> inside = {}; // run in the child before the open
};

bool is_root() { return ::geteuid() == 0; }

std::string hot_journal(Files &f) {
    f.reset(f.torn);
    vt::write_file(f.journal, f.hot);
    return "";
}

// The hot journal with one field changed and sealed again.
std::function<std::string(Files &)> patched(size_t field, std::function<uint64_t(const Files &)> value) {
    return [=](Files &f) {
        f.reset(f.clean);
        Bytes j = f.hot;
        put64(j, field, value(f));
        seal(j);
        vt::write_file(f.journal, j);
        return std::string();
    };
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"Fifo",
         [](Files &f) {
             f.reset(f.clean);
             return ::mkfifo(f.journal.c_str(), 0644) == 0 ? "" : "mkfifo failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it is not a regular file", false},
        {"HardLinkToAnotherFile",
         [](Files &f) {
             f.reset(f.clean);
             return ::link(f.other.c_str(), f.journal.c_str()) == 0 ? "" : "link failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it has 2 links", false},
        {"HardLinkToTheDatabase",
         [](Files &f) {
             f.reset(f.clean);
             return ::link(f.db.c_str(), f.journal.c_str()) == 0 ? "" : "link failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it is the database file itself", false},
        {"HardLinkToAHotJournal", // even a valid journal, when it has another name
         [](Files &f) {
             hot_journal(f);
             std::remove(f.dir.file("second-name").c_str());
             return ::link(f.journal.c_str(), f.dir.file("second-name").c_str()) == 0 ? "" : "link failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it has 2 links", false},
        {"SymbolicLink",
         [](Files &f) {
             f.reset(f.clean);
             return ::symlink(f.other.c_str(), f.journal.c_str()) == 0 ? "" : "symlink failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it is a symbolic link", false},
        {"Directory",
         [](Files &f) {
             f.reset(f.clean);
             return ::mkdir(f.journal.c_str(), 0755) == 0 ? "" : "mkdir failed";
         },
         VESK_ERR_BAD_JOURNAL, "refused: it is not a regular file", false},
        {"StartLengthOfOneTebibyte", patched(16, [](const Files &) { return uint64_t{1} << 40; }),
         VESK_ERR_BAD_JOURNAL, "refused: its start length 1099511627776 lies beyond the database's length", false},
        {"EntryPastTheEnd", patched(HEADER, [](const Files &f) { return f.clean.size() - 8; }),
         VESK_ERR_BAD_JOURNAL, "lies beyond the database's length", false},
        {"SparseGigabytes", // one segment declaring 3 GiB of old bytes, checksum wrong: streamed, then ignored
         [](Files &f) {
             f.reset(f.clean);
             // (1 GiB under the sanitizers, whose instrumented checksum is slow.)
             const uint64_t payload = uint64_t{SANITIZED ? 1 : 3} << 30;
             Bytes h = segment(f.clean.size(), 99, 0, {});
             put32(h, 12, 1);
             put64(h, 24, payload);
             Bytes entry(16, 0);
             put64(entry, 8, payload - 16);
             h.insert(h.end(), entry.begin(), entry.end());
             vt::write_file(f.journal, h);
             return ::truncate(f.journal.c_str(), static_cast<off_t>(HEADER + payload)) == 0 ? "" : "truncate failed";
         },
         0, "", false},
        {"UnreadableHotJournal",
         [](Files &f) {
             if (is_root()) return std::string("root reads a file of mode 0000 (the FaultIo case covers it)");
             hot_journal(f);
             ::chmod(f.journal.c_str(), 0);
             return std::string();
         },
         VESK_ERR_NEEDS_ROLLBACK, "cannot be read: Permission denied", false},
        {"FailingReadOfAHotJournal", hot_journal, VESK_ERR_NEEDS_ROLLBACK, "cannot be read: Input/output error", false,
         [] {
             // Read 1 is the journal's header, read 2 its payload.
             static FaultIo io;
             io.arm(FaultIo::READ, 2, FaultIo::FAIL, EIO);
         }},
        {"AnotherUsersHotJournal",
         [](Files &f) {
             if (!is_root()) return std::string("only root can give a file to another user");
             hot_journal(f);
             return std::string(::chown(f.journal.c_str(), 4242, 4242) == 0 ? "" : "chown failed");
         },
         VESK_ERR_BAD_JOURNAL, "refused: it belongs to another user", false},
        {"GroupMembersJournalOfADatabaseNotGroupWritable",
         [](Files &f) {
             if (!is_root()) return std::string("only root can give files to other users");
             hot_journal(f);
             if (::chown(f.db.c_str(), 4243, 4244) != 0 || ::chown(f.journal.c_str(), 4245, 4244) != 0)
                 return std::string("chown failed");
             return std::string();
         },
         VESK_ERR_BAD_JOURNAL, "refused: it belongs to another user", false},
        // The good paths.
        {"InterruptedUpdate", hot_journal, 0, "", true},
        {"GroupMembersJournalOfAGroupWritableDatabase",
         [](Files &f) {
             if (!is_root()) return std::string("only root can give files to other users");
             hot_journal(f);
             ::chmod(f.db.c_str(), 0664);
             if (::chown(f.db.c_str(), 4243, 4244) != 0 || ::chown(f.journal.c_str(), 4245, 4244) != 0)
                 return std::string("chown failed");
             return std::string();
         },
         0, "", true},
    };
    return all;
}

class HostileJournal : public testing::TestWithParam<size_t> {};

TEST_P(HostileJournal, IsRefusedOrIgnoredAndNoFileChanges) {
    const Case &c = cases()[GetParam()];
    Files f;
    for (int mode : {VESK_OPEN_EXISTING, VESK_OPEN_READ})
        for (int errors : {0, VESK_OPEN_ERRORS}) {
            const bool reader = mode == VESK_OPEN_READ;
            SCOPED_TRACE(std::string(reader ? "reader" : "writer") + (errors ? " with VESK_OPEN_ERRORS" : ""));
            const std::string skip = c.make(f);
            if (!skip.empty()) GTEST_SKIP() << skip;
            const Bytes db_before = vt::read_file(f.db);
            struct stat st;
            const bool plain = ::lstat(f.journal.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            const Bytes journal_before = plain && (st.st_mode & 0444) != 0 && st.st_size < (1 << 20)
                                             ? vt::read_file(f.journal)
                                             : Bytes();

            const Outcome o = attempt(f.db, mode | errors, c.inside);
            ASSERT_TRUE(o.ended) << "the open did not end by itself: " << o.err;
            EXPECT_LT(o.peak_kb, 200 * 1024) << "peak memory of the open";
            if (std::getenv("VESK_SHOW_PEAK")) std::printf("%s: peak %ld KiB\n", c.name, o.peak_kb);
            EXPECT_EQ(o.code, c.code) << vesk_strerror(o.code) << ": " << o.detail;
            if (c.code != 0) {
                EXPECT_EQ(o.detail.rfind("journal \"" + f.journal + "\" ", 0), 0u) << o.detail;
                EXPECT_NE(o.detail.find(c.reason), std::string::npos) << o.detail;
            } else {
                EXPECT_EQ(o.detail, "");
            }
            const Bytes db_after = vt::read_file(f.db);
            if (c.rolled_back) {
                EXPECT_EQ(db_after, f.clean) << "the interrupted update was not rolled back";
            } else {
                EXPECT_EQ(db_after.size(), db_before.size()) << "the database changed length";
                EXPECT_EQ(db_after, db_before) << "the database was written";
            }
            EXPECT_EQ(vt::read_file(f.other), f.precious) << "another file was written";
            if (c.code != 0 && !journal_before.empty()) {
                EXPECT_EQ(vt::read_file(f.journal), journal_before) << "a refused journal was written";
            }
            if (testing::Test::HasFailure()) return;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileJournal, testing::Range<size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(cases()[i.param].name); });

// A writer never writes into a journal it found: it removes it and creates
// its own (a new file), and refuses when a file takes the name in between.
TEST(JournalReuse, WriterCreatesAFreshJournal) {
    Files f;
    hot_journal(f);
    struct stat during;
    vesk_file_info *w = vesk_open(f.db.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, nullptr) << vesk_strerror(vesk_errno) << ": " << vesk_explain();
    EXPECT_EQ(vt::take(vesk_fetch(w, D("kept"))), "old-content-xxxxxxxx");
    ASSERT_EQ(::stat(f.journal.c_str(), &during), 0);
    EXPECT_EQ(during.st_size, 0) << "the writer's journal is a new, empty file, not the one it rolled back";
    vesk_close(w);
    EXPECT_FALSE(vt::file_exists(f.journal));
    EXPECT_EQ(vt::read_file(f.db), f.clean);
}

// The group of a group-writable database goes to the journal a writer
// creates, so that the other members trust it.
TEST(JournalReuse, JournalOfAGroupWritableDatabaseTakesItsGroup) {
    if (!is_root()) GTEST_SKIP() << "only root can give the database a group of its choice";
    Files f;
    f.reset(f.clean);
    ASSERT_EQ(::chmod(f.db.c_str(), 0664), 0);
    ASSERT_EQ(::chown(f.db.c_str(), 0, 4244), 0);
    vesk_file_info *w = vesk_open(f.db.c_str(), 0, VESK_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(f.journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4244u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0664u & ~static_cast<unsigned>(mask));
    vesk_close(w);
}

// Puts `journal` beside the database, opens and closes it (which rolls a
// valid journal back) and gives the database's bytes after.
void open_over(Files &f, const Bytes &journal, Bytes &after) {
    vt::write_file(f.journal, journal);
    vesk_file_info *w = vesk_open(f.db.c_str(), 0, VESK_OPEN_EXISTING | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(w, nullptr) << vesk_strerror(vesk_errno) << ": " << vesk_explain();
    vesk_close(w);
    after = vt::read_file(f.db);
}

// A valid journal of thousands of segments (a long transaction's early
// writes) rolls back in bounded memory, the last segment first, so that the
// oldest bytes of a region written in many segments win.
TEST(JournalSegments, ManySegmentsRollBackOldestBytesFirst) {
    Files f;
    f.reset(f.clean);
    const uint64_t region = f.clean.size() - 64; // inside the file
    Bytes j;
    for (uint32_t i = 0; i < 3000; i++) {
        Bytes old(64, static_cast<unsigned char>(i == 0 ? 0xEE : i % 200 + 1));
        const Bytes s = segment(f.clean.size(), 7777, i, {{region, old}, {region - 256 - i % 200, Bytes(8, 0)}});
        j.insert(j.end(), s.begin(), s.end());
    }
    Bytes after;
    ASSERT_NO_FATAL_FAILURE(open_over(f, j, after));
    ASSERT_EQ(after.size(), f.clean.size());
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(region), after.end()), Bytes(64, 0xEE))
        << "segment 0's bytes must be the ones left";
    // The journal is invalid now: a second open changes nothing.
    const Bytes rolled = vt::read_file(f.db);
    vesk_file_info *w = vesk_open(f.db.c_str(), 0, VESK_OPEN_EXISTING | VESK_OPEN_NOJOURNAL, 0, nullptr);
    ASSERT_NE(w, nullptr);
    vesk_close(w);
    EXPECT_EQ(vt::read_file(f.db), rolled);
}

// A hot journal rolls back in either version, whatever its payload's
// length (a short tail of the checksum's words), and one flipped byte of
// its payload makes it torn: ignored, the database left as it is.
TEST(JournalVersions, BothChecksumsRollBackAndCatchATornPayload) {
    for (const uint32_t version : {1u, 2u}) {
        for (const size_t len : {1, 13, 64, 333}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(len) + " bytes");
            Files f;
            f.reset(f.clean);
            const uint64_t region = f.clean.size() - len;
            const Bytes old(len, 0xA5);
            const Bytes s = segment(f.clean.size(), 4242, 0, {{region, old}}, version);
            for (const bool torn : {false, true}) {
                f.reset(f.clean);
                Bytes j = s;
                if (torn) j[j.size() - 1] ^= 0x10;
                Bytes after;
                ASSERT_NO_FATAL_FAILURE(open_over(f, j, after));
                ASSERT_EQ(after.size(), f.clean.size());
                if (torn)
                    EXPECT_EQ(after, f.clean) << "a torn segment must be ignored";
                else
                    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(region), after.end()), old);
            }
        }
    }
}

} // namespace

#endif // _WIN32
