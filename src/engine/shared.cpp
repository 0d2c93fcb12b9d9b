// shared.cpp - see shared.h: the side file "<database>-shared" (its
// creation, trust checks and removal by the last user), the lock model of
// the shared mode, the writer's change counter, and the reader's refresh
// of its images (header, directory, cached buckets, the file itself after
// a reorganisation) and its view of a dead writer's interrupted update.
//
// Side file (host byte order; it is shared between the processes of one
// machine only, and never part of a closed database), one page: fourteen
// 64-bit words, the magic "VESKSHRD", the version 1, the change counter,
// the epoch (moved when readers must reload everything: a writer opened,
// or a reorganisation), the file generation (moved by a reorganisation),
// the database's length at the last commit, a copy's request that the
// writer wait before its next commit, the count of regions ever logged,
// the header's end of space and directory fields at the last commit (0
// until a writer publishes them), the count of regions logged once the
// commit being applied has logged its own, a spare word; then a ring of
// the regions the last commits wrote in place, each with the counter at
// which its commit became visible, from which a reader drops only the
// buckets and directory entries that changed, and by which a read call
// beside commits tells whether they touched what it read.
//
// Byte-range locks, each held by one open file description: on the side
// file, byte 0 shared by every user (the last one, who alone can take it
// exclusively, removes the file), byte 1 exclusive by the writer, byte 2
// exclusive by a copy holding the writer; on the database, byte 2^40
// exclusive by a shared writer and shared by a classic reader.
#include "shared.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cacheindex.h"
#include "explain.h"
#include "journal.h"
#include "pager.h"
#include "veskbyteorder.h"
#include "veskio.h"
#include "veskrange.h"
#include "vesksys.h"

namespace {

constexpr uint64_t MAGIC = 0x4452485348534556ULL; // "VESKSHRD" in a little-endian word
constexpr uint64_t VERSION = 1;
enum word {
    W_MAGIC, W_VERSION, W_COUNTER, W_EPOCH, W_FILE_GEN, W_LENGTH, W_HOLD, W_RING_HEAD,
    W_NEXT_BLOCK, W_DIR, W_DIR_SIZE, W_DIR_BITS, // the header's fields a reader follows, as last committed
    W_RING_WRITING, // the count of regions logged once the commit being applied has logged its own
    W_SPARE,
    W_COUNT
};
// The ring of regions the last commits wrote in place: two words an entry
// (the counter at which its commit became visible; offset << 32 | length).
constexpr uint64_t RING = 249;
constexpr size_t SIDE_LEN = (W_COUNT + 2 * RING) * sizeof(uint64_t);
static_assert(SIDE_LEN == 4096, "the side file is one page");
constexpr int64_t SIDE_PRESENCE = 0;   // shared by every user
constexpr int64_t SIDE_WRITER = 1;     // exclusive by the writer
constexpr int64_t SIDE_COPY = 2;       // exclusive by a copy that asked the writer to wait
constexpr int64_t DB_WRITER = int64_t{1} << 40; // on the database, past any offset of the format

} // namespace

struct vesk_shared {
    std::string name;          // "<database>-shared"
    int fd = -1;               // the side file, open read-write
    uint64_t *words = nullptr; // its mapping
    bool writer = false;
    bool applying = false;     // the writer made the counter odd
    // Reader: the counter the images belong to, the generations they were
    // built at, the counter of the last call that confirmed them (it ran
    // beside no commit, or the commits beside it wrote none of the bytes
    // it read), and whether they are that confirmed state brought up to
    // `seen` through the ring alone.  A refresh takes the regions since the
    // confirmed state, so what an unconfirmed one read again (directory
    // entries a commit may have torn) is read once more; only a reload of
    // everything that no call confirmed, or a refresh cut short, makes the
    // next refresh reload everything.
    uint64_t seen = ~uint64_t{0};
    uint64_t base = ~uint64_t{0};
    uint64_t seen_epoch = ~uint64_t{0};
    uint64_t seen_file_gen = 0;
    bool trusted = false;
    uint64_t overlay_for = ~uint64_t{0}; // the odd counter the overlay's old bytes belong to
    // The bytes the tracked call's body noted, and whether it noted more
    // than fit (then it runs again, as an untracked call does).
    static constexpr int NOTES = 32;
    bool tracking = false, overflow = false;
    int notes = 0;
    std::pair<int64_t, int64_t> noted[NOTES];
};

