// journal.cpp - see journal.h: the journal file's format (segments, their
// checksum), its creation, the writing and invalidation of segments, and
// the rollback of an interrupted update, at open or after a failed commit.
#include "journal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <chrono>
#include <new>

#include "explain.h"
#include "extern.h"
#include "veskbyteorder.h"
#include "veskerrno.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'J', 'R', 'N', 'L'};
// Segments are written in version 2 and read in 1 and 2 (their checksums).
constexpr uint32_t VERSION = 2;
constexpr int64_t HEADER_LEN = 56;
static_assert(sizeof(vesk_journal::first_header) == HEADER_LEN);
constexpr int64_t ENTRY_LEN = 16;
// A segment larger than this is not trusted (nothing vesk writes comes close).
constexpr int64_t MAX_PAYLOAD = int64_t{1} << 32;

void put64(char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
uint64_t get64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// The checksum of a version-1 segment (written by vesk before 2027-01):
// FNV-1a over 64-bit little-endian words (the bytes of a short tail one by
// one).  Still read, so that a journal left by an older vesk rolls back.
uint64_t fnv1a(uint64_t h, const char *p, size_t n) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    auto step = [&h](const unsigned char *q) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        h ^= w;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    };
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        step(b + i);
        step(b + i + 8);
        step(b + i + 16);
        step(b + i + 24);
    }
    for (; i + 8 <= n; i += 8) step(b + i);
    for (; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}
constexpr uint64_t FNV_START = 0xcbf29ce484222325ULL;

// The checksum of a version-2 segment: over the 64-bit little-endian words
// of header and payload, word i goes to lane i mod 4, and each lane keeps
// a sum of its words and a sum of those sums (Fletcher's pair, modulo
// 2^64), so that a word that changed, moved or went missing shows; a short
// tail counts as one more word, zero-filled, and its length is mixed in.
// Two additions a word, with no chain of multiplications: a segment of a
// bucket costs a few hundred instructions.  It tells a torn or stale
// segment from a complete one; it is no defence against an attacker.
struct lane_sum {
    uint64_t a[4] = {1, 2, 3, 4}, b[4] = {};
    uint64_t words = 0; // words taken so far
    uint64_t bytes = 0; // bytes taken so far

    static uint64_t word(const unsigned char *q) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        return w;
    }
    void one(uint64_t w) {
        const unsigned l = static_cast<unsigned>(words++ & 3);
        a[l] += w;
        b[l] += a[l];
    }
    // Pieces after the first must follow a piece of a multiple of 8 bytes.
    void add(const char *p, size_t n) {
        const unsigned char *q = reinterpret_cast<const unsigned char *>(p);
        bytes += n;
        size_t i = 0;
        for (; i + 8 <= n && (words & 3) != 0; i += 8) one(word(q + i));
        // The lanes in locals: the bytes read may alias them, as far as
        // the compiler knows, which would keep them in memory.
        uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
        const size_t blocks = (n - i) / 32;
        for (size_t k = 0; k < blocks; k++, i += 32) {
            a0 += word(q + i);
            b0 += a0;
            a1 += word(q + i + 8);
            b1 += a1;
            a2 += word(q + i + 16);
            b2 += a2;
            a3 += word(q + i + 24);
            b3 += a3;
        }
        words += 4 * blocks;
        a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3, b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3;
        for (; i + 8 <= n; i += 8) one(word(q + i));
        if (i < n) {
            unsigned char last[8] = {};
            std::memcpy(last, q + i, n - i);
            one(word(last));
        }
    }
    uint64_t value() const {
        auto mix = [](uint64_t x) {
            x ^= x >> 31;
            x *= 0x9E3779B97F4A7C15ULL;
            return x ^ (x >> 29);
        };
        uint64_t h = mix(bytes);
        for (int l = 0; l < 4; l++) h = mix(mix(h ^ a[l]) ^ b[l]);
        return h;
    }
};

// A segment's checksum as its version computes it, fed in pieces.
struct segment_sum {
    explicit segment_sum(uint32_t v) : version(v) {}
    uint32_t version;
    uint64_t fnv = FNV_START;
    lane_sum lanes;

