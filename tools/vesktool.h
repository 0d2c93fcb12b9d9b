// vesktool.h - what vesktool's command groups share: exit statuses,
// messages, progress, the command table, bytes from the command line, and
// opening and walking databases.  main.cpp holds the frame of the program
// (arguments, dispatch, usage), common.cpp the shared helpers, and
// records.cpp, dumpload.cpp, textio.cpp, inspect.cpp and recover.cpp the
// commands.
//
// Every handle the tool opens returns its failures (VESK_OPEN_ERRORS): a
// call that meets damage or an I/O failure returns, the handle is failed
// (vesk_describe() tells its failure), and the command reports it
// (handle_failed) and ends through Exit, which removes any temporary file on
// the way.  The tool reaches the library through vesk.h, the structural
// check (veskcheck.h) and the salvage (vesksalvage.h) only, and knows the
// file format's records and limits (veskformat.h); it never reads the
// handle's fields.
#ifndef VESKTOOL_VESKTOOL_H
#define VESKTOOL_VESKTOOL_H

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dumpfmt.h"
#include "vesk.h"
#include "veskformat.h"

namespace vesktool {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_NO = 1;      // key absent, key exists (insert), keys skipped by load -n, records skipped by recover
constexpr int EXIT_USAGE = 2;   // bad command line, or an input/output file that is missing or malformed
constexpr int EXIT_DB = 3;      // the database cannot be opened, locked, changed or rebuilt
constexpr int EXIT_DAMAGED = 4; // the database is damaged (verify, stats, or damage met by a library call)

// Block sizes the tool gives a new database (create -b, load -b, a dump's
// db_pagesize) are the page sizes of the dump text format, 512 to 65536
// (dumpfmt::MIN_PAGESIZE, MAX_PAGESIZE): the file format goes up to
// VESK_MAX_BLOCK_SIZE, but every database the tool makes can then be dumped
// in a form db_load reads back.
static_assert(dumpfmt::MIN_PAGESIZE >= VESK_MIN_BLOCK_SIZE && dumpfmt::MAX_PAGESIZE <= VESK_MAX_BLOCK_SIZE,
              "every page size of a dump must be a block size of the format");

// Thrown once the message is on standard error; main returns the status.
struct Exit {
    int status;
};

extern std::string g_cmd; // the command running, for messages
extern std::string g_db;  // the database it works on
extern bool g_quiet;
// A temporary file to remove if the process ends early (a failure, a signal).
extern char g_cleanup[4096];
// While g_defer_signals is set, INT, TERM, HUP and PIPE only set
// g_interrupted to the signal's number: the command undoes its work and
// calls end_by_signal.
extern volatile sig_atomic_t g_defer_signals, g_interrupted;
// "interrupted (SIGINT)", for the signal in g_interrupted.
std::string interrupted_message();
// Ends the process by the signal in g_interrupted (its default action).
[[noreturn]] void end_by_signal();

// "vesktool: " or "vesktool: COMMAND: ".
std::string prefix();
// A message on standard error, after clearing a progress line.
void note(const std::string &msg);
[[noreturn]] void fail(int status, const std::string &msg);
[[noreturn]] void fail_db(int status, const std::string &msg);
void set_cleanup(const std::string &path);
void remove_cleanup();

// The fatal function of every handle the tool opens: with VESK_OPEN_ERRORS
// it only hears the library's message of a failure, which the call then
// returns.
extern "C" void on_fatal(const char *msg);
// Reports the failure of a failed handle on the database `name` and ends
// the command: "damaged database: MESSAGE (first problem: offset N: what;
// ...)" with status 4 for damage, the library's message with the system's
// error and status 3 for an I/O failure; `extra` ends the message.
[[noreturn]] void handle_failed(vesk_file_info *dbf, const std::string &name, const std::string &extra = "");
[[noreturn]] void handle_failed(vesk_file_info *dbf);
// Ends the command through handle_failed when dbf has failed.
void check_handle(vesk_file_info *dbf);
// What the library tells of an open handle (vesk_describe).
vesk_handle_info describe(vesk_file_info *dbf);

// Progress on standard error, only when it is a terminal and not --quiet.
class Progress {
public:
    Progress(std::string what, long long total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void tick(long long done);
    // For work done in one library call: a line that the finish clears.
    void announce(const std::string &msg);
    void finish();

private:
    std::string what_;
    long long total_;
    bool on_ = false, shown_ = false;
    std::chrono::steady_clock::time_point last_;
    Progress *outer_ = nullptr;
};

// ----------------------------------------------------------------------------
// Command lines.

struct OptSpec {
    char short_name; // 0 = none
    const char *long_name;
    bool takes_arg;
};

struct Command;

struct Args {
    const Command *cmd = nullptr;
    std::map<std::string, std::string> opts;
    std::vector<std::string> operands;
    bool has(const std::string &name) const { return opts.count(name) != 0; }
    const std::string &get(const std::string &name) const { return opts.at(name); }
};

// The output of dump and export: -o FILE (removed again if the command
// fails, when it is a plain file), or standard output.
struct Output {
    std::FILE *file = stdout;
    std::string name = "standard output";
};
Output open_output(const Args &a);
// Writes bytes to an output; the errno of its first failed write is kept in
// g_write_errno for the message.
void put(std::FILE *f, std::string_view bytes);
extern int g_write_errno;
// Flushes or closes it; a write error removes the file and ends the
// command (status 2).
void close_output(Output &out);

struct Command {
    const char *name;
    const char *synopsis; // after "vesktool NAME "
    const char *summary;
    const char *details;
    std::vector<OptSpec> opts;
    size_t min_operands, max_operands; // max 0 = no limit
    int (*run)(const Args &);
};

[[noreturn]] void usage_error(const Command &c, const std::string &msg);

// The commands, by group.
int cmd_create(const Args &a); // records.cpp
int cmd_store(const Args &a);
int cmd_fetch(const Args &a);
int cmd_exists(const Args &a);
int cmd_delete(const Args &a);
int cmd_list(const Args &a);
int cmd_count(const Args &a);
int cmd_clear(const Args &a);
int cmd_dump(const Args &a); // dumpload.cpp
int cmd_load(const Args &a);
// Stores the records read by load or import into DATABASE as load does
// (its options -n and --in-place; one transaction), with the summary line.
int store_records(const Args &a, const dumpfmt::Dump &records, const std::string &input_name, int block_size);
int cmd_import(const Args &a); // textio.cpp
int cmd_export(const Args &a);
int cmd_verify(const Args &a); // inspect.cpp
int cmd_stats(const Args &a);
int cmd_reorganize(const Args &a);
int cmd_recover(const Args &a); // recover.cpp
int cmd_copy(const Args &a);    // copy.cpp

// ----------------------------------------------------------------------------
// Bytes given on the command line, read from files, shown to people.

std::string from_hex(const Command &c, const std::string &text, const char *what);
// -x (--hex) stands for both --key-hex and --content-hex.
bool key_hex(const Args &a);
bool content_hex(const Args &a);

// The tool's one text form of bytes, written by list, by fetch's framed
// lines, by export's tsv and in messages: printable ASCII as itself, a
// backslash as \\, tab, newline and carriage return as \t \n \r, every
// other byte as \xHH (lower-case).
std::string escape(std::string_view bytes);
// Reads that form and every other the tool ever wrote or that common TSV
// writers use: \\ \t \n \r, \xHH, a backslash and two hexadecimal digits
// (\00, \ff), and \0 not followed by a hexadecimal digit (NUL).  Appends the
// bytes to `out`; false with the reason in `why`, whose column counts the
// first byte of `text` as first_column.
bool unescape(std::string_view text, std::string &out, std::string &why, size_t first_column = 1);

// A key or content for messages: the escaped form, cut when long.
std::string shown(std::string_view bytes);
// "1 record", "2 records".
std::string plural(long long n, const char *one, const char *many);

// The most bytes of key and content a record can have: a database file holds
// at most VESK_MAX_OFFSET bytes, the record's among them.
constexpr long long MAX_RECORD_BYTES = VESK_MAX_OFFSET;
// Ends the command (status 3) when a record of key_len and content_len
// bytes cannot be stored, naming the limit.
void check_record_size(const std::string &key, unsigned long long content_len);
// The whole of a file, or of standard input for "-".  A directory, or a
// file that cannot be read, ends the command (status 2).  When max is
// given, the size is checked before the bytes are read (as far as it is
// known: a pipe is checked as it is read) and too_big(size) is called, which
// ends the command, once it is known to pass max.
std::string read_input_file(const std::string &path, unsigned long long max = ~0ULL,
                            void (*too_big)(unsigned long long, const void *) = nullptr, const void *ctx = nullptr);
// Ends the command (status 2) when `path` is a directory.
void check_not_directory(const std::string &path);
datum as_datum(std::string_view s);
// "standard output: write error (No space left on device)": err is the
// errno of the failed write, 0 when unknown.
std::string write_error(const std::string &name, int err);

// ----------------------------------------------------------------------------
// Opening databases.

struct Closer {
    void operator()(vesk_file_info *dbf) const { vesk_close(dbf); }
};
using Db = std::unique_ptr<vesk_file_info, Closer>;

struct Freer {
    void operator()(char *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<char, Freer>;

// --wait[=SECONDS]: how long to retry an open while another process holds
// the lock (0: no retry).
extern double g_wait_seconds;
// --shared: open_db opens in the shared mode (VESK_OPEN_SHARED).
extern bool g_shared;
constexpr double DEFAULT_WAIT_SECONDS = 10;
// Whether to retry a lock refused at `start`: sleeps a little and says yes
// while the --wait time has not run out.
bool wait_for_lock(std::chrono::steady_clock::time_point start);
// "Can't be reader (another process holds the database for writing; --wait
// waits for it)", and its kin for a writer.
std::string lock_message(int code);
std::string open_message(int code, int saved_errno);
// Opens `path` with the given mode; reports the library's message and fails.
Db open_db(const std::string &path, int flags, int block_size = 0, int perm = 0666);
// The first four bytes of every vesk database (the header's magic number,
// little-endian).
constexpr uint32_t VESK_FILE_MAGIC = 0x13579ACE;
// Why an existing file is no vesk database at all ("is a directory", an
// empty file, no magic number), or "" when it may be one (or is missing).
std::string not_a_database(const std::string &path);
// Ends the command with status 3 and that verdict when there is one.
void check_is_database(const std::string &path);
Db open_reader(const std::string &path);
// A writer on an existing database: a misspelt name never creates one, and
// an empty file is refused (it is no database to change).
Db open_writer(const std::string &path);
bool file_exists(const std::string &path);
long long file_size_of(const std::string &path);
// A new empty file beside `path` (".NAME.vesktool-TAG.XXXXXX") with the
// permission bits `mode`, set as the file to clean up; ends the command
// when it cannot be made.
std::string make_temporary(const std::string &path, int mode, const char *tag);
// The permission bits a new file gets: 0666 less the umask.
int new_file_mode();

// Walks every key; f gets the key datum (owned by the walk).  A walk that
// ends on a failure of the handle ends the command.
template <class F> void walk_keys(vesk_file_info *dbf, F f) {
    Bytes key;
    datum k = vesk_firstkey(dbf);
    key.reset(k.dptr);
    while (k.dptr != nullptr) {
        f(k);
        datum n = vesk_nextkey(dbf, k);
        key.reset(n.dptr);
        k = n;
    }
    check_handle(dbf);
}

std::string fetch_content(vesk_file_info *dbf, datum key);
// The --block-size option, checked against the tool's block sizes.
int block_size_option(const Args &a, int fallback);

} // namespace vesktool

#endif
