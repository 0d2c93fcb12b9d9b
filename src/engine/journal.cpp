// journal.cpp - see journal.h: holding back an update's in-place writes,
// the journal image and its commit, and the rollback of an interrupted
// update when a database is opened.
#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "extern.h"
#include "veskbyteorder.h"
#include "veskerrno.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'S', 'K', 'J', 'R', 'N', 'L'};
constexpr uint32_t VERSION = 1;
constexpr int64_t HEADER_LEN = 40;
constexpr int64_t ENTRY_LEN = 16;
// A journal larger than this is not trusted (nothing vesk writes comes close).
constexpr int64_t MAX_PAYLOAD = int64_t{1} << 32;

void put64(char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
}
uint64_t get64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

uint64_t fnv1a(uint64_t h, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}
constexpr uint64_t FNV_START = 0xcbf29ce484222325ULL;

// Fills in the header of a journal image whose payload follows it.
void seal(std::vector<char> &image, uint32_t count, int64_t start_len) {
    char *h = image.data();
    std::memcpy(h, MAGIC, 8);
    vesk_order::put32(h + 8, static_cast<int32_t>(VERSION));
    vesk_order::put32(h + 12, static_cast<int32_t>(count));
    put64(h + 16, static_cast<uint64_t>(start_len));
    put64(h + 24, static_cast<uint64_t>(image.size()) - HEADER_LEN);
    uint64_t sum = fnv1a(FNV_START, h, 32);
    sum = fnv1a(sum, h + HEADER_LEN, image.size() - HEADER_LEN);
    put64(h + 32, sum);
}

// Writes a journal image's old bytes back into the database and cuts it to
// its old length.  True when every step worked.
bool roll_back(int db_fd, const std::vector<char> &image, bool flush) {
    const char *h = image.data();
    const uint32_t count = static_cast<uint32_t>(vesk_order::get32(h + 12));
    const int64_t start_len = static_cast<int64_t>(get64(h + 16));
    int64_t at = HEADER_LEN;
    for (uint32_t i = 0; i < count; i++) {
        const int64_t off = static_cast<int64_t>(get64(h + at));
        const int64_t len = static_cast<int64_t>(get64(h + at + 8));
        if (!vesk_io::write_at(db_fd, h + at + ENTRY_LEN, len, off)) return false;
        at += ENTRY_LEN + len;
    }
    if (vesk_io::length(db_fd) != start_len && vesk_io::truncate(db_fd, start_len) != 0) return false;
    return !flush || vesk_io::sync(db_fd) == 0;
}

// Reads the journal open on fd; true when it is valid, with its image.
bool read_valid(int fd, std::vector<char> &image) {
    const int64_t len = vesk_io::length(fd);
    if (len < HEADER_LEN) return false;
    char h[HEADER_LEN];
    if (!vesk_io::read_at(fd, h, HEADER_LEN, 0) || std::memcmp(h, MAGIC, 8) != 0) return false;
    if (static_cast<uint32_t>(vesk_order::get32(h + 8)) != VERSION) return false;
    const uint32_t count = static_cast<uint32_t>(vesk_order::get32(h + 12));
    const uint64_t payload = get64(h + 24);
    if (payload > static_cast<uint64_t>(len - HEADER_LEN) || static_cast<int64_t>(payload) > MAX_PAYLOAD) return false;
    if (static_cast<int64_t>(get64(h + 16)) < 0) return false;
    try {
        image.assign(static_cast<size_t>(HEADER_LEN + static_cast<int64_t>(payload)), '\0');
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::memcpy(image.data(), h, HEADER_LEN);
    if (payload > 0 && !vesk_io::read_at(fd, image.data() + HEADER_LEN, static_cast<int64_t>(payload), HEADER_LEN))
        return false;
    uint64_t sum = fnv1a(FNV_START, h, 32);
    sum = fnv1a(sum, image.data() + HEADER_LEN, static_cast<size_t>(payload));
    if (sum != get64(h + 32)) return false;
    // Every entry lies inside the payload and at a sane offset.
    int64_t at = HEADER_LEN;
    for (uint32_t i = 0; i < count; i++) {
        if (at + ENTRY_LEN > static_cast<int64_t>(image.size())) return false;
        const uint64_t off = get64(image.data() + at), n = get64(image.data() + at + 8);
        if (off > static_cast<uint64_t>(VESK_MAX_OFFSET) || n > static_cast<uint64_t>(image.size()) ||
            at + ENTRY_LEN + static_cast<int64_t>(n) > static_cast<int64_t>(image.size()))
            return false;
        at += ENTRY_LEN + static_cast<int64_t>(n);
    }
    return true;
}

bool invalidate(int fd, bool flush) {
    static const char zeros[8] = {};
    return vesk_io::write_at(fd, zeros, 8, 0) && (!flush || vesk_io::sync(fd) == 0);
}

bool overlaps(int64_t a, int64_t an, int64_t b, int64_t bn) { return a < b + bn && b < a + an; }

} // namespace

