// journal.cpp - see journal.h: holding back an update's in-place writes,
// the journal image and its commit, and the rollback of an interrupted
// update when a database is opened.
#include "journal.h"
#include "shared.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <chrono>
#include <new>

#include "cacheindex.h"
#include "explain.h"
#include "extern.h"
#include "veskbyteorder.h"
#include "veskerrno.h"
#include "veskio.h"
#include "vesksys.h"

// The handle's images at vesk_begin: a rollback gives them back, so that the
// handle goes on as if the transaction had never run (the cache's images
// and rotation decide bytes of later splits).
struct vesk_journal::snapshot {
    std::vector<char> header, dir;
    bool had_cache = false;
    std::vector<char> images;
    std::vector<vesk_off_t> adrs;
    int last_read = -1, bucket_dir = 0, current = -1;
};

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'J', 'R', 'N', 'L'};
constexpr uint32_t VERSION = 1;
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

// The checksum of a segment: FNV-1a over 64-bit little-endian words (the
// bytes of a short tail one by one), a word per step, so that a journal of
// a few kilobytes costs a few hundred instructions.  It tells a torn or
// stale segment from a complete one; it is no defence against an attacker.
uint64_t fnv1a(uint64_t h, const char *p, size_t n) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        h ^= w;
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    for (; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}
constexpr uint64_t FNV_START = 0xcbf29ce484222325ULL;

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
    uint64_t sum = fnv1a(FNV_START, h, 48);
    sum = fnv1a(sum, h + HEADER_LEN, image.size() - HEADER_LEN);
    put64(h + 48, sum);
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
    uint64_t *sum = nullptr;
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
            if (sum != nullptr) *sum = fnv1a(*sum, buf, static_cast<size_t>(k));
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
    if (static_cast<uint32_t>(vesk_order::get32(h + 8)) != VERSION) return Look::END;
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

    uint64_t sum = fnv1a(FNV_START, h, 48);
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
    if (sum != get64(h + 48)) return Look::END;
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

bool overlaps(int64_t a, int64_t an, int64_t b, int64_t bn) { return a < b + bn && b < a + an; }

// A set of byte ranges kept merged (start -> end).
void span_insert(std::map<int64_t, int64_t> &spans, int64_t a, int64_t b) {
    auto it = spans.upper_bound(a);
    if (it != spans.begin() && std::prev(it)->second >= a) {
        --it;
        a = it->first;
        b = std::max(b, it->second);
        it = spans.erase(it);
    }
    while (it != spans.end() && it->first <= b) {
        b = std::max(b, it->second);
        it = spans.erase(it);
    }
    spans.emplace(a, b);
}

bool span_overlaps(const std::map<int64_t, int64_t> &spans, int64_t a, int64_t b) {
    auto it = spans.lower_bound(b);
    if (it == spans.begin()) return false;
    --it;
    return it->second > a;
}

void clear_held(vesk_journal *jr) {
    jr->held.clear();
    jr->held_bytes = 0;
    jr->held_spans.clear();
    jr->held_at.clear();
    jr->held_first.clear();
    jr->held_longest = 0;
}

// A generation no earlier journal of this file is likely to have used.
uint64_t first_generation(const void *seed) {
    uint64_t g = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(seed));
    g ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
    g ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    return g | 1;
}

// The segment of the held-back writes' old bytes (every region below the
// old end, merged where they meet), read from the database now.
std::vector<char> segment_of(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto &w : jr->held) {
        const int64_t end = std::min(w.offset + static_cast<int64_t>(w.bytes.size()), jr->start_len);
        if (end > w.offset) spans.emplace_back(w.offset, end);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto &s : spans) {
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    std::vector<char> image;
    try {
        int64_t size = HEADER_LEN;
        for (const auto &m : merged) size += ENTRY_LEN + (m.second - m.first);
        image.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc &) {
        _vesk_fatal(dbf, "malloc error");
    }
    int64_t at = HEADER_LEN;
    for (const auto &m : merged) {
        const int64_t len = m.second - m.first;
        put64(image.data() + at, static_cast<uint64_t>(m.first));
        put64(image.data() + at + 8, static_cast<uint64_t>(len));
        const vesk_journal::held_write *known = nullptr;
        const auto f = jr->held_first.find(m.first);
        if (f != jr->held_first.end() && static_cast<int64_t>(jr->held[f->second].old.size()) == len)
            known = &jr->held[f->second];
        if (known != nullptr)
            std::memcpy(image.data() + at + ENTRY_LEN, known->old.data(), static_cast<size_t>(len));
        else if (!vesk_io::read_at(dbf->file, image.data() + at + ENTRY_LEN, len, m.first))
            _vesk_fatal(dbf, "read error");
        at += ENTRY_LEN + len;
    }
    seal(image, static_cast<uint32_t>(merged.size()), jr->start_len, jr->generation, jr->segments);
    return image;
}