    void add(const char *p, size_t n) {
        if (version == 1) fnv = fnv1a(fnv, p, n);
        else lanes.add(p, n);
    }
    uint64_t value() const { return version == 1 ? fnv : lanes.value(); }
};

// Fills in the header of a segment image whose payload follows it.
void seal(std::vector<char> &image, uint32_t count, int64_t start_len, uint64_t generation, uint32_t index) {
    char *h = image.data();
    std::memcpy(h, MAGIC, 8);
    vesk_order::put32(h + 8, static_cast<int32_t>(VERSION));
    vesk_order::put32(h + 12, static_cast<int32_t>(count));
    put64(h + 16, static_cast<uint64_t>(start_len));
    put64(h + 24, static_cast<uint64_t>(image.size()) - HEADER_LEN);
    put64(h + 32, generation);
    vesk_order::put32(h + 40, static_cast<int32_t>(index));
    vesk_order::put32(h + 44, 0);
    segment_sum sum{VERSION};
    sum.add(h, 48);
    sum.add(h + HEADER_LEN, image.size() - HEADER_LEN);
    put64(h + 48, sum.value());
}

// Journals are read through one fixed buffer, whatever sizes they declare.
constexpr int64_t CHUNK = 64 * 1024;
static_assert(CHUNK % 8 == 0, "the checksum's words must not straddle two chunks");
// The scan keeps the offset of every MARK_EVERY-th valid segment; the
// rollback finds the others from there, a stretch at a time, so that the
// memory it needs grows with a thousandth of the count of segments.
constexpr int64_t MARK_EVERY = 1024;

// One segment's payload, read a chunk at a time (with `sum`, the checksum
// runs over each chunk as it is read).
struct Payload {
    const vesk_file &file;
    int64_t pos, end;
    char *buf;
    segment_sum *sum = nullptr;
    int64_t lo = 0, hi = 0;

    // The next bytes, at most max of them; false at the payload's end
    // (errno 0) or when a read failed (errno set; 0 when the file ended early).
    bool next(int64_t max, const char *&p, int64_t &n) {
        if (lo == hi) {
            const int64_t k = std::min(CHUNK, end - pos);
            if (k <= 0) {
                errno = 0;
                return false;
            }
            if (!vesk_io::read_at(file, buf, k, pos)) return false;
            if (sum != nullptr) sum->add(buf, static_cast<size_t>(k));
            pos += k;
            lo = 0;
            hi = k;
        }
        n = std::min(max, hi - lo);
        p = buf + lo;
        lo += n;
        return true;
    }
    bool take(char *out, int64_t n) {
        for (int64_t got; n > 0; out += got, n -= got) {
            const char *p;
            if (!next(n, p, got)) return false;
            std::memcpy(out, p, static_cast<size_t>(got));
        }
        return true;
    }
    bool skip(int64_t n) {
        for (int64_t got; n > 0; n -= got) {
            const char *p;
            if (!next(n, p, got)) return false;
        }
        return true;
    }
    // Reads the rest (for the checksum); false when a read failed.
    bool drain() {
        const char *p;
        int64_t n;
        while (next(CHUNK, p, n)) {
        }
        return errno == 0 && pos == end;
    }
};

// What reading a journal found.
enum class Look {
    END,        // no (further) segment: torn, stale, of another generation, ...
    VALID,      // a segment (or a run of them) of a commit in progress
    READ_ERROR, // a read failed (errno set)
    BEYOND,     // valid, but it would change more than an update could have
};

struct SegHead {
    uint32_t count = 0;
    int64_t payload = 0, start_len = 0;
    uint64_t generation = 0;
};

constexpr size_t WHY_LEN = 160;

