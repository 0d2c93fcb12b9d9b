// test_vesktool.cpp - the vesktool binary from the outside: the record
// commands, hexadecimal/file/standard-input input, usage and missing files,
// the lock rules next to another process, verify on sound and damaged files,
// stats against the library's own check, and reorganize.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <regex>
#include <set>

#include "test_vesktool.h"
#include "veskcheck.h"

using vtool::run;
using vtool::slurp;
using vtool::spit;

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

const char *const COMMANDS[] = {"create", "store", "fetch",  "exists", "delete",     "list",   "count",
                                "dump",   "load",  "export", "import", "verify", "stats",  "reorganize", "recover"};

} // namespace

TEST(Vesktool, EveryCommandHasHelpAndTheOverviewListsThem) {
    vtool::Result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const char *c : COMMANDS) {
        SCOPED_TRACE(c);
        vtool::Result r = run({c, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: vesktool ") + c + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(all.out.find(std::string("  ") + c + " "), std::string::npos);
        // Its own options and statuses only: -- where a KEY is taken, 1 where
        // there is a negative answer, 4 where records are read.
        const std::string name = c;
        const bool key = name == "store" || name == "fetch" || name == "exists" || name == "delete";
        EXPECT_EQ(r.out.find("\n  --   ") != std::string::npos, key) << r.out;
        EXPECT_NE(r.out.find("--wait[=SECONDS]"), std::string::npos);
        std::string statuses = r.out.substr(r.out.find("Exit status"));
        std::replace(statuses.begin(), statuses.end(), '\n', ' ');
        const bool one = key || name == "load" || name == "import" || name == "recover";
        EXPECT_EQ(statuses.find("; 1 ") != std::string::npos, one) << statuses;
        EXPECT_EQ(statuses.find("4 the database is damaged") != std::string::npos, name != "create" && name != "recover")
            << statuses;
    }
}

TEST(Vesktool, UsageErrorsExitTwoWithAMessage) {
    vt::TempDir dir;
    const std::string db = dir.file("u.db");
    vtool::make_db(db, {{"k", "v"}});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", db},
        {"--bogus"},
        {"fetch", db},                          // missing KEY
        {"fetch", "--bogus", db, "k"},          // unknown option
        {"count", db, "extra"},                 // too many operands
        {"store", db, "k"},                     // no content
        {"store", "-f", dir.file("f"), db, "k", "v"}, // content twice
        {"store", "-x", db, "zz", "00"},        // bad hex
        {"store", "-x", db, "abc", "00"},       // odd hex
        {"create", "-b", "1000", dir.file("n.db")},
        {"create", "--block-size=128k", dir.file("n.db")},
        {"load", "-b", "131072", dir.file("n.db"), dir.file("missing.dump")},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        vtool::Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("vesktool: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(vt::file_exists(dir.file("n.db")));
    EXPECT_EQ(run({"fetch", db, "k"}).out, "v");
}

TEST(Vesktool, AMisspeltCommandGetsASuggestionAndVersionTheBanner) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fecth", "unknown command 'fecth'; did you mean 'fetch'?"},  // two letters swapped
        {"stat", "unknown command 'stat'; did you mean 'stats'?"},    // one letter short
        {"lst", "unknown command 'lst'; did you mean 'list'?"},       // one letter dropped
        {"reorg", "unknown command 'reorg'; did you mean 'reorganize'?"}, // the prefix of one command
        {"hlep", "unknown command 'hlep'; did you mean 'help'?"},
        {"frobnicate", "unknown command 'frobnicate'"},               // nothing near
    };
    for (const auto &[name, message] : cases) {
        SCOPED_TRACE(name);
        for (const std::vector<std::string> &args : {std::vector<std::string>{name, "x.db"}, {"help", name}}) {
            vtool::Result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "vesktool: " + message + "\nTry 'vesktool --help'.\n");
            EXPECT_EQ(r.out, "");
        }
    }
    vtool::Result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("vesktool ") + vesk_version + "\n");
}

