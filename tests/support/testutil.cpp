// testutil.cpp - see testutil.h.
#include "testutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "veskbyteorder.h"
#include "veskcheck.h"
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// Backs the test suites with temporary directories, file access that goes around the library,
// image conversion and failure text. The byte helpers pass whole images as vectors, so what a test
// reads from disk can be compared with what file_words or file_bucket makes from memory. The datum
// helpers split ownership: D borrows a string's bytes, S copies them out, and take copies and then
// frees, which records_of relies on while walking a database.
bool operator==(const avail_elem &a, const avail_elem &b) { return a.av_size == b.av_size && a.av_adr == b.av_adr; }
void PrintTo(const avail_elem &e, std::ostream *os) { *os << e.av_size << "@" << e.av_adr; }

namespace vt {

// mkdtemp on POSIX.  On Windows the runtime's _mktemp_s would give the
// process id and one of 26 letters, and Wine hands out small process ids
// again soon, while a death test's child (a new process that ends through
// exit(), skipping destructors) leaves its directory behind: the letters of
// a reused id run out.  So the name joins the process id, a count and random
// bits, and create_directory, which fails on a name that exists, takes it.
TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
#ifdef _WIN32
    // Shared by all TempDir objects of the process, so the count goes on rising from one directory
    // to the next.
    static unsigned count = 0;
    static std::random_device random;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[64];
        std::snprintf(name, sizeof name, "vesk-test-%lu-%u-%08x", static_cast<unsigned long>(::GetCurrentProcessId()),
                      ++count, static_cast<unsigned>(random()));
        const fs::path p = base / name;
        // A directory that already exists gives false with ec clear, and the loop tries another
        // name; a real failure sets ec and ends the attempts below.
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            return;
        }
        if (ec) throw std::runtime_error("cannot make the temporary directory " + p.string() + ": " + ec.message());
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string() +
                             ": 100 fresh names were all taken");
#else
    std::string tmpl = (base / "vesk-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy of the
    // template.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " + errno_text(errno));
    path_ = buf.data();
#endif
}

// The error_code overload keeps a failed removal from throwing out of a destructor; what could not
// be removed stays behind.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string errno_text(int e) { return "errno " + std::to_string(e) + " (" + std::strerror(e) + ")"; }

// Both codes are copied before any string is built, because allocation and library calls may
// change errno.
std::string why(const std::string &path) {
    const int e = errno;
    const vesk_error code = vesk_errno;
    std::string s = path + ": vesk_errno " + std::to_string(code) + " (" + vesk_strerror(code) + "), " + errno_text(e);
    const char *detail = vesk_explain();
    if (detail != nullptr && *detail != '\0') s += "; the last open: " + std::string(detail);
    return s;
}

::testing::AssertionResult same_bytes(const char *a_expr, const char *b_expr, const std::vector<unsigned char> &a,
                                      const std::vector<unsigned char> &b) {
    if (a == b) return ::testing::AssertionSuccess();
    // When one image is a prefix of the other, the scan stops at the shorter size: for 3 and 5
    // bytes with the same first 3, the offset is 3, the first dump is empty and the second shows 2
    // bytes.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    auto from = [at](const std::vector<unsigned char> &v) {
        std::ostringstream os;
        char hex[4];
        for (size_t i = at; i < v.size() && i < at + 16; i++) {
            std::snprintf(hex, sizeof hex, " %02x", v[i]);
            os << hex;
        }
        return os.str();
    };
    return ::testing::AssertionFailure() << a_expr << " (" << a.size() << " bytes) and " << b_expr << " ("
                                         << b.size() << " bytes) differ from offset " << at << ":\n  " << from(a)
                                         << "\n  " << from(b);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void extend_file(const std::string &path, int64_t length) {
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(length));
}

// The buffer is cut to the count really read, so a short file gives only its own bytes; a missing
// file gives length -1 and no bytes.
FileHead file_head(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes(size_t{1} << 20);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return {file_size(path), bytes};
}

bool overwrite_file(const std::string &path, int64_t offset, const void *buf, size_t n) {
    // Opening for both in and out neither truncates nor creates the file, so bytes outside the
    // written range stay as they were.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) return false;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(static_cast<const char *>(buf), static_cast<std::streamsize>(n));
    // Pushes the buffered bytes out now, so a failed write shows in the stream state returned
    // next.
    f.flush();
    return static_cast<bool>(f);
}

long long read_at(int fd, void *buf, size_t n, int64_t offset) {
#ifdef _WIN32
    if (_lseeki64(fd, offset, SEEK_SET) != offset) return -1;
    return _read(fd, buf, static_cast<unsigned>(n));
#else
    return ::pread(fd, buf, n, static_cast<off_t>(offset));
#endif
}

bool file_exists(const std::string &path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

int64_t file_size(const std::string &path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

int32_t le32(const std::vector<unsigned char> &bytes, size_t offset) {
    if (offset + 4 > bytes.size()) throw std::out_of_range("le32 past the end of the image");
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot
    // overflow a signed int. Bytes 00 02 00 00 give 2 << 8 = 512.
    uint32_t v = uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
                 uint32_t(bytes[offset + 3]) << 24;
    return static_cast<int32_t>(v);
}

void put_le32(std::vector<unsigned char> &bytes, size_t offset, int32_t value) {
    // A field past the end grows the image, and the gap is filled with zeros.
    if (offset + 4 > bytes.size()) bytes.resize(offset + 4);
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) bytes[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

std::vector<unsigned char> file_words(const void *image, size_t n) {
    const auto *p = static_cast<const unsigned char *>(image);
    // The conversion runs on this copy, so the caller's image keeps its host order.
    std::vector<unsigned char> bytes(p, p + n);
    vesk_order::words(bytes.data(), n);
    return bytes;
}

std::vector<unsigned char> file_bucket(const vesk_file_info *db, const hash_bucket *image) {
    const size_t n = static_cast<size_t>(db->header->bucket_size);
    const auto *p = reinterpret_cast<const unsigned char *>(image);
    std::vector<unsigned char> bytes(p, p + n);
    vesk_order::bucket(bytes.data(), n, db->header->bucket_elems);
    return bytes;
}

// The datum points into s, so s must outlive its use; a temporary lasts until the end of the full
// expression, which is enough for a call such as vesk_fetch(db, D("key42")).
datum D(const std::string &s) {
    datum d;
    d.dptr = const_cast<char *>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

// A null dptr gives "<null>", which keeps a missing record apart from one with empty content.
std::string S(datum d) { return d.dptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : std::string("<null>"); }

// The bytes are copied before the free; a null dptr is harmless to free.
std::string take(datum d) {
    std::string s = S(d);
    std::free(d.dptr);
    return s;
}

Records records_of(vesk_file_info *db) {
    Records out;
    for (datum k = vesk_firstkey(db); k.dptr;) {
        const std::string key(k.dptr, static_cast<size_t>(k.dsize));
        out[key] = take(vesk_fetch(db, k));
        // The next key is looked up from k, so k's buffer may be freed only after this call.
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    return out;
}

std::string problems_of(vesk_file_info *db) {
    std::string out;
    // The lambda captures nothing, so that it converts to a plain function pointer; the output
    // string reaches it through ctx.
    _vesk_check(
        db, 1, [](void *ctx, long long off, const char *what) {
            *static_cast<std::string *>(ctx) += std::to_string(off) + ": " + what + "\n";
        },
        &out);
    return out;
}

std::string numbered(const std::string &prefix, long long n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

} // namespace vt