// Checks the segment at offset `at` of the journal open on jf (len bytes
// long), past the first of the generation and index expected.  Every entry
// must lie inside the payload at a sane offset; a valid segment whose start
// length or entries lie past db_len, the database's current length, is
// BEYOND (`why` says how): an update only grows the file, so no journal of
// the library's describes bytes the file does not have.
Look check_segment(const vesk_file &jf, int64_t at, int64_t len, const uint64_t *generation, uint32_t index, int64_t db_len,
                   char *buf, SegHead &sh, char *why) {
    if (len - at < HEADER_LEN) return Look::END;
    char h[HEADER_LEN];
    if (!vesk_io::read_at(jf, h, HEADER_LEN, at)) return errno != 0 ? Look::READ_ERROR : Look::END;
    if (std::memcmp(h, MAGIC, 8) != 0) return Look::END;
    const uint32_t version = static_cast<uint32_t>(vesk_order::get32(h + 8));
    if (version != 1 && version != VERSION) return Look::END;
    if (static_cast<uint32_t>(vesk_order::get32(h + 40)) != index) return Look::END;
    if (generation != nullptr && get64(h + 32) != *generation) return Look::END;
    const uint64_t payload = get64(h + 24);
    if (payload > static_cast<uint64_t>(len - at - HEADER_LEN) || payload > static_cast<uint64_t>(MAX_PAYLOAD))
        return Look::END;
    if (static_cast<int64_t>(get64(h + 16)) < 0) return Look::END;
    sh.count = static_cast<uint32_t>(vesk_order::get32(h + 12));
    sh.payload = static_cast<int64_t>(payload);
    sh.start_len = static_cast<int64_t>(get64(h + 16));
    sh.generation = get64(h + 32);

    segment_sum sum{version};
    sum.add(h, 48);
    Payload p{jf, at + HEADER_LEN, at + HEADER_LEN + sh.payload, buf, &sum};
    char beyond[WHY_LEN] = "";
    for (uint32_t i = 0; i < sh.count; i++) {
        char e[ENTRY_LEN];
        if (!p.take(e, ENTRY_LEN)) return errno != 0 ? Look::READ_ERROR : Look::END;
        const uint64_t off = get64(e), n = get64(e + 8);
        if (off > static_cast<uint64_t>(VESK_MAX_OFFSET) || n > payload) return Look::END;
        if (off + n > static_cast<uint64_t>(db_len) && beyond[0] == '\0')
            std::snprintf(beyond, sizeof beyond, "its entry of %llu bytes at offset %llu lies beyond the database's length %lld",
                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(off),
                          static_cast<long long>(db_len));
        if (!p.skip(static_cast<int64_t>(n))) return errno != 0 ? Look::READ_ERROR : Look::END;
    }
    if (!p.drain()) return errno != 0 ? Look::READ_ERROR : Look::END;
    if (sum.value() != get64(h + 48)) return Look::END;
    if (sh.start_len > db_len) {
        std::snprintf(why, WHY_LEN, "its start length %lld lies beyond the database's length %lld",
                      static_cast<long long>(sh.start_len), static_cast<long long>(db_len));
        return Look::BEYOND;
    }
    if (beyond[0] != '\0') {
        std::memcpy(why, beyond, WHY_LEN);
        return Look::BEYOND;
    }
    return Look::VALID;
}

// The valid run of segments of a journal, from offset 0.
struct Scan {
    int64_t segments = 0;
    int64_t start_len = 0;      // the database's length before the update
    std::vector<int64_t> marks; // the offset of every MARK_EVERY-th segment
};

// Reads the journal open on jf through buf (CHUNK bytes): VALID with the
// run in s, END when it holds no commit in progress, READ_ERROR or BEYOND
// (see check_segment).  May throw std::bad_alloc (the marks).
Look scan(const vesk_file &jf, int64_t db_len, char *buf, Scan &s, char *why) {
    const int64_t len = vesk_io::length(jf);
    if (len < 0) return Look::READ_ERROR;
    int64_t at = 0;
    uint64_t generation = 0;
    for (uint32_t index = 0; index < UINT32_MAX; index++) {
        SegHead sh;
        const Look look = check_segment(jf, at, len, index == 0 ? nullptr : &generation, index, db_len, buf, sh, why);
        if (look == Look::END) break;
        if (look != Look::VALID) return look;
        if (s.segments % MARK_EVERY == 0) s.marks.push_back(at);
        if (index == 0) {
            generation = sh.generation;
            s.start_len = sh.start_len;
        }
        s.segments++;
        at += HEADER_LEN + sh.payload;
    }
    return s.segments > 0 ? Look::VALID : Look::END;
}

