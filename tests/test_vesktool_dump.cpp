// test_vesktool_dump.cpp - vesktool's dump and load in the portable text
// format of db_dump/db_load: what vesk writes, what it reads (fixtures
// written by hand the way db_dump writes them), binary round trips in both
// forms, load -n, and malformed or refused input that must load nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include "test_vesktool.h"

using vtool::run;
using vtool::slurp;
using vtool::spit;

namespace {

using Records = std::map<std::string, std::string>;

// Every record of a database, read with the library.
Records read_db(const std::string &path) {
    Records out;
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    // A failed open comes back as a one-entry map, so the caller's comparison with the expected
    // records fails and prints the library's reason in place of an empty result.
    if (db == nullptr) return {{"<open failed>", vesk_strerror(vesk_errno)}};
    for (datum k = vesk_firstkey(db); k.dptr != nullptr;) {
        out[vt::S(k)] = vt::take(vesk_fetch(db, k));
        // The key after k is asked for while k's bytes are still allocated, since vesk_nextkey
        // takes k as its starting point; freeing k first would hand it released memory.
        datum n = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = n;
    }
    vesk_close(db);
    return out;
}

// Turns the map into the list of pairs that make_db takes, in key order and without duplicate
// keys. Tests that check the block size, or that need a bucket to fill up, pass their own in place
// of 1024.
void write_db(const std::string &path, const Records &recs, int block_size = 1024) {
    vtool::make_db(path, std::vector<std::pair<std::string, std::string>>(recs.begin(), recs.end()), block_size);
}

// Gives the names in a directory without "." and "..", as a set so that the order of readdir does
// not matter. Tests compare it with the exact files expected, which catches a temporary file left
// behind. A directory that cannot be opened gives an empty set.
std::set<std::string> dir_entries(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Splits text at newlines and drops them. A final newline adds no empty entry: "a\nb\n" and "a\nb"
// both give two lines. An empty line in the middle is kept, and empty text gives no lines.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Without a further newline nl is npos, so the length nl - start is larger than what
        // remains and substr stops at the end of the text; the next line then ends the loop.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

} // namespace

// Compares a tiny dump byte for byte in both forms, then checks a large one line by line, because
// there the order of the records is up to the database.
TEST(VesktoolDump, WritesOnlyWhatDbLoadReads) {
    vt::TempDir dir;
    const std::string db = dir.file("one.db");
    // The key is five bytes: k, a backslash, a space, 0x01 and 0xff. In hex that is 6b5c2001ff; in
    // print form the backslash is doubled, the space stays and the last two become \01 and \ff.
    // The empty content must still give a line, holding just the leading space.
    write_db(db, {{std::string("k\\ \x01\xff", 5), std::string("", 0)}}, 512);

    vtool::Result r = run({"dump", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VERSION=3\nformat=bytevalue\ntype=hash\ndb_pagesize=512\nHEADER=END\n"
                     " 6b5c2001ff\n \nDATA=END\n");
    EXPECT_EQ(r.err, "");
    r = run({"dump", "--print", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VERSION=3\nformat=print\ntype=hash\ndb_pagesize=512\nHEADER=END\n"
                     " k\\\\ \\01\\ff\n \nDATA=END\n");

    // A larger dump: known keywords only, data lines of one space and
    // lower-case hex, DATA=END last, nothing on standard error.
    Records recs;
    // Record i has i bytes of content, so the lengths run from 0 to 499 and key0 covers an empty
    // item in the large dump.
    for (int i = 0; i < 500; i++) recs["key" + std::to_string(i)] = std::string(static_cast<size_t>(i), '\xAB');
    // Uses the same path as the one-record database above. The exact count of data lines below
    // holds only if make_db starts afresh and that record is gone.
    write_db(db, recs, 4096);
    r = run({"dump", "-o", dir.file("out.dump"), db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto l = lines(slurp(dir.file("out.dump")));
    // Guards the uses of front, back and l[i] that follow: with five header lines, at least one
    // data line and DATA=END, seven is the least a dump with content can have.
    ASSERT_GE(l.size(), 7u);
    EXPECT_EQ(l.front(), "VERSION=3");
    EXPECT_EQ(l.back(), "DATA=END");
    size_t i = 1;
    const std::set<std::string> known = {"format", "type", "db_pagesize"};
    // Checks the keyword before the '=' of the header lines after VERSION=3. The loop leaves i on
    // HEADER=END, and the next loop steps past it to the first data line.
    for (; l[i] != "HEADER=END"; i++) EXPECT_TRUE(known.count(l[i].substr(0, l[i].find('=')))) << l[i];
    EXPECT_EQ(std::count(l.begin(), l.end(), "db_pagesize=4096"), 1);
    const std::regex data("^ [0-9a-f]*$");
    size_t data_lines = 0;
    // The bound i + 1 < l.size() leaves out the last line, DATA=END. Two lines for each of 500
    // records make the 1000 expected below.
    for (i++; i + 1 < l.size(); i++, data_lines++) EXPECT_TRUE(std::regex_match(l[i], data)) << l[i];
    EXPECT_EQ(data_lines, 1000u);
}

TEST(VesktoolDump, LoadsWhatDbDumpWrites) {
    vt::TempDir dir;
    // bytevalue as db_dump writes a hash file: h_nelem, db_lorder and
    // db_pagesize in the header, upper-case digits here, empty items.
    spit(dir.file("bytes.dump"), "VERSION=3\nformat=bytevalue\ntype=hash\ndb_lorder=1234\ndb_pagesize=4096\n"
                                 "h_ffactor=8\nh_nelem=4\nHEADER=END\n"
                                 " 726F6F74\n 2F62696E2F7368\n"
                                 " \n 656d7074792d6b6579\n"
                                 " 656D7074792D636F6E74656E74\n \n"
                                 " 00FF7F80\n 0A0D5C\n"
                                 "DATA=END\n");
    // The database does not exist yet, so the load creates it and takes its block size from
    // db_pagesize in the header.
    vtool::Result r = run({"load", dir.file("b.db"), dir.file("bytes.dump")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir.file("b.db") + ": 4 records read, 4 keys stored, 0 skipped\n");
    EXPECT_EQ(r.err, "");
    // The last key begins with a zero byte, so its length of 4 is given explicitly; a plain
    // literal would end at that byte and compare as an empty key.
    EXPECT_EQ(read_db(dir.file("b.db")), (Records{{"root", "/bin/sh"},
                                                  {"", "empty-key"},
                                                  {"empty-content", ""},
                                                  {std::string("\x00\xff\x7f\x80", 4), "\n\r\\"}}));
    EXPECT_EQ(vt::le32(vt::read_file(dir.file("b.db")), 4), 4096); // db_pagesize became the block size

    // print form with the other keywords db_load knows, escapes of both
    // cases, and a last line without its newline; read from standard input.
    const std::string print = "VERSION=3\nformat=print\ntype=btree\ndatabase=\nduplicates=0\nkeys=1\n"
                              "HEADER=END\n"
                              " back\\\\slash\n line\\0aend\\00\\FF\n"
                              " plain text key\n tab\\09here\n"
                              "DATA=END";
    // The text goes in as standard input, since no dump file is named after the database. With -q
    // the summary line is left out, hence the empty output expected below.
    r = run({"load", "-q", "-b", "512", dir.file("p.db")}, print);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // An escape takes exactly two digits: in \0aend the 0a is a newline and the e, although a hex
    // digit too, belongs to the text. The content is therefore 4 + 1 + 3 + 2 = 10 bytes, counting
    // the final \00 and \FF.
    EXPECT_EQ(read_db(dir.file("p.db")), (Records{{"back\\slash", std::string("line\nend\x00\xff", 10)},
                                                  {"plain text key", "tab\there"}}));
    EXPECT_EQ(vt::le32(vt::read_file(dir.file("p.db")), 4), 512); // -b wins over a missing db_pagesize
}

TEST(VesktoolDump, RoundTripsBinaryRecordsInBothForms) {
    vt::TempDir dir;
    Records recs;
    std::string every;
    for (int i = 0; i < 256; i++) every.push_back(static_cast<char>(i));
    // The content of key i is the 256 byte values rotated to begin with i, so over the 256 records
    // each value turns up at each position, the first and the last included.
    for (int i = 0; i < 256; i++) recs[std::string(1, static_cast<char>(i))] = every.substr(static_cast<size_t>(i)) + every.substr(0, static_cast<size_t>(i));
    recs[""] = "the empty key";
    recs["empty content"] = "";
    // The key is 512 bytes, as long as a block of this database, and the content is 20000
    // backslashes, which the print form has to double. With the 256 one-byte keys, the empty key
    // and "empty content" this makes 259 records.
    recs[every + every] = std::string(20000, '\\');
    const std::string db = dir.file("src.db");
    write_db(db, recs, 512);
    // Checks the source itself first, so that a later mismatch points to dump or load and not to
    // how the database was made.
    ASSERT_EQ(read_db(db), recs);

    for (const char *form : {"--print", ""}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args = {"dump", "-o", dir.file("rt.dump"), db};
        // The empty form stands for the default, bytevalue, and must not be passed on as an empty
        // argument. Otherwise the option goes directly after the command name.
        if (*form) args.insert(args.begin() + 1, form);
        vtool::Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The form is part of the name, giving copy--print.db and copy.db, so the second load does
        // not store into the copy made by the first.
        const std::string copy = dir.file(std::string("copy") + form + ".db");
        r = run({"load", copy, dir.file("rt.dump")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, copy + ": 259 records read, 259 keys stored, 0 skipped\n");
        EXPECT_EQ(read_db(copy), recs);
        EXPECT_EQ(vt::le32(vt::read_file(copy), 4), 512);
        // The copy dumps to the same text, up to the order of the records.
        r = run({"dump", form[0] ? form : "-q", copy});
        // Comparing the lines as multisets ignores the order of the records but also which key
        // goes with which content; that pairing is already checked by read_db above. The header
        // lines are compared too, block size included.
        auto a = lines(r.out), b = lines(slurp(dir.file("rt.dump")));
        EXPECT_EQ(std::multiset<std::string>(a.begin(), a.end()), std::multiset<std::string>(b.begin(), b.end()));
        EXPECT_EQ(run({"verify", "-q", copy}).status, 0);
    }
}

// Runs the same load twice in each mode: first with -n, where the existing key "a" stays and is
// reported while "b" is stored, then without it, where "a" is replaced.
TEST(VesktoolDump, LoadReplacesOrWithNoOverwriteSkipsAndReportsExistingKeys) {
    vt::TempDir dir;
    const std::string dump = dir.file("in.dump");
    spit(dump, "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n new\n b\n 2\nDATA=END\n");
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "through a copy");
        const std::string db = dir.file("n.db");
        // Written anew for each mode. If the records of the first pass were still there, "b" would
        // exist already and be skipped, and the counts would not match.
        write_db(db, {{"a", "old"}, {"c", "kept"}});
        std::vector<std::string> args = {"load", "-n", db, dump};
        if (in_place) args.insert(args.begin() + 1, "--in-place");
        vtool::Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vesktool: load: " + dump + ":5: key exists, not replaced: \"a\"\n");
        EXPECT_EQ(r.out, db + ": 2 records read, 1 key stored, 1 skipped\n");
        EXPECT_EQ(read_db(db), (Records{{"a", "old"}, {"b", "2"}, {"c", "kept"}}));

        // Looks for -n by value because its index depends on the mode: 1 normally, 2 once
        // --in-place has been put before it. The second run then works on the database as the
        // first left it, with "b" already stored.
        args.erase(std::find(args.begin(), args.end(), "-n"));
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_db(db), (Records{{"a", "new"}, {"b", "2"}, {"c", "kept"}}));
        EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"in.dump", "n.db"}));
    }
}

