// common.cpp - vesktool's shared helpers: keys and contents from the
// command line and from files, bytes shown in messages, opening databases
// with the tool's messages, and temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesktool.h"

namespace vesktool {

// ----------------------------------------------------------------------------
// Bytes given on the command line, read from files, shown to people.

std::string from_hex(const Command &c, const std::string &text, const char *what) {
    // The even-length check comes first, so the inner loop can read text[i + 1] without a bounds
    // test. Each pair becomes one byte: "4a6F" gives 4*16+10 = 74 and 6*16+15 = 111. There is no
    // path for carrying on after a bad digit, so the loop counts on usage_error not returning.
    // Empty text gives an empty string.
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
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// --hex covers both key and content, while --key-hex and --content-hex each switch one side alone.
bool key_hex(const Args &a) { return a.has("hex") || a.has("key-hex"); }
bool content_hex(const Args &a) { return a.has("hex") || a.has("content-hex"); }

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Returns -1 for a character that is not a hexadecimal digit, which unescape tests for before it
// combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The result is plain printable ASCII, and unescape turns it back into the same bytes: the
// backslash itself is doubled, and \x is followed by exactly two digits, so a digit that comes
// next in the data is not mistaken for part of the escape.
std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would then
        // index before the start of HEX_DIGITS. As unsigned, 0xff gives 15 and 15, written \xff.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c >= 0x20 && c <= 0x7e) out.push_back(ch);
        else {
            out += "\\x";
            out.push_back(HEX_DIGITS[c >> 4]);
            out.push_back(HEX_DIGITS[c & 15]);
        }
    }
    return out;
}

// Appends to out without clearing it. On failure out keeps what was decoded before the bad escape,
// and why names the column of the backslash, counted from first_column.
bool unescape(std::string_view text, std::string &out, std::string &why, size_t first_column) {
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // Looks ahead with bounds checks: past the end e is NUL and the digits are -1, so a lone
        // backslash at the end falls through to the error. h1 and h2 are the digits straight after
        // the backslash, x1 and x2 those after an x.
        const char e = i + 1 < text.size() ? text[i + 1] : '\0';
        const int h1 = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int h2 = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        const int x1 = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        const int x2 = i + 3 < text.size() ? hex_value(text[i + 3]) : -1;
        if (e == '\\' || e == 't' || e == 'n' || e == 'r') {
            out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : '\\');
            i++;
        } else if (e == 'x' && x1 >= 0 && x2 >= 0) { // \xHH
            out.push_back(static_cast<char>(x1 << 4 | x2));
            // Together with the loop's own i++ this passes all four characters: \x41 gives 4 << 4
            // | 1 = 65 and the scan resumes after the 1.
            i += 3;
        } else if (h1 >= 0 && h2 >= 0) { // \HH, as list and fetch once wrote
            out.push_back(static_cast<char>(h1 << 4 | h2));
            i += 2;
        } else if (e == '0') { // \0 alone: NUL
            // Reached only when no second hexadecimal digit follows, since the pair form is tried
            // first: \0a is the single byte 0x0a. A NUL followed by the letter a has to be written
            // \x00a.
            out.push_back('\0');
            i++;
        } else {
            why = "bad escape at column " + std::to_string(i + first_column) +
                  ": a backslash must be followed by \\, t, n, r, 0, xHH or two hexadecimal digits";
            return false;
        }
    }
    return true;
}

std::string shown(std::string_view bytes) {
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap in
    // "literal" + std::string (-Wrestrict).
    std::string s = "\"";
    // Cut before escaping, so an escape is never split; 64 bytes can still grow to 256 characters.
    s += escape(bytes.substr(0, 64));
    if (bytes.size() > 64) s += "...";
    s += '"';
    return s;
}

std::string plural(long long n, const char *one, const char *many) {
    std::string s = std::to_string(n);
    s += ' ';
    s += n == 1 ? one : many;
    return s;
}

// The limit applies to key and content together, and a total equal to it passes. A 10-byte key
// with 2147483638 bytes of content comes to 2^31, one too many.
void check_record_size(const std::string &key, unsigned long long content_len) {
    const unsigned long long total = key.size() + content_len;
    if (total <= static_cast<unsigned long long>(MAX_RECORD_BYTES)) return;
    fail_db(EXIT_DB, "record too large: key and content come to " + std::to_string(total) +
                         " bytes; a record holds at most " + std::to_string(MAX_RECORD_BYTES) +
                         " bytes (2^31 - 1, the largest database file); nothing stored");
}