// Writes the old bytes of the segment at offset `at` back into the
// database, streamed through buf.  The entries are checked again, in case
// the journal changed since the scan.
bool put_back(const vesk_file &jf, int64_t at, const vesk_file &db, int64_t db_len, char *buf) {
    char h[HEADER_LEN];
    if (!vesk_io::read_at(jf, h, HEADER_LEN, at)) return false;
    const uint32_t count = static_cast<uint32_t>(vesk_order::get32(h + 12));
    const uint64_t payload = get64(h + 24);
    if (payload > static_cast<uint64_t>(MAX_PAYLOAD)) return false;
    Payload p{jf, at + HEADER_LEN, at + HEADER_LEN + static_cast<int64_t>(payload), buf};
    for (uint32_t i = 0; i < count; i++) {
        char e[ENTRY_LEN];
        if (!p.take(e, ENTRY_LEN)) return false;
        const uint64_t off = get64(e), n = get64(e + 8);
        if (off > static_cast<uint64_t>(VESK_MAX_OFFSET) || n > payload || off + n > static_cast<uint64_t>(db_len)) {
            errno = EIO;
            return false;
        }
        for (int64_t done = 0, got; done < static_cast<int64_t>(n); done += got) {
            const char *q;
            if (!p.next(static_cast<int64_t>(n) - done, q, got)) return false;
            if (!vesk_io::write_at(db, q, got, static_cast<int64_t>(off) + done)) return false;
        }
    }
    return true;
}

// Writes the old bytes of every segment of the run back (the last first, so
// that the oldest bytes of a region written twice win) and cuts the
// database to its length at the start.  True when every step worked.
bool roll_back(const vesk_file &jf, const Scan &s, const vesk_file &db, int64_t db_len, char *buf, bool flush) {
    int64_t at[MARK_EVERY];
    for (size_t m = s.marks.size(); m-- > 0;) {
        const int64_t count = std::min(s.segments - static_cast<int64_t>(m) * MARK_EVERY, MARK_EVERY);
        at[0] = s.marks[m];
        for (int64_t i = 1; i < count; i++) {
            char h[HEADER_LEN];
            if (!vesk_io::read_at(jf, h, HEADER_LEN, at[i - 1])) return false;
            const uint64_t payload = get64(h + 24);
            if (payload > static_cast<uint64_t>(MAX_PAYLOAD)) {
                errno = EIO; // changed since the scan
                return false;
            }
            at[i] = at[i - 1] + HEADER_LEN + static_cast<int64_t>(payload);
        }
        for (int64_t i = count; i-- > 0;)
            if (!put_back(jf, at[i], db, db_len, buf)) return false;
    }
    if (db_len != s.start_len && vesk_io::truncate(db, s.start_len) != 0) return false;
    return !flush || vesk_io::sync(db) == 0;
}

// The fixed buffer of one reading.
std::unique_ptr<char[]> chunk_buffer() { return std::unique_ptr<char[]>(new (std::nothrow) char[CHUNK]); }

bool invalidate(const vesk_file &jf, bool flush) {
    static const char zeros[8] = {};
    return vesk_io::write_at(jf, zeros, 8, 0) && (!flush || vesk_io::sync(jf) == 0);
}

// A generation no earlier journal of this file is likely to have used.
uint64_t first_generation(const void *seed) {
    uint64_t g = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(seed));
    g ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
    g ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    return g | 1;
}

