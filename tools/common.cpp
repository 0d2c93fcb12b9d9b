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

std::string shown(std::string_view bytes) {
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap in
    // "literal" + std::string (-Wrestrict).
    std::string s = "\"";
    s += dumpfmt::encode(dumpfmt::Form::print, bytes.substr(0, 64));
    if (bytes.size() > 64) s += "...";
    s += '"';
    return s;
}

std::string read_input_file(const std::string &path) {
    std::string data;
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
    d.dptr = s.empty() ? &empty : const_cast<char *>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

// ----------------------------------------------------------------------------
// Opening databases.

double g_wait_seconds = 0;
bool g_shared = false;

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
        std::ostringstream t;
        t << g_wait_seconds;
        return m + " (" + held + "; waited " + t.str() + " seconds for it)";
    }
    return m + " (" + held + "; --wait waits for it)";
}

std::string open_message(int code, int saved_errno) {
    if (code == VESK_ERR_CANT_BE_READER || code == VESK_ERR_CANT_BE_WRITER) return lock_message(code);
    std::string m = vesk_strerror(code);
    // A refused or unreadable journal: the library names it and the reason.
    const std::string detail = vesk_explain();
    if (!detail.empty()) return m + " (" + detail + ")";
    if (code == VESK_ERR_FILE_OPEN || (code == VESK_ERR_FILE_WRITE && saved_errno != 0))
        m += std::string(" (") + std::strerror(saved_errno) + ")";
    if (code == VESK_ERR_BAD_MAGIC) m += " (its header is damaged)";
    if (code == VESK_ERR_FILE_READ) m += " (the file is shorter than its header says: cut short or not a vesk database)";
    return m;
}

Db open_db(const std::string &path, int flags, int block_size, int perm) {
    errno = 0;
    if (g_shared) flags |= VESK_OPEN_SHARED;
    vesk_file_info *dbf = vesk_open_wait(path.c_str(), block_size, flags | VESK_OPEN_ERRORS, perm, on_fatal,
                                         static_cast<int>(g_wait_seconds * 1000));
    const int saved = errno;
    if (dbf == nullptr) fail(EXIT_DB, path + ": " + open_message(vesk_errno, saved));
    return Db(dbf);
}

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

long long file_size_of(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string fetch_content(vesk_file_info *dbf, datum key) {
    datum c = vesk_fetch(dbf, key);
    check_handle(dbf);
    if (c.dptr == nullptr)
        fail_db(EXIT_DAMAGED, "the walk returned key " + shown(std::string_view(key.dptr, static_cast<size_t>(key.dsize))) +
                                  ", which cannot be fetched (the database is damaged; 'vesktool verify' shows where)");
    Bytes hold(c.dptr);
    return std::string(c.dptr, static_cast<size_t>(c.dsize));
}

std::string make_temporary(const std::string &path, int mode, const char *tag) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".vesktool-" + tag + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) fail(EXIT_DB, path + ": cannot create a temporary file beside it: " + std::strerror(errno));
    set_cleanup(buf.data());
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
    return buf.data();
}

int new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~static_cast<int>(mask);
}

int block_size_option(const Args &a, int fallback) {
    if (!a.has("block-size")) return fallback;
    const std::string &v = a.get("block-size");
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || !dumpfmt::valid_pagesize(n)) {
        usage_error(*a.cmd, std::string("block size must be a power of two from ") + dumpfmt::pagesize_range() +
                                ", not '" + v + "'");
    }
    return static_cast<int>(n);
}

} // namespace vesktool