// Several keys (or -p, or keys from standard input) give a line per key
// found, KEY<TAB>CONTENT in the print form, so tabs, newlines and binary
// bytes stay unambiguous; absent keys are reported and the rest written.
TEST(Vesktool, FetchOfManyKeysAndKeysFromStandardInput) {
    vt::TempDir dir;
    const std::string db = dir.file("m.db");
    vtool::make_db(db, {{"a", "x\ty"}, {std::string("\0\xff", 2), "\n\r"}, {"back\\slash", ""}});
    struct Case {
        std::vector<std::string> args;
        std::string input, out;
        int status;
        std::string err;
    };
    const std::string absent = "vesktool: fetch: " + db + ": key not found: \"zz\"\n";
    const std::vector<Case> cases = {
        {{"fetch", db, "a"}, "", "x\ty", 0, ""}, // one key: the content as it is
        {{"fetch", "-p", db, "a"}, "", "a\tx\\09y\n", 0, ""},
        {{"fetch", db, "a", "zz", "back\\slash"}, "", "a\tx\\09y\nback\\\\slash\t\n", 1, absent},
        {{"fetch", "-x", db, "00ff", "61"}, "", "00ff\t0a0d\n61\t780979\n", 0, ""},
        {{"fetch", db, "-"}, "a\n\\00\\ff\nzz\n", "a\tx\\09y\n\\00\\ff\t\\0a\\0d\n", 1, absent},
        {{"fetch", "-x", db, "-"}, "00ff", "00ff\t0a0d\n", 0, ""}, // a last line without its newline
        {{"fetch", db, "-"}, "a\\q\n", "", 2,
         "vesktool: fetch: standard input:1: bad escape at column 2: a backslash must be followed by a backslash "
         "or two hexadecimal digits\n"},
        {{"fetch", db, "-", "-"}, "a\n", "", 2, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name + "<<< " + c.input);
        vtool::Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // delete reads its keys the same way; the database holds what was not named.
    vtool::Result r = run({"delete", db, "-"}, "a\nzz\n\\00\\ff\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesktool: delete: " + db + ": key not found: \"zz\"\n");
    EXPECT_EQ(run({"list", db}).out, "back\\\\slash\n");
    r = run({"delete", "-x", db, "-"}, "6261636b5c736c617368\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"count", db}).out, "0\n");
}

TEST(Vesktool, RecordCommandsMainPaths) {
    vt::TempDir dir;
    const std::string db = dir.file("r.db");
    vtool::Result r = run({"create", "-b", "512", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created " + db + " (block size 512)\n");
    EXPECT_EQ(vt::le32(vt::read_file(db), 4), 512);

    EXPECT_EQ(run({"store", db, "apple", "red"}).status, 0);
    EXPECT_EQ(run({"store", db, "pear", "green"}).status, 0);
    EXPECT_EQ(run({"store", db, "apple", "crimson"}).status, 0); // replaces
    r = run({"store", "--insert", db, "apple", "blue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesktool: store: " + db + ": key exists, not replaced: \"apple\"\n");
    EXPECT_EQ(run({"fetch", db, "apple"}).out, "crimson");

    r = run({"fetch", db, "plum"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vesktool: fetch: " + db + ": key not found: \"plum\"\n");
    EXPECT_EQ(run({"exists", db, "pear"}).status, 0);
    r = run({"exists", db, "plum"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "");

    EXPECT_EQ(run({"store", "--", db, "-dash", "x"}).status, 0); // a key that looks like an option
    r = run({"list", db});
    EXPECT_EQ(r.status, 0);
    auto keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"-dash", "apple", "pear"}));
    EXPECT_EQ(run({"count", db}).out, "3\n");

    r = run({"delete", db, "apple", "plum", "--", "-dash"});
    EXPECT_EQ(r.status, 1); // plum was absent; the others are gone all the same
    EXPECT_EQ(r.err, "vesktool: delete: " + db + ": key not found: \"plum\"\n");
    EXPECT_EQ(run({"list", db}).out, "pear\n");
    EXPECT_EQ(run({"delete", db, "pear"}).status, 0);
    EXPECT_EQ(run({"count", db}).out, "0\n");
}

TEST(Vesktool, BinaryKeysAndContentsThroughHexFilesAndStandardInput) {
    vt::TempDir dir;
    const std::string db = dir.file("b.db");
    ASSERT_EQ(run({"create", "-q", db}).status, 0);
    std::string every;
    for (int i = 0; i < 256; i++) every.push_back(static_cast<char>(i));
    spit(dir.file("every"), every);

    // Key 00 ff 0a 5c from hex (either case), content from a file.
    ASSERT_EQ(run({"store", "-x", "-f", dir.file("every"), db, "00FF0a5c"}).status, 0);
    vtool::Result r = run({"fetch", "-x", "-o", dir.file("got"), db, "00ff0a5c"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex;
    for (int i = 0; i < 256; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        hex += b;
    }
    EXPECT_EQ(slurp(dir.file("got")), hex + "\n");
    EXPECT_EQ(r.out, "");

    // Content from standard input, bytes exactly; fetch writes them back.
    ASSERT_EQ(run({"store", "-f", "-", db, "stdin"}, every).status, 0);
    r = run({"fetch", db, "stdin"});
    EXPECT_EQ(r.out, every);

    // The empty key with the empty content.
    ASSERT_EQ(run({"store", "-x", db, "", ""}).status, 0);
    r = run({"fetch", "-x", db, ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");

    // list: the print form by default (one line per key whatever the bytes), hex with -x.
    r = run({"list", db});
    auto keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"", "\\00\\ff\\0a\\\\", "stdin"}));
    r = run({"list", "-x", db});
    keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"", "00ff0a5c", "737464696e"}));
}

TEST(Vesktool, MissingFilesAndFilesThatAreNoDatabase) {
    vt::TempDir dir;
    const std::string missing = dir.file("missing.db"), db = dir.file("ok.db");
    vtool::make_db(db, {{"k", "v"}});
    const auto before = vt::read_file(db);
    const std::vector<std::string> commands = {"fetch", "exists", "store",  "delete",     "list",  "count",
                                               "dump",  "stats",  "verify", "reorganize", "export"};
    auto args_of = [](const std::string &cmd, const std::string &file) {
        std::vector<std::string> args = {cmd, file};
        if (cmd == "fetch" || cmd == "delete" || cmd == "exists") args.push_back("k");
        if (cmd == "store") args = {cmd, file, "k", "v"};
        return args;
    };
    for (const std::string cmd : {"fetch", "store", "delete", "list", "dump", "stats", "reorganize"}) {
        SCOPED_TRACE(cmd);
        vtool::Result r = run(args_of(cmd, missing));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "vesktool: " + cmd + ": " + missing + ": File open error (No such file or directory)\n");
        EXPECT_FALSE(vt::file_exists(missing)); // a writer command never creates the file
    }

    // One verdict in every command, verify included, and the file untouched.
    struct NoDb {
        const char *name;
        std::string bytes; // unused for the directory
        const char *message;
    };
    const std::string magic_cut = "\xce\x9a\x57";
    const std::vector<NoDb> files = {
        {"text", std::string(200, 'x'), "not a vesk database (no vesk magic number at its start)"},
        {"shorter than a magic number", magic_cut, "not a vesk database (no vesk magic number at its start)"},
        {"empty", "", "empty file: not a vesk database ('vesktool create' makes one)"},
        {"directory", "", "is a directory"},
    };
    for (const NoDb &f : files) {
        const std::string path = dir.file("no.db");
        if (std::string(f.name) == "directory")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            spit(path, f.bytes);
        std::vector<std::string> cmds = commands;
        if (f.bytes.size() > 0 || std::string(f.name) == "directory") cmds.push_back("load"); // load fills an empty file
        for (const std::string &cmd : cmds) {
            SCOPED_TRACE(std::string(f.name) + " " + cmd);
            std::vector<std::string> args = args_of(cmd, path);
            if (cmd == "load") args.push_back(dir.file("d"));
            spit(dir.file("d"), "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n b\nDATA=END\n");
            vtool::Result r = run(args);
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            EXPECT_EQ(r.err, "vesktool: " + cmd + ": " + path + ": " + f.message + "\n");
            if (std::string(f.name) != "directory") {
                EXPECT_EQ(slurp(path), f.bytes);
            }
        }
        if (std::string(f.name) == "directory")
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
    // A journal that is not the library's own: the library's detail follows
    // its message, for reader and writer commands, and nothing changes.
    const std::string journal = db + "-journal";
    ASSERT_EQ(link(dir.file("d").c_str(), journal.c_str()), 0);
    for (const std::string cmd : {"count", "store"}) {
        SCOPED_TRACE(cmd);
        vtool::Result r = run(args_of(cmd, db));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "vesktool: " + cmd + ": " + db + ": Journal refused (journal \"" + journal +
                             "\" refused: it has 2 links)\n");
        EXPECT_EQ(vt::read_file(db), before);
    }
    ASSERT_EQ(unlink(journal.c_str()), 0);
    vtool::Result r = run({"create", db});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("file exists"), std::string::npos);
    EXPECT_EQ(vt::read_file(db), before);
    r = run({"create", "--force", "-b", "2048", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"count", db}).out, "0\n");
    EXPECT_EQ(vt::le32(vt::read_file(db), 4), 2048);

    r = run({"load", db, dir.file("missing.dump")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vesktool: load: " + dir.file("missing.dump") + ": No such file or directory\n");
}

namespace {

// Another process holding the database open, as a writer or a reader, until
// the object goes away.
class Holder {
public:
    Holder(const std::string &path, int mode) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            vesk_file_info *db = vesk_open(path.c_str(), 0, mode, 0644, nullptr);
            char c = db != nullptr ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            while (read(done[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        fcntl(done_, F_SETFD, FD_CLOEXEC); // a tool run meanwhile must not keep the holder alive
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~Holder() {
        close(done_);
        int ws;
        waitpid(pid_, &ws, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_;
    int done_;
    bool ok_ = false;
};

} // namespace

const std::string HELD_READER = "Can't be reader (another process holds the database for writing; --wait waits for it)\n";
const std::string HELD_WRITER = "Can't be writer (another process holds the database; --wait waits for it)\n";

TEST(Vesktool, LockRulesAgainstAnotherProcess) {
    vt::TempDir dir;
    const std::string db = dir.file("l.db");
    vtool::make_db(db, {{"k", "v"}});
    const std::vector<std::vector<std::string>> readers = {
        {"fetch", db, "k"}, {"exists", db, "k"}, {"list", db}, {"count", db},
        {"dump", db},       {"stats", db},       {"verify", db}};
    const std::vector<std::vector<std::string>> writers = {
        {"store", db, "k", "w"}, {"delete", db, "k"}, {"reorganize", db}, {"load", db, dir.file("d")}};
    spit(dir.file("d"), "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n b\nDATA=END\n");
    {
        Holder writer(db, VESK_OPEN_WRITE);
        ASSERT_TRUE(writer.ok());
        for (const auto &args : readers) {
            SCOPED_TRACE(args[0]);
            vtool::Result r = run(args);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, "vesktool: " + args[0] + ": " + db + ": " + HELD_READER);
        }
        for (const auto &args : writers) {
            SCOPED_TRACE(args[0]);
            vtool::Result r = run(args);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, "vesktool: " + args[0] + ": " + db + ": " + HELD_WRITER);
        }
    }
    {
        Holder reader(db, VESK_OPEN_READ);
        ASSERT_TRUE(reader.ok());
        for (const auto &args : readers) {
            SCOPED_TRACE(args[0]);
            EXPECT_EQ(run(args).status, 0);
        }
        EXPECT_EQ(run(writers[0]).err, "vesktool: store: " + db + ": " + HELD_WRITER);
    }
    EXPECT_EQ(run({"fetch", db, "k"}).out, "v");
}

// --wait retries the open until the other process lets go, or gives up
// after its time with the same refusal.
TEST(Vesktool, WaitRetriesWhileAnotherProcessHoldsTheLock) {
    vt::TempDir dir;
    const std::string db = dir.file("w.db");
    vtool::make_db(db, {{"k", "v"}});
    spit(dir.file("d"), "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n b\nDATA=END\n");
    const std::vector<std::vector<std::string>> cases = {
        {"fetch", "--wait", db, "k"}, {"verify", "--wait=20", db}, {"store", "--wait", db, "k", "w"},
        {"load", "--wait", db, dir.file("d")}, {"recover", "--wait", db, dir.file("new.db")}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        auto writer = std::make_unique<Holder>(db, VESK_OPEN_WRITE);
        ASSERT_TRUE(writer->ok());
        std::thread release([&] {
            usleep(300000);
            writer.reset();
        });
        const vtool::Result r = run(args);
        release.join();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    Holder writer(db, VESK_OPEN_WRITE);
    ASSERT_TRUE(writer.ok());
    vtool::Result r = run({"count", "--wait=0.2", db});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vesktool: count: " + db +
                         ": Can't be reader (another process holds the database for writing; waited 0.2 seconds for "
                         "it)\n");
    EXPECT_EQ(run({"count", "--wait=soon", db}).status, 2);
}

namespace {

// A database of several buckets: block size 512, 400 records.
std::string several_buckets(const vt::TempDir &dir, const std::string &name) {
    std::vector<std::pair<std::string, std::string>> recs;
    for (int i = 0; i < 400; i++) recs.push_back({"key" + std::to_string(i), std::string(i % 37, 'v')});
    const std::string db = dir.file(name);
    vtool::make_db(db, recs, 512);
    return db;
}

} // namespace

TEST(Vesktool, VerifyPassesASoundDatabase) {
    vt::TempDir dir;
    const std::string db = several_buckets(dir, "s.db");
    vtool::Result r = run({"verify", db});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(db + ": sound: 400 records", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"verify", "-q", db}).out, "");
}

TEST(Vesktool, VerifyReportsDamageWithOffsetsAndNothingCrashes) {
    vt::TempDir dir;
    const std::string sound = several_buckets(dir, "sound.db");
    const auto image = vt::read_file(sound);
    const int32_t dir_adr = vt::le32(image, 8), entries = vt::le32(image, 12) / 4;
    const int32_t first_bucket = vt::le32(image, static_cast<size_t>(dir_adr));
    // A directory entry that names another bucket than its neighbours.
    ASSERT_NE(vt::le32(image, static_cast<size_t>(dir_adr + 4 * (entries - 1))), first_bucket);
    const size_t last_entry = static_cast<size_t>(dir_adr + 4 * (entries - 1));

    auto put = [](size_t offset, int32_t value) {
        return [=](std::vector<unsigned char> &f) { vt::put_le32(f, offset, value); };
    };
    struct Damage {
        const char *name;
        std::function<void(std::vector<unsigned char> &)> apply;
        std::string expect; // in verify's report
    };
    const std::vector<Damage> cases = {
        {"dir_bits", put(16, 3), "offset 12: "},
        {"bucket count", put(static_cast<size_t>(first_bucket + 56), 21),
         "offset " + std::to_string(first_bucket + 56) + ": "},
        {"directory entry outside the file", put(last_entry, 1 << 28), "offset " + std::to_string(last_entry) + ": "},
        {"directory entry naming another bucket", put(last_entry, first_bucket), "offset "},
        {"record pointer",
         [&](std::vector<unsigned char> &f) {
             size_t slot = static_cast<size_t>(first_bucket + 60);
             while (vt::le32(f, slot) == -1) slot += 20;
             vt::put_le32(f, slot + 8, 1 << 27);
         },
         "offset "},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        const std::string db = dir.file("damaged.db");
        auto bad = image;
        d.apply(bad);
        vt::write_file(db, bad);

        vtool::Result r = run({"verify", db});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_NE(r.out.find(db + ": " + d.expect), std::string::npos) << r.out;
        EXPECT_EQ(r.err.rfind("vesktool: verify: " + db + ": damaged", 0), 0u) << r.err;

        // Other commands end with a message and a status of vesktool's own:
        // neither a crash nor the library's bare fatal exit (255).
        for (std::vector<std::string> args : {std::vector<std::string>{"list", db}, {"dump", db}, {"stats", db},
                                              {"fetch", db, "key7"}, {"count", db}}) {
            SCOPED_TRACE(args[0]);
            vtool::Result o = run(args);
            EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 3 || o.status == 4) << o.status;
            if (o.status != 0) {
                EXPECT_EQ(o.err.rfind("vesktool: " + args[0] + ": " + db + ": ", 0), 0u) << o.err;
                EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            }
        }
        EXPECT_EQ(vt::read_file(db), bad); // nothing wrote to the damaged file
    }

    // A file cut short is damaged; one whose magic number is wrong is no
    // vesk database at all (see MissingFilesAndFilesThatAreNoDatabase).
    const std::string cut = dir.file("cut.db");
    vt::write_file(cut, std::vector<unsigned char>(image.begin(), image.begin() + 3000));
    vtool::Result r = run({"verify", cut});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("past the end of the file"), std::string::npos) << r.out;
    auto bad_magic = image;
    vt::put_le32(bad_magic, 0, 0x12345678);
    vt::write_file(cut, bad_magic);
    r = run({"verify", cut});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vesktool: verify: " + cut + ": not a vesk database (no vesk magic number at its start)\n");
}