TEST(VesktoolDump, LoadKeepsTheFileModeAndLeavesNothingBehind) {
    vt::TempDir dir;
    const std::string db = dir.file("m.db");
    write_db(db, {{"x", "1"}});
    ASSERT_EQ(chmod(db.c_str(), 0640), 0);
    vtool::Result r = run({"load", "-q", db}, "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n y\n 2\nDATA=END\n");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so a load that added one
    // of them would fail here just as a changed permission would.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_db(db), (Records{{"x", "1"}, {"y", "2"}}));
    EXPECT_EQ(dir_entries(dir.path()), std::set<std::string>{"m.db"});
}

TEST(VesktoolDump, MalformedInputNamesTheLineAndLoadsNothing) {
    const std::string head = "VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n 6f6b\n 6f6b\n"; // one good record
    struct Case {
        const char *name;
        std::string text;
        long line; // 0: the message names no line
        const char *message;
    };
    const std::vector<Case> cases = {
        {"not a dump", "hello\n", 1, "not a dump: the first line must be VERSION=3"},
        {"empty input", "", 0, "empty input: no VERSION=3 line"},
        {"other version", "VERSION=2\n", 1, "unsupported dump version"},
        {"unknown keyword", "VERSION=3\nformat=print\ncolour=blue\nHEADER=END\nDATA=END\n", 3,
         "unknown header keyword \"colour\""},
        {"not name=value", "VERSION=3\nformat\nHEADER=END\nDATA=END\n", 2, "header line is not name=value"},
        {"unknown format", "VERSION=3\nformat=base64\nHEADER=END\nDATA=END\n", 2, "unknown format"},
        {"record numbers", "VERSION=3\ntype=recno\nHEADER=END\nDATA=END\n", 2, "only hash and btree"},
        {"page size", "VERSION=3\ndb_pagesize=1000\nHEADER=END\nDATA=END\n", 2, "db_pagesize must be a power of two"},
        {"header never ends", "VERSION=3\nformat=print\n", 2, "input ends inside the header"},
        {"bad digit", head + " 6g\n 00\nDATA=END\n", 7, "not a hexadecimal digit at column 3"},
        {"odd digits", head + " 616\n 00\nDATA=END\n", 7, "odd number of hexadecimal digits"},
        {"no leading space", head + "61\n 00\nDATA=END\n", 7, "data line does not start with a space"},
        {"empty line", head + "\n 00\nDATA=END\n", 7, "data line does not start with a space"},
        {"key without content", head + " 61\nDATA=END\n", 7, "key without a content line"},
        {"no DATA=END", head + " 61\n 62\n", 8, "input ends before DATA=END"},
        {"text after the end", head + "DATA=END\njunk\n", 8, "text after DATA=END"},
        {"second database", head + "DATA=END\nVERSION=3\nformat=print\nHEADER=END\nDATA=END\n", 8,
         "a second database starts here"},
        {"bad escape", "VERSION=3\nformat=print\nHEADER=END\n ok\n ok\n a\\zz\n b\nDATA=END\n", 6, "bad escape at column 3"},
        {"escape cut short", "VERSION=3\nformat=print\nHEADER=END\n a\\0\n b\nDATA=END\n", 4, "bad escape"},
    };
    vt::TempDir dir;
    const std::string dump = dir.file("bad.dump"), fresh = dir.file("fresh.db"), existing = dir.file("old.db");
    // The key "ok" is 6f6b in hex, the key of the good record in head. If that record were stored,
    // "before" would be replaced and the byte comparison below would notice.
    write_db(existing, {{"ok", "before"}});
    const auto before = vt::read_file(existing);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spit(dump, c.text);
        // Builds the place the message must begin with: "bad.dump:7: " for a numbered line, or
        // just "bad.dump: " when line is 0, as for empty input, which has no line to name.
        const std::string where = dump + (c.line ? ":" + std::to_string(c.line) : std::string()) + ": ";
        for (const std::string &db : {fresh, existing}) {
            // The in-place mode must load nothing here as well, although it keeps earlier records
            // when a store is refused. For malformed input the good record in front must not
            // remain in either mode.
            for (bool in_place : {false, true}) {
                std::vector<std::string> args = {"load", db, dump};
                if (in_place) args.insert(args.begin() + 1, "--in-place");
                vtool::Result r = run(args);
                EXPECT_EQ(r.status, 2);
                // rfind with position 0 can match only at the start, so this tests that the
                // message begins with the expected text.
                EXPECT_EQ(r.err.rfind("vesktool: load: " + where, 0), 0u) << r.err;
                EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("(nothing loaded)\n"), std::string::npos) << r.err;
                EXPECT_EQ(r.out, "");
            }
        }
        EXPECT_FALSE(vt::file_exists(fresh));
        EXPECT_EQ(vt::read_file(existing), before);
        EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"bad.dump", "old.db"}));
    }
}

