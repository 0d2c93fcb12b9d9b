// vesktool.cpp - the vesk command-line tool: create, inspect, query, dump,
// load, verify and rebuild vesk databases.
//
//   vesktool [--quiet] COMMAND [OPTIONS] DATABASE [ARGUMENTS]
//
// Commands that only read open the database as a reader, so they run next
// to other readers and are refused next to a writer; commands that change it
// open it as the writer.  Errors go to standard error as "vesktool: ..." and
// the exit status tells what happened (see EXIT STATUS in usage_text).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dumpfmt.h"
#include "fileimage.h"
#include "veskcheck.h"
#include "veskdefs.h"
#include "vesk.h"

namespace {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NO = 1;      // key absent, key exists (insert), keys skipped by load -n
constexpr int EXIT_USAGE = 2;   // bad command line, or an input/output file that is missing or malformed
constexpr int EXIT_DB = 3;      // the database cannot be opened, locked, changed or rebuilt
constexpr int EXIT_DAMAGED = 4; // the database is damaged (verify, stats, or the library's damage exit)

// Thrown once the message is on standard error; main returns the status.
struct Exit {
    int status;
};

// Stays "vesktool" until run recognises a command; prefix uses that value to tell that there is no
// command name to add.
std::string g_cmd = "vesktool"; // the command running, for messages
// Set by parse_args from the first operand, and used by fail_db and by the fatal handler, which
// gets no other hint of the database.
std::string g_db;               // the database it works on
bool g_quiet = false;
// A temporary file to remove if the process ends early (fatal exit, signal).
char g_cleanup[4096];

// Gives "vesktool: load: " while load runs, and just "vesktool: " before a command is known.
std::string prefix() {
    std::string p = "vesktool: ";
    if (g_cmd != "vesktool") p += g_cmd + ": ";
    return p;
}

// Clears a progress line on standard error before a message (see Progress).
void clear_progress();

// The progress line has no newline of its own, so it is erased first; otherwise the message would
// be written onto its end.
void note(const std::string &msg) {
    clear_progress();
    std::fprintf(stderr, "%s%s\n", prefix().c_str(), msg.c_str());
}

// Standard output is flushed first so that results already printed come before the message when
// both streams go to one place. Throwing instead of exiting lets the Db handles on the stack close
// before main removes the temporary file.
[[noreturn]] void fail(int status, const std::string &msg) {
    std::fflush(stdout);
    note(msg);
    throw Exit{status};
}

[[noreturn]] void fail_db(int status, const std::string &msg) { fail(status, g_db + ": " + msg); }

// The path goes into a fixed array, not a string, because the signal handler reads it. There is
// one slot: a second call replaces the first path without removing its file.
void set_cleanup(const std::string &path) {
    std::snprintf(g_cleanup, sizeof g_cleanup, "%s", path.c_str());
}

// Harmless to repeat, since the path is emptied after the unlink. Code that has finished its file
// empties g_cleanup itself, without this call, so that the file stays.
void remove_cleanup() {
    if (g_cleanup[0] != '\0') ::unlink(g_cleanup);
    g_cleanup[0] = '\0';
}

// Keeps to unlink, signal and raise, which may be called from a signal handler. Restoring the
// default action and raising the signal again makes the process end by that signal, so a parent
// shell sees why it stopped.
extern "C" void on_signal(int sig) {
    if (g_cleanup[0] != '\0') ::unlink(g_cleanup);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The library's fatal exit: an I/O failure or a damaged bucket in the middle
// of an operation.  The message names the database; damage gets status 4.
extern "C" void on_fatal(const char *msg) {
    // A null message is read as empty and so counts as not damaged.
    const std::string m = msg != nullptr ? msg : "";
    // The exit status depends on the text: a message that starts with "damaged" gives 4, another
    // one 3. The wording of the library's messages is therefore part of the interface.
    const bool damaged = m.rfind("damaged", 0) == 0;
    // std::exit does not unwind the stack or return to main, so the temporary file has to be
    // removed here.
    remove_cleanup();
    std::fflush(stdout);
    clear_progress();
    std::fprintf(stderr, "%s%s: vesk fatal: %s%s\n", prefix().c_str(), g_db.c_str(), m.c_str(),
                 damaged ? " (the database is damaged; 'vesktool verify' shows where)" : "");
    std::exit(damaged ? EXIT_DAMAGED : EXIT_DB);
}

// ----------------------------------------------------------------------------
// Progress on standard error, only when it is a terminal and not --quiet.

class Progress;
// Points into the stack of a running command. Progress sets and restores it, and note and on_fatal
// use it to clear the line.
Progress *g_progress = nullptr; // the one showing, if any

// Objects form a chain through outer_, the newest being the one that clear_progress acts on. They
// must be destroyed in the reverse order of their making, as local variables are, or g_progress
// would be left pointing at a dead one.
class Progress {
public:
    Progress(std::string what, long long total) : what_(std::move(what)), total_(total) {
        on_ = !g_quiet && ::isatty(2) == 1; // the first tick shows at once, then every 200 ms
        outer_ = g_progress;
        g_progress = this;
    }
    ~Progress() {
        // Clearing in the destructor covers the paths where an exception leaves a command in
        // mid-progress.
        finish();
        g_progress = outer_;
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void tick(long long done) {
        if (!on_) return;
        auto now = std::chrono::steady_clock::now();
        // Callers may tick for each record or chunk; between two prints a tick costs a clock
        // reading and a comparison.
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        // A total of zero or less means unknown and drops the percentage. That covers the -1
        // file_size_of gives when it cannot stat the input, and keeps the division away from zero.
        if (total_ > 0)
            std::fprintf(stderr, "\r%s%lld of %lld %s (%lld%%)  ", prefix().c_str(), done, total_, what_.c_str(),
                         done * 100 / total_);
        else
            std::fprintf(stderr, "\r%s%lld %s  ", prefix().c_str(), done, what_.c_str());
        shown_ = true;
    }
    // For work done in one library call: a line that the finish clears.
    void announce(const std::string &msg) {
        if (!on_) return;
        std::fprintf(stderr, "\r%s%s", prefix().c_str(), msg.c_str());
        shown_ = true;
    }
    void finish() {
        // The return goes to column one and the escape sequence erases to the end of the line.
        // Nothing is written if no line is showing, so a redirected standard error stays free of
        // control characters.
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    std::string what_;
    long long total_;
    bool on_ = false, shown_ = false;
    std::chrono::steady_clock::time_point last_;
    Progress *outer_ = nullptr;
};

// Leaves the object active: the next tick that is due draws the line again below the message.
void clear_progress() {
    if (g_progress != nullptr) g_progress->finish();
}

// ----------------------------------------------------------------------------
// Command lines.

struct OptSpec {
    char short_name; // 0 = none
    const char *long_name;
    bool takes_arg;
};

struct Command;

// Options are stored under their long name whichever form was typed, so has("hex") is true for -x
// too. Flags have an empty value.
struct Args {
    const Command *cmd = nullptr;
    std::map<std::string, std::string> opts;
    std::vector<std::string> operands;
    bool has(const std::string &name) const { return opts.count(name) != 0; }
    // Throws std::out_of_range for an option that was not given, so callers test has first.
    const std::string &get(const std::string &name) const { return opts.at(name); }
};

// One row of the table in commands(). parse_args works from opts and the operand limits, the help
// from the texts, so a change of an option has to be made in both.
struct Command {
    const char *name;
    const char *synopsis; // after "vesktool NAME "
    const char *summary;
    const char *details;
    std::vector<OptSpec> opts;
    // The counts include DATABASE, which is the first operand.
    size_t min_operands, max_operands; // max 0 = no limit
    int (*run)(const Args &);
};

const std::vector<Command> &commands();

// For mistakes in how a command was typed: adds the command's synopsis to the message, unlike
// fail. It throws and does not return.
[[noreturn]] void usage_error(const Command &c, const std::string &msg) {
    std::fflush(stdout);
    note(msg);
    std::fprintf(stderr, "usage: vesktool %s %s\nTry 'vesktool %s --help'.\n", c.name, c.synopsis, c.name);
    throw Exit{EXIT_USAGE};
}

const char *const EXIT_TEXT = "Exit status: 0 success; 1 key absent, key exists (store -i) or keys skipped (load -n);\n"
                              "2 usage error, or an input or output file missing, malformed or unwritable;\n"
                              "3 the database cannot be opened, locked, changed or rebuilt; 4 the database is "
                              "damaged.\n";

void print_help(const Command &c) {
    std::printf("usage: vesktool %s %s\n\n%s\n\n%s", c.name, c.synopsis, c.summary, c.details);
    std::printf("  -q, --quiet            no progress and no summary lines\n"
                "  -h, --help             this text\n"
                "  --                     ends the options (for a KEY that starts with '-')\n\n%s",
                EXIT_TEXT);
}

// Options and operands may be mixed in any order, and a repeated option keeps its last value.
// Mistakes end in usage_error, so the caller gets a complete Args or an exception.
Args parse_args(const Command &c, int argc, char **argv, int first) {
    Args a;
    a.cmd = &c;
    std::vector<OptSpec> known = c.opts;
    // Added here rather than in each table row, so these two work after every command name.
    known.push_back({'q', "quiet", false});
    known.push_back({'h', "help", false});
    bool only_operands = false;
    for (int i = first; i < argc; i++) {
        std::string s = argv[i];
        // A lone "-" is an operand, which is how load is told to read standard input.
        if (only_operands || s.size() < 2 || s[0] != '-') {
            a.operands.push_back(s);
            continue;
        }
        if (s == "--") {
            only_operands = true;
            continue;
        }
        if (s[1] == '-') {
            std::string name = s.substr(2), value;
            bool has_value = false;
            // Splits at the first '=', so the value may contain more of them: --output=a=b gives
            // the value a=b.
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
            const OptSpec *opt = nullptr;
            for (const OptSpec &o : known)
                if (name == o.long_name) opt = &o;
            if (opt == nullptr) usage_error(c, "unknown option --" + name);
            // Without '=' the next argument is taken as the value whatever it looks like, even if
            // it starts with '-'.
            if (opt->takes_arg && !has_value) {
                if (i + 1 >= argc) usage_error(c, "option --" + name + " needs a value");
                value = argv[++i];
            } else if (!opt->takes_arg && has_value) {
                usage_error(c, "option --" + name + " takes no value");
            }
            a.opts[opt->long_name] = value;
            continue;
        }
        // A cluster of short options; one taking a value ends it.
        for (size_t k = 1; k < s.size(); k++) {
            const OptSpec *opt = nullptr;
            for (const OptSpec &o : known)
                if (o.short_name == s[k]) opt = &o;
            if (opt == nullptr) usage_error(c, std::string("unknown option -") + s[k]);
            // A flag lets the cluster go on: in -xfNAME, x is recorded here and f then takes the
            // rest.
            if (!opt->takes_arg) {
                a.opts[opt->long_name] = "";
                continue;
            }
            // The value is the rest of the argument if there is one, else the next argument: -b512
            // and -b 512 are the same. An '=' after a short option would become part of the value.
            std::string value = s.substr(k + 1);
            if (value.empty()) {
                if (i + 1 >= argc) usage_error(c, std::string("option -") + s[k] + " needs a value");
                value = argv[++i];
            }
            a.opts[opt->long_name] = value;
            break;
        }
    }
    // Help comes before the operand counts so that it works without a DATABASE, but after the
    // options were parsed, so an unknown option is still an error. The throw carries EXIT_OK and
    // skips the command.
    if (a.has("help")) {
        print_help(c);
        throw Exit{EXIT_OK};
    }
    if (a.has("quiet")) g_quiet = true;
    if (a.operands.size() < c.min_operands) usage_error(c, "missing operand");
    if (c.max_operands != 0 && a.operands.size() > c.max_operands) usage_error(c, "too many operands");
    // Must be set before the command runs, since the commands and fail_db read the name from here.
    if (!a.operands.empty()) g_db = a.operands[0];
    return a;
}

// ----------------------------------------------------------------------------
// Bytes given on the command line, read from files, shown to people.

std::string from_hex(const Command &c, const std::string &text, const char *what) {
    // Turns pairs of digits of either case into bytes; an empty text gives an empty string. Zero
    // bytes are possible, so the result must be used with its size. `what` names the operand in
    // messages.
    std::string out;
    if (text.size() % 2 != 0) usage_error(c, std::string(what) + " is not hexadecimal: odd number of digits");
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; k++) {
            char ch = text[k];
            int d = ch >= '0' && ch <= '9' ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (d < 0) usage_error(c, std::string(what) + " is not hexadecimal: '" + std::string(1, ch) + "'");
            // The two digits of a pair are collected from left to right: "4a" gives 4 * 16 + 10 =
            // 74.
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A key or content for messages: the dump's print form, cut when long.
std::string shown(std::string_view bytes) {
    // The cut is made on the raw bytes before encoding, so an escape is not split. A key of 65
    // bytes shows its first 64 and the dots.
    std::string s = "\"" + dumpfmt::encode(dumpfmt::Form::print, bytes.substr(0, 64));
    if (bytes.size() > 64) s += "...";
    return s + "\"";
}

std::string read_input_file(const std::string &path) {
    std::string data;
    // "-" stands for standard input. The data is kept as bytes, without translation of line ends.
    if (path == "-") {
        std::ostringstream ss;
        ss << std::cin.rdbuf();
        if (std::cin.bad()) fail(EXIT_USAGE, "cannot read standard input");
        return ss.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(EXIT_USAGE, path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) fail(EXIT_USAGE, path + ": read error");
    return ss.str();
}

datum as_datum(std::string_view s) {
    // A non-null pointer even for an empty string: the library reads a null
    // pointer as "no datum".
    static char empty = 0;
    datum d;
    // The datum borrows the bytes of s, which must stay alive while the library uses it. The
    // const_cast is there because the field is a plain char pointer.
    d.dptr = s.empty() ? &empty : const_cast<char *>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

// ----------------------------------------------------------------------------
// Opening databases.

struct Closer {
    // unique_ptr does not call this for a null handle, so an empty Db needs no test.
    void operator()(vesk_file_info *dbf) const { vesk_close(dbf); }
};
using Db = std::unique_ptr<vesk_file_info, Closer>;

struct Freer {
    // Datum contents the library returns are released with free, not delete.
    void operator()(char *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<char, Freer>;

// The caller passes the errno it saved right after the open, because later calls may change it. It
// is added only when the file itself could not be opened; for the other codes it may be unrelated.
std::string open_message(int code, int saved_errno) {
    std::string m = vesk_strerror(code);
    if (code == VESK_ERR_FILE_OPEN) m += std::string(" (") + std::strerror(saved_errno) + ")";
    if (code == VESK_ERR_BAD_MAGIC) m += " (not a vesk database, or its header is damaged)";
    if (code == VESK_ERR_FILE_READ) m += " (the file is shorter than its header says: cut short or not a vesk database)";
    return m;
}

// Opens `path` with the given mode; reports the library's message and fails.
Db open_db(const std::string &path, int flags, int block_size = 0, int perm = 0666) {
    // Cleared first so that a value left by an earlier call cannot end up in the message.
    errno = 0;
    vesk_file_info *dbf = vesk_open(path.c_str(), block_size, flags, perm, on_fatal);
    const int saved = errno;
    if (dbf == nullptr) fail(EXIT_DB, path + ": " + open_message(vesk_errno, saved));
    return Db(dbf);
}

// Passes no block size, since the file is expected to have its own.
Db open_reader(const std::string &path) { return open_db(path, VESK_OPEN_READ); }
// A writer on an existing file: a misspelt name never creates a database.
Db open_writer(const std::string &path) { return open_db(path, VESK_OPEN_EXISTING); }

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Gives -1 when the file cannot be examined, which Progress takes as an unknown total.
long long file_size_of(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Walks every key; f gets the key datum (owned by the walk).
template <class F> void walk_keys(vesk_file_info *dbf, F f) {
    // Owns the current key, so it is freed even if f throws.
    Bytes key;
    datum k = vesk_firstkey(dbf);
    key.reset(k.dptr);
    // The end is a null pointer, not a size of zero, so an empty key does not stop the walk.
    while (k.dptr != nullptr) {
        f(k);
        // The next key is looked up from the current one, so the old key must stay alive until the
        // call returns; only then does reset free it and take over the new one.
        datum n = vesk_nextkey(dbf, k);
        key.reset(n.dptr);
        k = n;
    }
}

std::string fetch_content(vesk_file_info *dbf, datum key) {
    // For keys that a walk has just returned: there a missing record means damage, not an absent
    // key, and ends the command with status 4. cmd_fetch, whose key comes from the user, calls
    // vesk_fetch itself.
    datum c = vesk_fetch(dbf, key);
    if (c.dptr == nullptr)
        fail_db(EXIT_DAMAGED, "the walk returned key " + shown(std::string_view(key.dptr, static_cast<size_t>(key.dsize))) +
                                  ", which cannot be fetched (the database is damaged; 'vesktool verify' shows where)");
    Bytes hold(c.dptr);
    return std::string(c.dptr, static_cast<size_t>(c.dsize));
}

int block_size_option(const Args &a, int fallback) {
    // The fallback is returned unchecked, so cmd_load can pass 0 to learn that no size was given.
    if (!a.has("block-size")) return fallback;
    const std::string &v = a.get("block-size");
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // strtoll accepts an empty text as 0 and stops at the first character that is no digit, so
    // both are tested: "0x400" stops at the x and is refused. errno catches numbers too large for
    // the type.
    if (v.empty() || *end != '\0' || errno != 0 || !dumpfmt::valid_pagesize(n))
        usage_error(*a.cmd, "block size must be a power of two from 512 to 65536, not '" + v + "'");
    return static_cast<int>(n);
}

// ----------------------------------------------------------------------------
// The commands.

int cmd_create(const Args &a) {
    const int bs = block_size_option(a, VESK_DEFAULT_BLOCK_SIZE);
    const bool force = a.has("force");
    if (!force && file_exists(g_db)) fail_db(EXIT_DB, "file exists (--force replaces it with an empty database)");
    // Without --force the open uses the creating mode after the test above; with it, the mode that
    // starts a new database.
    Db db = open_db(g_db, force ? VESK_OPEN_NEW : VESK_OPEN_CREATE, bs);
    // Read from the header before the handle is closed, so the summary gives the size the file
    // really has.
    const int got = db->header->block_size;
    db.reset();
    if (!g_quiet) std::printf("created %s (block size %d)\n", g_db.c_str(), got);
    return EXIT_OK;
}

int cmd_store(const Args &a) {
    const bool hex = a.has("hex");
    // Operand 0 is the database, which makes KEY operand 1.
    const std::string key = hex ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    std::string content;
    if (a.has("file")) {
        if (a.operands.size() > 2) usage_error(*a.cmd, "give CONTENT or --file, not both");
        // The content is read before the database is opened, so waiting for standard input does
        // not keep others out of it. The file is taken byte for byte: --hex then applies to KEY
        // alone.
        content = read_input_file(a.get("file"));
    } else {
        if (a.operands.size() < 3) usage_error(*a.cmd, "missing CONTENT (or --file FILE, --file - for standard input)");
        content = hex ? from_hex(*a.cmd, a.operands[2], "CONTENT") : a.operands[2];
    }
    // Key and content together must fit the int sizes the library works with. The comparison
    // subtracts from the limit instead of adding the two sizes.
    if (content.size() > static_cast<size_t>(INT32_MAX) - key.size()) fail_db(EXIT_DB, "record too large");
    Db db = open_writer(g_db);
    const int flags = a.has("insert") ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    const int rc = vesk_store(db.get(), as_datum(key), as_datum(content), flags);
    // With --insert, 1 means that the key exists and was left alone. Other non-zero results are
    // failures with the reason in vesk_errno.
    if (rc == 1) fail_db(EXIT_NO, "key exists, not replaced: " + shown(key));
    if (rc != 0) fail_db(EXIT_DB, std::string("cannot store ") + shown(key) + ": " + vesk_strerror(vesk_errno));
    return EXIT_OK;
}

int cmd_fetch(const Args &a) {
    const bool hex = a.has("hex");
    const std::string key = hex ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    datum c = vesk_fetch(db.get(), as_datum(key));
    // The key is looked up before the output file is opened, so asking for an absent key does not
    // empty an existing file.
    if (c.dptr == nullptr) fail_db(EXIT_NO, "key not found: " + shown(key));
    Bytes hold(c.dptr);
    std::string out(c.dptr, static_cast<size_t>(c.dsize));
    if (hex) out = dumpfmt::encode(dumpfmt::Form::bytevalue, out) + "\n";
    std::FILE *f = stdout;
    const bool to_file = a.has("output") && a.get("output") != "-";
    if (to_file) {
        f = std::fopen(a.get("output").c_str(), "wb");
        if (f == nullptr) fail(EXIT_USAGE, a.get("output") + ": " + std::strerror(errno));
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // The close or flush comes first in the condition so that it runs even after a short write.
    // Buffered data may fail to reach the disk only at this point, so its result counts as well.
    if ((to_file ? std::fclose(f) : std::fflush(f)) != 0 || !ok)
        fail(EXIT_USAGE, (to_file ? a.get("output") : std::string("standard output")) + ": write error");
    return EXIT_OK;
}

int cmd_exists(const Args &a) {
    const std::string key = a.has("hex") ? from_hex(*a.cmd, a.operands[1], "KEY") : a.operands[1];
    Db db = open_reader(g_db);
    // Prints nothing; the exit status is the answer.
    return vesk_exists(db.get(), as_datum(key)) ? EXIT_OK : EXIT_NO;
}

int cmd_delete(const Args &a) {
    // All keys are converted before the database is opened, so a malformed one late on the command
    // line stops the command before a record is deleted.
    std::vector<std::string> keys;
    for (size_t i = 1; i < a.operands.size(); i++)
        keys.push_back(a.has("hex") ? from_hex(*a.cmd, a.operands[i], "KEY") : a.operands[i]);
    Db db = open_writer(g_db);
    int status = EXIT_OK;
    for (const std::string &k : keys) {
        if (vesk_delete(db.get(), as_datum(k)) == 0) continue;
        // An absent key is reported and the loop goes on with the rest; another error ends the
        // command at that key.
        if (vesk_errno != VESK_ERR_ITEM_NOT_FOUND)
            fail_db(EXIT_DB, "cannot delete " + shown(k) + ": " + vesk_strerror(vesk_errno));
        note(g_db + ": key not found: " + shown(k));
        status = EXIT_NO;
    }
    return status;
}

int cmd_list(const Args &a) {
    const auto form = a.has("hex") ? dumpfmt::Form::bytevalue : dumpfmt::Form::print;
    Db db = open_reader(g_db);
    std::string line;
    walk_keys(db.get(), [&](datum k) {
        // The encoding turns a newline inside a key into an escape, so one line stands for one
        // key. The string is reused from key to key.
        line = dumpfmt::encode(form, std::string_view(k.dptr, static_cast<size_t>(k.dsize)));
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    if (std::fflush(stdout) != 0) fail(EXIT_USAGE, "standard output: write error");
    return EXIT_OK;
}

int cmd_count(const Args &) {
    Db db = open_reader(g_db);
    long long n = 0;
    // Counts by walking the keys and does not fetch contents.
    walk_keys(db.get(), [&](datum) { n++; });
    std::printf("%lld\n", n);
    return EXIT_OK;
}

int cmd_dump(const Args &a) {
    const auto form = a.has("print") ? dumpfmt::Form::print : dumpfmt::Form::bytevalue;
    Db db = open_reader(g_db);
    std::FILE *out = stdout;
    std::string out_name = "standard output";
    if (a.has("output") && a.get("output") != "-") {
        out_name = a.get("output");
        out = std::fopen(out_name.c_str(), "wb");
        if (out == nullptr) fail(EXIT_USAGE, out_name + ": " + std::strerror(errno));
        // Registered once the file is open, so that a damaged record, a fatal library error or a
        // signal does not leave a partial dump that looks complete. Standard output has nothing to
        // remove.
        set_cleanup(out_name);
    }
    Progress progress("records", 0);
    long long n = 0;
    // The block size goes into the header, from which cmd_load takes it for a new database if no
    // -b is given.
    dumpfmt::write_header(out, form, db->header->block_size);
    walk_keys(db.get(), [&](datum k) {
        const std::string content = fetch_content(db.get(), k);
        dumpfmt::write_record(out, form, std::string_view(k.dptr, static_cast<size_t>(k.dsize)), content);
        progress.tick(++n);
    });
    dumpfmt::write_footer(out);
    progress.finish();
    // The error flag collects failures of the writes above, and it must be read before fclose,
    // after which the stream is gone.
    const bool bad = std::ferror(out) != 0;
    if ((out == stdout ? std::fflush(out) : std::fclose(out)) != 0 || bad) {
        remove_cleanup();
        fail(EXIT_USAGE, out_name + ": write error");
    }
    // The dump is complete, so its name is forgotten instead of removed.
    g_cleanup[0] = '\0';
    return EXIT_OK;
}

// A new file beside `path`, for building a database to rename over it.
std::string make_temporary(const std::string &path, int mode) {
    // The temporary lies in the same directory as its target, because rename cannot cross file
    // systems. For data/a.db the template is data/.a.db.vesktool-load.XXXXXX; a path without a
    // slash gives a name in the current directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".vesktool-load.XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) fail_db(EXIT_DB, std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
    // Registered right after the file exists, so that the later failures remove it. mkstemp
    // creates the file for its owner alone, which is why the mode is set afterwards.
    set_cleanup(buf.data());
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
    return buf.data();
}

bool copy_file(int from, const std::string &to) {
    // There is no O_CREAT: `to` must exist already, as the file from make_temporary does, and it
    // keeps its mode.
    const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    // The descriptor belongs to an open database and may stand anywhere, so the copy starts with a
    // seek. It leaves the position at the end of the file.
    bool ok = ::lseek(from, 0, SEEK_SET) == 0;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t got = ::read(from, buf.data(), buf.size());
        if (got == 0) break;
        if (got < 0) {
            ok = false;
            break;
        }
        // write may take less than it was given, so the rest is offered again. A result of zero
        // counts as failure, which keeps the loop from running forever.
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(got - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    // The close runs whether or not the copy succeeded, and its own failure also makes the copy
    // fail.
    return ::close(fd) == 0 && ok;
}

int cmd_load(const Args &a) {
    const std::string input = a.operands.size() > 1 ? a.operands[1] : "-";
    const std::string input_name = input == "-" ? "standard input" : input;
    const bool no_overwrite = a.has("no-overwrite");
    const bool in_place = a.has("in-place");
    // Zero means that no size was given, so that the dump's own page size can be considered below.
    const int bs_option = block_size_option(a, 0);

    // The whole input is read and checked before the database is touched.
    dumpfmt::Dump dump;
    dumpfmt::ParseError perr;
    {
        std::ifstream file;
        std::istream *in = &std::cin;
        if (input != "-") {
            file.open(input, std::ios::binary);
            if (!file) fail(EXIT_USAGE, input + ": " + std::strerror(errno));
            in = &file;
        }
        // The scope ends this line of progress before the one for storing begins. A terminal or
        // pipe has no known size, so the count is shown without a percentage.
        Progress progress("bytes read", file_size_of(input));
        if (!dumpfmt::parse(*in, dump, perr, [&](unsigned long long n) { progress.tick(static_cast<long long>(n)); }))
            fail(EXIT_USAGE, input_name + (perr.line > 0 ? ":" + std::to_string(perr.line) : std::string()) + ": " +
                                 perr.message + " (nothing loaded)");
    }
    // Tested for the whole dump before the first store, since as_datum narrows the sizes to int.
    for (const dumpfmt::Record &r : dump.records)
        if (r.key_len + r.content_len > static_cast<size_t>(INT32_MAX))
            fail(EXIT_USAGE, input_name + ":" + std::to_string(r.line) +
                                 ": record of more than 2^31 - 1 bytes (nothing loaded)");
    // The order is -b first, then the dump's db_pagesize, then the default: a dump with 4096
    // loaded with -b 1024 makes a database of 1024-byte blocks.
    const int block_size = bs_option != 0 ? bs_option : dump.pagesize != 0 ? dump.pagesize : VESK_DEFAULT_BLOCK_SIZE;

    // Where the records go: straight into the database with --in-place, else
    // into a new file (a copy of the database, when there is one) that is
    // renamed over it once everything is stored.
    const bool exists = file_exists(g_db);
    // `original` stays open as the writer while `target` is filled, so no other writer can change
    // the database after it was copied. With --in-place it stays empty and target is the database
    // itself.
    Db original, target;
    std::string temporary;
    if (exists && in_place) {
        // Needs an existing database: with --in-place and no file, the other branch builds a new
        // one as usual.
        target = open_db(g_db, VESK_OPEN_EXISTING, block_size);
    } else {
        int mode = 0666;
        if (exists) {
            // An existing empty file becomes a database of the load's block size.
            original = open_db(g_db, VESK_OPEN_EXISTING, block_size);
            struct stat st;
            // The replacement gets the permission bits of the file it replaces, including the
            // set-id and sticky bits.
            if (::fstat(vesk_fdesc(original.get()), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
        } else {
            // umask can only be read by setting it, so it is put back at once. A new database then
            // gets the mode a plain creation would give: a mask of 022 leaves 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~static_cast<int>(mask);
        }
        temporary = make_temporary(g_db, mode);
        // For an existing database the temporary becomes a full copy, onto which the records are
        // stored. For a new one it stays empty, and the open below makes a database of it.
        if (exists && !copy_file(vesk_fdesc(original.get()), temporary)) {
            remove_cleanup();
            fail_db(EXIT_DB, std::string("cannot copy the database to ") + temporary + ": " + std::strerror(errno));
        }
        errno = 0;
        vesk_file_info *dbf = vesk_open(temporary.c_str(), block_size, VESK_OPEN_WRITE, mode, on_fatal);
        if (dbf == nullptr) {
            // Both codes are saved before the cleanup, whose unlink may change errno.
            const int code = vesk_errno, saved = errno;
            remove_cleanup();
            fail(EXIT_DB, temporary + ": " + open_message(code, saved));
        }
        target.reset(dbf);
    }

    Progress progress("records stored", static_cast<long long>(dump.records.size()));
    long long stored = 0, skipped = 0;
    const int flags = no_overwrite ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
    // Records go in by order of the dump, which matters when a key occurs twice: without -n the
    // later content wins, with -n the first one stays and the second is reported as skipped.
    for (const dumpfmt::Record &r : dump.records) {
        const std::string_view key = dump.key(r), content = dump.content(r);
        const int rc = vesk_store(target.get(), as_datum(key), as_datum(content), flags);
        if (rc == 1) {
            note(input_name + ":" + std::to_string(r.line) + ": key exists, not replaced: " + shown(key));
            skipped++;
        } else if (rc != 0) {
            // The reason is copied before the handle is closed, so the close cannot replace the
            // error code.
            const std::string why = vesk_strerror(vesk_errno);
            // Closed before the temporary is removed. What is left behind depends on the mode, as
            // the message says: an empty `temporary` means that the database itself was being
            // written.
            target.reset();
            remove_cleanup();
            fail(EXIT_DB, input_name + ":" + std::to_string(r.line) + ": cannot store " + shown(key) + ": " + why +
                              (temporary.empty() ? " (the records before this line were stored)"
                                                 : " (nothing loaded)"));
        } else {
            stored++;
        }
        progress.tick(stored + skipped);
    }
    progress.finish();
    target.reset(); // flushes the file

    if (!temporary.empty()) {
        // The rename swaps in the finished file in one step: a process opening the name finds
        // either the old database or the loaded one.
        if (::rename(temporary.c_str(), g_db.c_str()) != 0) {
            const int saved = errno;
            remove_cleanup();
            fail_db(EXIT_DB, std::string("cannot rename the loaded file over it: ") + std::strerror(saved) +
                                 " (nothing loaded)");
        }
        // The temporary name no longer exists, so there is nothing to clean up.
        g_cleanup[0] = '\0';
        // Given up only after the rename. Closing it earlier would let another writer change the
        // old file, and the rename would then discard that change.
        original.reset();
    }
    if (!g_quiet)
        std::printf("%s: %lld records loaded, %lld skipped\n", g_db.c_str(), stored, skipped);
    return skipped > 0 ? EXIT_NO : EXIT_OK;
}

void report_problem(void *ctx, long long offset, const char *what) {
    // ctx must point to the caller's long long counter. A negative offset marks a problem that
    // belongs to no one place in the file.
    auto *count = static_cast<long long *>(ctx);
    ++*count;
    if (offset >= 0)
        std::printf("%s: offset %lld: %s\n", g_db.c_str(), offset, what);
    else
        std::printf("%s: %s\n", g_db.c_str(), what);
}

// The structural check over a file that vesk_open refuses.  The handle made
// here holds the descriptor and images of the header and directory exactly
// as the file has them (as far as they can be read), and no cache, so the
// check has nothing to compare but the file with itself and reports each
// damaged structure with its offset.
int check_refused_file(long long *problems) {
    const int fd = ::open(g_db.c_str(), O_RDONLY);
    if (fd < 0) fail_db(EXIT_DB, std::strerror(errno));
    // Asks for a shared lock without waiting, so a file that a writer has locked is refused
    // instead of being checked while it changes.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        fail_db(EXIT_DB, vesk_strerror(VESK_ERR_CANT_BE_READER));
    }
    struct stat st;
    const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // Fills as much of buf as the file can give and leaves the rest as it was. The buffers passed
    // here start as zeros, so a short or unreadable part reads as zeros.
    auto read_at = [&](long long off, std::vector<char> &buf) {
        if (off < 0 || off >= size || ::lseek(fd, static_cast<off_t>(off), SEEK_SET) != off) return;
        size_t done = 0;
        while (done < buf.size()) {
            ssize_t got = ::read(fd, buf.data() + done, buf.size() - done);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
    };
    // The fixed part of the header is read first, because the block size that tells how long the
    // whole header is stands inside it.
    std::vector<char> fixed(sizeof(vesk_file_header), 0);
    read_at(0, fixed);
    const auto *h = reinterpret_cast<const vesk_file_header *>(fixed.data());
    const long long bs = h->block_size;
    // The value comes from a header that may be damaged and sets the size of a buffer, so it must
    // be a power of two within bounds and no larger than the file. The bit test gives 1024 & 1023
    // = 0, but 1000 & 999 = 992.
    const bool bs_usable = bs >= VESK_MIN_BLOCK_SIZE && bs <= (1 << 30) && (bs & (bs - 1)) == 0 && bs <= size;
    // With an unusable block size the buffer covers the fixed part alone.
    std::vector<char> header(bs_usable ? static_cast<size_t>(bs) : fixed.size(), 0);
    read_at(0, header);
    const long long dir = h->dir, dir_size = h->dir_size;
    const bool dir_usable = dir >= 0 && dir_size > 0 && dir_size <= (1 << 30) && dir + dir_size <= size;
    // When the directory's place or size is impossible, a few zero bytes stand in so that the
    // handle has a valid pointer.
    std::vector<char> directory(dir_usable ? static_cast<size_t>(dir_size) : 4, 0);
    if (dir_usable) read_at(dir, directory);

    // The handle borrows the two buffers, the descriptor and the name. They must outlive the
    // check, and the handle must not go to vesk_close; the descriptor is closed by hand below.
    vesk_file_info handle{};
    handle.name = g_db.data();
    handle.desc = fd;
    handle.header = reinterpret_cast<vesk_file_header *>(header.data());
    handle.dir = reinterpret_cast<vesk_off_t *>(directory.data());
    handle.last_read = -1;
    const int found = _vesk_check(&handle, 1, report_problem, problems);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return found;
}

int cmd_verify(const Args &) {
    errno = 0;
    vesk_file_info *dbf = vesk_open(g_db.c_str(), 0, VESK_OPEN_READ, 0, on_fatal);
    if (dbf == nullptr) {
        const int code = vesk_errno, saved = errno;
        // These four codes speak of the file's contents, so the structural check follows and the
        // status is 4. Others, such as a missing file or a lock held by a writer, say nothing
        // about damage and end with status 3.
        if (code != VESK_ERR_BAD_MAGIC && code != VESK_ERR_FILE_READ && code != VESK_ERR_FILE_SEEK &&
            code != VESK_ERR_EMPTY_DATABASE)
            fail_db(EXIT_DB, open_message(code, saved));
        std::printf("%s: refused at open: %s\n", g_db.c_str(), vesk_strerror(code));
        long long problems = 0;
        const int found = check_refused_file(&problems);
        fail_db(EXIT_DAMAGED, "damaged: " + std::to_string(found) + " problem" + (found == 1 ? "" : "s") +
                                  " found; vesk refuses to open it (" + vesk_strerror(code) + ")");
    }
    Db db(dbf);

    Progress progress("records read", 0);
    progress.announce("checking the structure of " + g_db);
    long long problems = 0;
    // The second argument asks for the records to be read too; cmd_stats passes 0 to leave them
    // out. Problems are printed as they are found, through the callback.
    const int found = _vesk_check(dbf, 1, report_problem, &problems);
    progress.finish();
    // The returned number and the callback's count are both looked at, and the larger one is
    // reported.
    if (found != 0 || problems != 0)
        fail_db(EXIT_DAMAGED, "damaged: " + std::to_string(found > problems ? found : problems) + " problem" +
                                  (found == 1 ? "" : "s") + " found");

    // Sound: every record once more through the library's own walk and fetch.
    long long records = 0, bytes = 0;
    // This walk goes through the lookup that fetch uses, so a record that a key no longer leads to
    // ends the command as damage in fetch_content.
    walk_keys(dbf, [&](datum k) {
        bytes += k.dsize + static_cast<long long>(fetch_content(dbf, k).size());
        progress.tick(++records);
    });
    progress.finish();
    if (!g_quiet)
        std::printf("%s: sound: %lld records, %lld bytes of keys and contents, %lld bytes\n", g_db.c_str(), records,
                    bytes, file_size_of(g_db));
    return EXIT_OK;
}

void print_histogram(const char *title, const fileimage::Histogram &h, bool trim) {
    size_t first = 0, last = h.counts.size();
    // Trimming drops the empty rows at both ends and keeps those in between. Without it, rows of
    // zero are shown throughout.
    if (trim) {
        while (first < last && h.counts[first] == 0) first++;
        while (last > first && h.counts[last - 1] == 0) last--;
    }
    std::printf("%s\n", title);
    if (first == last) {
        std::printf("  (none)\n");
        return;
    }
    // Starts at 1 so that the division below holds when all counts are zero.
    long long top = 1;
    for (size_t i = first; i < last; i++) top = h.counts[i] > top ? h.counts[i] : top;
    for (size_t i = first; i < last; i++) {
        // Rounds up to a bar of at most 40 marks, so a small count stays visible: with a top of
        // 100, a count of 1 gives (40 + 99) / 100 = 1 mark, 100 gives 40, and 0 gives none.
        const int bar = static_cast<int>((h.counts[i] * 40 + top - 1) / top);
        std::printf("  %-13s %10lld %s\n", h.labels[i].c_str(), h.counts[i], std::string(static_cast<size_t>(bar), '#').c_str());
    }
}

std::string chunks(long long bytes, long long n) {
    return std::to_string(bytes) + " bytes in " + std::to_string(n) + (n == 1 ? " chunk" : " chunks");
}

int cmd_stats(const Args &) {
    Db db = open_reader(g_db);
    const fileimage::Stats s = fileimage::collect(db.get());
    // The number of slots there are, against which the average fill is measured. It is zero when
    // no bucket could be counted, which the print below guards against.
    const long long slots = s.buckets * s.bucket_elems;
    const long long listed = s.bucket_free + s.header_free + s.chain_free;
    std::printf("database           %s\n", g_db.c_str());
    std::printf("block size         %d\n", s.block_size);
    std::printf("file size          %lld bytes; next_block %lld", static_cast<long long>(s.file_size),
                static_cast<long long>(s.next_block));
    if (s.file_size < s.next_block)
        std::printf(" (the last %lld bytes handed out are not written yet)\n",
                    static_cast<long long>(s.next_block - s.file_size));
    else if (s.file_size > s.next_block)
        std::printf(" (%lld bytes past next_block)\n", static_cast<long long>(s.file_size - s.next_block));
    else
        std::printf("\n");
    std::printf("directory          %d entries (dir_bits %d), %d bytes at offset %lld\n", s.dir_entries, s.dir_bits,
                s.dir_size, static_cast<long long>(s.dir_adr));
    std::printf("buckets            %lld of %d bytes, %d slots each\n", s.buckets, s.bucket_size, s.bucket_elems);
    std::printf("records            %lld (keys %lld bytes, contents %lld bytes)\n", s.records, s.key_bytes,
                s.content_bytes);
    std::printf("average fill       %.1f%% of slots (%lld of %lld)\n",
                slots > 0 ? 100.0 * static_cast<double>(s.records) / static_cast<double>(slots) : 0.0, s.records, slots);
    std::printf("free space listed  %s\n", chunks(listed, s.bucket_chunks + s.header_chunks + s.chain_chunks).c_str());
    std::printf("  bucket tables    %s\n", chunks(s.bucket_free, s.bucket_chunks).c_str());
    std::printf("  header table     %s (capacity %d)\n", chunks(s.header_free, s.header_chunks).c_str(),
                s.header_capacity);
    std::printf("  avail blocks     %s, on %lld block%s of %d bytes\n", chunks(s.chain_free, s.chain_chunks).c_str(),
                s.chain_blocks, s.chain_blocks == 1 ? "" : "s", s.avail_block_len);
    std::printf("space in use       header %d, directory %d, buckets %lld, records %lld, avail blocks %lld\n",
                s.block_size, s.dir_size, s.buckets * s.bucket_size, s.key_bytes + s.content_bytes,
                s.chain_blocks * s.avail_block_len);
    std::printf("space not listed   %lld bytes%s\n", s.unlisted,
                s.unlisted < 0 ? " (negative: regions overlap; the file is damaged)" : "");
    print_histogram("bucket fill (buckets by share of slots in use)", s.fill, false);
    print_histogram("record sizes (records by key + content bytes)", s.record_sizes, true);
    for (const std::string &p : s.problems) std::printf("%s: %s\n", g_db.c_str(), p.c_str());
    // The figures above count what could be read; the library's check (without
    // reading the records) says whether the file is sound.
    const int damage = _vesk_check(db.get(), 0, nullptr, nullptr);
    if (!s.problems.empty() || s.unlisted < 0 || damage != 0)
        fail_db(EXIT_DAMAGED, "the figures are incomplete: the file is damaged ('vesktool verify' shows where)");
    return EXIT_OK;
}

int cmd_reorganize(const Args &) {
    Db db = open_writer(g_db);
    const long long before = file_size_of(g_db);
    // The rebuild is one library call with nothing to count, so this object only carries an
    // announcement and is not ticked.
    Progress progress("", 0);
    progress.announce("rebuilding " + g_db);
    if (vesk_reorganize(db.get()) != 0) {
        progress.finish();
        fail_db(EXIT_DB, std::string("cannot reorganize: ") + vesk_strerror(vesk_errno));
    }
    progress.finish();
    // Closed before the size is taken, so that the second figure is that of the finished file.
    db.reset();
    const long long after = file_size_of(g_db);
    if (!g_quiet) std::printf("%s: %lld bytes before, %lld bytes after\n", g_db.c_str(), before, after);
    return EXIT_OK;
}

// ----------------------------------------------------------------------------

const std::vector<Command> &commands() {
    // Built on first use and kept until the program ends, so the pointers to rows held in
    // Args::cmd stay valid. A maximum of 0 operands lifts the limit, as in the row for delete, and
    // an option with short name 0 has a long form alone.
    static const std::vector<Command> list = {
        {"create", "[-b SIZE] [--force] DATABASE", "Creates a new, empty database.",
         "  -b, --block-size=SIZE  block size, a power of two from 512 to 65536 (default 1024)\n"
         "      --force            replace an existing file with the new database\n",
         {{'b', "block-size", true}, {0, "force", false}}, 1, 1, cmd_create},
        {"store", "[-i] [-x] [-f FILE] DATABASE KEY [CONTENT]",
         "Stores CONTENT under KEY, replacing the content of an existing key.",
         "  -i, --insert           refuse a key that exists (exit status 1)\n"
         "  -x, --hex              KEY and CONTENT are hexadecimal (two digits per byte)\n"
         "  -f, --file=FILE        read the content from FILE; '-' reads standard input\n",
         {{'i', "insert", false}, {'x', "hex", false}, {'f', "file", true}}, 2, 3, cmd_store},
        {"fetch", "[-x] [-o FILE] DATABASE KEY",
         "Writes the content stored under KEY, byte for byte, to standard output.",
         "  -x, --hex              KEY is hexadecimal, and the content is written in hexadecimal\n"
         "                         with a newline\n"
         "  -o, --output=FILE      write the content to FILE instead\n",
         {{'x', "hex", false}, {'o', "output", true}}, 2, 2, cmd_fetch},
        {"exists", "[-x] DATABASE KEY", "Tells through the exit status whether KEY is stored: 0 yes, 1 no.",
         "  -x, --hex              KEY is hexadecimal\n", {{'x', "hex", false}}, 2, 2, cmd_exists},
        {"delete", "[-x] DATABASE KEY...", "Deletes the records of the keys (exit status 1 if one is absent).",
         "  -x, --hex              the keys are hexadecimal\n", {{'x', "hex", false}}, 2, 0, cmd_delete},
        {"list", "[-x] DATABASE",
         "Writes every key, one a line. Bytes outside printable ASCII are written \\xx (two hex\n"
         "digits) and a backslash as \\\\, as in the dump's print form.",
         "  -x, --hex              write the keys in hexadecimal\n", {{'x', "hex", false}}, 1, 1, cmd_list},
        {"count", "DATABASE", "Writes the number of records.", "", {}, 1, 1, cmd_count},
        {"dump", "[-p] [-o FILE] DATABASE",
         "Writes the database in the portable dump text format of db_dump (VERSION=3,\n"
         "type=hash, the block size as db_pagesize).",
         "  -p, --print            the print form (printable bytes as themselves) instead of\n"
         "                         bytevalue (hexadecimal)\n"
         "  -o, --output=FILE      write to FILE instead of standard output\n",
         {{'p', "print", false}, {'o', "output", true}}, 1, 1, cmd_dump},
        {"load", "[-n] [-b SIZE] [--in-place] DATABASE [FILE]",
         "Loads a dump (from FILE, or standard input) into DATABASE, creating it when missing with\n"
         "the dump's db_pagesize as block size. Existing keys are replaced unless -n is given.\n"
         "The whole input is read and checked first: a malformed dump is reported with its line\n"
         "and nothing is loaded. The records go into a new file (a copy of the database if there\n"
         "is one) that replaces the database only when all of them are stored.",
         "  -n, --no-overwrite     keep existing keys: each one is reported and skipped, and the\n"
         "                         exit status is 1\n"
         "  -b, --block-size=SIZE  block size of a new database (overrides db_pagesize)\n"
         "      --in-place         store straight into an existing database, without the copy\n"
         "                         (a store refused part-way leaves the records before it)\n",
         {{'n', "no-overwrite", false}, {'b', "block-size", true}, {0, "in-place", false}}, 1, 2, cmd_load},
        {"verify", "DATABASE",
         "Checks the whole file (header, directory, buckets, free-space tables, every record) and\n"
         "reports each problem with its file offset. Exit status 0 only for a sound database, 4 for\n"
         "a damaged one.",
         "", {}, 1, 1, cmd_verify},
        {"stats", "DATABASE",
         "Writes the figures of the file: block size, directory, buckets, records, fill, free space\n"
         "by table, space listed nowhere, and histograms of bucket fill and record sizes.",
         "", {}, 1, 1, cmd_stats},
        {"reorganize", "DATABASE", "Rebuilds the file compactly and writes its size before and after.", "", {}, 1, 1,
         cmd_reorganize},
    };
    return list;
}

// Takes the stream because asking for help is a success that goes to standard output, while a
// mistake shows the same text on standard error.
void print_usage(std::FILE *f) {
    std::fprintf(f, "usage: vesktool [-q] COMMAND [OPTIONS] DATABASE [ARGUMENTS]\n\nCommands:\n");
    for (const Command &c : commands()) std::fprintf(f, "  %-11s %s\n", c.name, c.synopsis);
    std::fprintf(f, "\n'vesktool COMMAND --help' describes a command. Commands that only read open the database\n"
                    "as a reader; the others as its writer. Progress goes to standard error when it is a\n"
                    "terminal, unless -q (--quiet).\n\n%s",
                 EXIT_TEXT);
}

int run(int argc, char **argv) {
    int i = 1;
    // Options before the command name are handled here and are few; those after it belong to
    // parse_args, which also accepts -q and -h.
    while (i < argc && argv[i][0] == '-') {
        std::string s = argv[i];
        if (s == "-q" || s == "--quiet") {
            g_quiet = true;
        } else if (s == "-h" || s == "--help") {
            print_usage(stdout);
            return EXIT_OK;
        } else if (s == "--version") {
            std::printf("vesktool (%s)\n", vesk_version);
            return EXIT_OK;
        } else {
            note("unknown option " + s);
            print_usage(stderr);
            return EXIT_USAGE;
        }
        i++;
    }
    if (i >= argc) {
        note("no command given");
        print_usage(stderr);
        return EXIT_USAGE;
    }
    std::string name = argv[i];
    if (name == "help") {
        if (i + 1 >= argc) {
            print_usage(stdout);
            return EXIT_OK;
        }
        // For a name that is not in the table, control goes on to the search below, which finds
        // nothing either, so "help foo" ends with the message about an unknown command.
        name = argv[i + 1];
        for (const Command &c : commands())
            if (name == c.name) {
                print_help(c);
                return EXIT_OK;
            }
    }
    for (const Command &c : commands()) {
        if (name != c.name) continue;
        // Set before the options are parsed, so that messages about them already carry the
        // command's name.
        g_cmd = c.name;
        Args a = parse_args(c, argc, argv, i + 1);
        return c.run(a);
    }
    note("unknown command '" + name + "'");
    print_usage(stderr);
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    // Installed before a command can create a temporary file. SIGPIPE is included because a reader
    // that goes away, such as a pager, would otherwise end the process without the cleanup.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, on_signal);
    int status;
    try {
        status = run(argc, argv);
    } catch (const Exit &e) {
        // The stack has been unwound by now, so databases that a command had open are closed
        // before the file goes.
        remove_cleanup(); // a partial output or an unfinished temporary file
        status = e.status;
    } catch (const std::bad_alloc &) {
        remove_cleanup();
        note("out of memory");
        status = EXIT_DB;
    }
    // Output may still sit in the buffer, and a full disk shows only at this flush. The status
    // changes only from success, so an earlier and more telling one is kept.
    if (std::fflush(stdout) != 0 && status == EXIT_OK) {
        note("standard output: write error");
        status = EXIT_USAGE;
    }
    return status;
}