// Journals the held-back writes as the next segment and writes them to the
// database.  False when a write failed (errno tells), with the journal
// describing everything written so far.
bool write_out(vesk_file_info *dbf, bool flush) {
    vesk_journal *jr = dbf->journal;
    const std::vector<char> seg = segment_of(dbf);
    if (!vesk_io::write_at(jr->file, seg.data(), static_cast<int64_t>(seg.size()), jr->journal_len) ||
        (flush && vesk_io::sync(jr->file) != 0))
        return false;
    jr->hot = true;
    if (jr->segments == 0) std::memcpy(jr->first_header, seg.data(), HEADER_LEN);
    jr->segments++;
    jr->journal_len += static_cast<int64_t>(seg.size());
    _vesk_shared_apply_begin(dbf); // shared mode: the change counter goes odd
    for (const auto &w : jr->held) {
        if (!vesk_io::write_at(dbf->file, w.bytes.data(), static_cast<int64_t>(w.bytes.size()), w.offset))
            return false;
        jr->file_len = std::max(jr->file_len, w.offset + static_cast<int64_t>(w.bytes.size()));
    }
    clear_held(jr);
    return true;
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

// Puts the database back as it was when the update or transaction began,
// from the segments on disk (or, before any, by cutting off what was
// appended).  True when that worked; the journal is then invalid.  When it
// failed, short_of_memory tells whether for want of memory (the journal
// stays valid on disk either way, and the next opener rolls it back).
bool undo(vesk_file_info *dbf, bool flush, bool *short_of_memory = nullptr) {
    vesk_journal *jr = dbf->journal;
    const int saved = errno;
    bool ok, nomem = false;
    clear_held(jr);
    jr->known.clear();
    jr->released.clear();
    jr->fresh.clear();
    if (jr->segments > 0) {
        // An invalidation may have gone out before the failure: the first
        // header goes back first, so the journal describes the whole run.
        vesk_io::write_at(jr->file, jr->first_header, HEADER_LEN, 0);
        ok = roll_back_own(jr->file, dbf->file, flush, nomem) && invalidate(jr->file, flush);
    } else {
        ok = jr->file_len <= jr->start_len || vesk_io::truncate(dbf->file, jr->start_len) == 0;
    }
    if (ok) {
        jr->hot = false;
        jr->file_len = jr->start_len;
    }
    jr->segments = 0;
    jr->journal_len = 0;
    jr->active = false;
    errno = saved;
    if (short_of_memory != nullptr) *short_of_memory = !ok && nomem;
    return ok;
}

// Commits the update or transaction in progress: what is still held goes
// out as its last segment (the journal first; once that is complete the
// database may change), the database is flushed, the journal invalidated.
// On a failure the old bytes go back now; when that fails too the journal
// stays valid and the next opener puts them back.
void finish(vesk_file_info *dbf, bool flush) {
    vesk_journal *jr = dbf->journal;
    bool ok = jr->held.empty() || write_out(dbf, flush);
    if (ok && jr->segments > 0) ok = (!flush || vesk_io::sync(dbf->file) == 0) && invalidate(jr->file, flush);
    else if (ok && flush) vesk_io::sync(dbf->file);
    if (ok) {
        jr->hot = false;
        jr->segments = 0;
        jr->journal_len = 0;
        jr->active = false;
        _vesk_shared_apply_end(dbf); // shared mode: even again, the commit is published
        return;
    }
    if (undo(dbf, flush)) _vesk_shared_apply_end(dbf);
    else _vesk_shared_failed(dbf);
    _vesk_fatal(dbf, "write error");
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

int _vesk_journal_start(vesk_file_info *dbf, bool on, int64_t file_len) {
    auto *jr = new (std::nothrow) vesk_journal;
    if (jr == nullptr) return VESK_ERR_MALLOC;
    dbf->journal = jr;
    jr->file_len = file_len;
    if (!on) return 0;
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
    if (dbf->fast_write == 0 && vesk_io::sync_dir(jr->file) != 0) return VESK_ERR_FILE_OPEN;
    jr->on = true;
    jr->generation = first_generation(jr);
    return 0;
}

bool _vesk_journal_creation(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return true;
    std::vector<char> image(HEADER_LEN);
    seal(image, 0, 0, ++jr->generation, 0);
    if (!vesk_io::write_at(jr->file, image.data(), HEADER_LEN, 0)) return false;
    jr->hot = true;
    return dbf->fast_write != 0 || vesk_io::sync(jr->file) == 0;
}

void _vesk_journal_done(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || !jr->hot) return;
    if (invalidate(jr->file, dbf->fast_write == 0)) jr->hot = false;
}

void _vesk_journal_stop(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr) return;
    if (jr->file.fd >= 0) {
        vesk_io::close(jr->file);
        if (!jr->hot) vesk_io::unlink(jr->file.ops, jr->name.c_str());
    }
    delete jr->begin_state;
    delete jr;
    dbf->journal = nullptr;
}