std::string _vesk_journal_name(const char *db_name) { return std::string(db_name) + "-journal"; }

int _vesk_recover_on(const char *db_name, int db_fd) {
    const std::string name = _vesk_journal_name(db_name);
    int fd = vesk_sys::open_file(name.c_str(), O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        // A journal that cannot be opened for writing may still be valid.
        fd = vesk_sys::open_file(name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
        if (fd < 0) return errno == ENOENT ? 0 : VESK_ERR_NEEDS_ROLLBACK;
        std::vector<char> image;
        const bool valid = read_valid(fd, image);
        vesk_sys::close_file(fd);
        return valid ? VESK_ERR_NEEDS_ROLLBACK : 0;
    }
    std::vector<char> image;
    int code = 0;
    if (read_valid(fd, image)) {
        if (!roll_back(db_fd, image, true) || !invalidate(fd, true)) code = VESK_ERR_NEEDS_ROLLBACK;
    }
    vesk_sys::close_file(fd);
    return code;
}

int _vesk_recover_at_open(vesk_file_info *dbf) {
    if (dbf->read_write == 1) return _vesk_recover_on(dbf->name, dbf->desc);
    // A reader looks first, through a read-only descriptor.
    const std::string name = _vesk_journal_name(dbf->name);
    const int jfd = vesk_sys::open_file(name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (jfd < 0) return 0;
    std::vector<char> image;
    const bool valid = read_valid(jfd, image);
    vesk_sys::close_file(jfd);
    if (!valid) return 0;
    if (!dbf->file_locking) return VESK_ERR_NEEDS_ROLLBACK; // no lock to make the rollback safe
    // The rollback needs the file to itself and a writable descriptor.
    vesk_sys::lock(dbf->desc, LOCK_UN);
    int code = 0;
    const int rw = vesk_sys::open_file(dbf->name, O_RDWR | O_NOFOLLOW, 0);
    if (rw < 0) {
        code = VESK_ERR_NEEDS_ROLLBACK;
    } else {
        if (vesk_sys::lock(rw, LOCK_EX | LOCK_NB) != 0) {
            code = VESK_ERR_CANT_BE_READER;
        } else {
            code = _vesk_recover_on(dbf->name, rw);
            vesk_sys::lock(rw, LOCK_UN);
        }
        vesk_sys::close_file(rw);
    }
    if (vesk_sys::lock(dbf->desc, LOCK_SH | LOCK_NB) != 0 && code == 0) code = VESK_ERR_CANT_BE_READER;
    return code;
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
    int mode = vesk_sys::file_mode(dbf->desc);
    if (mode == 0) mode = 0600;
    jr->fd = vesk_sys::open_file(jr->name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
    if (jr->fd < 0) return VESK_ERR_FILE_OPEN;
    if (!vesk_sys::is_plain_file(jr->name.c_str())) {
        vesk_sys::close_file(jr->fd);
        jr->fd = -1;
        return VESK_ERR_FILE_OPEN;
    }
    jr->on = true;
    return 0;
}

bool _vesk_journal_creation(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return true;
    std::vector<char> image(HEADER_LEN);
    seal(image, 0, 0);
    if (!vesk_io::write_at(jr->fd, image.data(), HEADER_LEN, 0)) return false;
    jr->hot = true;
    return dbf->fast_write != 0 || vesk_io::sync(jr->fd) == 0;
}

void _vesk_journal_done(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || !jr->hot) return;
    if (invalidate(jr->fd, dbf->fast_write == 0)) jr->hot = false;
}

void _vesk_journal_stop(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr) return;
    if (jr->fd >= 0) {
        vesk_sys::close_file(jr->fd);
        if (!jr->hot) vesk_sys::unlink_file(jr->name.c_str());
    }
    delete jr;
    dbf->journal = nullptr;
}

bool _vesk_journal_hold(vesk_file_info *dbf, int64_t offset, const void *const *bufs, const int64_t *lens,
                        int count) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return false;
    if (!jr->active) {
        jr->active = true;
        jr->start_len = jr->file_len;
    }
    int64_t total = 0;
    for (int i = 0; i < count; i++) total += lens[i];
    bool direct = offset >= jr->start_len;
    for (size_t i = 0; direct && i < jr->held.size(); i++)
        direct = !overlaps(offset, total, jr->held[i].offset, static_cast<int64_t>(jr->held[i].bytes.size()));
    if (direct) {
        // Past the old end: a rollback cuts it off, so it may go out at once.
        jr->file_len = std::max(jr->file_len, offset + total);
        return false;
    }
    try {
        vesk_journal::held_write w{offset, std::vector<char>(static_cast<size_t>(total))};
        char *p = w.bytes.data();
        for (int i = 0; i < count; i++) {
            if (lens[i] > 0) std::memcpy(p, bufs[i], static_cast<size_t>(lens[i]));
            p += lens[i];
        }
        jr->held.push_back(std::move(w));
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
    for (const auto &w : jr->held) {
        const int64_t len = static_cast<int64_t>(w.bytes.size());
        if (!overlaps(offset, n, w.offset, len)) continue;
        const int64_t from = std::max(offset, w.offset), to = std::min(offset + n, w.offset + len);
        std::memcpy(out + (from - offset), w.bytes.data() + (from - w.offset), static_cast<size_t>(to - from));
        for (int64_t i = std::max(from, offset + got); i < to; i++) covered[static_cast<size_t>(i - offset - got)] = 1;
    }
    return std::all_of(covered.begin(), covered.end(), [](char c) { return c != 0; });
}

void _vesk_journal_commit(vesk_file_info *dbf, bool flush) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on || !jr->active) return;
    if (jr->held.empty()) {
        jr->active = false;
        if (flush) vesk_io::sync(dbf->desc);
        return;
    }
    // The regions to save: every held-back write's bytes below the old end,
    // merged where they meet.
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
        if (!vesk_io::read_at(dbf->desc, image.data() + at + ENTRY_LEN, len, m.first)) _vesk_fatal(dbf, "read error");
        at += ENTRY_LEN + len;
    }
    seal(image, static_cast<uint32_t>(merged.size()), jr->start_len);

    // The journal first; once it is complete the database may change.
    if (!vesk_io::write_at(jr->fd, image.data(), static_cast<int64_t>(image.size()), 0) ||
        (flush && vesk_io::sync(jr->fd) != 0))
        _vesk_fatal(dbf, "write error");
    jr->hot = true;
    bool ok = true;
    for (const auto &w : jr->held) {
        if (!vesk_io::write_at(dbf->desc, w.bytes.data(), static_cast<int64_t>(w.bytes.size()), w.offset)) {
            ok = false;
            break;
        }
        jr->file_len = std::max(jr->file_len, w.offset + static_cast<int64_t>(w.bytes.size()));
    }
    if (ok && flush && vesk_io::sync(dbf->desc) != 0) ok = false;
    if (ok && invalidate(jr->fd, flush)) {
        jr->hot = false;
        jr->held.clear();
        jr->active = false;
        return;
    }
    // Put the old bytes back now; when that fails too the journal stays
    // valid and the next opener does it.
    const int saved = errno;
    if (roll_back(dbf->desc, image, flush) && invalidate(jr->fd, flush)) {
        jr->hot = false;
        jr->file_len = jr->start_len;
    }
    jr->held.clear();
    jr->active = false;
    errno = saved;
    _vesk_fatal(dbf, "write error");
}

void _vesk_journal_abandon(vesk_file_info *dbf) {
    vesk_journal *jr = dbf->journal;
    if (jr == nullptr || !jr->on) return;
    jr->held.clear();
    if (jr->active && !jr->hot && jr->file_len > jr->start_len) {
        const int saved = errno;
        if (vesk_io::truncate(dbf->desc, jr->start_len) == 0) jr->file_len = jr->start_len;
        errno = saved;
    }
    jr->active = false;
}
