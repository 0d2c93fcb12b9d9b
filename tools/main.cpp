// main.cpp - the vesk command-line tool: create, inspect, query, dump,
// load, verify and rebuild vesk databases.  This file holds the frame of
// the program: arguments, dispatch, help and usage, messages, progress, the
// library's fatal exit and signals.
//
//   vesktool [--quiet] COMMAND [OPTIONS] DATABASE [ARGUMENTS]
//
// Commands that only read open the database as a reader, so they run next
// to other readers and are refused next to a writer; commands that change it
// open it as the writer.  Errors go to standard error as "vesktool: ..." and
// the exit status tells what happened (see EXIT_TEXT).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "veskcheck.h"
#include "vesktool.h"

namespace vesktool {

// Takes one command line from start to exit status: main installs the signal handlers, run picks a
// Command from the table, parse_args turns its arguments into an Args and sets the shared
// settings, and the command's function does the work. Errors leave by throwing Exit, which main
// catches, so destructors still run on the way out. The globals here are shared by these steps:
// g_cmd and g_db name the command and database in messages, and g_cleanup names an unfinished
// output file. That file is unlinked by remove_cleanup after an error and by the signal code after
// an interrupt, so a stopped run leaves no half-written file under that name.
std::string g_cmd = "vesktool";
std::string g_db;
bool g_quiet = false;
// Path of the file to unlink if the run ends early; an empty string means there is none. It is a
// plain array, not a std::string, because the signal handler reads it and must not touch an object
// that the interrupted code may be changing.
char g_cleanup[4096];
// While g_defer_signals is nonzero a signal is not acted on: its number goes into g_interrupted, 0
// meaning none so far, and the code that deferred it must look there afterwards. Both are volatile
// sig_atomic_t because the handler shares them with normal code.
volatile sig_atomic_t g_defer_signals = 0, g_interrupted = 0;

namespace {

Progress *g_progress = nullptr; // the one showing, if any

// Clears a progress line on standard error before a message.
void clear_progress() {
    // Finishing does not unregister the object, so its next tick may draw the line again below the
    // message.
    if (g_progress != nullptr) g_progress->finish();
}

// Restoring the default action and raising the signal again makes the process die by that signal,
// so a calling shell sees an interrupt and not an ordinary exit status. Outside deferral it calls
// just unlink, signal and raise, which POSIX allows in a handler; stdio buffers are left alone.
extern "C" void on_signal(int sig) {
    if (g_defer_signals != 0) {
        // A later signal overwrites an earlier one, so the number kept is that of the last to
        // arrive.
        g_interrupted = sig;
        return;
    }
    if (g_cleanup[0] != '\0') ::unlink(g_cleanup);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

// Meaningful once on_signal has stored a number in g_interrupted. SIGINT gives "interrupted
// (SIGINT)"; a number outside the four named here is shown as it is, such as "interrupted (signal
// 10)".
std::string interrupted_message() {
    // Read once, so that the name and the number come from the same signal even if another arrives
    // meanwhile.
    const int sig = g_interrupted;
    const char *name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : sig == SIGPIPE ? "SIGPIPE" : nullptr;
    return name != nullptr ? std::string("interrupted (") + name + ")" : "interrupted (signal " + std::to_string(sig) + ")";
}

// Carries out a signal that on_signal only noted, for code that has reached a point where it can
// stop. As this runs outside the handler, standard output can be flushed first, which the handler
// itself must not do.
void end_by_signal() {
    const int sig = g_interrupted;
    std::fflush(stdout);
    if (g_cleanup[0] != '\0') ::unlink(g_cleanup);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(128 + sig); // a signal that does not end the process by default
}

// Gives "vesktool: " until run has recognised a command and set g_cmd, and then, for instance,
// "vesktool: fetch: ".
std::string prefix() {
    std::string p = "vesktool: ";
    if (g_cmd != "vesktool") p += g_cmd + ": ";
    return p;
}

// Writes one message line to standard error. The progress line has to go first: it ends without a
// newline, so the message would otherwise be appended to it.
void note(const std::string &msg) {
    clear_progress();
    std::fprintf(stderr, "%s%s\n", prefix().c_str(), msg.c_str());
}

// Flushing standard output before the message keeps the two in order when both go to the same
// terminal or file. The throw unwinds to main, so handles and Progress objects on the stack are
// destroyed, which std::exit would not do.
[[noreturn]] void fail(int status, const std::string &msg) {
    std::fflush(stdout);
    note(msg);
    throw Exit{status};
}

[[noreturn]] void fail_db(int status, const std::string &msg) { fail(status, g_db + ": " + msg); }

// Replaces the name held before, so one file at a time is covered. Call it once the file exists
// and is this run's to delete, since from then on a signal or an Exit removes it.
void set_cleanup(const std::string &path) {
    std::snprintf(g_cleanup, sizeof g_cleanup, "%s", path.c_str());
}

// Harmless when no name is set or when called twice: the name is emptied after the unlink, so a
// second call does nothing. close_output relies on this, since its fail leads to another call in
// main.
void remove_cleanup() {
    if (g_cleanup[0] != '\0') ::unlink(g_cleanup);
    g_cleanup[0] = '\0';
}

// Without -o, or with "-o -", the Output is returned as constructed. A named file is truncated at
// once by mode "wb", before the command has produced anything, and a failure to open it counts as
// a usage error, status 2.
Output open_output(const Args &a) {
    Output out;
    if (a.has("output") && a.get("output") != "-") {
        out.name = a.get("output");
        out.file = std::fopen(out.name.c_str(), "wb");
        if (out.file == nullptr) fail(EXIT_USAGE, out.name + ": " + std::strerror(errno));
        // Only a plain file is removed again: never a device (-o /dev/full)
        // or a pipe that the name stands for.
        struct stat st;
        // fstat asks about the stream already open, not about the name again, so the answer holds
        // for the very file being written.
        if (::fstat(::fileno(out.file), &st) == 0 && S_ISREG(st.st_mode)) set_cleanup(out.name);
    }
    return out;
}

// The errno of the first write that failed in put, 0 while none has. It is kept because later
// calls overwrite errno long before close_output or main reports the failure.
int g_write_errno = 0;

// Does not report a failure: the stream's error flag stays set, and close_output or main turns it
// into a message at the end. A caller can therefore write many pieces without checking each one,
// but must not take its return as proof of success.
void put(std::FILE *f, std::string_view bytes) {
    // Some failures leave errno at 0; EIO then stands in, because 0 in g_write_errno would read as
    // no failure.
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() && g_write_errno == 0)
        g_write_errno = errno != 0 ? errno : EIO;
}

// Success is decided here, since buffered bytes may reach the disk only at the flush or close and
// a full disk may show up no earlier. Standard output is flushed and left open because main
// flushes and checks it again.
void close_output(Output &out) {
    // Read before the close: after fclose the stream may no longer be used, and a flush that
    // succeeds says nothing about a write that failed earlier.
    const bool bad = std::ferror(out.file) != 0;
    errno = 0;
    if ((out.file == stdout ? std::fflush(out.file) : std::fclose(out.file)) != 0 || bad) {
        // The first failed write explains more than the close, whose errno may still be the 0 set
        // above when just the error flag was found.
        const int err = g_write_errno != 0 ? g_write_errno : errno;
        remove_cleanup();
        fail(EXIT_USAGE, write_error(out.name, err));
    }
    // The output is complete, so its name is dropped without an unlink; otherwise an Exit later in
    // the run would delete a good file.
    g_cleanup[0] = '\0';
}

namespace {

// Holds the pointer and not a copy, so the text must outlive the failure. It is never reset: one
// failure ends the run through handle_failed.
const char *g_fatal_msg = nullptr; // the library's message of the first failure

// Callback for the structural check; ctx is a std::string that must start empty, because being
// empty is what marks that nothing has been reported yet. A negative offset means the problem has
// no place in the file, and the prefix is left out.
void keep_first(void *ctx, long long offset, const char *what) {
    auto *first = static_cast<std::string *>(ctx);
    if (!first->empty()) return;
    if (offset >= 0) *first = "offset " + std::to_string(offset) + ": ";
    *first += what;
}

// "first problem: offset N: what; " from the structural check of the file
// alone, or "" when it finds none.
std::string first_problem(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // This only adds detail to an error already being reported, so a file that cannot be opened
    // gives no text and not a second error.
    if (fd < 0) return "";
    std::string first;
    _vesk_check_file(fd, 0, keep_first, &first, nullptr);
    ::close(fd);
    // The trailing "; " lets handle_failed put its pointer to verify straight behind, whether or
    // not a problem was found.
    return first.empty() ? "" : "first problem: " + first + "; ";
}

} // namespace

// Every handle is opened with VESK_OPEN_ERRORS, so the library calls this
// only to tell the message of a failure that its call then returns.
extern "C" void on_fatal(const char *msg) {
    // Later messages are ignored, as they may be mere consequences of the first. A null message is
    // stored as "", so that it too counts as the first.
    if (g_fatal_msg == nullptr) g_fatal_msg = msg != nullptr ? msg : "";
}

// A handle failed by an I/O failure or damage in the middle of an
// operation: the message names the database and the library's message;
// damage gets status 4.
void handle_failed(vesk_file_info *dbf, const std::string &name, const std::string &extra) {
    // Expects a handle whose failed field is nonzero, as check_handle ensures. The name is a
    // parameter so that a command working on two databases can blame the right one.
    const vesk_handle_info info = describe(dbf);
    const int code = info.failed;
    // The text given to on_fatal is preferred; the general text for the code serves when the
    // library told nothing. The system's reason is added for I/O failures alone, since errno says
    // nothing about damage.
    std::string m = g_fatal_msg != nullptr ? g_fatal_msg : vesk_strerror(code);
    if (code == VESK_ERR_IO && info.failed_errno != 0) m += std::string(" (") + std::strerror(info.failed_errno) + ")";
    if (code == VESK_ERR_DAMAGED) {
        // Where: the first problem the structural check finds in the file.
        m = "damaged database: " + m + " (" + first_problem(name) + "'vesktool verify' lists every problem)";
    }
    fail(code == VESK_ERR_DAMAGED ? EXIT_DAMAGED : EXIT_DB, name + ": " + m + extra);
}

void handle_failed(vesk_file_info *dbf) { handle_failed(dbf, g_db); }

// Call this after a library call has failed. It returns when the handle itself is still good, and
// the caller then reports its own reason, as cmd_reorganize does; when the handle has failed it
// does not return.
void check_handle(vesk_file_info *dbf) {
    if (describe(dbf).failed != 0) handle_failed(dbf);
}

vesk_handle_info describe(vesk_file_info *dbf) {
    // Zeroed first, so that failed reads as 0 if vesk_describe fills nothing in.
    vesk_handle_info info{};
    vesk_describe(dbf, &info); // fails only for a null handle or record
    return info;
}

// ----------------------------------------------------------------------------
// Progress.

Progress::Progress(std::string what, long long total) : what_(std::move(what)), total_(total) {
    on_ = !g_quiet && ::isatty(2) == 1; // the first tick shows at once, then every 200 ms
    outer_ = g_progress;
    g_progress = this;
}

Progress::~Progress() {
    // The line is cleared before the outer object is put back, so an Exit thrown in the middle of
    // the work leaves no remains on the terminal.
    finish();
    g_progress = outer_;
}

// Cheap enough to call for each record: off a terminal it returns at once, and otherwise it draws
// at most about five times a second. The last count may therefore never be shown, which is why
// commands print their own summary.
void Progress::tick(long long done) {
    if (!on_) return;
    // The steady clock does not jump when the system time is set, so the interval cannot stretch
    // or go negative.
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    // Also guards the division: with a total of 200, done = 50 shows 50 * 100 / 200 = 25%.
    if (total_ > 0)
        std::fprintf(stderr, "\r%s%lld of %lld %s (%lld%%)  ", prefix().c_str(), done, total_, what_.c_str(),
                     done * 100 / total_);
    else
        std::fprintf(stderr, "\r%s%lld %s  ", prefix().c_str(), done, what_.c_str());
    shown_ = true;
}

// Shows a text at once, for work that has nothing to count yet. It leaves last_ alone, so the
// first tick can replace the text without waiting out the 200 ms.
void Progress::announce(const std::string &msg) {
    if (!on_) return;
    std::fprintf(stderr, "\r%s%s", prefix().c_str(), msg.c_str());
    shown_ = true;
}

void Progress::finish() {
    // Returns to the first column and erases to the end of the line. As shown_ is set only when
    // drawing is on, no escape codes reach a redirected standard error, and repeated calls write
    // nothing.
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
}

// ----------------------------------------------------------------------------
// Command lines.

[[noreturn]] void usage_error(const Command &c, const std::string &msg) {
    // Keeps anything already written to standard output ahead of the message, as in fail; the
    // exception is thrown here directly because the usage line has to follow the note.
    std::fflush(stdout);
    note(msg);
    std::fprintf(stderr, "usage: vesktool %s %s\nTry 'vesktool %s --help'.\n", c.name, c.synopsis, c.name);
    throw Exit{EXIT_USAGE};
}

namespace {

// The general text, for the usage without a command. exit_text words the same statuses for a
// single command, so a change in what a status means has to be made in both.
const char *const EXIT_TEXT =
    "Exit status: 0 success; 1 key absent, key exists (store -i), a content that is no number\n"
    "or a sum too large (store --increment), keys skipped (load -n, import -n) or records\n"
    "skipped (recover); 2 usage error, or an input or output file missing, malformed or\n"
    "unwritable; 3 the database cannot be opened, locked, changed or rebuilt, or an I/O\n"
    "failure (a full disk); 4 the database is damaged (a file cut short included).\n";

// The exit statuses a command can give: 1 only where the command has a
// negative answer, 4 only where it reads records or the structure.
std::string exit_text(const Command &c) {
    // Builds the sentence from the command's name, so a new command gets no status 1 and the
    // general wording for 3 until it is added here. For create the result reads "0 success; 2
    // usage error; 3 the database cannot be made (or the file exists), or an I/O failure."
    const std::string n = c.name;
    std::string one;
    if (n == "fetch" || n == "exists" || n == "delete") one = "a key is absent";
    if (n == "store") one = "the key exists (-i), or the content is no number or the sum too large (--increment)";
    if (n == "load") one = "keys skipped (-n)";
    if (n == "import") one = "keys skipped (-n)";
    if (n == "recover") one = "records or structures skipped";
    std::string t = "Exit status: 0 success; ";
    if (!one.empty()) t += "1 " + one + "; ";
    t += "2 usage error";
    if (n == "store" || n == "load" || n == "import") t += ", or an input file missing or malformed";
    if (n == "fetch" || n == "dump" || n == "export" || n == "list") t += ", or an output file unwritable";
    t += "; 3 the database cannot be ";
    t += n == "create" ? "made (or the file exists)" : n == "recover" ? "read or NEW cannot be made" : "opened, locked or changed";
    t += ", or an I/O failure";
    if (n != "create" && n != "recover") t += "; 4 the database is damaged";
    t += ".";
    // Wrapped at 90 columns.
    std::string out, line;
    // Greedy wrapping: a word goes on the current line if the line, a space and the word fit in 90
    // columns, and starts a new one otherwise. A line of 85 takes a word of 4 (85 + 1 + 4 = 90)
    // but not one of 5.
    size_t from = 0;
    while (from < t.size()) {
        size_t sp = t.find(' ', from);
        // The last word has no space behind it; taking the end of the text makes from one more
        // than the size, which ends the loop.
        if (sp == std::string::npos) sp = t.size();
        const std::string word = t.substr(from, sp - from);
        if (!line.empty() && line.size() + 1 + word.size() > 90) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = sp + 1;
    }
    return out + line + "\n";
}

// Commands whose operands include a KEY, for which -- ends the options.
bool takes_key(const Command &c) { return std::string(c.synopsis).find("KEY") != std::string::npos; }

void print_help(const Command &c) {
    std::printf("usage: vesktool %s %s\n\n%s\n\n%s", c.name, c.synopsis, c.summary, c.details);
    std::printf("      --wait[=SECONDS]   retry while another process holds the database's lock, up\n"
                "                         to SECONDS (default %g)\n"
                "      --shared           open in the shared mode: readers beside one writer\n"
                "  -q, --quiet            no progress and no summary lines\n"
                "  -h, --help             this text\n",
                DEFAULT_WAIT_SECONDS);
    if (takes_key(c)) std::printf("  --                     ends the options (for a KEY that starts with '-')\n");
    std::printf("\n%s", exit_text(c).c_str());
}

// Reads argv from index first on; options and operands may be mixed in any order. An option given
// twice keeps its last value. Besides returning Args it sets g_db, g_quiet, g_shared and
// g_wait_seconds, so it must run before the command opens anything. Errors and --help leave by an
// exception.
Args parse_args(const Command &c, int argc, char **argv, int first) {
    Args a;
    a.cmd = &c;
    // The common options are added to a copy of the command's own, so one lookup serves both and
    // the table stays unchanged.
    std::vector<OptSpec> known = c.opts;
    known.push_back({'q', "quiet", false});
    known.push_back({'h', "help", false});
    known.push_back({0, "wait", false}); // its value is optional
    known.push_back({0, "shared", false});
    bool only_operands = false;
    for (int i = first; i < argc; i++) {
        std::string s = argv[i];
        // A lone "-" is shorter than two characters and so counts as an operand; fetch and delete
        // use it to read keys from standard input. An empty argument is an operand too.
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
            // Split at the first '=', so a value may contain more of them: --prefix=a=b gives the
            // name prefix and the value a=b.
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
            const OptSpec *opt = nullptr;
            for (const OptSpec &o : known)
                if (name == o.long_name) opt = &o;
            if (opt == nullptr) usage_error(c, "unknown option --" + name);
            // Without '=', the next argument is the value whatever it looks like, so "--increment
            // -5" works although -5 starts with a dash.
            if (opt->takes_arg && !has_value) {
                if (i + 1 >= argc) usage_error(c, "option --" + name + " needs a value");
                value = argv[++i];
            } else if (!opt->takes_arg && has_value && name != "wait") {
                // --wait is let through with or without a value. Because it is declared as taking
                // none, "--wait 5" leaves the 5 as an operand; the seconds have to follow an '='.
                usage_error(c, "option --" + name + " takes no value");
            }
            a.opts[opt->long_name] = value;
            continue;
        }
        // A cluster of short options; one taking a value ends it.
        for (size_t k = 1; k < s.size(); k++) {
            const OptSpec *opt = nullptr;
            // Options without a short form have 0 here, which matches no character of an argument.
            for (const OptSpec &o : known)
                if (o.short_name == s[k]) opt = &o;
            if (opt == nullptr) usage_error(c, std::string("unknown option -") + s[k]);
            if (!opt->takes_arg) {
                a.opts[opt->long_name] = "";
                continue;
            }
            // The rest of the cluster is the value if there is any: "-xfdata" sets x and gives f
            // the value "data", while "-xf data" takes it from the next argument.
            std::string value = s.substr(k + 1);
            if (value.empty()) {
                if (i + 1 >= argc) usage_error(c, std::string("option -") + s[k] + " needs a value");
                value = argv[++i];
            }
            a.opts[opt->long_name] = value;
            // Leaves the cluster alone, whose remaining letters were the value; the outer loop
            // goes on with the next argument.
            break;
        }
    }
    // Checked before the operands are counted, so that "vesktool store --help" works without a
    // database.
    if (a.has("help")) {
        print_help(c);
        throw Exit{EXIT_OK};
    }
    if (a.has("quiet")) g_quiet = true;
    if (a.has("shared")) g_shared = true;
    if (a.operands.size() < c.min_operands) usage_error(c, "missing operand");
    // A max_operands of 0 means no upper limit, as for the several keys of fetch and delete.
    if (c.max_operands != 0 && a.operands.size() > c.max_operands) usage_error(c, "too many operands");
    // The first operand is the database for every command in the table; fail_db and handle_failed
    // put this name in front of their messages.
    if (!a.operands.empty()) g_db = a.operands[0];
    if (a.has("wait")) {
        const std::string &v = a.get("wait");
        g_wait_seconds = DEFAULT_WAIT_SECONDS;
        if (!v.empty()) {
            char *end = nullptr;
            g_wait_seconds = std::strtod(v.c_str(), &end);
            // The whole value must be a number, so "5s" is refused. The range is written as a
            // negated "inside" test because a NaN, which strtod accepts, fails both comparisons
            // and is refused with it.
            if (*end != '\0' || !(g_wait_seconds >= 0 && g_wait_seconds <= 1e6))
                usage_error(c, "--wait takes a number of seconds, not '" + v + "'");
        }
    }
    return a;
}

// The help texts name the tool's block sizes (see vesktool.h).
static_assert(VESK_MIN_BLOCK_SIZE == 512 && dumpfmt::MAX_PAGESIZE == 65536, "the help texts say 512 to 65536");

// The single table behind dispatch, help and option parsing. The two numbers of an entry are its
// least and greatest count of operands, 0 as the greatest meaning no limit. The list is static and
// constant, so the pointer to an entry kept in Args stays valid for the whole run.
const std::vector<Command> &commands() {
    static const std::vector<Command> list = {
        {"create", "[-b SIZE] [--force] DATABASE", "Creates a new, empty database.",
         "  -b, --block-size=SIZE  block size, a power of two from 512 to 65536 (default 1024)\n"
         "      --force            replace an existing file with the new database\n",
         {{'b', "block-size", true}, {0, "force", false}}, 1, 1, cmd_create},
        {"store", "[-i | -a | --increment N] [-x] [-f FILE] DATABASE KEY [CONTENT]",
         "Stores CONTENT under KEY, replacing the content of an existing key. With --append,\n"
         "adds CONTENT to the end of the key's content (a missing key gets CONTENT). With\n"
         "--increment N, adds N to the key's content, a whole number in decimal text (a missing\n"
         "key counts as 0), stores the sum as decimal text and writes it: a content that is not\n"
         "such a number, or a sum past the 64-bit range, is refused with exit status 1 and\n"
         "changes nothing. Before anything is read, the size of --file is checked against the\n"
         "largest record (key and content together 2147483647 bytes).",
         "  -i, --insert           refuse a key that exists (exit status 1)\n"
         "  -a, --append           add CONTENT at the end of the key's content\n"
         "      --increment=N      add the whole number N (may be negative) to the key's number\n"
         "  -x, --hex              both --key-hex and --content-hex\n"
         "      --key-hex          KEY is hexadecimal (two digits per byte)\n"
         "      --content-hex      CONTENT is hexadecimal\n"
         "  -f, --file=FILE        read the content from FILE; '-' reads standard input\n",
         {{'i', "insert", false},
          {'a', "append", false},
          {0, "increment", true},
          {'x', "hex", false},
          {0, "key-hex", false},
          {0, "content-hex", false},
          {'f', "file", true}},
         2, 3, cmd_store},
        {"fetch", "[-x] [-p] [-r] [-o FILE] DATABASE KEY...",
         "Writes the content stored under KEY, byte for byte, to standard output. With -p, or\n"
         "several keys, writes a line per key found: the key, a tab and the content, both in the\n"
         "escaped form of list (so a tab or newline in them is \\t or \\n). An absent key is\n"
         "reported and the others still written (exit status 1). A KEY '-' reads the keys from\n"
         "standard input, one a line in that form (the first field of an export's line works).\n"
         "With --remove, the records fetched are deleted, all in one transaction committed once\n"
         "their contents are written: a write that fails removes nothing.",
         "  -x, --hex              both --key-hex and --content-hex\n"
         "      --key-hex          the keys are hexadecimal (given, and written in framed lines)\n"
         "      --content-hex      the content is written in hexadecimal with a newline\n"
         "  -p, --print            frame even a single content as a KEY<TAB>CONTENT line\n"
         "  -r, --remove           delete the records fetched\n"
         "  -o, --output=FILE      write to FILE instead\n",
         {{'x', "hex", false},
          {0, "key-hex", false},
          {0, "content-hex", false},
          {'p', "print", false},
          {'r', "remove", false},
          {'o', "output", true}},
         2, 0, cmd_fetch},
        {"exists", "[-x] DATABASE KEY", "Tells through the exit status whether KEY is stored: 0 yes, 1 no.",
         "  -x, --hex, --key-hex   KEY is hexadecimal\n", {{'x', "hex", false}, {0, "key-hex", false}}, 2, 2,
         cmd_exists},
        {"delete", "[-x] DATABASE KEY...",
         "Deletes the records of the keys (exit status 1 if one is absent). A KEY '-' reads the\n"
         "keys from standard input, one a line in the escaped form of list (hexadecimal with -x).",
         "  -x, --hex, --key-hex   the keys are hexadecimal\n", {{'x', "hex", false}, {0, "key-hex", false}}, 2, 0,
         cmd_delete},
        {"list", "[-x] [--prefix P] [--max N] DATABASE",
         "Writes every key, one a line, escaped: printable ASCII as itself, a backslash as \\\\,\n"
         "tab, newline and carriage return as \\t \\n \\r, any other byte as \\xHH.",
         "  -x, --hex, --key-hex   write the keys in hexadecimal (and read P so)\n"
         "      --prefix=P         only the keys that start with the bytes P\n"
         "      --max=N            at most N keys\n",
         {{'x', "hex", false}, {0, "key-hex", false}, {0, "prefix", true}, {0, "max", true}}, 1, 1, cmd_list},
        {"count", "DATABASE", "Writes the number of records.", "", {}, 1, 1, cmd_count},
        {"clear", "DATABASE",
         "Deletes every record, in one transaction (an interrupt or a failure removes nothing),\n"
         "and writes how many. The file keeps its size; 'vesktool reorganize' gives the space back.",
         "", {}, 1, 1, cmd_clear},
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
         "and nothing is loaded. The records are stored in one transaction, committed only when\n"
         "all of them are stored: a refusal, a failure or an interrupt leaves the database as it\n"
         "was. The summary gives the records read, the distinct keys stored and those skipped.",
         "  -n, --no-overwrite     keep existing keys: each one is reported and skipped, and the\n"
         "                         exit status is 1\n"
         "  -b, --block-size=SIZE  block size of a new database (overrides db_pagesize)\n"
         "      --in-place         store without the transaction (a store refused part-way\n"
         "                         leaves the records before it)\n",
         {{'n', "no-overwrite", false}, {'b', "block-size", true}, {0, "in-place", false}}, 1, 2, cmd_load},
        {"export", "[-t FORMAT] [-o FILE] DATABASE",
         "Writes every record as a line of text: FORMAT tsv (the default) is KEY<TAB>CONTENT with\n"
         "the escapes \\t \\n \\\\ and \\xHH for other bytes outside printable ASCII; jsonl is one\n"
         "JSON object a line, {\"key\": ..., \"content\": ...}, a key or content that is not UTF-8\n"
         "given in base64 as \"key_b64\" or \"content_b64\".",
         "  -t, --format=FORMAT    tsv or jsonl\n"
         "  -o, --output=FILE      write to FILE instead of standard output\n",
         {{'t', "format", true}, {'o', "output", true}}, 1, 1, cmd_export},
        {"import", "[-t FORMAT] [-n] [-b SIZE] [--in-place] DATABASE [FILE]",
         "Loads records in a format of export (from FILE, or standard input) into DATABASE as\n"
         "load does: the input is checked first, a malformed line is reported and nothing is\n"
         "loaded, and the records are stored in one transaction.",
         "  -t, --format=FORMAT    tsv (the default) or jsonl\n"
         "  -n, --no-overwrite     keep existing keys: each one is reported and skipped, and the\n"
         "                         exit status is 1\n"
         "  -b, --block-size=SIZE  block size of a new database (default 1024)\n"
         "      --in-place         store without the transaction (a store refused part-way\n"
         "                         leaves the records before it)\n",
         {{'t', "format", true}, {'n', "no-overwrite", false}, {'b', "block-size", true}, {0, "in-place", false}}, 1,
         2, cmd_import},
        {"verify", "DATABASE",
         "Checks the whole file (header, directory, buckets, free-space tables, every record) and\n"
         "reports each problem with its file offset. Exit status 0 only for a sound database, 4 for\n"
         "a damaged one. Bytes past next_block, which an append cut off by a crash leaves, are\n"
         "reported as slack that a rebuild reclaims, not as a problem.",
         "", {}, 1, 1, cmd_verify},
        {"stats", "DATABASE",
         "Writes the figures of the file: block size, directory, buckets, records, fill, free space\n"
         "by table, space listed nowhere, and histograms of bucket fill and record sizes.",
         "", {}, 1, 1, cmd_stats},
        {"reorganize", "[-b SIZE] [--record-by-record] DATABASE",
         "Rebuilds the file compactly: the fewest buckets the keys allow, each as full as they\n"
         "allow, and the records packed behind them, with no free space but the rest of the last\n"
         "block. Writes the records, the file's size and its listed free space before and after.",
         "  -b, --block-size=SIZE  block size of the rebuilt file, a power of two from 512 to\n"
         "                         65536 (default: the database's)\n"
         "      --record-by-record store the records one by one into a new database instead (the\n"
         "                         rebuild before the compact one, which leaves the free space of\n"
         "                         its splits behind)\n",
         {{'b', "block-size", true}, {0, "record-by-record", false}}, 1, 1, cmd_reorganize},
        {"recover", "DATABASE NEW",
         "Reads every record that can still be read from a damaged DATABASE into a new database\n"
         "NEW: those of every bucket its directory names, then those of every bucket image that\n"
         "the rest of the file holds. DATABASE is only read, even when vesk refuses its header.\n"
         "Each record or bucket skipped and each piece of damage worked around is a line\n"
         "'DATABASE: offset N: what' on standard output, then a summary. A key met twice keeps\n"
         "its first copy. NEW must not exist; it gets DATABASE's block size and permission bits.\n"
         "Exit status 0 when nothing was skipped, 1 when records or structures were skipped, 3\n"
         "when DATABASE cannot be read or NEW cannot be made.",
         "", {}, 2, 2, cmd_recover},
        {"copy", "DATABASE NEW",
         "Writes DATABASE as of one committed state into the new file NEW, a plain closed\n"
         "database. With --shared it copies beside a writer in the shared mode; otherwise it\n"
         "holds the database's reader lock while it copies. NEW must not exist.",
         "", {}, 2, 2, cmd_copy},
    };
    return list;
}

// Goes to standard output when help was asked for and to standard error when the command is
// missing, so that a script's captured output is not filled with usage text.
void print_usage(std::FILE *f) {
    std::fprintf(f, "usage: vesktool [-q] [--wait[=SECONDS]] COMMAND [OPTIONS] DATABASE [ARGUMENTS]\n\nCommands:\n");
    for (const Command &c : commands()) std::fprintf(f, "  %-11s %s\n", c.name, c.synopsis);
    std::fprintf(f, "\n'vesktool COMMAND --help' describes a command. Commands that only read open the database\n"
                    "as a reader; the others as its writer. Progress goes to standard error when it is a\n"
                    "terminal, unless -q (--quiet).\n\n%s",
                 EXIT_TEXT);
}

// Edit distance (insertions, deletions, substitutions, swaps of neighbours).
size_t distance(const std::string &a, const std::string &b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. The extra
    // row and column stand for the empty prefix, so empty strings need no special case.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Reaching an empty string takes i deletions, and the row below starts from one, which takes j
    // insertions.
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            // The three ways to end: delete a character of a, insert one of b, or match the last
            // two, where the comparison adds 0 if they are equal and 1 if not.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // The last two characters are the same pair crosswise, so one swap does. For "stroe"
            // and "store", "st" costs 0, the swap of "ro" gives d[4][4] = d[2][2] + 1 = 1, and the
            // equal "e" keeps it at 1, where substitutions alone would make it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Words that other tools' managers use for what a vesktool command does,
// and what to say of them.
struct OtherWord {
    const char *word;
    const char *answer; // "did you mean 'ANSWER'?", or a sentence of its own
    bool sentence;
};
constexpr OtherWord OTHER_WORDS[] = {
    {"get", "fetch", false},
    {"set", "store", false},
    {"put", "store", false},
    {"add", "store --insert", false},
    {"append", "store --append", false},
    {"inc", "store --increment", false},
    {"increment", "store --increment", false},
    {"remove", "delete", false},
    {"rm", "delete", false},
    {"del", "delete", false},
    {"keys", "list", false},
    {"check", "verify", false},
    {"info", "stats", false},
    {"inform", "stats", false},
    {"compact", "reorganize", false},
    {"rebuild", "reorganize", false},
    {"optimize", "reorganize", false},
    {"backup", "copy", false},
};

// A name that is no command: a command doing what another tool's word
// means, else the nearest command (at most two edits, or a prefix of just
// one), is suggested.
[[noreturn]] void unknown_command(const std::string &name) {
    std::string m = "unknown command '" + name + "'";
    const OtherWord *other = nullptr;
    // Looked up before any distance is measured, because a word such as "rm" is meant exactly and
    // its nearest command by spelling would mislead.
    for (const OtherWord &w : OTHER_WORDS)
        if (name == w.word) other = &w;
    if (other != nullptr && other->sentence) {
        m += "; ";
        m += other->answer;
    } else if (other != nullptr) {
        m += "; did you mean '";
        m += other->answer;
        m += "'?";
    } else {
        // help is handled in run and is not in the table, so it is added by hand. The list is
        // complete before the loop below takes pointers into it, as growing it would leave them
        // dangling.
        std::vector<std::string> names = {"help"};
        for (const Command &c : commands()) names.push_back(c.name);
        const std::string *best = nullptr, *prefix_of = nullptr;
        // One more than the accepted two edits, so the strict comparison below refuses a distance
        // of 3. On a tie the earlier name stays.
        size_t best_d = 3;
        int prefixed = 0;
        for (const std::string &n : names) {
            const size_t d = distance(name, n);
            if (d < best_d) best_d = d, best = &n;
            if (!name.empty() && n.rfind(name, 0) == 0) prefixed++, prefix_of = &n;
        }
        // An abbreviation of exactly one command beats the edit distance: "exp" is three edits
        // from "export", too far by spelling, but no other command starts with it. "re" begins
        // both reorganize and recover, so the distance decides there.
        if (prefixed == 1) best = prefix_of;
        if (best != nullptr) m += "; did you mean '" + *best + "'?";
    }
    note(m);
    std::fprintf(stderr, "Try 'vesktool --help'.\n");
    throw Exit{EXIT_USAGE};
}

// Options that may come before the command as well as after it: they are
// handed to the command's own parsing, ahead of its arguments.
bool global_option(const std::string &s) {
    return s == "-q" || s == "--quiet" || s == "--wait" || s.rfind("--wait=", 0) == 0;
}

// Reads the options before the command, then finds the command and hands over. Its return value is
// the exit status; usage errors found later leave as an Exit instead.
int run(int argc, char **argv) {
    int i = 1;
    std::vector<std::string> globals;
    // Stops at the first argument that does not start with '-', which is taken as the command.
    while (i < argc && argv[i][0] == '-') {
        std::string s = argv[i];
        if (global_option(s)) {
            globals.push_back(s);
            if (s == "-q" || s == "--quiet") g_quiet = true;
        } else if (s == "-h" || s == "--help") {
            print_usage(stdout);
            return EXIT_OK;
        } else if (s == "--version") {
            std::printf("vesktool %s\n", vesk_version);
            return EXIT_OK;
        } else {
            note("unknown option " + s + " before the command (vesktool [-q] [--wait[=SECONDS]] COMMAND ...)");
            std::fprintf(stderr, "Try 'vesktool --help'.\n");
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
        // With a name behind it, help shows the same text as "COMMAND --help"; a name not in the
        // table ends in unknown_command, suggestions included.
        name = argv[i + 1];
        for (const Command &c : commands())
            if (name == c.name) {
                print_help(c);
                return EXIT_OK;
            }
        unknown_command(name);
    }
    for (const Command &c : commands()) {
        if (name != c.name) continue;
        // Set before parsing, so that the parser's own error messages already carry the command's
        // name.
        g_cmd = c.name;
        // Rebuilds the arguments with the global options moved behind the command. "vesktool -q
        // --wait=5 count db" has i = 3 and becomes "vesktool -q --wait=5 count -q --wait=5 db";
        // parsing starts at index 4, so the copies in front are not read twice.
        std::vector<char *> args(argv, argv + i + 1);
        // Iterates by reference, because the pointers must refer to the strings in globals, which
        // outlive the parse. Placed ahead of the command's own arguments, they lose to a repeated
        // option there: --wait=9 after the command overrides --wait=5 before it.
        for (std::string &g : globals) args.push_back(g.data());
        args.insert(args.end(), argv + i + 1, argv + argc);
        Args a = parse_args(c, static_cast<int>(args.size()), args.data(), i + 1);
        return c.run(a);
    }
    unknown_command(name);
}

} // namespace

} // namespace vesktool

int main(int argc, char **argv) {
    using namespace vesktool;
    // Installed before any work, so an output file is covered from the moment its name is set.
    // SIGPIPE is among them because a reader that goes away, as in a pipe into head, would
    // otherwise end the process without the cleanup.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, on_signal);
    int status;
    try {
        status = run(argc, argv);
    } catch (const Exit &e) {
        // The message was printed before the throw, so only the status is left to take over.
        remove_cleanup(); // a partial output or an unfinished temporary file
        status = e.status;
    } catch (const std::bad_alloc &) {
        remove_cleanup();
        note("out of memory");
        status = EXIT_DB;
    }
    // Commands may write to standard output without checking, so its failures are caught here. The
    // flag is read before the flush, which can succeed although an earlier write was lost.
    const bool bad = std::ferror(stdout) != 0;
    errno = 0;
    // The flush comes first in the condition, so it happens whatever the status. A command that
    // already failed keeps its own status and message, and a write error changes only what would
    // have been a success.
    if ((std::fflush(stdout) != 0 || bad) && status == EXIT_OK) {
        note(write_error("standard output", g_write_errno != 0 ? g_write_errno : errno));
        status = EXIT_USAGE;
    }
    return status;
}