namespace {

// The value after a stats label ("records            12 (...)" -> "12 (...)").
std::string field(const std::string &stats, const std::string &label) {
    for (const std::string &l : lines(stats))
        if (l.rfind(label, 0) == 0) {
            size_t p = label.size();
            while (p < l.size() && l[p] == ' ') p++;
            return l.substr(p);
        }
    return "<no " + label + ">";
}

long long first_number(const std::string &s) { return std::stoll(s.substr(s.find_first_of("-0123456789"))); }

} // namespace

TEST(Vesktool, StatsOfANewDatabase) {
    vt::TempDir dir;
    const std::string db = dir.file("new.db");
    ASSERT_EQ(run({"create", "-q", db}).status, 0);
    vtool::Result r = run({"stats", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r.out, "block size"), "1024");
    EXPECT_EQ(field(r.out, "file size"), "3072 bytes; next_block 4096 (the last 1024 bytes handed out are not written yet)");
    EXPECT_EQ(field(r.out, "directory"), "256 entries (dir_bits 8), 1024 bytes at offset 1024");
    EXPECT_EQ(field(r.out, "buckets"), "1 of 1024 bytes, 48 slots each");
    EXPECT_EQ(field(r.out, "records"), "0 (keys 0 bytes, contents 0 bytes)");
    EXPECT_EQ(field(r.out, "free space listed"), "1024 bytes in 1 chunk");
    EXPECT_EQ(field(r.out, "  bucket tables"), "1024 bytes in 1 chunk");
    EXPECT_EQ(field(r.out, "  header table"), "0 bytes in 0 chunks (capacity 122)");
    EXPECT_EQ(field(r.out, "space not listed"), "0 bytes");
    EXPECT_NE(r.out.find("  0-9%                   1 ####"), std::string::npos) << r.out;
}

