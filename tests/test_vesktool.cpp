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

// Splits output into lines without their newlines. A final newline ends the last line rather than
// starting an empty one, while an empty line inside the text is kept: "\nstdin\n" gives "" and
// "stdin". The tests that list an empty key depend on that, and a last line without its newline
// still counts.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // With no newline left the rest of the text is the last line; start then becomes
        // text.size() + 1, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The names the help test walks through. Each must have its own --help page and a row in the
// general --help, so a name added here needs both.
const char *const COMMANDS[] = {"create", "store",  "fetch",  "exists", "delete", "list",       "count",  "clear",
                                "dump",   "load",   "export", "import", "verify", "stats",      "reorganize", "recover"};

} // namespace

TEST(Vesktool, EveryCommandHasHelpAndTheOverviewListsThem) {
    vtool::Result all = run({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const char *c : COMMANDS) {
        SCOPED_TRACE(c);
        vtool::Result r = run({c, "--help"});
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at the very start, so comparing it with 0 is a
        // starts-with test; the file uses this form throughout. The space after the name keeps a
        // longer name with the same beginning from passing.
        EXPECT_EQ(r.out.rfind(std::string("usage: vesktool ") + c + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(all.out.find(std::string("  ") + c + " "), std::string::npos);
        // Its own options and statuses only: -- where a KEY is taken, 1 where
        // there is a negative answer, 4 where records are read.
        const std::string name = c;
        const bool key = name == "store" || name == "fetch" || name == "exists" || name == "delete";
        // Comparing the search result with the flag checks both directions: the -- row must be
        // there for commands that take a KEY and must be missing for the others.
        EXPECT_EQ(r.out.find("\n  --   ") != std::string::npos, key) << r.out;
        EXPECT_NE(r.out.find("--wait[=SECONDS]"), std::string::npos);
        // Only the text from "Exit status" on is searched, so that a number in the option
        // descriptions cannot pass for a status.
        std::string statuses = r.out.substr(r.out.find("Exit status"));
        // The help text is wrapped, so a status may begin a new line. With newlines turned into
        // spaces, ";\n1 " is found as "; 1 " too.
        std::replace(statuses.begin(), statuses.end(), '\n', ' ');
        // Besides the commands that take a KEY, load, import and recover must also document status
        // 1; for the rest its presence in the help is a failure.
        const bool one = key || name == "load" || name == "import" || name == "recover";
        EXPECT_EQ(statuses.find("; 1 ") != std::string::npos, one) << statuses;
        EXPECT_EQ(statuses.find("4 the database is damaged") != std::string::npos, name != "create" && name != "recover")
            << statuses;
    }
}

// Usage errors must give status 2, a message on standard error that starts with the program's
// name, and nothing on standard output. The database is real and holds one record, so a row that
// got as far as storing would show at the end.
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
    // The rows with a refused block size all name n.db; the refusal has to come before the file is
    // created.
    EXPECT_FALSE(vt::file_exists(dir.file("n.db")));
    // The rows that name key k with content, or with none, must have left its record as it was.
    EXPECT_EQ(run({"fetch", db, "k"}).out, "v");
}

// Each wrong name is tried both as the command and as the argument of help, and both must give the
// same text on standard error. Status 2 instead of 3 also shows that the name is judged before
// x.db is opened.
TEST(Vesktool, AMisspeltCommandGetsASuggestionAndVersionTheBanner) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fecth", "unknown command 'fecth'; did you mean 'fetch'?"},  // two letters swapped
        {"stat", "unknown command 'stat'; did you mean 'stats'?"},    // one letter short
        {"lst", "unknown command 'lst'; did you mean 'list'?"},       // one letter dropped
        {"reorg", "unknown command 'reorg'; did you mean 'reorganize'?"}, // the prefix of one command
        {"hlep", "unknown command 'hlep'; did you mean 'help'?"},
        {"frobnicate", "unknown command 'frobnicate'"},               // nothing near
        // The words of other tools' managers.
        {"get", "unknown command 'get'; did you mean 'fetch'?"},
        {"set", "unknown command 'set'; did you mean 'store'?"},
        {"put", "unknown command 'put'; did you mean 'store'?"},
        {"check", "unknown command 'check'; did you mean 'verify'?"},
        {"info", "unknown command 'info'; did you mean 'stats'?"},
        {"compact", "unknown command 'compact'; did you mean 'reorganize'?"},
        {"inc", "unknown command 'inc'; did you mean 'store --increment'?"},
        {"backup", "unknown command 'backup'; did you mean 'copy'?"},
    };
    for (const auto &[name, message] : cases) {
        SCOPED_TRACE(name);
        // The first element spells out its vector type because a type cannot be deduced from
        // braces alone; the second pair of braces then becomes the same type.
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
    // The explicit length 2 is needed for a key that starts with a NUL byte: built from the bare
    // literal, the string would end there and be empty. The three keys cover a plain one, one of
    // binary bytes, and one with a backslash whose content is empty.
    vtool::make_db(db, {{"a", "x\ty"}, {std::string("\0\xff", 2), "\n\r"}, {"back\\slash", ""}});
    struct Case {
        std::vector<std::string> args;
        std::string input, out;
        int status;
        std::string err;
    };
    const std::string absent = "vesktool: fetch: " + db + ": key not found: \"zz\"\n";
    // Output follows the order in which the keys are named, not the order in the file. Under -x
    // both fields are hexadecimal: content x, tab, y comes out as 780979. A missing key gives
    // status 1 with the other lines still written, while a bad escape gives status 2 and names the
    // input line and column.
    const std::vector<Case> cases = {
        {{"fetch", db, "a"}, "", "x\ty", 0, ""}, // one key: the content as it is
        {{"fetch", "-p", db, "a"}, "", "a\tx\\ty\n", 0, ""},
        {{"fetch", db, "a", "zz", "back\\slash"}, "", "a\tx\\ty\nback\\\\slash\t\n", 1, absent},
        {{"fetch", "-x", db, "00ff", "61"}, "", "00ff\t0a0d\n61\t780979\n", 0, ""},
        {{"fetch", db, "-"}, "a\n\\00\\ff\nzz\n", "a\tx\\ty\n\\x00\\xff\t\\n\\r\n", 1, absent},
        {{"fetch", "-x", db, "-"}, "00ff", "00ff\t0a0d\n", 0, ""}, // a last line without its newline
        {{"fetch", db, "-"}, "a\\q\n", "", 2,
         "vesktool: fetch: standard input:1: bad escape at column 2: a backslash must be followed by \\, t, n, "
         "r, 0, xHH or two hexadecimal digits\n"},
        {{"fetch", db, "-", "-"}, "a\n", "", 2, ""},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name + "<<< " + c.input);
        vtool::Result r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // An empty err means the row leaves standard error unchecked, not that it must be empty.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // delete reads its keys the same way; the database holds what was not named.
    vtool::Result r = run({"delete", db, "-"}, "a\nzz\n\\00\\ff\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesktool: delete: " + db + ": key not found: \"zz\"\n");
    // Only the key that was not named is left, and the print form doubles its backslash.
    EXPECT_EQ(run({"list", db}).out, "back\\\\slash\n");
    // The hexadecimal digits spell back\slash, with 5c for the backslash: -x governs keys read
    // from standard input as well as those on the command line.
    r = run({"delete", "-x", db, "-"}, "6261636b5c736c617368\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"count", db}).out, "0\n");
}

// Walks one database through create, store, fetch, exists, list, count and delete. The steps build
// on each other, so the expected counts and keys hold only in this order.
TEST(Vesktool, RecordCommandsMainPaths) {
    vt::TempDir dir;
    const std::string db = dir.file("r.db");
    vtool::Result r = run({"create", "-b", "512", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created " + db + " (block size 512)\n");
    // The block size is the 32-bit little-endian number at offset 4 of the file; reading it there
    // checks the file itself and not only the message.
    EXPECT_EQ(vt::le32(vt::read_file(db), 4), 512);

    EXPECT_EQ(run({"store", db, "apple", "red"}).status, 0);
    EXPECT_EQ(run({"store", db, "pear", "green"}).status, 0);
    EXPECT_EQ(run({"store", db, "apple", "crimson"}).status, 0); // replaces
    // With --insert an existing key is a negative answer, status 1, and the content stored before
    // it, crimson, must survive.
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
    // exists answers by its status alone: an absent key prints nothing on either stream, unlike
    // fetch.
    EXPECT_EQ(r.out + r.err, "");

    EXPECT_EQ(run({"store", "--", db, "-dash", "x"}).status, 0); // a key that looks like an option
    r = run({"list", db});
    EXPECT_EQ(r.status, 0);
    // The order in which list gives keys is not part of what is tested, so the keys are sorted
    // before comparing. "-dash" comes first because '-' sorts below the letters.
    auto keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"-dash", "apple", "pear"}));
    EXPECT_EQ(run({"count", db}).out, "3\n");

    // The -- stands between operands here: keys before it still count as keys, and what follows it
    // is a key even with a leading dash.
    r = run({"delete", db, "apple", "plum", "--", "-dash"});
    EXPECT_EQ(r.status, 1); // plum was absent; the others are gone all the same
    EXPECT_EQ(r.err, "vesktool: delete: " + db + ": key not found: \"plum\"\n");
    EXPECT_EQ(run({"list", db}).out, "pear\n");
    EXPECT_EQ(run({"delete", db, "pear"}).status, 0);
    EXPECT_EQ(run({"count", db}).out, "0\n");
}

// The steps run in order on one database; each gives its status, its output
// and, when not empty, its whole standard error.
struct Step {
    // The command line without the program's name, as run takes it.
    std::vector<std::string> args;
    int status;
    std::string out, err;
    // Last and with a default, so that rows without standard input can leave it out.
    std::string input = "";
};

// Runs each step in turn and goes on after a mismatch, since the checks are EXPECT and not ASSERT.
// One failed step can therefore make later ones fail too; the trace with the command line shows
// which came first.
void run_steps(const std::vector<Step> &steps) {
    for (const Step &s : steps) {
        std::string name;
        for (const auto &a : s.args) name += a + " ";
        SCOPED_TRACE(name);
        const vtool::Result r = run(s.args, s.input);
        EXPECT_EQ(r.status, s.status) << r.err;
        EXPECT_EQ(r.out, s.out);
        if (!s.err.empty()) {
            EXPECT_EQ(r.err, s.err);
        }
    }
}

// Covers the changes made inside a record: append, increment, and fetch with --remove. Status 1 is
// for a record that does not allow the change, status 2 for a command line that is wrong whatever
// the database holds.
TEST(Vesktool, StoreAppendsAndIncrementsAndFetchRemoves) {
    vt::TempDir dir;
    const std::string db = dir.file("a.db");
    // The contents are picked for the arithmetic: 41 + 1 gives 42, 42 - 50 gives -8, "forty" is no
    // number, and the last is the largest signed 64-bit value, so that adding 1 must be refused
    // instead of wrapping round.
    vtool::make_db(db, {{"word", "abc"}, {"n", "41"}, {"text", "forty"}, {"big", "9223372036854775807"}});
    const std::string p = "vesktool: store: " + db + ": ";
    // The final count follows from the steps: four records at the start, plus fresh and counter,
    // minus word, fresh and text, leaves 3.
    run_steps({
        {{"store", "--append", db, "word", "def"}, 0, "", ""},
        {{"store", "-a", db, "fresh", "new"}, 0, "", ""}, // a missing key gets the content
        {{"fetch", "-p", db, "word", "fresh"}, 0, "word\tabcdef\nfresh\tnew\n", ""},
        {{"store", "--increment", "1", db, "n"}, 0, "42\n", ""},
        {{"store", "--increment=-50", db, "n"}, 0, "-8\n", ""},
        {{"store", "--increment", "+3", db, "counter"}, 0, "3\n", ""}, // a missing key counts as 0
        {{"fetch", "-p", db, "n", "counter"}, 0, "n\t-8\ncounter\t3\n", ""},
        {{"store", "--increment", "1", db, "text"}, 1, "",
         p + "content of \"text\" is not a whole number in decimal: \"forty\" (nothing changed)\n"},
        {{"store", "--increment", "1", db, "big"}, 1, "",
         p + "content of \"big\": 9223372036854775807 + 1 passes the 64-bit range (-9223372036854775808 to "
             "9223372036854775807; nothing changed)\n"},
        {{"fetch", db, "big"}, 0, "9223372036854775807", ""},
        {{"store", "--increment", "1x", db, "n"}, 2, "", ""},
        {{"store", "--increment", "99999999999999999999", db, "n"}, 2, "", ""},
        {{"store", "--increment", "1", db, "n", "7"}, 2, "", ""},
        {{"store", "--append", "--insert", db, "n", "7"}, 2, "", ""},
        // fetch --remove: the records fetched are gone, the absent key reported.
        {{"fetch", "--remove", db, "word", "zz", "fresh"}, 1, "word\tabcdef\nfresh\tnew\n",
         "vesktool: fetch: " + db + ": key not found: \"zz\"\n"},
        {{"fetch", "-r", db, "text"}, 0, "forty", ""},
        {{"exists", db, "word"}, 1, "", ""},
        {{"exists", db, "text"}, 1, "", ""},
        {{"count", db}, 0, "3\n", ""},
    });
    // A write that fails removes nothing.
    vtool::Result r = run({"fetch", "--remove", db, "n"}, "", 0, "/dev/full");
    // Writing to /dev/full fails with "No space left on device", which stands in for a full disk.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vesktool: fetch: standard output: write error (No space left on device) (nothing removed)\n");
    // The record is still there with the value the increments left, so removal may take place only
    // after the output was written successfully.
    EXPECT_EQ(run({"fetch", db, "n"}).out, "-8");
}

TEST(Vesktool, ListWithPrefixAndMaxAndClear) {
    vt::TempDir dir;
    const std::string db = dir.file("l.db");
    // The last key is two bytes, an 'a' and a NUL, which list shows as a\x00 and, with -x, as
    // 6100. It shares the prefix "a" but not "ap", so the two prefixes give different answers.
    std::vector<std::pair<std::string, std::string>> recs = {{"apple", "1"}, {"apricot", "2"}, {"banana", "3"},
                                                             {std::string("a\0", 2), "4"}};
    vtool::make_db(db, recs);
    auto sorted = [](const std::string &out) {
        auto l = lines(out);
        std::sort(l.begin(), l.end());
        return l;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(sorted(run({"list", "--prefix", "ap", db}).out), (L{"apple", "apricot"}));
    EXPECT_EQ(sorted(run({"list", "--prefix=a", db}).out), (L{"a\\x00", "apple", "apricot"}));
    // With -x the prefix itself is read as hexadecimal, so 6100 means the bytes 'a' and NUL and
    // matches just the one key.
    EXPECT_EQ(sorted(run({"list", "-x", "--prefix", "6100", db}).out), (L{"6100"}));
    EXPECT_EQ(sorted(run({"list", "--prefix", "zz", db}).out), L{});
    // Which keys come first is left open, so only their number is checked.
    EXPECT_EQ(lines(run({"list", "--max", "2", db}).out).size(), 2u);
    EXPECT_EQ(lines(run({"list", "--max=1", "--prefix", "ap", db}).out).size(), 1u);
    // Zero means no keys at all, not "no limit".
    EXPECT_EQ(run({"list", "--max", "0", db}).out, "");
    EXPECT_EQ(run({"list", "--max", "-1", db}).status, 2);
    EXPECT_EQ(run({"list", "--max", "many", db}).status, 2);

    vtool::Result r = run({"clear", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, db + ": 4 records removed\n");
    EXPECT_EQ(run({"count", db}).out, "0\n");
    EXPECT_EQ(run({"verify", "-q", db}).status, 0);
    // A cleared database must take new records again; the single record also brings out the
    // singular "1 record removed".
    ASSERT_EQ(run({"store", db, "k", "v"}).status, 0);
    EXPECT_EQ(run({"clear", db}).out, db + ": 1 record removed\n");
    EXPECT_EQ(run({"clear", "-q", db}).out, "");
}

// -q and --wait before the command are the command's own.
TEST(Vesktool, GlobalOptionsBeforeTheCommand) {
    vt::TempDir dir;
    const std::string db = dir.file("g.db");
    // A bare --wait does not swallow the next word: in "--wait fetch" the word fetch is still the
    // command, and a time can be given only with an equals sign. The create row passes only if -q
    // took effect, as create otherwise prints a line.
    run_steps({
        {{"-q", "create", db}, 0, "", ""},
        {{"--quiet", "store", db, "k", "v"}, 0, "", ""},
        {{"--wait", "fetch", db, "k"}, 0, "v", ""},
        {{"--wait=2", "-q", "fetch", db, "k"}, 0, "v", ""},
        {{"-q", "clear", db}, 0, "", ""},
        {{"--wait=soon", "count", db}, 2, "", ""},
        {{"--bogus", "count", db}, 2, "", ""},
    });
}

// One escape style out; every style the tool wrote and the common TSV
// escapes in.
TEST(Vesktool, OneEscapeStyleWrittenEveryStyleRead) {
    vt::TempDir dir;
    const std::string db = dir.file("e.db");
    // Nine bytes, one for each kind of escape plus a space and a letter. The space after \xff is
    // needed in the source as well: without it the compiler would read the 'a' as one more
    // hexadecimal digit of the escape.
    const std::string all = std::string("\0\t\n\r\\\x7f\xff a", 9);
    vtool::make_db(db, {{all, std::string("x\0y", 3)}, {"plain", "p"}});
    // The one form expected on output: short escapes for tab, newline, carriage return and
    // backslash, \xHH for the other bytes that do not print, and the space as itself.
    const std::string escaped = "\\x00\\t\\n\\r\\\\\\x7f\\xff a";
    // list, fetch's framed lines and export's tsv write the same form.
    vtool::Result r = run({"list", db});
    auto keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{escaped, "plain"}));
    EXPECT_EQ(run({"fetch", db, "-"}, escaped + "\n").out, escaped + "\tx\\x00y\n");
    r = run({"export", db});
    auto rows = lines(r.out);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{escaped + "\tx\\x00y", "plain\tp"}));
    // The first field of an export's line is a key fetch reads.
    std::string firsts;
    // Cutting at the first tab is right because a tab inside a key is written as \t, so a real tab
    // can only be the separator.
    for (const std::string &row : rows) firsts += row.substr(0, row.find('\t')) + "\n";
    EXPECT_EQ(run({"fetch", db, "-"}, firsts).status, 0);

    // Every way of writing the same key.
    const std::vector<std::string> forms = {
        escaped,                                  // the form written now
        "\\00\\09\\0a\\0d\\\\\\7f\\ff a",         // \HH, as list once wrote it
        "\\x00\\x09\\x0A\\x0D\\x5c\\x7F\\xFF\\x20a", // \xHH of either case
        "\\0\\t\\n\\r\\\\\\x7f\\xff a",           // \0 for NUL, as TSV writers do
    };
    for (const std::string &f : forms) {
        SCOPED_TRACE(f);
        r = run({"fetch", db, "-"}, f + "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        // However the key was written on input, it comes back in the single output form.
        EXPECT_EQ(r.out, escaped + "\tx\\x00y\n");
    }
    // \0 followed by a hexadecimal digit is \HH: "\0a" is a newline.
    EXPECT_EQ(run({"fetch", db, "-"}, "\\0a\n").err, "vesktool: fetch: " + db + ": key not found: \"\\n\"\n");
    // import reads the same forms.
    const std::string copy = dir.file("copy.db");
    // Here \0 is followed by a backslash in the key and by 'y' in the content. Neither is a
    // hexadecimal digit, so both mean a NUL byte, and the copy must export the same rows as the
    // original.
    r = run({"import", copy}, "\\0\\t\\n\\r\\\\\\x7f\\xff a\tx\\0y\nplain\tp\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto copied = lines(run({"export", copy}).out);
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, rows);
}