namespace {

std::atomic_ref<uint64_t> at(vesk_shared *s, word w) { return std::atomic_ref<uint64_t>(s->words[w]); }
// The header's fields a reader follows, for the next even counter.
void publish_header(vesk_shared *s, const vesk_file_header *h) {
    if (h == nullptr) return;
    at(s, W_NEXT_BLOCK).store(static_cast<uint32_t>(h->next_block), std::memory_order_relaxed);
    at(s, W_DIR).store(static_cast<uint32_t>(h->dir), std::memory_order_relaxed);
    at(s, W_DIR_SIZE).store(static_cast<uint32_t>(h->dir_size), std::memory_order_relaxed);
    at(s, W_DIR_BITS).store(static_cast<uint32_t>(h->dir_bits), std::memory_order_relaxed);
}

std::atomic_ref<uint64_t> ring(vesk_shared *s, uint64_t entry, int part) {
    return std::atomic_ref<uint64_t>(s->words[W_COUNT + 2 * (entry % RING) + static_cast<uint64_t>(part)]);
}

int refuse(int code, const std::string &detail) {
    _vesk_explain_set(detail);
    return code;
}

// Who may have made the side file: as for the journal, the database's owner,
// this user, the superuser, or, for a group-writable database, its group.
bool trusted_owner(const vesk_sys::file_identity &f, const vesk_sys::file_identity &db) {
    const int64_t me = vesk_sys::effective_uid();
    return f.uid == db.uid || f.uid == me || f.uid == 0 || ((db.mode & 020) != 0 && f.gid == db.gid);
}

// A new, initialised side file under `name` for a database db_len bytes
// long: made under a name of its own
// and linked into place, so that no user ever maps one half written.  1
// when this call made it, 0 when another user was first, -1 (errno) on a
// failure.
int create_side(const std::string &name, const vesk_sys::file_identity &db, int64_t db_len) {
    // A name of this process and call alone.
    static std::atomic<uint64_t> names{0};
    const std::string tmp = name + "." + std::to_string(vesk_range::process_id()) + "." + std::to_string(names.fetch_add(1));
    const int mode = db.mode != 0 ? db.mode & 0666 : 0600;
    const int fd = vesk_sys::open_file(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    if (db.has_owner && (db.mode & 020) != 0) vesk_sys::set_group(fd, db.gid);
    // Until a writer publishes, the database is as long as it is now.
    uint64_t image[SIDE_LEN / 8] = {MAGIC, VERSION, 0, 0, 0, static_cast<uint64_t>(db_len), 0, 0};
    int made = -1;
    if (vesk_io::write_at(fd, image, SIDE_LEN, 0)) {
        made = vesk_range::link(tmp.c_str(), name.c_str()) == 0 ? 1 : (errno == EEXIST ? 0 : -1);
    }
    const int saved = errno;
    vesk_sys::unlink_file(tmp.c_str());
    vesk_sys::close_file(fd);
    errno = saved;
    return made;
}

// Opens, checks and maps the side file, creating it when absent, and takes
// the presence lock: 0 or the code of the refusal.
int open_side(vesk_file_info *dbf, vesk_shared *s) {
    vesk_sys::file_identity db;
    if (!vesk_sys::identify(dbf->file.fd, db)) return refuse(VESK_ERR_FILE_OPEN, "the database cannot be examined");
    for (int attempt = 0; attempt < 2000; attempt++) {
        if (attempt > 0) vesk_range::pause_ms(1);
        const int fd = vesk_sys::open_file(s->name.c_str(), O_RDWR | O_NOFOLLOW, 0);
        if (fd < 0) {
            if (errno != ENOENT) {
                if (errno == ELOOP) return refuse(VESK_ERR_BAD_JOURNAL, "side file \"" + s->name + "\" is a symbolic link");
                return refuse(VESK_ERR_FILE_OPEN, "side file \"" + s->name + "\" cannot be opened: " + std::strerror(errno));
            }
            if (create_side(s->name, db, vesk_io::length(dbf->file)) < 0)
                return refuse(VESK_ERR_FILE_OPEN, "side file \"" + s->name + "\" cannot be created: " + std::strerror(errno));
            continue;
        }
        vesk_sys::file_identity f;
        uint64_t head[2] = {0, 0};
        const bool known = vesk_sys::identify(fd, f);
        const char *bad = nullptr;
        if (!known || !f.regular) bad = "is not a regular file";
        else if (f.device == db.device && f.inode == db.inode) bad = "is the database itself";
        else if (f.has_owner && !trusted_owner(f, db)) bad = "belongs to a user who may not write the database";
        else if (vesk_io::length(fd) < static_cast<int64_t>(SIDE_LEN) || !vesk_io::read_at(fd, head, 16, 0) ||
                 head[0] != MAGIC || head[1] != VERSION)
            bad = "is not one the library made";
        if (bad == nullptr && f.links != 1) {
            // Another user links a new one into place at this moment, or it
            // is a hard link to some other file.
            vesk_sys::close_file(fd);
            if (attempt < 50) continue;
            bad = "has more than one name";
        }
        if (bad != nullptr) {
            if (fd >= 0) vesk_sys::close_file(fd);
            return refuse(VESK_ERR_BAD_JOURNAL, "side file \"" + s->name + "\" " + bad);
        }
        // The last user removes the file while it holds the presence lock
        // exclusively: wait for that, then start again with a new one.
        if (vesk_range::lock(fd, SIDE_PRESENCE, false) != 0 || !vesk_sys::names_open_file(s->name.c_str(), fd)) {
            vesk_sys::close_file(fd);
            continue;
        }
        void *m = vesk_range::map(fd, SIDE_LEN);
        if (m == nullptr) {
            vesk_sys::close_file(fd);
            return refuse(VESK_ERR_FILE_OPEN, "side file \"" + s->name + "\" cannot be mapped: " + std::strerror(errno));
        }
        s->fd = fd;
        s->words = static_cast<uint64_t *>(m);
        return 0;
    }
    return refuse(VESK_ERR_FILE_OPEN, "side file \"" + s->name + "\" keeps changing");
}

void close_side(vesk_shared *s) {
    if (s->words != nullptr) vesk_range::unmap(s->words, SIDE_LEN);
    s->words = nullptr;
    if (s->fd >= 0) vesk_sys::close_file(s->fd);
    s->fd = -1;
}

bool writer_alive(vesk_shared *s) { return vesk_range::held_exclusive(s->fd, SIDE_WRITER) != 0; }

// The journal of a writer that died while applying an update, as held-back
// writes of the reader's own (in its pager, which never writes them): the old bytes of
// every region it lists, laid over the file's bytes by every read, and the
// file's length before the update.  No valid journal means that the file
// holds a committed state (the writer died before the journal was complete
// or after it was invalidated).
constexpr char JMAGIC[8] = {'V', 'E', 'S', 'K', 'J', 'R', 'N', 'L'};
constexpr int64_t JHEADER = 56;

uint64_t get64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

struct old_region {
    int64_t offset;
    std::vector<char> bytes;
};

// The valid run of segments of the journal open on fd, as regions in the
// order a rollback writes them; false when it holds no commit in progress.
bool read_journal(int fd, std::vector<old_region> &regions, int64_t &start_len) {
    const int64_t len = vesk_io::length(fd);
    std::vector<std::vector<old_region>> segments;
    int64_t pos = 0;
    uint64_t generation = 0;
    for (uint32_t index = 0; len - pos >= JHEADER; index++) {
        char h[JHEADER];
        if (!vesk_io::read_at(fd, h, JHEADER, pos) || std::memcmp(h, JMAGIC, 8) != 0) break;
        if (static_cast<uint32_t>(vesk_order::get32(h + 40)) != index) break;
        if (index > 0 && get64(h + 32) != generation) break;
        const uint64_t payload = get64(h + 24);
        if (payload > static_cast<uint64_t>(len - pos - JHEADER) || payload > (uint64_t{1} << 32)) break;
        std::vector<char> body(static_cast<size_t>(payload));
        if (payload > 0 && !vesk_io::read_at(fd, body.data(), static_cast<int64_t>(payload), pos + JHEADER)) break;
        if (!_vesk_journal_sum_ok(h, body.data(), body.size())) break;
        const uint32_t count = static_cast<uint32_t>(vesk_order::get32(h + 12));
        std::vector<old_region> seg;
        size_t p = 0;
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; i++) {
            if (body.size() - p < 16) {
                ok = false;
                break;
            }
            const uint64_t off = get64(body.data() + p), n = get64(body.data() + p + 8);
            p += 16;
            if (off > static_cast<uint64_t>(VESK_MAX_OFFSET) || n > body.size() - p) {
                ok = false;
                break;
            }
            seg.push_back(old_region{static_cast<int64_t>(off), std::vector<char>(body.data() + p, body.data() + p + n)});
            p += static_cast<size_t>(n);
        }
        if (!ok) break;
        if (index == 0) {
            generation = get64(h + 32);
            start_len = static_cast<int64_t>(get64(h + 16));
        }
        segments.push_back(std::move(seg));
        pos += JHEADER + static_cast<int64_t>(payload);
    }
    if (segments.empty()) return false;
    // The last segment first, so that the oldest bytes of a region written
    // twice are laid over last and win.
    for (size_t i = segments.size(); i-- > 0;)
        for (auto &r : segments[i]) regions.push_back(std::move(r));
    return true;
}

// True when the database's journal holds an update in progress.
bool journal_valid(vesk_file_info *dbf) {
    const std::string jname = _vesk_journal_name(dbf->name);
    const int fd = vesk_sys::open_file(jname.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    std::vector<old_region> regions;
    int64_t start_len = 0;
    const bool valid = read_journal(fd, regions, start_len);
    vesk_sys::close_file(fd);
    return valid;
}

bool has_overlay(const vesk_file_info *dbf) { return dbf->shared->overlay_for != ~uint64_t{0}; }

void drop_overlay(vesk_file_info *dbf) {
    if (dbf->pager != nullptr) {
        vesk_pager *pg = dbf->pager;
        pg->held.clear();
        std::vector<char>().swap(pg->bytes);
        pg->held_bytes = 0;
        pg->held_longest = 0;
    }
    dbf->shared->overlay_for = ~uint64_t{0};
}

// Lays the dead writer's old bytes over the reader's reads (see above).
void load_overlay(vesk_file_info *dbf, uint64_t c) {
    vesk_shared *s = dbf->shared;
    if (s->overlay_for == c) return;
    drop_overlay(dbf);
    const std::string jname = _vesk_journal_name(dbf->name);
    const int fd = vesk_sys::open_file(jname.c_str(), O_RDONLY | O_NOFOLLOW, 0);
    std::vector<old_region> regions;
    int64_t start_len = 0;
    bool valid = false;
    if (fd >= 0) {
        vesk_sys::file_identity f;
        valid = vesk_sys::identify(fd, f) && f.regular && f.links == 1 && read_journal(fd, regions, start_len);
        vesk_sys::close_file(fd);
    }
    // The reader's pager (one without a journal, which writes nothing)
    // holds the old bytes as its held regions: every read lays them over
    // the file's, in order, so the oldest bytes of a region win.
    const int64_t len = valid ? start_len : vesk_io::length(dbf->file);
    if (dbf->pager == nullptr && _vesk_pager_start(dbf, false, len) != 0) throw std::bad_alloc();
    vesk_pager *pg = dbf->pager;
    pg->file_len = len;
    for (auto &r : regions) {
        const int64_t n = static_cast<int64_t>(r.bytes.size());
        pg->held.push_back(vesk_pager::region{r.offset, n, pg->bytes.size(), -1});
        pg->bytes.insert(pg->bytes.end(), r.bytes.begin(), r.bytes.end());
        pg->held_bytes += n;
        pg->held_longest = std::max(pg->held_longest, n);
    }
    s->overlay_for = c;
}

// The regions of the commits that became visible after counter `since` up
// to counter `upto`, newest first, to f (which returns false to stop);
// false when the ring no longer holds all of them, or when a commit that
// began meanwhile may have rewritten a slot read (a reader that stalled:
// the writer went round the ring beneath it).  A reader that scans at an
// even counter and finds it unchanged afterwards needs no more; one that
// found it moved relies on this answer.
template <class F> bool scan_ring(vesk_shared *s, uint64_t since, uint64_t upto, F &&f) {
    const uint64_t head = at(s, W_RING_HEAD).load(std::memory_order_acquire);
    uint64_t low = head; // the oldest entry read
    bool complete = true;
    for (uint64_t j = head; j-- > 0;) {
        if (head - j > RING) {
            complete = false;
            break;
        }
        low = j;
        const uint64_t tag = ring(s, j, 0).load(std::memory_order_acquire);
        if (tag <= since) break;
        if (tag > upto) continue; // a later commit's
        const uint64_t where = ring(s, j, 1).load(std::memory_order_acquire);
        if (!f(static_cast<int64_t>(where >> 32), static_cast<int64_t>(where & 0xffffffffu))) break;
    }
    // A slot read that a later commit rewrote shows in the count it
    // published before writing it: entry e takes the slot of entry e - RING.
    return complete && at(s, W_RING_WRITING).load(std::memory_order_acquire) <= low + RING;
}

// Opens the file that now has the database's name (a reorganisation
// replaced it) and takes its shared lock in place of the old file's.
vesk_status reopen(vesk_file_info *dbf) {
    for (int attempt = 0;; attempt++) {
        vesk_file f = vesk_sys::open_file(dbf->file.ops, dbf->name, O_RDONLY, 0);
        if (f.fd >= 0 && vesk_io::lock(f, LOCK_SH | LOCK_NB) == 0) {
            vesk_io::lock(dbf->file, LOCK_UN);
            vesk_io::close(dbf->file);
            dbf->file.fd = f.fd;
            dbf->desc = f.fd;
            return vesk_status::success();
        }
        if (f.fd >= 0) vesk_io::close(f);
        if (attempt >= 2000) return vesk_status::io("reopen error", errno);
        vesk_range::pause_ms(1);
    }
}

// Reads the header again through the engine's reads (a dead writer's old
// bytes laid over): its fixed part always, since the end of the file's
// space (next_block) bounds every bucket's check; the whole block and the
// directory when the directory moved or changed, or the images were never
// confirmed.  Damage here is what a torn read looks like; the caller's
// counter check decides.
vesk_status reload_images(vesk_file_info *dbf, bool whole) {
    vesk_file_header fixed;
    if (vesk_status s = _vesk_pager_read(dbf, 0, &fixed, sizeof fixed); !s) return s;
    vesk_order::words(&fixed, sizeof fixed);
    if (fixed.header_magic != VESK_HEADER_MAGIC || !vesk_geometry_fits(fixed) || !vesk_dir_fits_bits(fixed))
        return vesk_status::damaged("damaged header");
    const vesk_file_header *h = dbf->header;
    if (!whole && h != nullptr && h->block_size == fixed.block_size && h->dir == fixed.dir &&
        h->dir_size == fixed.dir_size && h->dir_bits == fixed.dir_bits) {
        std::memcpy(dbf->header, &fixed, sizeof fixed);
        return vesk_status::success();
    }
    vesk_buffer<vesk_file_header> header = vesk_zeroed<vesk_file_header>(static_cast<size_t>(fixed.block_size));
    vesk_buffer<vesk_off_t> dir = vesk_zeroed<vesk_off_t>(static_cast<size_t>(fixed.dir_size));
    if (header == nullptr || dir == nullptr) return vesk_status::nomem("malloc error");
    if (vesk_status s = _vesk_pager_read(dbf, 0, header.get(), fixed.block_size); !s) return s;
    vesk_order::words(header.get(), static_cast<size_t>(fixed.block_size));
    if (vesk_status s = _vesk_pager_read(dbf, fixed.dir, dir.get(), fixed.dir_size); !s) return s;
    vesk_order::words(dir.get(), static_cast<size_t>(fixed.dir_size));
    if (h == nullptr || h->bucket_size != fixed.bucket_size || h->bucket_elems != fixed.bucket_elems)
        _vesk_drop_cache(dbf);
    std::free(dbf->header);
    std::free(dbf->dir);
    dbf->header = header.release();
    dbf->dir = dir.release();
    return vesk_status::success();
}

} // namespace

int _vesk_shared_attach(vesk_file_info *dbf, int kind, int flags) {
    if (!vesk_range::supported())
        return refuse(VESK_ERR_FILE_OPEN, "the shared mode (VESK_OPEN_SHARED) is not available on this system");
    if (flags & VESK_OPEN_NOLOCK) return refuse(VESK_ERR_FILE_OPEN, "the shared mode needs locks (no VESK_OPEN_NOLOCK)");
    if (kind == 1 && (flags & VESK_OPEN_NOJOURNAL))
        return refuse(VESK_ERR_FILE_OPEN, "a writer in the shared mode needs its journal (no VESK_OPEN_NOJOURNAL)");
    if (vesk_io::lock(dbf->file, LOCK_SH | LOCK_NB) != 0) return kind == 0 ? VESK_ERR_CANT_BE_READER : VESK_ERR_CANT_BE_WRITER;
    if (kind == 1 && vesk_range::lock(dbf->file.fd, DB_WRITER, true) != 0) return VESK_ERR_CANT_BE_WRITER;
    auto *s = new (std::nothrow) vesk_shared;
    if (s == nullptr) return VESK_ERR_MALLOC;
    try {
        s->name = std::string(dbf->name) + "-shared";
    } catch (const std::bad_alloc &) {
        delete s;
        return VESK_ERR_MALLOC;
    }
    if (int code = open_side(dbf, s)) {
        delete s;
        return code;
    }
    if (kind == 1 && vesk_range::lock(s->fd, SIDE_WRITER, true) != 0) {
        close_side(s);
        delete s;
        return VESK_ERR_CANT_BE_WRITER;
    }
    s->writer = kind == 1;
    dbf->shared = s;
    return 0;
}

int _vesk_shared_classic(vesk_file_info *dbf) {
    if (!dbf->file_locking || dbf->read_write != 0) return 0;
    // Where byte-range locks do not work the classic reader goes on as before.
    if (vesk_range::lock(dbf->file.fd, DB_WRITER, false) != 0 && (errno == EAGAIN || errno == EACCES))
        return VESK_ERR_CANT_BE_READER;
    return 0;
}

bool _vesk_shared_reader(const vesk_file_info *dbf) { return dbf->shared != nullptr && !dbf->shared->writer; }

void _vesk_shared_open_begin(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || !s->writer) return;
    if ((at(s, W_COUNTER).load() & 1) == 0) at(s, W_COUNTER).fetch_add(1);
    s->applying = true;
}