// Rolls the handle's own journal back onto the database (a commit that
// failed part-way), read as any journal is at open.
// short_of_memory tells a failure for want of memory from one of the file.
bool roll_back_own(const vesk_file &jf, const vesk_file &db, bool flush, bool &short_of_memory) {
    short_of_memory = false;
    const auto buf = chunk_buffer();
    const int64_t db_len = vesk_io::length(db);
    if (buf == nullptr) short_of_memory = true;
    if (buf == nullptr || db_len < 0) return false;
    Scan s;
    char why[WHY_LEN];
    try {
        if (scan(jf, db_len, buf.get(), s, why) != Look::VALID) return false;
    } catch (const std::bad_alloc &) {
        short_of_memory = true;
        return false;
    }
    return roll_back(jf, s, db, db_len, buf.get(), flush);
}

} // namespace

namespace {

// The detail of a refusal, for vesk_explain(): journal "<name>" <what>: <reason>.
void explain(const std::string &name, const char *what, const char *reason) {
    char text[2048];
    std::snprintf(text, sizeof text, "journal \"%s\" %s: %s", name.c_str(), what, reason);
    _vesk_explain_set(text);
}

int refuse(const std::string &name, const char *reason) {
    explain(name, "refused", reason);
    return VESK_ERR_BAD_JOURNAL;
}

// A journal that exists but cannot be read may hold an interrupted update:
// the database is not shown as it is.
int unreadable(const std::string &name, int err) {
    explain(name, "cannot be read", std::strerror(err != 0 ? err : EIO));
    return VESK_ERR_NEEDS_ROLLBACK;
}

// Who may have written a journal: the database's owner, the opener, or,
// when the database is group-writable, a member of its group (a writer
// gives the journals it creates the database's group).
bool trusted_owner(const vesk_sys::file_identity &j, const vesk_sys::file_identity &db) {
    // The superuser may write every file anyway, so its journal (a job run
    // as root that was interrupted) is trusted too.
    if (j.uid == db.uid || j.uid == 0 || j.uid == vesk_sys::effective_uid()) return true;
    return (db.mode & 020) != 0 && j.gid == db.gid;
}

// A journal found beside a database: open and trusted (file.fd >= 0), or absent.
struct Found {
    vesk_file file{nullptr, -1, nullptr};
    bool writable = false;
    int write_errno = 0; // why it could not be opened for writing
};

// Opens the journal `name` of the database db_file, through its table,
// without following a link and without waiting (a FIFO or a device opens at once and is then
// refused), read-write when for_writer and that is allowed, else read-only,
// and checks on the descriptor that it is the library's own: a regular file
// of one link, not the database itself, from someone who may write the
// database.  0 with f.file open, or when there is none f.file.fd -1;
// otherwise the refusal's code, with the detail set.
int find_journal(const std::string &name, const vesk_file &db_file, bool for_writer, Found &f) {
    const int how = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    vesk_file jf{db_file.ops, -1, name.c_str()};
    if (for_writer) {
        jf = vesk_sys::open_file(db_file.ops, name.c_str(), O_RDWR | how, 0);
        f.writable = jf.fd >= 0;
        f.write_errno = jf.fd >= 0 ? 0 : errno;
        if (jf.fd < 0 && errno == ENOENT) return 0;
    }
    if (jf.fd < 0 && !(for_writer && errno == ELOOP))
        jf = vesk_sys::open_file(db_file.ops, name.c_str(), O_RDONLY | how, 0);
    const int fd = jf.fd;
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        if (errno == ELOOP) return refuse(name, "it is a symbolic link");
        return unreadable(name, errno);
    }
    vesk_sys::file_identity j, db;
    if (!vesk_sys::identify(fd, j) || !vesk_sys::identify(db_file.fd, db)) {
        const int err = errno;
        vesk_io::close(jf);
        return unreadable(name, err);
    }
    char links[64];
    const char *bad = nullptr;
    if (!j.regular) {
        bad = "it is not a regular file";
    } else if (j.device == db.device && j.inode == db.inode) {
        bad = "it is the database file itself";
    } else if (j.links != 1) {
        std::snprintf(links, sizeof links, "it has %llu links", static_cast<unsigned long long>(j.links));
        bad = links;
    } else if (j.has_owner && db.has_owner && !trusted_owner(j, db)) {
        bad = "it belongs to another user";
    }
    if (bad != nullptr) {
        vesk_io::close(jf);
        return refuse(name, bad);
    }
    f.file = jf;
    return 0;
}