// --key-hex and --content-hex each switch one side, for input and output alike, and -x switches
// both.
TEST(Vesktool, KeyAndContentHexSeparately) {
    vt::TempDir dir;
    const std::string db = dir.file("h.db");
    vtool::make_db(db, {});
    // 41420043 is "AB", a NUL and "C"; 6b is "k" and 7676 is "vv". For a single key, content in
    // hexadecimal ends with a newline, whereas raw content is written without one. "0g" and "xyz"
    // are not hexadecimal and count as usage errors.
    run_steps({
        {{"store", "--key-hex", db, "00ff00", "x\ty"}, 0, "", ""},
        {{"store", "--content-hex", db, "text", "41420043"}, 0, "", ""},
        {{"store", "-x", db, "6b", "7676"}, 0, "", ""},
        {{"fetch", "--key-hex", db, "00ff00"}, 0, "x\ty", ""},
        {{"fetch", "--key-hex", "-p", db, "00ff00"}, 0, "00ff00\tx\\ty\n", ""},
        {{"fetch", "--content-hex", "-p", db, "text"}, 0, "text\t41420043\n", ""},
        {{"fetch", "-x", db, "6b"}, 0, "7676\n", ""},
        {{"exists", "--key-hex", db, "00ff00"}, 0, "", ""},
        {{"delete", "--key-hex", db, "00ff00"}, 0, "", ""},
        {{"store", "--key-hex", db, "0g", "x"}, 2, "", ""},
        {{"store", "--content-hex", db, "k", "xyz"}, 2, "", ""},
    });
}

