// test_vesktool_crash.cpp - vesktool on the files that crashes, damage and
// full disks leave: damage met by any command ends in the tool's message and
// status 4 with nothing left behind; a write that fails for want of space
// ends in status 3 with the database as it was and no temporary file; verify
// reports the slack of an interrupted append without calling it damage; and
// recover salvages crash-window and damaged files into a new database,
// leaving the damaged file byte for byte as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "crashfiles.h"
#include "test_vesktool.h"

using vtool::run;
using vtool::slurp;
using vtool::spit;

namespace {

using Records = std::map<std::string, std::string>;
using Bytes = std::vector<unsigned char>;

Records read_db(const std::string &path) {
    Records out;
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    if (db == nullptr) return {{"<open failed>", vesk_strerror(vesk_errno)}};
    for (datum k = vesk_firstkey(db); k.dptr != nullptr;) {
        out[vt::S(k)] = vt::take(vesk_fetch(db, k));
        datum n = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = n;
    }
    vesk_close(db);
    return out;
}

std::set<std::string> dir_entries(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string dump_of(const Records &recs) {
    std::string text = "VERSION=3\nformat=print\ntype=hash\ndb_pagesize=512\nHEADER=END\n";
    for (const auto &[k, v] : recs) text += " " + k + "\n " + v + "\n";
    return text + "DATA=END\n";
}

int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The message of damage met by a command: what the library met, and where
// the first problem that verify reports lies.
std::string damaged_message(const std::string &db) {
    const std::string report = run({"verify", db}).out;
    const std::string first = report.substr(0, report.find('\n')).substr(db.size() + 2); // "offset N: what"
    return "damaged database: damaged bucket (first problem: " + first + "; 'vesktool verify' lists every problem)";
}

} // namespace

// The bucket of an appending store killed before its header write names a
// record past next_block: every command that reaches it stops there.
TEST(VesktoolCrash, DamageMetByAnyCommandEndsWithItsMessageAndLeavesNothingBehind) {
    vt::TempDir dir;
    const std::string db = dir.file("crash.db"), out = dir.file("out.dump"), in = dir.file("in.dump");
    const vt::CrashFile c = vt::append_cut_before_header(db);
    ASSERT_TRUE(c.made);
    const Bytes before = vt::read_file(db);
    spit(in, dump_of({{c.key, "new"}}));
    const std::string key = c.key;
    const std::string DAMAGED = damaged_message(db);
    struct Case {
        std::vector<std::string> args;
        std::string extra; // what the message adds after the library's
    };
    const std::vector<Case> cases = {
        {{"count", db}, ""},
        {{"list", db}, ""},
        {{"dump", db}, ""},
        {{"dump", "-o", out, db}, ""},
        {{"fetch", db, key}, ""},
        {{"exists", db, key}, ""},
        {{"store", db, key, "other"}, ""},
        {{"delete", db, key}, ""},
        {{"load", db, in}, " (nothing loaded)"},
        {{"load", "--in-place", db, in}, " (the records before " + in + ":6 were stored)"},
        {{"reorganize", db}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args[1]);
        const vtool::Result r = run(k.args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "vesktool: " + k.args[0] + ": " + db + ": " + DAMAGED + k.extra + "\n");
        EXPECT_EQ(vt::read_file(db), before);
        EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"crash.db", "in.dump"}));
    }
    // verify tells where; recover gets everything back.
    vtool::Result r = run({"verify", db});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find(db + ": offset "), std::string::npos) << r.out;
    r = run({"recover", db, dir.file("new.db")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_db(dir.file("new.db")), c.readable);
    EXPECT_EQ(vt::read_file(db), before);
}