TEST(Vesktool, StatsAgreesWithTheStructuralCheck) {
    // A database whose free space has reached every table: buckets, the
    // header and avail blocks on the chain.
    vt::TempDir dir;
    const std::string db = dir.file("busy.db");
    vesk_file_info *h = vesk_open(db.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 6000; i++) {
        std::string k = vt::numbered("k", i), v(static_cast<size_t>(7 + i * 13 % 300), 'c');
        vesk_store(h, vt::D(k), vt::D(v), VESK_STORE_REPLACE);
    }
    for (int i = 0; i < 6000; i += 2) vesk_delete(h, vt::D(vt::numbered("k", i)));
    vesk_close(h);

    h = vesk_open(db.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(h, nullptr);
    vesk_check_stats cs{};
    ASSERT_EQ(_vesk_check_stats(h, 0, nullptr, nullptr, &cs), 0);
    vesk_close(h);
    ASSERT_GT(cs.avail_blocks, 0);

    vtool::Result r = run({"stats", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_number(field(r.out, "buckets")), cs.buckets);
    EXPECT_EQ(first_number(field(r.out, "records")), cs.records);
    EXPECT_EQ(first_number(field(r.out, "free space listed")), cs.free_bytes);
    EXPECT_EQ(first_number(field(r.out, "space not listed")), cs.unlisted_bytes);
    EXPECT_NE(field(r.out, "  avail blocks").find("on " + std::to_string(cs.avail_blocks) + " block"),
              std::string::npos);
    std::smatch m;
    const std::string rec = field(r.out, "records");
    ASSERT_TRUE(std::regex_search(rec, m, std::regex("keys (\\d+) bytes, contents (\\d+) bytes")));
    EXPECT_EQ(std::stoll(m[1]) + std::stoll(m[2]), cs.record_bytes);
    EXPECT_EQ(first_number(field(r.out, "file size")), cs.file_size);

    // The histograms count every bucket and every record once.
    long long buckets = 0, records = 0;
    bool in_fill = false, in_sizes = false;
    for (const std::string &l : lines(r.out)) {
        if (l.rfind("bucket fill", 0) == 0) in_fill = true, in_sizes = false;
        else if (l.rfind("record sizes", 0) == 0) in_fill = false, in_sizes = true;
        else if (l.rfind("  ", 0) == 0 && (in_fill || in_sizes)) {
            std::istringstream row(l);
            std::string label;
            long long n;
            row >> label >> n;
            (in_fill ? buckets : records) += n;
        }
    }
    EXPECT_EQ(buckets, cs.buckets);
    EXPECT_EQ(records, cs.records);
}

TEST(Vesktool, ReorganizeReportsSizesAndKeepsRecords) {
    vt::TempDir dir;
    const std::string db = dir.file("g.db");
    std::vector<std::pair<std::string, std::string>> recs;
    for (int i = 0; i < 3000; i++) recs.push_back({"key" + std::to_string(i), std::string(100, 'a' + i % 26)});
    vtool::make_db(db, recs);
    std::vector<std::string> doomed;
    for (int i = 0; i < 3000; i++)
        if (i % 10 != 0) doomed.push_back("key" + std::to_string(i));
    std::vector<std::string> args = {"delete", db};
    args.insert(args.end(), doomed.begin(), doomed.end());
    ASSERT_EQ(run(args).status, 0);

    // The free space the file lists, as stats adds it up.
    auto listed_free = [&] {
        vesk_file_info *r = vesk_open(db.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        vesk_check_figures s{};
        _vesk_check_figures(vesk_fdesc(r), &s, nullptr, nullptr);
        vesk_close(r);
        return s.bucket_free + s.header_free + s.chain_free;
    };
    const long long before = vt::file_size(db);
    const long long free_before = listed_free();
    vtool::Result r = run({"reorganize", db});
    ASSERT_EQ(r.status, 0) << r.err;
    const long long after = vt::file_size(db);
    const long long free_after = listed_free();
    EXPECT_LT(after, before / 3);
    EXPECT_LT(free_after, 1024) << "no more than the rest of the last block";
    EXPECT_EQ(r.out, db + ": 300 records; " + std::to_string(before) + " bytes before, " + std::to_string(after) +
                         " bytes after; free space listed " + std::to_string(free_before) + " bytes before, " +
                         std::to_string(free_after) + " bytes after\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"count", db}).out, "300\n");
    EXPECT_EQ(run({"fetch", db, "key2990"}).out, std::string(100, 'a' + 2990 % 26));
    EXPECT_EQ(run({"verify", "-q", db}).status, 0);
    EXPECT_FALSE(vt::file_exists(dir.file("#g.db#")));

    // A new block size is reported; the record-by-record rebuild of the
    // compact file lists free space again; a bad block size is a usage error.
    r = run({"reorganize", "--block-size", "4096", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; block size 1024 before, 4096 after\n"), std::string::npos) << r.out;
    r = run({"reorganize", "--record-by-record", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(listed_free(), 4096);
    EXPECT_EQ(run({"count", db}).out, "300\n");
    EXPECT_EQ(run({"verify", "-q", db}).status, 0);
    EXPECT_EQ(run({"reorganize", "-b", "1000", db}).status, 2);
}