TEST(Vesktool, BinaryKeysAndContentsThroughHexFilesAndStandardInput) {
    vt::TempDir dir;
    const std::string db = dir.file("b.db");
    ASSERT_EQ(run({"create", "-q", db}).status, 0);
    std::string every;
    // All 256 byte values in order, so a NUL, a newline and bytes above 127 pass through each way
    // in and out.
    for (int i = 0; i < 256; i++) every.push_back(static_cast<char>(i));
    spit(dir.file("every"), every);

    // Key 00 ff 0a 5c from hex (either case), content from a file.
    ASSERT_EQ(run({"store", "-x", "-f", dir.file("every"), db, "00FF0a5c"}).status, 0);
    vtool::Result r = run({"fetch", "-x", "-o", dir.file("got"), db, "00ff0a5c"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex;
    // Builds the expected text separately from the tool: two lower-case digits a byte, 512 in all.
    // The buffer has room for the two digits and the closing NUL.
    for (int i = 0; i < 256; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        hex += b;
    }
    EXPECT_EQ(slurp(dir.file("got")), hex + "\n");
    // With -o the content goes to the file and nothing may reach standard output.
    EXPECT_EQ(r.out, "");

    // Content from standard input, bytes exactly; fetch writes them back.
    ASSERT_EQ(run({"store", "-f", "-", db, "stdin"}, every).status, 0);
    r = run({"fetch", db, "stdin"});
    // No newline may be added: raw content comes back byte for byte.
    EXPECT_EQ(r.out, every);

    // The empty key with the empty content.
    ASSERT_EQ(run({"store", "-x", db, "", ""}).status, 0);
    r = run({"fetch", "-x", db, ""});
    EXPECT_EQ(r.status, 0);
    // The hexadecimal form of empty content is no digits at all, so only the newline is left;
    // status 0 is what tells it from a missing key.
    EXPECT_EQ(r.out, "\n");

    // list: the print form by default (one line per key whatever the bytes), hex with -x.
    r = run({"list", db});
    auto keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    // The empty key shows as an empty line, which lines() keeps and the sort puts first. The
    // newline inside the binary key is escaped, so that key still takes one line.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "\\x00\\xff\\n\\\\", "stdin"}));
    r = run({"list", "-x", db});
    keys = lines(r.out);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"", "00ff0a5c", "737464696e"}));
}