void _vesk_shared_open_end(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || !s->writer || !s->applying) return;
    at(s, W_LENGTH).store(static_cast<uint64_t>(vesk_io::length(dbf->file)), std::memory_order_relaxed);
    publish_header(s, dbf->header);
    at(s, W_EPOCH).fetch_add(1); // readers reload everything
    at(s, W_COUNTER).fetch_add(1); // even: the new state is published
    s->applying = false;
}

int _vesk_shared_load(vesk_file_info *dbf, int (*load)(vesk_file_info *, int64_t)) {
    vesk_shared *s = dbf->shared;
    for (;;) {
        const uint64_t c = _vesk_shared_wait(dbf);
        // A dead writer's update waits for its rollback by the next writer;
        // so does a classic writer's that a crash interrupted (the counter
        // knows nothing of it: its journal is valid, and no writer lives).
        if ((c & 1) || (!writer_alive(s) && journal_valid(dbf))) {
            _vesk_explain_set("an interrupted update waits for the next writer's rollback");
            return VESK_ERR_NEEDS_ROLLBACK;
        }
        std::free(dbf->header);
        std::free(dbf->dir);
        dbf->header = nullptr;
        dbf->dir = nullptr;
        const uint64_t epoch = at(s, W_EPOCH).load(std::memory_order_relaxed);
        const uint64_t file_gen = at(s, W_FILE_GEN).load(std::memory_order_relaxed);
        const int code = load(dbf, vesk_io::length(dbf->file));
        if (at(s, W_COUNTER).load() != c) continue;
        if (code == 0) {
            s->base = c;
            s->seen = c;
            s->seen_epoch = epoch;
            s->seen_file_gen = file_gen;
            s->trusted = true;
        }
        return code;
    }
}