namespace {

// Forgets every known region that [offset, offset + n) touches, but, with
// keep_exact, the one that is exactly that range.
void forget_overlapping(vesk_journal *jr, int64_t offset, int64_t n, bool keep_exact) {
    auto it = jr->known.lower_bound(offset - jr->known_span + 1);
    while (it != jr->known.end() && it->first < offset + n) {
        const int64_t len = static_cast<int64_t>(it->second.size());
        const bool exact = it->first == offset && len == n;
        if (overlaps(offset, n, it->first, len) && !(exact && keep_exact))
            it = jr->known.erase(it);
        else
            ++it;
    }
}

void keep_known(vesk_file_info *dbf, int64_t offset, std::vector<char> bytes) {
    vesk_journal *jr = dbf->journal;
    // Bounded by the cache: a region per cache entry and a few more.
    if (static_cast<int64_t>(jr->known.size()) > 2 * int64_t{dbf->cache_size} + 16) jr->known.clear();
    jr->known_span = std::max(jr->known_span, static_cast<int64_t>(bytes.size()));
    jr->known[offset] = std::move(bytes);
}

// True when [offset, offset + n) lies inside space that was free when the
// update began: its bytes then carried no meaning.
bool in_fresh_space(const vesk_journal *jr, int64_t offset, int64_t n) {
    for (const auto &f : jr->fresh)
        if (offset >= f.first && offset + n <= f.second) return true;
    return false;
}

} // namespace

void _vesk_journal_remember(vesk_file_info *dbf, int64_t offset, const void *bytes, int64_t n) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || !jr->held.empty()) return; // held writes: not the file's bytes
    try {
        forget_overlapping(jr, offset, n, true);
        const char *p = static_cast<const char *>(bytes);
        keep_known(dbf, offset, std::vector<char>(p, p + n));
    } catch (const std::bad_alloc &) {
        jr->known.clear();
    }
}

// Inside a transaction free space is journaled like everything else, so
// neither report is needed there.
void _vesk_journal_released(vesk_file_info *dbf, int64_t offset, int64_t n) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || jr->in_tx || n <= 0) return;
    try {
        span_insert(jr->released, offset, offset + n);
    } catch (const std::bad_alloc &) {
        _vesk_fatal(dbf, "malloc error");
    }
}

void _vesk_journal_allocated(vesk_file_info *dbf, int64_t offset, int64_t n) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || jr->in_tx || n <= 0) return;
    if (span_overlaps(jr->released, offset, offset + n)) return; // freed in this update: its bytes may matter
    try {
        jr->fresh.emplace_back(offset, offset + n);
    } catch (const std::bad_alloc &) {
        _vesk_fatal(dbf, "malloc error");
    }
}