namespace {

// Keys of three bytes with one and the same hash: the bytes b0, b1, b2
// (read as signed) enter the hash only as b0 + 32 b1 + 1024 b2.
std::vector<std::string> same_hash_keys(size_t n) {
    std::vector<std::string> keys;
    for (int b2 = -128; b2 < 128 && keys.size() < n; b2++)
        for (int b1 = -128; b1 < 128 && keys.size() < n; b1++) {
            // Solves b0 + 32 b1 + 1024 b2 = 0 for b0, so the keys share the sum 0. For b2 = -4 and
            // b1 = 125 it gives b0 = -4000 + 4096 = 96, which fits; b1 = 124 gives 128, one too
            // many for a signed byte. The whole search yields 64 keys, so a larger n gets fewer
            // than asked for.
            const int b0 = -32 * b1 - 1024 * b2;
            if (b0 >= -128 && b0 < 128)
                keys.push_back({static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)});
        }
    return keys;
}

// Two lower-case digits for each byte. Going through unsigned char matters: a negative char would
// be widened with its sign and 0xff would print as ffffffff, cut short by the three-byte buffer.
std::string hex(const std::string &s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

} // namespace

TEST(VesktoolDump, AStoreRefusedPartWayLoadsNothing) {
    // 30 keys of one hash cannot share a bucket of 22 slots: the store of the
    // 23rd is refused ("Bucket cannot be split"), after 22 were stored.
    const auto keys = same_hash_keys(30);
    ASSERT_EQ(keys.size(), 30u);
    // Confirms with the library's own hash function that the keys collide. If the hash ever
    // changed, the test would stop here instead of failing later for no visible reason.
    for (const auto &k : keys) ASSERT_EQ(_vesk_hash(vt::D(k)), _vesk_hash(vt::D(keys[0])));
    std::string text = "VERSION=3\nformat=bytevalue\ntype=hash\ndb_pagesize=512\nHEADER=END\n";
    for (const auto &k : keys) text += " " + hex(k) + "\n 76\n";
    text += "DATA=END\n";

    vt::TempDir dir;
    const std::string dump = dir.file("same.dump"), fresh = dir.file("fresh.db"), existing = dir.file("old.db");
    spit(dump, text);
    vtool::Result r = run({"load", fresh, dump});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("vesktool: load: " + dump + ":" + std::to_string(6 + 2 * 22) + ": cannot store ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("Bucket cannot be split (nothing loaded)\n"), std::string::npos) << r.err;
    EXPECT_FALSE(vt::file_exists(fresh));

    // The block size is 512 again, as in the dump's header: an existing database keeps its own,
    // and the refusal at the 23rd key depends on buckets of 22 slots.
    write_db(existing, {{"keep", "me"}}, 512);
    const auto before = vt::read_file(existing);
    r = run({"load", existing, dump});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(vt::read_file(existing), before);
    EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"old.db", "same.dump"}));

    // An empty file that the load would have made a database of stays empty.
    const std::string empty = dir.file("empty.db");
    spit(empty, "");
    r = run({"load", empty, dump});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(vt::read_file(empty).size(), 0u);
    ASSERT_EQ(unlink(empty.c_str()), 0);

    // Asked to load in place, the records before the refusal stay.
    r = run({"load", "--in-place", existing, dump});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("(the records before this line were stored)"), std::string::npos) << r.err;
    // The 22 records stored before the refusal and "keep", which was there before.
    EXPECT_EQ(read_db(existing).size(), 23u);
}

