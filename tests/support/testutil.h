// testutil.h - helpers shared by the test suites: a temporary directory that
// cleans up after itself, whole-file reads, little-endian field readers,
// in-memory images in the file's byte order, datum construction from strings
// and numbered names, and the words a failure message needs (the codes a
// failed call left, where two byte images part).
#ifndef VESK_TESTUTIL_H
#define VESK_TESTUTIL_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "extern.h"
#include "vesk.h"

// Free chunks compare by value and print as "size@offset" in test failures.
bool operator==(const avail_elem &a, const avail_elem &b);
void PrintTo(const avail_elem &e, std::ostream *os);

namespace vt {

// The exit status of a process that vesk's fatal exit (exit(-1)) ended:
// the low byte on POSIX, the whole value on Windows.
#ifdef _WIN32
constexpr int FATAL_EXIT_STATUS = -1;
#else
constexpr int FATAL_EXIT_STATUS = 255;
#endif

// A fresh directory under the system's temporary area, removed with its
// contents when the object goes away.  Its name is made afresh by each
// process and taken only if no one holds it yet, so parallel test programs
// never share one; when none can be made the exception names the path tried
// and the system's reason.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// For failure messages: errno and its text, as "errno 13 (Permission denied)".
std::string errno_text(int e);
// For the failure message of a vesk call on path: the path, vesk_errno and
// its message, errno and vesk_explain()'s detail when it has one.  errno is
// read first, so this can be streamed straight into a failed assertion.
std::string why(const std::string &path);

// An assertion on byte images (EXPECT_PRED_FORMAT2) whose failure gives the
// sizes, the first offset where the two part and 16 bytes of each from there,
// where a plain comparison would print only the first bytes of each image.
::testing::AssertionResult same_bytes(const char *a_expr, const char *b_expr, const std::vector<unsigned char> &a,
                                      const std::vector<unsigned char> &b);

std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
bool file_exists(const std::string &path);
// Overwrites n bytes at offset of an existing file, as raw bytes on every
// system (a portable pwrite by name); false when that fails.
bool overwrite_file(const std::string &path, int64_t offset, const void *buf, size_t n);
// Reads up to n bytes at offset through an open descriptor: pread on POSIX,
// a seek and a read on Windows (the library seeks before every transfer of
// its own, so the moved position does not matter to it).  The count read, or -1.
long long read_at(int fd, void *buf, size_t n, int64_t offset);
int64_t file_size(const std::string &path);
// Makes an existing file `length` bytes long; a longer file gets a hole, so
// a header near 2^31 - 1 can be backed by a file that takes little space.
void extend_file(const std::string &path, int64_t length);
// The file's length and its first bytes (at most 1 MiB): what a comparison
// of a file that may hold a large hole looks at.
struct FileHead {
    int64_t length;
    std::vector<unsigned char> bytes;
    bool operator==(const FileHead &) const = default;
};
FileHead file_head(const std::string &path);

// Little-endian 32-bit field at a byte offset of an image.
int32_t le32(const std::vector<unsigned char> &bytes, size_t offset);
void put_le32(std::vector<unsigned char> &bytes, size_t offset, int32_t value);

// The bytes the file holds for an image that memory holds in host order:
// an image of 32-bit fields only (header block, directory, avail block) of
// n bytes, or a bucket of db's geometry.  They compare with file bytes on
// every host; on a little-endian host they are the image's own bytes.
std::vector<unsigned char> file_words(const void *image, size_t n);
std::vector<unsigned char> file_bucket(const vesk_file_info *db, const hash_bucket *image);

// A datum over a string's bytes (not owned).
datum D(const std::string &s);
// The bytes of a returned datum as a string (does not free).
std::string S(datum d);
// Takes a library-allocated datum, frees it, returns its bytes; "<null>" for a null dptr.
std::string take(datum d);

// Every record of an open database, read by a walk and fetches.
using Records = std::map<std::string, std::string>;
Records records_of(vesk_file_info *db);
// What the structural check of an open handle finds, one "offset: what"
// line per problem; empty for a sound file.
std::string problems_of(vesk_file_info *db);

// prefix followed by n in decimal ("k", 7 gives "k7"): the numbered keys and
// contents of the tests.  Built by appending, since GCC 12 at -O3 reads
// "k" + std::to_string(n) as an overlapping copy (a false -Wrestrict).
std::string numbered(const std::string &prefix, long long n);

// splitmix64: a small random generator that gives the same numbers on every
// platform and compiler, for seeded workloads whose files are compared.
struct SplitMix {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// One step of a workload that the kill loops replay, and its call.
struct Op {
    enum Kind { STORE, DELETE, BEGIN, COMMIT, ROLLBACK, REORGANIZE } kind;
    std::string key, content;
};
// True when the library did the step.
inline bool apply(vesk_file_info *db, const Op &op) {
    switch (op.kind) {
    case Op::STORE: return vesk_store(db, D(op.key), D(op.content), VESK_STORE_REPLACE) == 0;
    case Op::DELETE: return vesk_delete(db, D(op.key)) == 0;
    case Op::BEGIN: return vesk_begin(db) == 0;
    case Op::COMMIT: return vesk_commit(db) == 0;
    case Op::ROLLBACK: return vesk_rollback(db) == 0;
    case Op::REORGANIZE: return vesk_reorganize(db) == 0;
    }
    return false;
}

// One step of a seeded update workload on `key` (the kill loops'): a delete
// of a present key (delete_pct of the picks), else a store whose content
// keeps the key's size (same_pct: a replacement in place) or takes a new
// one, 85 % of them below small_max and the rest below big_max; the first
// byte of the content marks the step.  `sizes` follows the present keys.
struct UpdateMix {
    int delete_pct, same_pct, small_max, big_max;
};
struct RandomUpdate {
    bool erase;
    std::string content;
};
inline RandomUpdate random_update(SplitMix &r, std::map<std::string, size_t> &sizes, const std::string &key,
                                  int step, const UpdateMix &m) {
    const int pick = r.below(100);
    if (pick < m.delete_pct && sizes.count(key)) {
        sizes.erase(key);
        return {true, ""};
    }
    size_t len;
    if (pick < m.same_pct && sizes.count(key))
        len = sizes[key];
    else
        len = static_cast<size_t>(r.below(100) < 85 ? r.below(m.small_max) : r.below(m.big_max));
    std::string content(len, static_cast<char>('a' + r.below(26)));
    if (!content.empty()) content[0] = static_cast<char>(step);
    sizes[key] = len;
    return {false, std::move(content)};
}

} // namespace vt

#endif