void _vesk_shared_detach(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr) return;
    if (s->writer) {
        _vesk_shared_open_end(dbf); // an open that failed part-way
        vesk_range::unlock(s->fd, SIDE_WRITER);
        vesk_range::unlock(dbf->file.fd, DB_WRITER);
    } else if (has_overlay(dbf)) {
        drop_overlay(dbf);
    }
    // The last user: nobody else holds the presence lock.  Each user lets
    // go of its own first, so that of users closing at once the last to
    // try finds none left (asking with its own held, each would find the
    // other's and none would remove the file).
    vesk_range::unlock(s->fd, SIDE_PRESENCE);
    if (vesk_range::lock(s->fd, SIDE_PRESENCE, true) == 0 && vesk_sys::names_open_file(s->name.c_str(), s->fd))
        vesk_sys::unlink_file(s->name.c_str());
    close_side(s);
    delete s;
    dbf->shared = nullptr;
}

void _vesk_shared_apply_begin(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || !s->writer || dbf->pager == nullptr || dbf->pager->held.empty()) return;
    // A copy that could not finish between two commits holds the writer
    // back for as long as it copies; a copy that died holds nothing.
    while (at(s, W_HOLD).load() != 0) {
        if (vesk_range::held_exclusive(s->fd, SIDE_COPY) == 0) {
            at(s, W_HOLD).store(0);
            break;
        }
        vesk_range::pause_ms(1);
    }
    s->applying = true;
    const uint64_t odd = at(s, W_COUNTER).fetch_add(1) + 1; // odd: the database is changing
    // The regions this commit writes in place, for the readers' refresh; a
    // commit of more than the ring holds marks it overrun.
    // The count of regions once these are in goes out first, so that a
    // reader who read a slot this commit rewrites learns it (scan_ring).
    const auto &held = dbf->pager->held;
    uint64_t head = at(s, W_RING_HEAD).load(std::memory_order_relaxed);
    const bool overrun = held.size() > RING;
    const uint64_t next = overrun ? head + RING + 1 : head + held.size();
    // (Slots are stored with release and loaded with acquire: a reader who
    // loads a slot's new value sees the count stored before it.)
    at(s, W_RING_WRITING).store(next, std::memory_order_relaxed);
    if (!overrun) {
        for (const auto &w : held) {
            const uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(w.len), 0xffffffffu);
            ring(s, head, 0).store(odd + 1, std::memory_order_release);
            ring(s, head, 1).store(static_cast<uint64_t>(w.offset) << 32 | len, std::memory_order_release);
            head++;
        }
    } else {
        // Every slot this commit's, empty: a reader's scan goes past them
        // all and finds the ring short of its commits (an older slot's
        // counter would stop it as if there were none).
        for (uint64_t e = next - RING; e < next; e++) {
            ring(s, e, 0).store(odd + 1, std::memory_order_release);
            ring(s, e, 1).store(0, std::memory_order_release);
        }
    }
    at(s, W_RING_HEAD).store(next, std::memory_order_release);
}