// Opening a directory read-only can succeed and fail only at the first read, so it is caught here
// with a clearer message. A path that stat cannot reach passes silently and is left to the
// caller's open to report.
void check_not_directory(const std::string &path) {
    struct stat st;
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(EXIT_USAGE, path + ": is a directory");
}

// The limit is enforced only through too_big: with a null pointer the input is read whole whatever
// its size, and if the callback returns, reading goes on. ctx is handed to it untouched.
std::string read_input_file(const std::string &path, unsigned long long max,
                            void (*too_big)(unsigned long long, const void *), const void *ctx) {
    const std::string name = path == "-" ? "standard input" : path;
    check_not_directory(path);
    const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fail(EXIT_USAGE, path + ": " + std::strerror(errno));
    struct Closefd {
        int fd;
        ~Closefd() {
            // Descriptor 0 is standard input, which was not opened here and stays open.
            if (fd > 0) ::close(fd);
        }
    } closer{fd};
    std::string data;
    // A plain file's size is known before a byte is read: it is checked and
    // the bytes are read into one buffer of that size.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<unsigned long long>(st.st_size);
        off_t at = ::lseek(fd, 0, SEEK_CUR); // standard input may be part-way through its file
        if (at < 0) at = 0;
        const auto done = static_cast<unsigned long long>(at);
        // Only the rest of the file counts: size 1000 at offset 300 leaves 700. An offset past the
        // end gives 0, where the unsigned subtraction would wrap to a huge number.
        const unsigned long long left = size > done ? size - done : 0;
        if (left > max && too_big != nullptr) too_big(left, ctx);
        data.reserve(left);
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(EXIT_USAGE, name + ": read error (" + std::strerror(errno) + ")");
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Needed besides the size check above, because pipes have no known size and a plain file
        // may grow while it is read.
        if (data.size() > max && too_big != nullptr) too_big(data.size(), ctx);
    }
    return data;
}

std::string write_error(const std::string &name, int err) {
    std::string m = name + ": write error";
    if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
    return m;
}

// The datum borrows the bytes of s, so they must outlive its use. The size is narrowed to int;
// cmd_load refuses records above INT32_MAX before they get here.
datum as_datum(std::string_view s) {
    // A non-null pointer even for an empty string: the library reads a null
    // pointer as "no datum".
    static char empty = 0;
    datum d;
    d.dptr = s.empty() ? &empty : const_cast<char *>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

// ----------------------------------------------------------------------------
// Opening databases.

double g_wait_seconds = 0;
bool g_shared = false;

// For retry loops: false means the time is used up, which with g_wait_seconds at 0 is at once.
// Otherwise it sleeps 50 ms or whatever is left, if less, plus a microsecond so that the last
// sleep is not zero.
bool wait_for_lock(std::chrono::steady_clock::time_point start) {
    const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited >= g_wait_seconds) return false;
    ::usleep(static_cast<useconds_t>(std::min(0.05, g_wait_seconds - waited) * 1e6) + 1);
    return true;
}

std::string lock_message(int code) {
    std::string m = vesk_strerror(code);
    const std::string held = code == VESK_ERR_CANT_BE_READER ? "another process holds the database for writing"
                                                             : "another process holds the database";
    if (g_wait_seconds > 0) {
        // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
        std::ostringstream t;
        t << g_wait_seconds;
        return m + " (" + held + "; waited " + t.str() + (g_wait_seconds == 1 ? " second" : " seconds") + " for it)";
    }
    return m + " (" + held + "; --wait waits for it)";
}

// Picks the most specific reason first: a lock, then the library's own explanation, then errno or
// a fixed note. The caller passes errno in saved form because calls made in between may change it.
std::string open_message(int code, int saved_errno) {
    if (code == VESK_ERR_CANT_BE_READER || code == VESK_ERR_CANT_BE_WRITER) return lock_message(code);
    std::string m = vesk_strerror(code);
    // A refused or unreadable journal: the library names it and the reason.
    const std::string detail = vesk_explain();
    if (!detail.empty()) return m + " (" + detail + ")";
    if (code == VESK_ERR_FILE_OPEN || (code == VESK_ERR_FILE_WRITE && saved_errno != 0))
        m += std::string(" (") + std::strerror(saved_errno) + ")";
    if (code == VESK_ERR_BAD_MAGIC) m += " (its header is damaged)";
    if (code == VESK_ERR_FILE_READ) m += " (the file is shorter than its header says: it was cut short)";
    return m;
}