TEST(VesktoolDump, ReportsRecordsReadAndDistinctKeysStored) {
    vt::TempDir dir;
    const std::string db = dir.file("d.db");
    const vtool::Result r =
        run({"load", db}, "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n a\n 1\n b\n 2\n a\n 3\nDATA=END\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Two different numbers: the key "a" comes twice, so three records are read but two distinct
    // keys end up stored, and the later content, 3, wins.
    EXPECT_EQ(r.out, db + ": 3 records read, 2 keys stored, 0 skipped\n");
    EXPECT_EQ(read_db(db), (Records{{"a", "3"}, {"b", "2"}}));
}

// A signal in the middle of a load (the file has grown: the transaction
// writes early) ends the tool by that signal, and the database is as it was
// at once, without waiting for the next opener's rollback; a database the
// load created is gone.
TEST(VesktoolDump, AnInterruptedLoadLeavesTheDatabaseAsItWas) {
    vt::TempDir dir;
    const std::string dump = dir.file("big.dump"), db = dir.file("old.db"), fresh = dir.file("fresh.db");
    std::string text = "VERSION=3\nformat=print\ntype=hash\nHEADER=END\n";
    // About 6 MB of content, enough work for the load to be still running when the signal reaches
    // it.
    for (int i = 0; i < 60000; i++) text += " key" + std::to_string(i) + "\n " + std::string(100, 'c') + "\n";
    spit(dump, text + "DATA=END\n");
    write_db(db, {{"keep", "me"}});
    const auto before = vt::read_file(db);
    // The child's error output goes to another directory, so that the listing of dir at the end
    // can be compared exactly.
    vt::TempDir elsewhere;
    const std::string err = elsewhere.file("err");
    for (int sig : {SIGINT, SIGTERM}) {
        for (const std::string &target : {db, fresh}) {
            SCOPED_TRACE(std::to_string(sig) + " " + target);
            // A target that does not exist yet counts as size 0; the growth awaited below is
            // measured from here.
            const long long start = vt::file_exists(target) ? static_cast<long long>(vt::read_file(target).size()) : 0;
            // The tool is started by hand because the test needs its process id while it runs, to
            // send the signal in the middle of the load.
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_RDWR), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(null, 1);
                dup2(e, 2);
                execl(VESKTOOL_PATH, VESKTOOL_PATH, "load", target.c_str(), dump.c_str(), static_cast<char *>(nullptr));
                // Reached only when execl fails. _exit leaves the child without running the test
                // program's exit handlers, and the parent then sees an ordinary exit where it
                // expects death by a signal.
                _exit(121);
            }
            ASSERT_GT(pid, 0);
            // Until the load has written past the file's old end.
            bool grown = false;
            // Polls every half millisecond, for at least 10 seconds in all (20000 times 500
            // microseconds). The stat fails harmlessly as long as a fresh database has not been
            // created.
            for (int i = 0; i < 20000 && !grown; i++) {
                struct stat st;
                grown = stat(target.c_str(), &st) == 0 && st.st_size > start + 4096;
                if (!grown) usleep(500);
            }
            // Sent even when no growth was seen, and the child is waited for before grown is
            // checked, so a failing test does not leave a load running behind it.
            kill(pid, sig);
            int ws = 0;
            ASSERT_EQ(waitpid(pid, &ws, 0), pid);
            EXPECT_TRUE(grown);
            // True only when the signal itself ended the process. A tool that caught it, cleaned
            // up and then exited with a status of its own would fail here.
            ASSERT_TRUE(WIFSIGNALED(ws)) << "the load ended before the signal";
            EXPECT_EQ(WTERMSIG(ws), sig);
            EXPECT_EQ(slurp(err), std::string("vesktool: load: interrupted (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                      "): nothing loaded (the database is as it was)\n");
            // The old database is not rewritten between rounds, so the next signal also starts
            // from what this rollback left.
            if (target == db)
                EXPECT_EQ(vt::read_file(db), before);
            else
                EXPECT_FALSE(vt::file_exists(fresh));
            EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"big.dump", "old.db"}));
        }
    }
}