// Reads the found journal against the database `db`: the code of
// a journal that cannot be read (34) or says more than an update could
// have changed (39), with the detail set, or 0 with `look` END or VALID.
int read_found(const std::string &name, const vesk_file &jf, const vesk_file &db, char *buf, Scan &s, int64_t &db_len,
               Look &look) {
    db_len = vesk_io::length(db);
    if (db_len < 0) {
        explain(name, "cannot be rolled back: the database's length cannot be read", std::strerror(errno));
        return VESK_ERR_NEEDS_ROLLBACK;
    }
    char why[WHY_LEN] = "";
    look = scan(jf, db_len, buf, s, why);
    if (look == Look::READ_ERROR) return unreadable(name, errno);
    if (look == Look::BEYOND) return refuse(name, why);
    return 0;
}

} // namespace

std::string _vesk_journal_name(const char *db_name) { return std::string(db_name) + "-journal"; }

bool _vesk_journal_sum_ok(const char *header, const char *payload, size_t n) {
    const uint32_t version = static_cast<uint32_t>(vesk_order::get32(header + 8));
    if (version != 1 && version != VERSION) return false;
    segment_sum sum{version};
    sum.add(header, 48);
    sum.add(payload, n);
    return sum.value() == get64(header + 48);
}

int _vesk_recover_on(const vesk_file &db, bool remove) {
    const std::string name = _vesk_journal_name(db.name);
    Found f;
    if (int code = find_journal(name, db, true, f)) return code;
    if (f.file.fd < 0) return 0;
    const auto buf = chunk_buffer();
    if (buf == nullptr) {
        vesk_io::close(f.file);
        return VESK_ERR_MALLOC;
    }
    Scan s;
    int64_t db_len = 0;
    Look look = Look::END;
    int code = read_found(name, f.file, db, buf.get(), s, db_len, look);
    if (code == 0 && look == Look::VALID) {
        if (!f.writable) {
            explain(name, "holds an interrupted update but cannot be opened for writing",
                    std::strerror(f.write_errno));
            code = VESK_ERR_NEEDS_ROLLBACK;
        } else if (!roll_back(f.file, s, db, db_len, buf.get(), true) || !invalidate(f.file, true)) {
            explain(name, "holds an interrupted update whose rollback failed", std::strerror(errno != 0 ? errno : EIO));
            code = VESK_ERR_NEEDS_ROLLBACK;
        }
    }
    if (code != 0 || !remove) {
        vesk_io::close(f.file);
        return code;
    }
    // A writer never writes into a journal it found: the name goes, and
    // _vesk_journal_start creates a fresh file exclusively.
    const int rc = vesk_sys::remove_open_file(f.file);
    if (rc == -2) return refuse(name, "it was replaced while it was read");
    if (rc != 0) {
        explain(name, "cannot be removed", std::strerror(errno));
        return VESK_ERR_FILE_OPEN;
    }
    return 0;
}