bool _vesk_journal_hold(vesk_file_info *dbf, int64_t offset, const void *const *bufs, const int64_t *lens,
                        int count, bool region) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return false;
    if (!jr->active) {
        jr->active = true;
        jr->start_len = jr->file_len;
    }
    int64_t total = 0;
    for (int i = 0; i < count; i++) total += lens[i];
    // Inside a transaction free space is journaled too, so that a rollback
    // gives back the file of vesk_begin byte for byte.
    bool direct = offset >= jr->start_len || (!jr->in_tx && in_fresh_space(jr, offset, total));
    // The first write of this region in the update, and no direct write
    // over bytes already held back.
    const bool first = !span_overlaps(jr->held_spans, offset, offset + total);
    if (!first) direct = false;
    try {
        std::vector<char> bytes(static_cast<size_t>(total));
        char *p = bytes.data();
        for (int i = 0; i < count; i++) {
            if (lens[i] > 0) std::memcpy(p, bufs[i], static_cast<size_t>(lens[i]));
            p += lens[i];
        }
        // What the file holds of the region now is its old bytes.
        std::vector<char> old;
        auto k = jr->known.find(offset);
        const bool exact = k != jr->known.end() && static_cast<int64_t>(k->second.size()) == total;
        if (exact && first && !direct) old = std::move(k->second);
        forget_overlapping(jr, offset, total, false);
        if (region) keep_known(dbf, offset, bytes);
        if (direct) {
            // Past the old end (a rollback cuts it off) or in space that was
            // free when the update began: it may go out at once.
            jr->file_len = std::max(jr->file_len, offset + total);
            return false;
        }
        const bool has_old = !old.empty();
        jr->held.push_back(vesk_journal::held_write{offset, std::move(bytes), std::move(old)});
        const size_t index = jr->held.size() - 1;
        jr->held_bytes += total;
        span_insert(jr->held_spans, offset, offset + total);
        jr->held_at.emplace(offset, index);
        jr->held_longest = std::max(jr->held_longest, total);
        if (has_old) jr->held_first.emplace(offset, index);
    } catch (const std::bad_alloc &) {
        _vesk_fatal(dbf, "malloc error");
    }
    return true;
}

bool _vesk_journal_overlay(const vesk_file_info *dbf, int64_t offset, void *buf, int64_t n, int64_t got) {
    const vesk_journal *jr = dbf->journal;
    char *out = static_cast<char *>(buf);
    // Bytes past what the file gave must all come from held-back writes.
    std::vector<char> covered(static_cast<size_t>(n - got), 0);
    // The held writes that can reach the range, in the order they were made.
    std::vector<size_t> hits;
    for (auto it = jr->held_at.lower_bound(offset - jr->held_longest + 1);
         it != jr->held_at.end() && it->first < offset + n; ++it)
        hits.push_back(it->second);
    std::sort(hits.begin(), hits.end());
    for (size_t h : hits) {
        const auto &w = jr->held[h];
        const int64_t len = static_cast<int64_t>(w.bytes.size());
        if (!overlaps(offset, n, w.offset, len)) continue;
        const int64_t from = std::max(offset, w.offset), to = std::min(offset + n, w.offset + len);
        std::memcpy(out + (from - offset), w.bytes.data() + (from - w.offset), static_cast<size_t>(to - from));
        for (int64_t i = std::max(from, offset + got); i < to; i++) covered[static_cast<size_t>(i - offset - got)] = 1;
    }
    return std::all_of(covered.begin(), covered.end(), [](char c) { return c != 0; });
}

// Held-back writes of a transaction past this many bytes are written early.
int64_t held_limit(const vesk_file_info *dbf) {
    if (dbf->tx_buffer > 0) return dbf->tx_buffer;
    const int64_t cache = int64_t{dbf->cache_size} * (dbf->header != nullptr ? dbf->header->bucket_size : 0);
    return std::max<int64_t>(int64_t{1} << 20, cache);
}

void _vesk_journal_commit(vesk_file_info *dbf, bool flush) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return;
    if (!jr->in_tx) {
        // What this update released or took is history for the next one.
        jr->released.clear();
        jr->fresh.clear();
    }
    if (!jr->active) return;
    if (jr->in_tx) {
        // Inside a transaction: the commit waits for vesk_commit, and what
        // outgrows the bound goes out early, through the journal.
        // In the shared mode every write waits for the commit (shared.h).
        if (!_vesk_shared_holds_all(dbf) && jr->held_bytes > held_limit(dbf) && !write_out(dbf, flush)) {
            undo(dbf, flush);
            _vesk_fatal(dbf, "write error");
        }
        return;
    }
    jr->generation++;
    jr->segments = 0;
    jr->journal_len = 0;
    finish(dbf, flush);
}