TEST(VesktoolDump, ProgressOnlyOnATerminalAndNotWhenQuiet) {
    vt::TempDir dir;
    const std::string db = dir.file("p.db");
    Records recs;
    for (int i = 0; i < 2000; i++) recs.emplace(vt::numbered("k", i), "v");
    write_db(db, recs);
    ASSERT_EQ(run({"dump", "-o", dir.file("p.dump"), db}).status, 0);

    // The progress line is drawn with a carriage return and erased at the end.
    std::string seen = vtool::run_on_terminal({"dump", "-o", dir.file("again.dump"), db});
    EXPECT_NE(seen.find("\rvesktool: dump: "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" records"), std::string::npos) << seen;
    // The erasing sequence is four bytes: carriage return, escape, [ and K. The size is checked
    // first because size() - 4 would wrap round on shorter output and substr would throw.
    EXPECT_EQ(seen.size() >= 4 ? seen.substr(seen.size() - 4) : seen, "\r\033[K");
    seen = vtool::run_on_terminal({"load", dir.file("copy.db"), dir.file("p.dump")});
    EXPECT_NE(seen.find("of 2000 records stored ("), std::string::npos) << seen;
    EXPECT_EQ(read_db(dir.file("copy.db")), recs);

    EXPECT_EQ(vtool::run_on_terminal({"dump", "-q", "-o", dir.file("quiet.dump"), db}), "");
    // Here -q stands before the command name, which must quieten the load just as it does after
    // the name.
    EXPECT_EQ(vtool::run_on_terminal({"-q", "load", dir.file("quiet.db"), dir.file("p.dump")}), "");
    EXPECT_EQ(slurp(dir.file("quiet.dump")), slurp(dir.file("p.dump")));
}