namespace {

// The files of the full-disk cases, and where they live.
struct Disk {
    std::string dir, db, big, dump, out;
    Bytes db_bytes, big_bytes;
};

// A database of about 40 KB, a damaged one of about 150 KB (for recover) and
// a dump of 200 KB (outside `dir`, in `elsewhere`).
Disk make_files(const std::string &dir, const std::string &elsewhere) {
    Disk d{dir, dir + "/db", dir + "/big.db", elsewhere + "/in.dump", dir + "/out.dump", {}, {}};
    std::vector<std::pair<std::string, std::string>> small, large;
    for (int i = 0; i < 400; i++) small.push_back({vt::numbered("key", i), std::string(60, 's')});
    for (int i = 0; i < 1200; i++) large.push_back({vt::numbered("big", i), std::string(100, 'b')});
    vtool::make_db(d.db, small, 512);
    vtool::make_db(d.big, large, 512);
    Bytes b = vt::read_file(d.big);
    vt::put_le32(b, 0, 0); // no magic: vesk_open refuses it, recover reads it
    vt::write_file(d.big, b);
    Records loads;
    for (int i = 0; i < 2000; i++) loads[vt::numbered("load", i)] = std::string(90, 'l');
    spit(d.dump, dump_of(loads));
    d.db_bytes = vt::read_file(d.db);
    d.big_bytes = vt::read_file(d.big);
    return d;
}

// Every command that writes, on a disk that takes no more bytes: status 3
// (2 for dump -o) with the system's reason, the database as it was, and no
// file left behind.  `limit` (when not 0) is the file size past which
// writes fail: the database's own size, so that writes inside it succeed as
// they do on a full disk; the rebuild of reorganize and the output of dump
// get a quarter of it.
void full_disk_cases(const Disk &d, rlim_t limit, const std::string &reason, const std::set<std::string> &files) {
    const std::string fresh = d.dir + "/fresh.db", recovered = d.dir + "/new.db";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message; // a part of the message
        rlim_t limit;
        bool stores = false; // may store records before the failure (load --in-place)
    };
    const std::vector<Case> cases = {
        {{"store", d.db, "huge", std::string(100000, 'h')}, 3, "write error (" + reason + ")", limit},
        {{"load", fresh, d.dump}, 3, reason, limit},
        {{"load", d.db, d.dump}, 3, reason, limit},
        {{"load", "--in-place", d.db, d.dump}, 3, "write error (" + reason + ") (the records before ",
         limit, true},
        {{"reorganize", d.db}, 3, "cannot reorganize: Reorganize failed", limit / 4},
        {{"reorganize", "--record-by-record", d.db}, 3, "cannot reorganize: Reorganize failed", limit / 4},
        {{"reorganize", "-b", "512", d.db}, 3, "cannot reorganize: Reorganize failed", limit / 4},
        {{"recover", d.big, recovered}, 3, reason, limit},
        {{"dump", "-o", d.out, d.db}, 2, "write error", limit / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const vtool::Result r = run(c.args, "", c.limit);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count_lines(r.err), 1) << r.err;
        EXPECT_EQ(run({"verify", "-q", d.db}).status, 0);
        if (c.stores) vt::write_file(d.db, d.db_bytes);
        EXPECT_EQ(vt::read_file(d.db), d.db_bytes);
        EXPECT_EQ(vt::read_file(d.big), d.big_bytes);
        EXPECT_EQ(dir_entries(d.dir), files);
    }
}

} // namespace

// A file size limit fails every write past it with EFBIG, as a full disk
// fails it with ENOSPC; it runs everywhere.
TEST(VesktoolCrash, AFailedWriteEndsInStatusThreeWithTheDatabaseAsItWas) {
    vt::TempDir dir, elsewhere;
    const Disk d = make_files(dir.path(), elsewhere.path());
    full_disk_cases(d, d.db_bytes.size(), std::strerror(EFBIG), {"db", "big.db"});
}

// A real full disk: a small tmpfs mounted for the test, filled up.
TEST(VesktoolCrash, AFullDiskEndsInStatusThreeWithTheDatabaseAsItWas) {
    vt::TempDir dir, elsewhere;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const Disk d = make_files(mnt, elsewhere.path());
    // Fill what is left.
    {
        const std::string filler = mnt + "/filler";
        FILE *f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    full_disk_cases(d, 0, std::strerror(ENOSPC), {"db", "big.db", "filler"});
}

// An append that a crash cut off before anything named it leaves bytes past
// next_block: slack, not damage.
TEST(VesktoolCrash, VerifyReportsSlackPastNextBlockAsReclaimableNotAsDamage) {
    vt::TempDir dir;
    const std::string db = dir.file("slack.db");
    vt::make_records_db(db, 512, 300);
    const int32_t next_block = vt::le32(vt::read_file(db), 28);
    const std::string content(3000, 'x');
    const auto writes = vt::writes_of(db, vt::store_of("cut", content));
    ASSERT_FALSE(writes.empty());
    ASSERT_GE(writes[0].offset, next_block); // the record goes past the space handed out
    ASSERT_TRUE(vt::kill_at_write(db, 1, vt::FaultIo::STOP_AFTER, vt::store_of("cut", content)));
    const long long slack = vt::file_size(db) - next_block;
    ASSERT_GT(slack, 0);

    vtool::Result r = run({"verify", db});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(db + ": " + std::to_string(slack) + " bytes past next_block: slack that a rebuild reclaims\n" +
                              db + ": sound: 300 records",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"verify", "-q", db}).out, "");
    const std::string past = std::string("(").append(std::to_string(slack)).append(" bytes past next_block)");
    EXPECT_NE(run({"stats", db}).out.find(past), std::string::npos);
    EXPECT_EQ(run({"recover", "-q", db, dir.file("new.db")}).status, 0);
    EXPECT_EQ(read_db(dir.file("new.db")).count("cut"), 0u);

    ASSERT_EQ(run({"reorganize", "-q", db}).status, 0);
    r = run({"verify", db});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("slack that"), std::string::npos) << r.out;
}