// Checks that a missing file, a file of another kind, a directory and a refused journal are each
// turned down with status 3 and one fixed message, and that the tool leaves what it refused
// untouched.
TEST(Vesktool, MissingFilesAndFilesThatAreNoDatabase) {
    vt::TempDir dir;
    const std::string missing = dir.file("missing.db"), db = dir.file("ok.db");
    vtool::make_db(db, {{"k", "v"}});
    const auto before = vt::read_file(db);
    const std::vector<std::string> commands = {"fetch", "exists", "store",  "delete",     "list",  "count",
                                               "dump",  "stats",  "verify", "reorganize", "export"};
    // Adds the operands a command needs, so that the file is the only thing wrong and a usage
    // error cannot hide the refusal under test.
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
    // Three bytes, one fewer than the four of the number at the start of a database.
    const std::string magic_cut = "\xce\x9a\x57";
    const std::vector<NoDb> files = {
        {"text", std::string(200, 'x'), "not a vesk database (no vesk magic number at its start)"},
        {"shorter than a magic number", magic_cut, "not a vesk database (no vesk magic number at its start)"},
        {"empty", "", "empty file: not a vesk database ('vesktool create' makes one)"},
        {"directory", "", "is a directory"},
    };
    for (const NoDb &f : files) {
        const std::string path = dir.file("no.db");
        // All the cases share the path no.db, so each must make it and take it away again; a
        // directory needs mkdir and rmdir where the others use spit and unlink.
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
            // A small valid dump, so that load can fail only because of the database. The last
            // copy stays after the loop and is used for the journal below.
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
    // A hard link gives the dump a second name where the journal would be. Its link count is then
    // 2, which is the reason the library's message gives for refusing it.
    ASSERT_EQ(link(dir.file("d").c_str(), journal.c_str()), 0);
    for (const std::string cmd : {"count", "store"}) {
        SCOPED_TRACE(cmd);
        vtool::Result r = run(args_of(cmd, db));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "vesktool: " + cmd + ": " + db + ": Journal refused (journal \"" + journal +
                             "\" refused: it has 2 links)\n");
        EXPECT_EQ(vt::read_file(db), before);
    }
    // The journal name has to go before the following commands, or they would meet the same
    // refusal.
    ASSERT_EQ(unlink(journal.c_str()), 0);
    vtool::Result r = run({"create", db});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("file exists"), std::string::npos);
    EXPECT_EQ(vt::read_file(db), before);
    // Without --force create refused and left the bytes alone; with it the old records are gone
    // and the new block size stands at offset 4.
    r = run({"create", "--force", "-b", "2048", db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"count", db}).out, "0\n");
    EXPECT_EQ(vt::le32(vt::read_file(db), 4), 2048);

    r = run({"load", db, dir.file("missing.dump")});
    // A missing input file is status 2, while a missing database is status 3, as checked above.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vesktool: load: " + dir.file("missing.dump") + ": No such file or directory\n");
}