int _vesk_recover_at_open(vesk_file_info *dbf, bool journaling) {
    try {
        if (dbf->read_write == 1) return _vesk_recover_on(dbf->file, journaling);
        // A reader looks first, through a read-only descriptor.
        const std::string name = _vesk_journal_name(dbf->name);
        Found f;
        if (int code = find_journal(name, dbf->file, false, f)) return code;
        if (f.file.fd < 0) return 0;
        const auto buf = chunk_buffer();
        Scan s;
        int64_t db_len = 0;
        Look look = Look::END;
        const int code =
            buf == nullptr ? VESK_ERR_MALLOC : read_found(name, f.file, dbf->file, buf.get(), s, db_len, look);
        vesk_io::close(f.file);
        if (code != 0 || look != Look::VALID) return code;
        if (!dbf->file_locking) {
            // No lock to make the rollback safe.
            _vesk_explain_set("journal \"" + name + "\" holds an interrupted update, which a reader without a lock "
                                                    "cannot roll back");
            return VESK_ERR_NEEDS_ROLLBACK;
        }
        // The rollback needs the file to itself and a writable descriptor.
        vesk_io::lock(dbf->file, LOCK_UN);
        int rolled = 0;
        vesk_file rw = vesk_sys::open_file(dbf->file.ops, dbf->name, O_RDWR | O_NOFOLLOW, 0);
        if (rw.fd < 0) {
            explain(name, "holds an interrupted update, which this reader cannot roll back: the database cannot be "
                          "opened for writing",
                    std::strerror(errno));
            rolled = VESK_ERR_NEEDS_ROLLBACK;
        } else {
            if (vesk_io::lock(rw, LOCK_EX | LOCK_NB) != 0) {
                rolled = VESK_ERR_CANT_BE_READER;
            } else {
                rolled = _vesk_recover_on(rw, false);
                vesk_io::lock(rw, LOCK_UN);
            }
            vesk_io::close(rw);
        }
        if (vesk_io::lock(dbf->file, LOCK_SH | LOCK_NB) != 0 && rolled == 0) rolled = VESK_ERR_CANT_BE_READER;
        return rolled;
    } catch (const std::bad_alloc &) {
        return VESK_ERR_MALLOC;
    }
}