void _vesk_shared_apply_end(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || !s->writer || !s->applying) return;
    at(s, W_LENGTH).store(static_cast<uint64_t>(dbf->pager->file_len), std::memory_order_relaxed);
    publish_header(s, dbf->header);
    s->applying = false;
    at(s, W_COUNTER).fetch_add(1);
}

void _vesk_shared_failed(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || !s->writer || !s->applying) return;
    // The journal stays valid: readers serve the state before from it.
    s->applying = false;
    vesk_range::unlock(s->fd, SIDE_WRITER);
    vesk_range::unlock(dbf->file.fd, DB_WRITER);
}

bool _vesk_shared_holds_all(const vesk_file_info *dbf) { return dbf->shared != nullptr; }

void _vesk_shared_replaced(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr) return;
    // The new file is locked exclusively: the writer's byte first, then the
    // whole-file lock becomes shared, so that no classic reader gets between.
    vesk_range::lock(dbf->file.fd, DB_WRITER, true);
    vesk_io::lock(dbf->file, LOCK_SH | LOCK_NB);
    at(s, W_COUNTER).fetch_add(1);
    at(s, W_LENGTH).store(static_cast<uint64_t>(vesk_io::length(dbf->file)), std::memory_order_relaxed);
    publish_header(s, dbf->header);
    at(s, W_EPOCH).fetch_add(1);
    at(s, W_FILE_GEN).fetch_add(1);
    at(s, W_COUNTER).fetch_add(1);
}