namespace {

// Another process holding the database open, as a writer or a reader, until
// the object goes away.
class Holder {
public:
    // Forks a child that opens the database, and returns only once the child has said whether that
    // worked, so a command run afterwards really meets the lock. The ready pipe carries that
    // one-byte answer, and the done pipe tells the child when to end.
    Holder(const std::string &path, int mode) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end: while any copy is open its read
            // below can never see the end of the pipe, and the destructor would wait for ever.
            close(done[1]);
            vesk_file_info *db = vesk_open(path.c_str(), 0, mode, 0644, nullptr);
            char c = db != nullptr ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            // Nothing is ever written to this pipe. The read blocks until the parent closes its
            // end, and then returns 0.
            while (read(done[0], &c, 1) > 0) {
            }
            // _exit leaves without running the exit handlers and the buffered output that the
            // child inherited from the test program.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before answering makes the read below
        // return 0 instead of hanging.
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        fcntl(done_, F_SETFD, FD_CLOEXEC); // a tool run meanwhile must not keep the holder alive
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    // Closing the pipe has to come before waitpid, since the child ends only when it sees the
    // close. Once waitpid returns the child is gone, so the database is free again when the
    // destructor is done.
    ~Holder() {
        close(done_);
        int ws;
        waitpid(pid_, &ws, 0);
    }
    // False when the child could not open the database; a test has to check it first, or a missing
    // lock would look like a fault of the tool.
    bool ok() const { return ok_; }

private:
    pid_t pid_;
    // The parent's write end of the done pipe; closing it is the signal that ends the child.
    int done_;
    bool ok_ = false;
};

} // namespace

// The ends of the two refusals, after the command and the path. A reader is refused only by a
// writer, but a writer is refused by any other holder, hence the different wording.
const std::string HELD_READER = "Can't be reader (another process holds the database for writing; --wait waits for it)\n";
const std::string HELD_WRITER = "Can't be writer (another process holds the database; --wait waits for it)\n";

// A writer in another process shuts out readers and writers; a reader shuts out writers only. The
// braces end each Holder before the next one starts, as the two could not hold the database
// together.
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
        // One writer command is enough here: the refusal must be the same as the one given next to
        // a writer.
        EXPECT_EQ(run(writers[0]).err, "vesktool: store: " + db + ": " + HELD_WRITER);
    }
    // None of the refused stores and deletes may have touched the record.
    EXPECT_EQ(run({"fetch", db, "k"}).out, "v");
}