void _vesk_journal_abandon(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return;
    if (jr->active || jr->in_tx) undo(dbf, dbf->fast_write == 0);
    jr->in_tx = false;
}

// ---- transactions ----------------------------------------------------------

int _vesk_tx_begin(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    auto *snap = new (std::nothrow) vesk_journal::snapshot;
    if (snap == nullptr) return VESK_ERR_MALLOC;
    try {
        const vesk_file_header &h = *dbf->header;
        const char *hp = reinterpret_cast<const char *>(dbf->header);
        snap->header.assign(hp, hp + h.block_size);
        const char *dp = reinterpret_cast<const char *>(dbf->dir);
        snap->dir.assign(dp, dp + h.dir_size);
        snap->had_cache = dbf->bucket_cache != nullptr;
        if (snap->had_cache) {
            const size_t bs = static_cast<size_t>(h.bucket_size);
            snap->images.resize(bs * static_cast<size_t>(dbf->cache_size));
            for (int i = 0; i < dbf->cache_size; i++) {
                std::memcpy(snap->images.data() + bs * static_cast<size_t>(i), dbf->bucket_cache[i].ca_bucket, bs);
                snap->adrs.push_back(dbf->bucket_cache[i].ca_adr);
            }
            snap->current = dbf->cache_entry != nullptr ? static_cast<int>(dbf->cache_entry - dbf->bucket_cache) : -1;
        }
    } catch (const std::bad_alloc &) {
        delete snap;
        return VESK_ERR_MALLOC;
    }
    snap->last_read = dbf->last_read;
    snap->bucket_dir = dbf->bucket_dir;
    jr->begin_state = snap;
    jr->in_tx = true;
    jr->active = true;
    jr->start_len = jr->file_len;
    jr->generation++;
    jr->segments = 0;
    jr->journal_len = 0;
    return 0;
}

void _vesk_tx_commit(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    const bool flush = dbf->fast_write == 0;
    delete jr->begin_state;
    jr->begin_state = nullptr;
    jr->in_tx = false;
    finish(dbf, flush);
}

void _vesk_tx_rollback(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    std::unique_ptr<vesk_journal::snapshot> snap(jr->begin_state);
    jr->begin_state = nullptr;
    jr->in_tx = false;
    bool nomem = false;
    if (!undo(dbf, dbf->fast_write == 0, &nomem)) _vesk_fatal(dbf, nomem ? "malloc error" : "write error");

    // The handle's images as they were at vesk_begin.
    std::memcpy(dbf->header, snap->header.data(), snap->header.size());
    {
        auto *dir = static_cast<vesk_off_t *>(std::malloc(snap->dir.size()));
        if (dir == nullptr) _vesk_fatal(dbf, "malloc error");
        std::memcpy(dir, snap->dir.data(), snap->dir.size());
        std::free(dbf->dir);
        dbf->dir = dir;
    }
    if (!snap->had_cache) {
        _vesk_drop_cache(dbf);
    } else {
        const size_t bs = static_cast<size_t>(dbf->header->bucket_size);
        for (int i = 0; i < dbf->cache_size; i++) _vesk_cache_set_adr(dbf, &dbf->bucket_cache[i], 0);
        for (int i = 0; i < dbf->cache_size; i++) {
            cache_elem &e = dbf->bucket_cache[i];
            std::memcpy(e.ca_bucket, snap->images.data() + bs * static_cast<size_t>(i), bs);
            _vesk_cache_set_adr(dbf, &e, snap->adrs[static_cast<size_t>(i)]);
            e.ca_changed = 0;
            e.ca_data.elem_loc = -1;
            e.ca_data.hash_val = -1;
        }
        dbf->cache_entry = snap->current >= 0 ? &dbf->bucket_cache[snap->current] : nullptr;
        dbf->bucket = dbf->cache_entry != nullptr ? dbf->cache_entry->ca_bucket : nullptr;
    }
    dbf->last_read = snap->last_read;
    dbf->bucket_dir = snap->bucket_dir;
    dbf->header_changed = dbf->directory_changed = dbf->bucket_changed = dbf->second_changed = 0;
    dbf->dir_lo = dbf->dir_hi = 0;
    dbf->dir_whole = 0;
}