void _vesk_shared_copy_hold(vesk_file_info *dbf, bool on) {
    vesk_shared *s = dbf->shared;
    if (s == nullptr || s->writer) return;
    if (!on) {
        at(s, W_HOLD).store(0);
        vesk_range::unlock(s->fd, SIDE_COPY);
        return;
    }
    while (vesk_range::lock(s->fd, SIDE_COPY, true) != 0) vesk_range::pause_ms(1);
    at(s, W_HOLD).store(1);
}

int64_t _vesk_shared_length(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    if (has_overlay(dbf)) return dbf->pager->file_len; // a dead writer's: the length before
    return static_cast<int64_t>(at(s, W_LENGTH).load(std::memory_order_relaxed));
}

uint64_t _vesk_shared_wait(vesk_file_info *dbf) {
    vesk_shared *s = dbf->shared;
    for (unsigned spins = 0;; spins++) {
        const uint64_t c = at(s, W_COUNTER).load(std::memory_order_acquire);
        if ((c & 1) == 0) return c;
        if (spins % 64 == 63 && !writer_alive(s)) return c;
        if (spins < 4096) std::this_thread::yield();
        else vesk_range::pause_ms(1);
    }
}

vesk_status _vesk_shared_refresh(vesk_file_info *dbf, uint64_t c) {
    vesk_shared *s = dbf->shared;
    if (c == s->seen) return vesk_status::success();
    const bool was_trusted = s->trusted;
    s->trusted = false;
    const uint64_t file_gen = at(s, W_FILE_GEN).load(std::memory_order_relaxed);
    const uint64_t epoch = at(s, W_EPOCH).load(std::memory_order_relaxed);
    // The regions the commits since the images' own wrote in place, from
    // the ring; everything again when they are not all there (or the file
    // was replaced, a writer opened, a dead writer's journal is involved).
    bool whole = !was_trusted || epoch != s->seen_epoch || file_gen != s->seen_file_gen || (c & 1) != 0 ||
                 has_overlay(dbf);
    std::vector<std::pair<int64_t, int64_t>> regions;
    if (!whole) {
        whole = !scan_ring(s, s->base, c, [&](int64_t off, int64_t len) {
            regions.emplace_back(off, len);
            return true;
        });
    }
    if (file_gen != s->seen_file_gen)
        if (vesk_status st = reopen(dbf); !st) return st;
    if (c & 1) load_overlay(dbf, c);
    else if (has_overlay(dbf)) drop_overlay(dbf);
    const int32_t dir = dbf->header != nullptr ? dbf->header->dir : 0;
    const int32_t dir_size = dbf->header != nullptr ? dbf->header->dir_size : 0;
    // The header's fields as the writer published them spare a read of it;
    // a directory that moved, or nothing published yet, reads it.
    vesk_file_header *h = dbf->header;
    if (!whole && h != nullptr && at(s, W_DIR_SIZE).load(std::memory_order_relaxed) == static_cast<uint32_t>(h->dir_size) &&
        at(s, W_DIR).load(std::memory_order_relaxed) == static_cast<uint32_t>(h->dir) &&
        at(s, W_DIR_BITS).load(std::memory_order_relaxed) == static_cast<uint32_t>(h->dir_bits))
        h->next_block = static_cast<int32_t>(at(s, W_NEXT_BLOCK).load(std::memory_order_relaxed));
    else if (vesk_status st = reload_images(dbf, whole); !st)
        return st;
    whole = whole || dbf->header->dir != dir || dbf->header->dir_size != dir_size;
    if (whole) _vesk_shared_note(dbf, dbf->header->dir, dbf->header->dir_size);
    // The regions the commits logged: directory entries rewritten are read
    // again (whether or not a bucket was ever cached), and the buckets they
    // named, and the cached buckets the regions overlap, leave the cache.
    const bool cached = dbf->bucket_cache != nullptr;
    auto forget = [&](cache_elem &e) {
        _vesk_cache_set_adr(dbf, &e, 0);
        e.ca_changed = 0;
    };
    const int64_t bs = dbf->header->bucket_size;
    for (const auto &[off, len] : regions) {
        const int64_t d = dbf->header->dir, entries = dbf->header->dir_size / 4;
        const int64_t lo = std::max<int64_t>(0, (off - d) / 4), hi = std::min(entries, (off + len - d + 3) / 4);
        if (!whole && off < d + 4 * entries && d < off + len && lo < hi) {
            if (cached)
                for (int64_t i = lo; i < hi; i++) {
                    const int hit = _vesk_cache_find(dbf, dbf->dir[i]);
                    if (hit >= 0) forget(dbf->bucket_cache[hit]);
                }
            if (vesk_status st = _vesk_pager_read(dbf, d + 4 * lo, dbf->dir + lo, 4 * (hi - lo)); !st) return st;
            _vesk_shared_note(dbf, d + 4 * lo, 4 * (hi - lo));
            vesk_order::words(dbf->dir + lo, static_cast<size_t>(4 * (hi - lo)));
        }
        if (cached)
            for (int i = 0; i < dbf->cache_size; i++) {
                cache_elem &e = dbf->bucket_cache[i];
                if (e.ca_adr != 0 && e.ca_adr < off + len && off < e.ca_adr + bs) forget(e);
            }
    }
    if (cached) {
        // Records may change in place (a replacement of the same size):
        // no record stays cached across a commit.
        for (int i = 0; i < dbf->cache_size; i++) {
            cache_elem &e = dbf->bucket_cache[i];
            if (whole) forget(e);
            e.ca_data.elem_loc = -1;
            e.ca_data.hash_val = -1;
        }
    }
    s->seen = c;
    s->seen_epoch = epoch;
    s->seen_file_gen = file_gen;
    s->trusted = !whole;
    return vesk_status::success();
}