// --wait retries the open until the other process lets go, or gives up
// after its time with the same refusal.
TEST(Vesktool, WaitRetriesWhileAnotherProcessHoldsTheLock) {
    vt::TempDir dir;
    const std::string db = dir.file("w.db");
    vtool::make_db(db, {{"k", "v"}});
    spit(dir.file("d"), "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n b\nDATA=END\n");
    // Readers, writers and recover, with a bare --wait or a limit of 20 seconds, far more than the
    // 0.3 seconds the lock is held.
    const std::vector<std::vector<std::string>> cases = {
        {"fetch", "--wait", db, "k"}, {"verify", "--wait=20", db}, {"store", "--wait", db, "k", "w"},
        {"load", "--wait", db, dir.file("d")}, {"recover", "--wait", db, dir.file("new.db")}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        // Held through a pointer so that the thread can end the holder in the middle of the case,
        // while the tool is running.
        auto writer = std::make_unique<Holder>(db, VESK_OPEN_WRITE);
        ASSERT_TRUE(writer->ok());
        // Lets go after 300,000 microseconds, 0.3 seconds, so that the tool has time to start and
        // meet the lock first. Success then means it tried again.
        std::thread release([&] {
            usleep(300000);
            writer.reset();
        });
        const vtool::Result r = run(args);
        // The thread uses writer by reference, so it must finish before writer leaves scope;
        // destroying a thread that was not joined would also end the whole test program.
        release.join();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // This holder stays until the end of the test, so the waits below are bound to run out.
    Holder writer(db, VESK_OPEN_WRITE);
    ASSERT_TRUE(writer.ok());
    vtool::Result r = run({"count", "--wait=0.2", db});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "vesktool: count: " + db +
                         ": Can't be reader (another process holds the database for writing; waited 0.2 seconds for "
                         "it)\n");
    r = run({"count", "--wait=1", db});
    EXPECT_EQ(r.err, "vesktool: count: " + db +
                         ": Can't be reader (another process holds the database for writing; waited 1 second for "
                         "it)\n");
    // A time that is not a number is a usage error even while the database is locked: the options
    // are judged before the wait.
    EXPECT_EQ(run({"count", "--wait=soon", db}).status, 2);
}