TEST(VesktoolCrash, RecoverOfASoundFileAndWhatItRefuses) {
    vt::TempDir dir;
    const std::string db = dir.file("s.db"), made = dir.file("new.db");
    Records recs;
    for (int i = 0; i < 500; i++) recs[vt::numbered("key", i)] = std::string(static_cast<size_t>(i % 50), 'c');
    vtool::make_db(db, std::vector<std::pair<std::string, std::string>>(recs.begin(), recs.end()), 2048);
    ASSERT_EQ(chmod(db.c_str(), 0640), 0);
    const Bytes before = vt::read_file(db);

    vtool::Result r = run({"recover", db, made});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, db + ": recovered 500 records into " + made +
                         " (block size 2048), 0 of them from bucket images that no directory entry names; "
                         "skipped 0 records and 0 other structures; left out 0 copies of keys\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_db(made), recs);
    EXPECT_EQ(vt::le32(vt::read_file(made), 4), 2048);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(vt::read_file(db), before);
    EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"s.db", "new.db"}));

    // NEW exists: nothing is touched.
    const Bytes made_bytes = vt::read_file(made);
    r = run({"recover", db, made});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vesktool: recover: " + made + ": file exists (recover makes a new database; nothing recovered)\n");
    EXPECT_EQ(vt::read_file(made), made_bytes);
    // A missing database, a missing operand.
    r = run({"recover", dir.file("missing.db"), dir.file("other.db")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vesktool: recover: " + dir.file("missing.db") + ": File open error (No such file or directory)\n");
    EXPECT_EQ(run({"recover", db}).status, 2);
    // A writer at work.
    {
        const vt::ChildResult held = vt::run_child([&] {
            vesk_file_info *w = vesk_open(db.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
            CHILD_CHECK(w != nullptr);
            const vtool::Result inner = run({"recover", db, dir.file("other.db")});
            CHILD_CHECK(inner.status == 3);
            CHILD_CHECK(inner.err == "vesktool: recover: " + db +
                                         ": Can't be reader (another process holds the database for writing; "
                                         "--wait waits for it)\n");
            vesk_close(w);
        });
        EXPECT_TRUE(held.exited && held.status == 0) << held.err;
    }
    EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"s.db", "new.db"}));

    // A journal beside the database is mentioned, and left alone.
    spit(db + "-journal", "not a journal");
    ASSERT_EQ(unlink(made.c_str()), 0);
    r = run({"recover", db, made});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(db + ": " + db + "-journal lies beside it: an update was interrupted", 0), 0u) << r.out;
    EXPECT_EQ(slurp(db + "-journal"), "not a journal");
    EXPECT_EQ(read_db(made), recs);
}

TEST(VesktoolCrash, RecoverOfCrashWindowAndDamagedFiles) {
    vt::TempDir dir;
    const std::string db = dir.file("d.db"), made = dir.file("new.db");
    struct Case {
        const char *name;
        std::function<Records()> make; // makes db, returns the records recover should give
        int status;
        std::string line; // a line recover writes
    };
    const std::vector<Case> cases = {
        {"an appending store killed before its header write",
         [&] { return vt::append_cut_before_header(db).readable; }, 0, "past next_block"},
        {"a split killed between its directory and header writes",
         [&] { return vt::split_cut_before_header(db).readable; }, 0, "past next_block"},
        {"a creation killed half-way",
         [&] {
             vt::creation_cut(db, vt::FaultIo::STOP_HALFWAY);
             return Records{};
         },
         1, "lie past the end of the file"},
        {"a header block of zeros",
         [&] {
             Records m = vt::make_records_db(db, 512, 300);
             Bytes f = vt::read_file(db);
             std::fill(f.begin(), f.begin() + 512, 0);
             vt::write_file(db, f);
             return m;
         },
         1, "block size 512 guessed"},
        {"a slot naming a record outside the file",
         [&] {
             Records m = vt::make_records_db(db, 512, 300);
             Bytes f = vt::read_file(db);
             const int32_t bucket = vt::le32(f, static_cast<size_t>(vt::le32(f, 8)));
             size_t slot = static_cast<size_t>(bucket + 60);
             while (vt::le32(f, slot) == -1) slot += 20;
             const size_t at = static_cast<size_t>(vt::le32(f, slot + 8));
             m.erase(std::string(f.begin() + static_cast<long>(at),
                                 f.begin() + static_cast<long>(at) + vt::le32(f, slot + 12)));
             vt::put_le32(f, slot + 8, 1 << 27);
             vt::write_file(db, f);
             return m;
         },
         1, "past the end of the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(made.c_str());
        const Records want = c.make();
        const Bytes before = vt::read_file(db);
        const vtool::Result r = run({"recover", db, made});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind(db + ": ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_db(made), want);
        EXPECT_EQ(vt::read_file(db), before);
        EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"d.db", "new.db"}));
    }
}