// export and import of tab-separated text and JSON lines: exact lines for a
// fixture, round trips of every byte value, malformed lines refused with
// nothing loaded, and a store refused part-way leaving the database as it was.
TEST(VesktoolDump, ExportAndImportOfTabSeparatedTextAndJsonLines) {
    vt::TempDir dir;
    const std::string db = dir.file("t.db");
    // One record is text with characters that need escaping; the other has a key that is not UTF-8
    // and a content that is. Tab-separated text writes the bytes of both as \x escapes, while JSON
    // keeps the content as it is and gives the key in base64: 00 ff becomes AP8=.
    write_db(db, {{"tab\tkey", "line\ntwo\\"}, {std::string("\x00\xff", 2), "\xc3\xa9"}});
    vtool::Result r = run({"export", db});
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = lines(r.out);
    EXPECT_EQ(std::set<std::string>(l.begin(), l.end()),
              (std::set<std::string>{"tab\\tkey\tline\\ntwo\\\\", "\\x00\\xff\t\\xc3\\xa9"}));
    r = run({"export", "-t", "jsonl", db});
    l = lines(r.out);
    EXPECT_EQ(std::set<std::string>(l.begin(), l.end()),
              (std::set<std::string>{"{\"key\": \"tab\\tkey\", \"content\": \"line\\ntwo\\\\\"}",
                                     "{\"key_b64\": \"AP8=\", \"content\": \"\xc3\xa9\"}"}));

    Records recs;
    std::string every;
    for (int i = 0; i < 256; i++) every.push_back(static_cast<char>(i));
    // Key i is the single byte i and its content the 256 - i values from i upward. Single bytes
    // from 0x80 on are not valid UTF-8, so the JSON form has to use key_b64 for half of these
    // keys.
    for (int i = 0; i < 256; i++) recs[std::string(1, static_cast<char>(i))] = every.substr(static_cast<size_t>(i));
    recs[""] = "";
    // Valid UTF-8 with a two-byte and a four-byte character, and a content of DEL, quote,
    // backslash and slash. With the empty record this brings the count to 258.
    recs["caf\xc3\xa9 \xf0\x9f\x98\x80"] = "\x7f\"\\/";
    const std::string src = dir.file("src.db");
    write_db(src, recs);
    for (const char *format : {"tsv", "jsonl"}) {
        SCOPED_TRACE(format);
        const std::string copy = dir.file(std::string("copy-") + format + ".db");
        r = run({"export", "--format", format, "-o", dir.file("out"), src});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({"import", "-t", format, copy, dir.file("out")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, copy + ": 258 records read, 258 keys stored, 0 skipped\n");
        EXPECT_EQ(read_db(copy), recs);
    }

    const std::string existing = dir.file("old.db");
    write_db(existing, {{"keep", "me"}});
    const auto before = vt::read_file(existing);
    struct Bad {
        const char *format;
        std::string text, message;
    };
    const std::vector<Bad> bad = {
        {"tsv", "a\tb\nno tab\n", ":2: no tab between KEY and CONTENT"},
        {"tsv", "a\tb\tc\n", ":1: a second tab"},
        {"tsv", "a\\q\tb\n", ":1: bad escape"},
        {"tsv", "a\\x4\tb\n", ":1: bad escape"},
        {"jsonl", "[1]\n", ":1: not a JSON object"},
        {"jsonl", "{\"key\": \"a\"}\n", ":1: no \"content\""},
        {"jsonl", "{\"key\": \"a\", \"content\": \"b\", \"extra\": \"c\"}\n", ":1: unknown member \"extra\""},
        {"jsonl", "{\"key\": \"a\", \"key_b64\": \"YQ==\", \"content\": \"b\"}\n", ":1: key given twice"},
        {"jsonl", "{\"key_b64\": \"YQ=\", \"content\": \"b\"}\n", ":1: \"key_b64\" is not base64"},
        {"jsonl", "{\"key\": \"\xff\", \"content\": \"b\"}\n", ":1: \"key\" is not UTF-8"},
        {"jsonl", "{\"key\": \"\\ud800\", \"content\": \"b\"}\n", ":1: a lone surrogate"},
        {"jsonl", "{\"key\": 1, \"content\": \"b\"}\n", ":1: a string expected"},
        {"jsonl", "{\"key\": \"a\", \"content\": \"b\"} x\n", ":1: text after the object"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        r = run({"import", "-t", b.format, existing}, b.text);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("vesktool: import: standard input" + b.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("(nothing loaded)\n"), std::string::npos) << r.err;
        EXPECT_EQ(vt::read_file(existing), before);
    }

    // 30 keys of one hash cannot share a bucket: the import is refused
    // part-way and rolled back.
    std::string text;
    for (const auto &k : same_hash_keys(30)) {
        // The bytes are written as \x escapes because a raw tab, newline or backslash in a key
        // would be read as part of the format. The first key, 96, 125, -4, becomes \x60\x7d\xfc.
        text += "\\x" + hex(k.substr(0, 1)) + "\\x" + hex(k.substr(1, 1)) + "\\x" + hex(k.substr(2, 1)) + "\tv\n";
    }
    // Made again with 512-byte blocks in place of the default 1024 used above, so that the bucket
    // has the 22 slots that 30 colliding keys overflow. The bytes are read again for the
    // comparison, as the earlier copy belongs to the other block size.
    write_db(existing, {{"keep", "me"}}, 512);
    const auto small = vt::read_file(existing);
    r = run({"import", existing}, text);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Bucket cannot be split (nothing loaded)\n"), std::string::npos) << r.err;
    EXPECT_EQ(vt::read_file(existing), small);
}