namespace {

// A database of several buckets: block size 512, 400 records.
std::string several_buckets(const vt::TempDir &dir, const std::string &name) {
    std::vector<std::pair<std::string, std::string>> recs;
    // Contents run from 0 to 36 bytes, so there are empty ones too: key37 has none and key40 has
    // three bytes.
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

// Damages one copy of a sound file after another. verify must give status 4 and name an offset,
// and the other commands must end in an orderly way without writing to the file.
TEST(Vesktool, VerifyReportsDamageWithOffsetsAndNothingCrashes) {
    vt::TempDir dir;
    const std::string sound = several_buckets(dir, "sound.db");
    const auto image = vt::read_file(sound);
    // Header fields by offset: 8 holds where the directory starts and 12 its size in bytes. An
    // entry is a four-byte bucket offset, hence the division by 4.
    const int32_t dir_adr = vt::le32(image, 8), entries = vt::le32(image, 12) / 4;
    const int32_t first_bucket = vt::le32(image, static_cast<size_t>(dir_adr));
    // A directory entry that names another bucket than its neighbours.
    ASSERT_NE(vt::le32(image, static_cast<size_t>(dir_adr + 4 * (entries - 1))), first_bucket);
    const size_t last_entry = static_cast<size_t>(dir_adr + 4 * (entries - 1));

    auto put = [](size_t offset, int32_t value) {
        // Captures by value, because the change is applied long after put has returned and its
        // parameters are gone.
        return [=](std::vector<unsigned char> &f) { vt::put_le32(f, offset, value); };
    };
    struct Damage {
        const char *name;
        std::function<void(std::vector<unsigned char> &)> apply;
        std::string expect; // in verify's report
    };
    // A dir_bits of 3 stands for 8 entries, so it no longer fits the directory size, and the
    // report names that size at offset 12. A 512-byte bucket has (512 - 60) / 20 = 22 slots, so a
    // count of 21 is possible in itself and can be caught only by counting the slots. The offsets
    // 1 << 28 and 1 << 27 lie far past the end of the file.
    const std::vector<Damage> cases = {
        {"dir_bits", put(16, 3), "offset 12: "},
        {"bucket count", put(static_cast<size_t>(first_bucket + 56), 21),
         "offset " + std::to_string(first_bucket + 56) + ": "},
        {"directory entry outside the file", put(last_entry, 1 << 28), "offset " + std::to_string(last_entry) + ": "},
        {"directory entry naming another bucket", put(last_entry, first_bucket), "offset "},
        {"record pointer",
         [&](std::vector<unsigned char> &f) {
             // Slots start 60 bytes into the bucket and take 20 bytes each. A first field of -1
             // marks an empty one, so the loop stops at the first slot in use, whose record
             // pointer is at +8. It needs a bucket that holds at least one record.
             size_t slot = static_cast<size_t>(first_bucket + 60);
             while (vt::le32(f, slot) == -1) slot += 20;
             vt::put_le32(f, slot + 8, 1 << 27);
         },
         "offset "},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        const std::string db = dir.file("damaged.db");
        // A fresh copy of the sound image each time, so that each case carries its own damage and
        // no other.
        auto bad = image;
        d.apply(bad);
        vt::write_file(db, bad);

        vtool::Result r = run({"verify", db});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        // The findings go to standard output, one of them with the expected offset, and the
        // closing verdict goes to standard error.
        EXPECT_NE(r.out.find(db + ": " + d.expect), std::string::npos) << r.out;
        EXPECT_EQ(r.err.rfind("vesktool: verify: " + db + ": damaged", 0), 0u) << r.err;

        // Other commands end with a message and a status of vesktool's own:
        // neither a crash nor the library's bare fatal exit (255).
        for (std::vector<std::string> args : {std::vector<std::string>{"list", db}, {"dump", db}, {"stats", db},
                                              {"fetch", db, "key7"}, {"count", db}}) {
            SCOPED_TRACE(args[0]);
            vtool::Result o = run(args);
            // Success is allowed because a command may never read the damaged part, and 1 because
            // fetch may simply not find its key.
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
    // 3000 bytes keep the header and its magic number, so this is still taken for a database, only
    // a damaged one.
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
    // The first line that starts with the label wins. Indented rows need their two leading spaces
    // in the label, as in "  bucket tables". A missing label gives "<no ...>", so that a failed
    // comparison says what was not found.
    for (const std::string &l : lines(stats))
        if (l.rfind(label, 0) == 0) {
            size_t p = label.size();
            while (p < l.size() && l[p] == ' ') p++;
            return l.substr(p);
        }
    return "<no " + label + ">";
}

// Reads from the first digit or minus sign up to where the number ends: "3072 bytes; next_block
// 4096" gives 3072. Text without a digit makes substr throw, which fails the test.
long long first_number(const std::string &s) { return std::stoll(s.substr(s.find_first_of("-0123456789"))); }

} // namespace

// The figures of an empty database can be worked out by hand. The default block is 1024 bytes, the
// directory has 2^8 = 256 entries of 4 bytes, or 1024 bytes, and a bucket holds (1024 - 60) / 20 =
// 48 slots. Four blocks are handed out, 4096 bytes, of which three are written, 3072 bytes.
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

// Computes the figures twice, by the library's check and by the tool's report, and compares them.
// The exact values do not matter here, only that both agree.
TEST(Vesktool, StatsAgreesWithTheStructuralCheck) {
    // A database whose free space has reached every table: buckets, the
    // header and avail blocks on the chain.
    vt::TempDir dir;
    const std::string db = dir.file("busy.db");
    vesk_file_info *h = vesk_open(db.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 6000; i++) {
        // The product is taken before the remainder, so contents run from 7 to 306 bytes: i = 100
        // gives 1300 % 300 = 100, plus 7 is 107. Mixed sizes leave free chunks of many sizes.
        std::string k = vt::numbered("k", i), v(static_cast<size_t>(7 + i * 13 % 300), 'c');
        vesk_store(h, vt::D(k), vt::D(v), VESK_STORE_REPLACE);
    }
    // Deleting every second key leaves 3000 records with gaps between them.
    for (int i = 0; i < 6000; i += 2) vesk_delete(h, vt::D(vt::numbered("k", i)));
    vesk_close(h);

    h = vesk_open(db.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(h, nullptr);
    vesk_check_stats cs{};
    ASSERT_EQ(_vesk_check_stats(h, 0, nullptr, nullptr, &cs), 0);
    vesk_close(h);
    // Makes sure that free space really reached blocks outside the header; without them the
    // comparison of avail blocks below would prove nothing.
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
    // Remembers which histogram the current row belongs to. Both start as false, so indented rows
    // ahead of the first heading, such as the bucket tables, are not counted.
    bool in_fill = false, in_sizes = false;
    for (const std::string &l : lines(r.out)) {
        if (l.rfind("bucket fill", 0) == 0) in_fill = true, in_sizes = false;
        else if (l.rfind("record sizes", 0) == 0) in_fill = false, in_sizes = true;
        else if (l.rfind("  ", 0) == 0 && (in_fill || in_sizes)) {
            // A row is a label without spaces, a count and a bar, as in "0-9%  1 ####"; the two
            // reads take the label and the count and leave the bar.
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

// Deletes nine records in ten and reorganizes, then compares the tool's report with sizes measured
// separately before and after.
TEST(Vesktool, ReorganizeReportsSizesAndKeepsRecords) {
    vt::TempDir dir;
    const std::string db = dir.file("g.db");
    std::vector<std::pair<std::string, std::string>> recs;
    // The letter depends on the number, so a record mixed up in the rebuild would show: 2990 % 26
    // is 0, so key2990 holds a hundred times 'a'.
    for (int i = 0; i < 3000; i++) recs.push_back({"key" + std::to_string(i), std::string(100, 'a' + i % 26)});
    vtool::make_db(db, recs);
    std::vector<std::string> doomed;
    // Keys divisible by 10 stay, 300 of 3000; the other 2700 go in a single delete command.
    for (int i = 0; i < 3000; i++)
        if (i % 10 != 0) doomed.push_back("key" + std::to_string(i));
    std::vector<std::string> args = {"delete", db};
    args.insert(args.end(), doomed.begin(), doomed.end());
    ASSERT_EQ(run(args).status, 0);

    // The free space the file lists, as stats adds it up.
    auto listed_free = [&] {
        // Opened anew on each call, because reorganize changes the file between calls. The total
        // adds up the three places where free space is listed: the buckets, the header and the
        // chain.
        vesk_file_info *r = vesk_open(db.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        vesk_check_figures s{};
        _vesk_check_figures(vesk_fdesc(r), &s, nullptr, nullptr);
        vesk_close(r);
        return s.bucket_free + s.header_free + s.chain_free;
    };
    // Both figures have to be taken before the command runs, as its message reports them next to
    // the new ones.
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
    // No file of this name may be left beside the database once the command has succeeded.
    EXPECT_FALSE(vt::file_exists(dir.file("#g.db#")));

    // A new block size is reported; the record-by-record rebuild of the
    // compact file lists free space again; a bad block size is a usage error.
    r = run({"reorganize", "--block-size", "4096", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; block size 1024 before, 4096 after\n"), std::string::npos) << r.out;
    r = run({"reorganize", "--record-by-record", db});
    ASSERT_EQ(r.status, 0) << r.err;
    // Rebuilding record by record must list more than one block of 4096 bytes as free, in contrast
    // to the compact result of the plain command above.
    EXPECT_GT(listed_free(), 4096);
    EXPECT_EQ(run({"count", db}).out, "300\n");
    EXPECT_EQ(run({"verify", "-q", db}).status, 0);
    EXPECT_EQ(run({"reorganize", "-b", "1000", db}).status, 2);
}

// Each message the tool gives for a refusal or a failure, with its exit
// status: the whole of standard error.
TEST(Vesktool, MessagesAndExitStatuses) {
    vt::TempDir dir;
    const std::string db = dir.file("m.db"), fresh = dir.file("fresh.db"), folder = dir.file("folder"),
                      cut = dir.file("cut.db"), huge = dir.file("huge"), dump = dir.file("one.dump");
    vtool::make_db(db, {{"k", "v"}});
    const std::string sound = several_buckets(dir, "sound.db");
    const auto image = vt::read_file(sound);
    vt::write_file(cut, std::vector<unsigned char>(image.begin(), image.begin() + 1500));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // A sparse file past the largest record: refused before a byte is read.
    const long long huge_size = 2362232012LL;
    // The comma expression creates the empty file first and then passes its path to truncate,
    // which stretches it without writing data. The size is above the limit of 2147483647 bytes,
    // and the three bytes of "key" are added to it in the expected message.
    ASSERT_EQ(truncate((spit(huge, ""), huge).c_str(), huge_size), 0);
    spit(dump, "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n b\nDATA=END\n");
    const std::string full = "write error (No space left on device)\n";
    const std::string cut_short = ": damaged database: File read error (the file is shorter than its header says: it "
                                  "was cut short) ('vesktool verify' shows where)\n";
    struct Case {
        std::vector<std::string> args;
        // Where the tool's standard output goes; /dev/full makes its writes fail.
        const char *stdout_path; // null: a file of the test's
        int status;
        std::string err, out;
    };
    // The rows run in order and some depend on earlier ones: fresh gets its one record from the
    // load row, and the clear row then removes it.
    const std::vector<Case> cases = {
        {{"dump", db}, "/dev/full", 2, "vesktool: dump: standard output: " + full, ""},
        {{"count", db}, "/dev/full", 2, "vesktool: count: standard output: " + full, ""},
        {{"list", db}, "/dev/full", 2, "vesktool: list: standard output: " + full, ""},
        {{"export", "-o", "/dev/full", db}, nullptr, 2, "vesktool: export: /dev/full: " + full, ""},
        {{"load", fresh, folder}, nullptr, 2, "vesktool: load: " + folder + ": is a directory\n", ""},
        {{"import", fresh, folder}, nullptr, 2, "vesktool: import: " + folder + ": is a directory\n", ""},
        {{"store", "-f", folder, db, "k"}, nullptr, 2, "vesktool: store: " + folder + ": is a directory\n", ""},
        {{"store", "-f", huge, db, "key"}, nullptr, 3,
         "vesktool: store: " + db + ": record too large: key and content come to " + std::to_string(huge_size + 3) +
             " bytes; a record holds at most 2147483647 bytes (2^31 - 1, the largest database file); nothing "
             "stored\n",
         ""},
        // A file cut short: one verdict, status 4, from every command.
        {{"count", cut}, nullptr, 4, "vesktool: count: " + cut + cut_short, ""},
        {{"fetch", cut, "key1"}, nullptr, 4, "vesktool: fetch: " + cut + cut_short, ""},
        {{"store", cut, "key1", "v"}, nullptr, 4, "vesktool: store: " + cut + cut_short, ""},
        {{"verify", cut}, "/dev/null", 4, "", ""},
        // Singular and plural.
        {{"load", fresh, dump}, nullptr, 0, "", fresh + ": 1 record read, 1 key stored, 0 skipped\n"},
        {{"clear", fresh}, nullptr, 0, "", fresh + ": 1 record removed\n"},
        {{"fetch", db, "zz"}, nullptr, 1, "vesktool: fetch: " + db + ": key not found: \"zz\"\n", ""},
        {{"store", "-i", db, "k", "w"}, nullptr, 1, "vesktool: store: " + db + ": key exists, not replaced: \"k\"\n", ""},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        const vtool::Result r = run(c.args, "", 0, c.stdout_path);
        EXPECT_EQ(r.status, c.status);
        // A successful command must leave standard error empty, so it is compared even when err is
        // empty. Only a failing row with an empty err goes unchecked.
        if (!c.err.empty() || c.status == 0) {
            EXPECT_EQ(r.err, c.err);
        }
        if (c.stdout_path == nullptr) {
            EXPECT_EQ(r.out, c.out);
        }
    }
    // The store row ran against this file as well; the refusal must come before anything is
    // written to it.
    EXPECT_EQ(vt::read_file(cut), std::vector<unsigned char>(image.begin(), image.begin() + 1500));
    EXPECT_FALSE(vt::file_exists(dir.file("fresh.db-journal")));
    // The failed output -o /dev/full was not removed: only a plain file is.
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A writer whose journal cannot be created beside the database names it.
TEST(Vesktool, AJournalThatCannotBeCreatedIsNamed) {
    vt::TempDir dir;
    // Others need to be able to pass through the directory, since the tool may run as another user
    // below.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string ro = dir.file("ro"), db = ro + "/x.db", err = dir.file("err");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    vtool::make_db(db, {{"k", "v"}});
    ASSERT_EQ(chmod(db.c_str(), 0666), 0);
    // Taken away only after the database was made, which needed to create files here.
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    // The superuser writes in any directory: the tool runs as nobody then.
    const pid_t pid = fork();
    // The child's own statuses, 120 to 122, tell a failed preparation apart from the tool's 3.
    if (pid == 0) {
        // Opened before the change of user, who may have no right to create the file; a descriptor
        // that is already open stays usable.
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), null = open("/dev/null", O_RDWR);
        if (e < 0 || null < 0 || dup2(e, 2) < 0 || dup2(null, 1) < 0 || dup2(null, 0) < 0) _exit(120);
        // The group has to change first: after setuid the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(122);
        // The path is given twice, as the file to run and as argv[0]. The cast makes the end
        // marker a real pointer, which a variadic call needs. execl returns only when it failed.
        execl(VESKTOOL_PATH, VESKTOOL_PATH, "store", db.c_str(), "k", "w", static_cast<char *>(nullptr));
        _exit(121);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    if (WEXITSTATUS(ws) == 122) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(WEXITSTATUS(ws), 3);
    EXPECT_EQ(slurp(err), "vesktool: store: " + db + ": File open error (journal \"" + db +
                              "-journal\" cannot be created: Permission denied)\n");
    // Gives the directory its write permission back, so that its contents can be removed again;
    // the fetch then shows that the refused store changed nothing.
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(run({"fetch", db, "k"}).out, "v");
}