Db open_db(const std::string &path, int flags, int block_size, int perm) {
    // Cleared so that a nonzero value afterwards comes from this open; open_message leaves out the
    // reason for a write error when it is 0.
    errno = 0;
    if (g_shared) flags |= VESK_OPEN_SHARED;
    vesk_file_info *dbf = vesk_open_wait(path.c_str(), block_size, flags | VESK_OPEN_ERRORS, perm, on_fatal,
                                         static_cast<int>(g_wait_seconds * 1000));
    const int saved = errno;
    if (dbf == nullptr) {
        // A file with vesk's magic number whose header is impossible, or that
        // is shorter than its header says, is damaged: verify's verdict too.
        const int code = vesk_errno;
        const bool damaged = code == VESK_ERR_BAD_MAGIC || code == VESK_ERR_FILE_READ || code == VESK_ERR_DAMAGED;
        fail(damaged ? EXIT_DAMAGED : EXIT_DB,
             path + ": " + (damaged ? "damaged database: " : "") + open_message(code, saved) +
                 (damaged ? " ('vesktool verify' shows where)" : ""));
    }
    return Db(dbf);
}

// An empty result means "no objection", not "this is a database": it also covers paths that cannot
// be examined or are not plain files, which are left for the open to judge.
std::string not_a_database(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ""; // the open says why
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "";
    if (st.st_size == 0) return "empty file: not a vesk database ('vesktool create' makes one)";
    unsigned char b[4] = {0, 0, 0, 0};
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    const ssize_t got = ::pread(fd, b, sizeof b, 0);
    ::close(fd);
    // Built byte by byte as little-endian, whatever the host's order: bytes 11 22 33 44
    // (hexadecimal) give 0x44332211.
    const uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    if (got != 4 || magic != VESK_FILE_MAGIC) return "not a vesk database (no vesk magic number at its start)";
    return "";
}

void check_is_database(const std::string &path) {
    const std::string why = not_a_database(path);
    if (!why.empty()) fail(EXIT_DB, path + ": " + why);
}

Db open_reader(const std::string &path) {
    check_is_database(path);
    return open_db(path, VESK_OPEN_READ);
}

Db open_writer(const std::string &path) {
    check_is_database(path);
    return open_db(path, VESK_OPEN_EXISTING);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// -1 stands for a path that stat cannot reach, distinct from 0 for an empty file. store_records
// relies on the difference to choose between creating a file and filling an empty one.
long long file_size_of(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string fetch_content(vesk_file_info *dbf, datum key) {
    datum c = vesk_fetch(dbf, key);
    // Comes before the null test, so the message about a damaged walk is reached only once the
    // handle itself has been checked.
    check_handle(dbf);
    if (c.dptr == nullptr)
        fail_db(EXIT_DAMAGED, "the walk returned key " + shown(std::string_view(key.dptr, static_cast<size_t>(key.dsize))) +
                                  ", which cannot be fetched (the database is damaged; 'vesktool verify' shows where)");
    Bytes hold(c.dptr);
    return std::string(c.dptr, static_cast<size_t>(c.dsize));
}

// The file is made in the directory of path under a hidden name: "data/x.db" with tag "copy" gives
// "data/.x.db.vesktool-copy." and six characters chosen by mkstemp. Only the name is returned; the
// descriptor is closed.
std::string make_temporary(const std::string &path, int mode, const char *tag) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".vesktool-" + tag + ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) fail(EXIT_DB, path + ": cannot create a temporary file beside it: " + std::strerror(errno));
    // Registered as soon as the file exists, ahead of the remaining steps. The mode is set
    // afterwards because mkstemp creates the file for its owner only.
    set_cleanup(buf.data());
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
    return buf.data();
}

int new_file_mode() {
    // The mask can be read only by setting it, so it is put back straight away. A mask of 022
    // gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~static_cast<int>(mask);
}

// The fallback is returned unchecked, which lets cmd_load pass 0 to learn that the option was not
// given.
int block_size_option(const Args &a, int fallback) {
    if (!a.has("block-size")) return fallback;
    const std::string &v = a.get("block-size");
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // Empty text needs its own test, as end then points at a NUL just as after a full parse.
    // "4096k" stops at the k, and errno, cleared above, reveals a number too large for long long.
    if (v.empty() || *end != '\0' || errno != 0 || !dumpfmt::valid_pagesize(n)) {
        usage_error(*a.cmd, std::string("block size must be a power of two from ") + dumpfmt::pagesize_range() +
                                ", not '" + v + "'");
    }
    return static_cast<int>(n);
}

} // namespace vesktool