int _vesk_journal_open(vesk_file_info *dbf, bool sync_dir, vesk_journal **out) {
    auto *jr = new (std::nothrow) vesk_journal;
    if (jr == nullptr) return VESK_ERR_MALLOC;
    *out = jr;
    try {
        jr->name = _vesk_journal_name(dbf->name);
    } catch (const std::bad_alloc &) {
        return VESK_ERR_MALLOC;
    }
    vesk_sys::file_identity db;
    const bool known = vesk_sys::identify(dbf->file.fd, db);
    const int mode = known && db.mode != 0 ? db.mode : 0600;
    // Recovery removed any journal it found: the name is free, and a file
    // that appears under it meanwhile is not taken.
    jr->file = vesk_sys::open_file(dbf->file.ops, jr->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (jr->file.fd < 0) {
        if (errno == EEXIST) return refuse(jr->name, "a file appeared under its name");
        explain(jr->name, "cannot be created", std::strerror(errno));
        return VESK_ERR_FILE_OPEN;
    }
    // The group of a group-writable database, so that the journal of any
    // member of it is trusted by the others (trusted_owner).
    if (known && db.has_owner && (db.mode & 020) != 0) vesk_sys::set_group(jr->file.fd, db.gid);
    // With VESK_OPEN_SYNC the journal's name is made durable before the
    // first in-place write relies on it (and with it a database file just
    // created beside it); a failure leaves the journal to the close.
    if (sync_dir && vesk_io::sync_dir(jr->file) != 0) return VESK_ERR_FILE_OPEN;
    jr->generation = first_generation(jr);
    return 0;
}

void _vesk_journal_close(vesk_journal *jr) {
    if (jr == nullptr) return;
    if (jr->file.fd >= 0) {
        vesk_io::close(jr->file);
        if (!jr->hot) vesk_io::unlink(jr->file.ops, jr->name.c_str());
    }
    delete jr;
}

vesk_status _vesk_journal_creation(vesk_journal *jr, bool flush) {
    std::vector<char> image(HEADER_LEN);
    seal(image, 0, 0, ++jr->generation, 0);
    if (!vesk_io::write_at(jr->file, image.data(), HEADER_LEN, 0)) return vesk_status::io("write error", errno);
    jr->file_len = std::max(jr->file_len, HEADER_LEN);
    jr->hot = true;
    if (flush && vesk_io::sync(jr->file) != 0) return vesk_status::io("write error", errno);
    return vesk_status::success();
}

int64_t _vesk_journal_segment_len(size_t entries, int64_t old_bytes) {
    return HEADER_LEN + static_cast<int64_t>(entries) * ENTRY_LEN + old_bytes;
}

int64_t _vesk_journal_put_entry(std::vector<char> &image, int64_t at, int64_t offset, int64_t len) {
    put64(image.data() + at, static_cast<uint64_t>(offset));
    put64(image.data() + at + 8, static_cast<uint64_t>(len));
    return at + ENTRY_LEN;
}

namespace {

// Zeros for growing a mapped journal (never written; in zero-filled memory).
constexpr int64_t ZEROS = int64_t{1} << 20;
char zeros[ZEROS];

// A mapped journal grows ahead of its segments, by half its length (64 KiB
// to 8 MiB at a time), with written zeros, so that the segments of a long
// transaction are copies into its mapping rather than one extending write
// each, and a full disk fails the growth, never a store.  The zeros end
// any run of segments that reaches them.  Only past the first segment of
// an update or transaction (a single update's commit makes the same writes
// as ever); a journal served by positioned I/O grows by its segments only.
bool grow_for(vesk_journal *jr, int64_t end) {
    if (end <= jr->file_len || jr->segments == 0 || (vesk_io::capabilities(jr->file) & vesk_io::CAN_MAP) == 0)
        return true;
    const int64_t step = std::clamp<int64_t>(jr->file_len / 2, int64_t{64} << 10, int64_t{8} << 20);
    const int64_t unit = int64_t{64} << 10;
    const int64_t target = (std::max(end, jr->file_len + step) + unit - 1) / unit * unit;
    for (int64_t at = jr->file_len; at < target;) {
        const int64_t n = std::min(ZEROS, target - at);
        if (!vesk_io::write_at(jr->file, zeros, n, at)) return false;
        at += n;
        jr->file_len = at;
    }
    return true;
}

} // namespace

vesk_status _vesk_journal_append(vesk_journal *jr, std::vector<char> &image, uint32_t count, int64_t start_len,
                                 bool flush) {
    if (!grow_for(jr, jr->journal_len + static_cast<int64_t>(image.size())))
        return vesk_status::io("write error", errno);
    seal(image, count, start_len, jr->generation, jr->segments);
    if (!vesk_io::write_at(jr->file, image.data(), static_cast<int64_t>(image.size()), jr->journal_len) ||
        (flush && vesk_io::sync(jr->file) != 0))
        return vesk_status::io("write error", errno);
    jr->hot = true;
    if (jr->segments == 0) std::memcpy(jr->first_header, image.data(), HEADER_LEN);
    jr->segments++;
    jr->journal_len += static_cast<int64_t>(image.size());
    jr->file_len = std::max(jr->file_len, jr->journal_len);
    return vesk_status::success();
}

void _vesk_journal_next(vesk_journal *jr) {
    jr->generation++;
    jr->segments = 0;
    jr->journal_len = 0;
}

vesk_status _vesk_journal_invalidate(vesk_journal *jr, bool flush) {
    if (!invalidate(jr->file, flush)) return vesk_status::io("write error", errno);
    jr->hot = false;
    jr->segments = 0;
    jr->journal_len = 0;
    // A cold journal may be cut: nothing in it is needed any more.  A cut
    // that fails leaves it longer, which is harmless.
    if (jr->file_len > VESK_JOURNAL_KEEP) {
        const int saved = errno;
        if (vesk_io::truncate(jr->file, VESK_JOURNAL_KEEP) == 0) jr->file_len = VESK_JOURNAL_KEEP;
        errno = saved;
    }
    return vesk_status::success();
}

vesk_status _vesk_journal_undo(vesk_journal *jr, const vesk_file &db, bool flush) {
    // An invalidation may have gone out before the failure: the first
    // header goes back first, so the journal describes the whole run.
    vesk_io::write_at(jr->file, jr->first_header, HEADER_LEN, 0);
    bool nomem = false;
    const bool ok = roll_back_own(jr->file, db, flush, nomem) && invalidate(jr->file, flush);
    const int err = errno;
    jr->segments = 0;
    jr->journal_len = 0;
    if (ok) {
        jr->hot = false;
        return vesk_status::success();
    }
    return nomem ? vesk_status::nomem() : vesk_status::io("write error", err);
}