namespace {
// The images are right for counter c: the base of the next refreshes.
void confirm(vesk_shared *s, uint64_t c) {
    if (s->seen != c) return;
    s->trusted = true;
    s->base = c;
}
} // namespace

void _vesk_shared_track(vesk_file_info *dbf, bool on) {
    vesk_shared *s = dbf->shared;
    s->tracking = on;
    if (on) {
        s->notes = 0;
        s->overflow = false;
    }
}

void _vesk_shared_note(vesk_file_info *dbf, int64_t offset, int64_t len) {
    vesk_shared *s = dbf->shared;
    if (!s->tracking) return;
    if (s->notes == vesk_shared::NOTES) {
        s->overflow = true;
        return;
    }
    s->noted[s->notes++] = {offset, len};
}

// The body read at counter c, from images brought up to c and from the
// file.  Every byte of the file that a later commit changes, while a state
// that reaches it through the bytes noted is current, lies in a region that
// commit logged (space it takes that was free, or past the end, is reached
// only through bytes it rewrote in place, or a header whose directory
// fields moved): so when the commits after c up to an even counter c2
// logged no region over a noted byte, the header's directory fields are
// still the images' and the file is the same one, what the body read is
// what state c2 holds, and its answer is c2's as well as c's.
bool _vesk_shared_untouched(vesk_file_info *dbf, uint64_t c) {
    vesk_shared *s = dbf->shared;
    if (s->overflow || (c & 1) != 0 || has_overlay(dbf) || dbf->header == nullptr) return false;
    for (int attempt = 0; attempt < 4; attempt++) {
        const uint64_t c2 = _vesk_shared_wait(dbf);
        if (c2 & 1) return false; // a dead writer's: the reader turns to the state before
        const vesk_file_header *h = dbf->header;
        // Acquire loads here and in the scan: none moves past the
        // counter's last load, which tells that they ran beside no commit.
        if (at(s, W_EPOCH).load(std::memory_order_acquire) != s->seen_epoch ||
            at(s, W_FILE_GEN).load(std::memory_order_acquire) != s->seen_file_gen ||
            at(s, W_DIR).load(std::memory_order_acquire) != static_cast<uint32_t>(h->dir) ||
            at(s, W_DIR_SIZE).load(std::memory_order_acquire) != static_cast<uint32_t>(h->dir_size) ||
            at(s, W_DIR_BITS).load(std::memory_order_acquire) != static_cast<uint32_t>(h->dir_bits))
            return false;
        bool clear = true;
        const bool all = scan_ring(s, c, c2, [&](int64_t off, int64_t len) {
            for (int i = 0; i < s->notes && clear; i++)
                clear = !(s->noted[i].first < off + len && off < s->noted[i].first + s->noted[i].second);
            return clear;
        });
        if (!clear) return false;
        // The side file's words were read beside no commit: the verdict holds.
        if (at(s, W_COUNTER).load() == c2) {
            if (all) confirm(s, c);
            return all;
        }
    }
    return false;
}

bool _vesk_shared_same(vesk_file_info *dbf, uint64_t c) {
    vesk_shared *s = dbf->shared;
    // The reads before are system calls, which no load moves ahead of.
    if (at(s, W_COUNTER).load() != c) return false;
    confirm(s, c);
    return true;
}
