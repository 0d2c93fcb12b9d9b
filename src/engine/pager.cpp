// pager.cpp - see pager.h: the reads that see the held-back regions, the
// writes that the pager holds back or lets through, the bookkeeping of
// known and released space, the commit of an update or a transaction
// through the journal (journal.h), its undo, and the transaction snapshot.
#include "pager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cacheindex.h"
#include "journal.h"
#include "shared.h"
#include "structread.h"
#include "veskbyteorder.h"
#include "vesksys.h"

// The handle's images at vesk_begin: a rollback gives them back, so that the
// handle goes on as if the transaction had never run (the cache's images
// and rotation decide bytes of later splits).
struct vesk_pager::snapshot {
    std::vector<char> header, dir;
    bool had_cache = false;
    std::vector<char> images;
    std::vector<vesk_off_t> adrs;
    int last_read = -1, bucket_dir = 0, current = -1;
};

namespace {

using region = vesk_pager::region;

bool holding(const vesk_pager *pg) { return pg != nullptr && !pg->held.empty(); }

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

// The same for an update's few released ranges, kept in a sorted vector.
void flat_insert(std::vector<std::pair<int64_t, int64_t>> &spans, int64_t a, int64_t b) {
    auto it = std::lower_bound(spans.begin(), spans.end(), a,
                               [](const std::pair<int64_t, int64_t> &s, int64_t v) { return s.second < v; });
    auto last = it;
    while (last != spans.end() && last->first <= b) {
        a = std::min(a, last->first);
        b = std::max(b, last->second);
        ++last;
    }
    if (it == last) {
        spans.insert(it, {a, b});
    } else {
        *it = {a, b};
        spans.erase(it + 1, last);
    }
}

bool flat_overlaps(const std::vector<std::pair<int64_t, int64_t>> &spans, int64_t a, int64_t b) {
    auto it = std::upper_bound(spans.begin(), spans.end(), a,
                               [](int64_t v, const std::pair<int64_t, int64_t> &s) { return v < s.second; });
    return it != spans.end() && it->first < b;
}

bool span_overlaps(const std::map<int64_t, int64_t> &spans, int64_t a, int64_t b) {
    auto it = spans.lower_bound(b);
    if (it == spans.begin()) return false;
    --it;
    return it->second > a;
}

// Room kept from one update to the next; an update of larger regions (a
// long record replaced in place) gives its buffers back when it ends.
constexpr size_t KEEP_ROOM = size_t{1} << 20;

void clear_buffer(std::vector<char> &v) {
    if (v.capacity() > KEEP_ROOM) std::vector<char>().swap(v);
    else v.clear();
}

void clear_held(vesk_pager *pg) {
    pg->held.clear();
    clear_buffer(pg->bytes);
    clear_buffer(pg->old);
    // The segment keeps its size too: the next one overwrites every byte.
    if (pg->segment.capacity() > KEEP_ROOM) std::vector<char>().swap(pg->segment);
    pg->held_bytes = 0;
    pg->held_longest = 0;
    if (pg->indexed) {
        pg->held_spans.clear();
        pg->held_at.clear();
        pg->held_first.clear();
        pg->indexed = false;
    }
}

// True when a held region overlaps [a, b).
bool held_overlaps(const vesk_pager *pg, int64_t a, int64_t b) {
    if (pg->indexed) return span_overlaps(pg->held_spans, a, b);
    for (const region &r : pg->held)
        if (overlaps(a, b - a, r.offset, r.len)) return true;
    return false;
}

void index_region(vesk_pager *pg, size_t index) {
    const region &r = pg->held[index];
    span_insert(pg->held_spans, r.offset, r.offset + r.len);
    pg->held_at.emplace(r.offset, index);
    if (r.old_at >= 0) pg->held_first.emplace(r.offset, index);
}

void add_region(vesk_pager *pg, const region &r) {
    pg->held.push_back(r);
    pg->held_bytes += r.len;
    pg->held_longest = std::max(pg->held_longest, r.len);
    if (pg->indexed) {
        index_region(pg, pg->held.size() - 1);
    } else if (pg->held.size() > vesk_pager::INDEX_FROM) {
        for (size_t i = 0; i < pg->held.size(); i++) index_region(pg, i);
        pg->indexed = true;
    }
}

// The first held region at `offset` whose old bytes are known, or null.
const region *first_with_old(const vesk_pager *pg, int64_t offset) {
    if (pg->indexed) {
        const auto f = pg->held_first.find(offset);
        return f != pg->held_first.end() ? &pg->held[f->second] : nullptr;
    }
    for (const region &r : pg->held)
        if (r.offset == offset && r.old_at >= 0) return &r;
    return nullptr;
}

void append(std::vector<char> &to, const void *const *bufs, const int64_t *lens, int count) {
    for (int i = 0; i < count; i++) {
        const char *p = static_cast<const char *>(bufs[i]);
        if (lens[i] > 0) to.insert(to.end(), p, p + lens[i]);
    }
}

// Reads see the held-back writes: patches buf (n bytes at offset), of which
// the first `got` came from the file; false when bytes are still missing.
bool overlay(const vesk_pager *pg, int64_t offset, void *buf, int64_t n, int64_t got) {
    char *out = static_cast<char *>(buf);
    // Bytes past what the file gave must all come from held-back writes.
    std::vector<char> covered(static_cast<size_t>(n - got), 0);
    auto lay = [&](const region &w) {
        if (!overlaps(offset, n, w.offset, w.len)) return;
        const int64_t from = std::max(offset, w.offset), to = std::min(offset + n, w.offset + w.len);
        std::memcpy(out + (from - offset), pg->bytes.data() + w.at + (from - w.offset), static_cast<size_t>(to - from));
        for (int64_t i = std::max(from, offset + got); i < to; i++) covered[static_cast<size_t>(i - offset - got)] = 1;
    };
    if (!pg->indexed) {
        for (const region &w : pg->held) lay(w);
    } else {
        // The held writes that can reach the range, in the order they were made.
        std::vector<size_t> hits;
        for (auto it = pg->held_at.lower_bound(offset - pg->held_longest + 1);
             it != pg->held_at.end() && it->first < offset + n; ++it)
            hits.push_back(it->second);
        std::sort(hits.begin(), hits.end());
        for (size_t h : hits) lay(pg->held[h]);
    }
    return std::all_of(covered.begin(), covered.end(), [](char c) { return c != 0; });
}

// The pager's reads of the file: while an update holds writes back, the
// file's bytes with the held-back ones laid over them; the bucket images it
// reads are kept as the file holds them.
class pager_reader final : public vesk_read::reader {
public:
    explicit pager_reader(vesk_file_info *dbf) : reader(dbf->file), dbf_(dbf) {}

    vesk_read::status read(int64_t offset, void *buf, int64_t n) override {
        const vesk_pager *pg = dbf_->pager;
        if (!holding(pg)) return reader::read(offset, buf, n);
        const int64_t got = std::clamp<int64_t>(pg->file_len - offset, 0, n);
        if (got > 0) {
            const vesk_read::status s = reader::read(offset, buf, got);
            if (!s) return s;
        }
        return overlay(pg, offset, buf, n, got) ? vesk_read::OK : vesk_read::END;
    }

private:
    void bucket_bytes(int64_t offset, const void *bytes, int64_t n) override {
        _vesk_pager_remember(dbf_, offset, bytes, n);
    }

    vesk_file_info *dbf_;
};

// A read through the pager's reader: a failure with errno as the read left
// it (0 when the bytes are not in the file); laying held regions over the
// bytes may need memory for a long transaction's index.
template <class Read> vesk_status read_status(vesk_file_info *dbf, Read read) {
    try {
        pager_reader r(dbf);
        const vesk_read::status s = read(r);
        return s ? vesk_status::success() : vesk_status::io("read error", s.err);
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
}

// Forgets every known region that [offset, offset + n) touches, but, with
// keep_exact, the one that is exactly that range.
void forget_overlapping(vesk_pager *pg, int64_t offset, int64_t n, bool keep_exact) {
    auto it = pg->known.lower_bound(offset - pg->known_span + 1);
    while (it != pg->known.end() && it->first < offset + n) {
        const int64_t len = static_cast<int64_t>(it->second.size());
        const bool exact = it->first == offset && len == n;
        if (overlaps(offset, n, it->first, len) && !(exact && keep_exact))
            it = pg->known.erase(it);
        else
            ++it;
    }
}

// Keeps the bytes of a whole region (the buffers' total), in the place
// that the region at that offset had, when it had one.
void keep_known(vesk_file_info *dbf, int64_t offset, const void *const *bufs, const int64_t *lens, int count,
                int64_t total) {
    vesk_pager *pg = dbf->pager;
    auto it = pg->known.find(offset);
    if (it == pg->known.end()) {
        // Bounded by the cache: a region per cache entry and a few more.
        if (static_cast<int64_t>(pg->known.size()) > 2 * int64_t{dbf->cache_size} + 16) pg->known.clear();
        std::vector<char> room;
        if (!pg->spare.empty()) {
            room = std::move(pg->spare.back());
            pg->spare.pop_back();
        }
        it = pg->known.emplace(offset, std::move(room)).first;
    }
    it->second.clear();
    try {
        append(it->second, bufs, lens, count);
    } catch (const std::bad_alloc &) {
        pg->known.erase(it); // never a region's bytes in part
        throw;
    }
    pg->known_span = std::max(pg->known_span, total);
}

// True when [offset, offset + n) lies inside space that was free when the
// update began: its bytes then carried no meaning.
bool in_fresh_space(const vesk_pager *pg, int64_t offset, int64_t n) {
    for (const auto &f : pg->fresh)
        if (offset >= f.first && offset + n <= f.second) return true;
    return false;
}

// The journaled ranges' table (pager.h): the slot of `start`, or the free
// slot where it goes.  The table is never full (it doubles at half).
using jtable = vesk_pager::journaled_table;
size_t slot_index(const jtable &t, int64_t start) {
    const size_t mask = t.slots.size() - 1;
    size_t i = static_cast<size_t>((static_cast<uint64_t>(start) * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
    while (t.slots[i].first != start && t.slots[i].first != -1) i = (i + 1) & mask;
    return i;
}
std::pair<int64_t, int64_t> &slot_of(jtable &t, int64_t start) { return t.slots[slot_index(t, start)]; }

// Records that [start, start + len) is journaled; may throw bad_alloc.
void journaled_put(jtable &t, int64_t start, int64_t len) {
    if (2 * (t.used + 1) > t.slots.size()) {
        std::vector<std::pair<int64_t, int64_t>> old(std::max<size_t>(64, 2 * t.slots.size()), {-1, 0});
        // Room for every slot the table may fill before it doubles again,
        // taken before anything changes: the push_backs below never throw.
        t.filled.reserve(old.size() / 2 + 1);
        old.swap(t.slots);
        t.filled.clear();
        for (const auto &e : old)
            if (e.first != -1) {
                const size_t i = slot_index(t, e.first);
                t.slots[i] = e;
                t.filled.push_back(i);
            }
    }
    const size_t i = slot_index(t, start);
    auto &e = t.slots[i];
    if (e.first == -1) {
        t.filled.push_back(i); // within the room reserved at the last doubling
        e.first = start;
        e.second = 0;
        t.used++;
    }
    e.second = std::max(e.second, len);
}

bool journaled_covers(jtable &t, int64_t start, int64_t len) {
    if (t.used == 0) return false;
    const auto &e = slot_of(t, start);
    return e.first == start && e.second >= len;
}

// Empties the table; a big one (a long transaction's) gives its room back.
void journaled_clear(jtable &t) {
    if (t.used == 0) return;
    if (t.slots.size() > 65536) {
        std::vector<std::pair<int64_t, int64_t>>().swap(t.slots);
        std::vector<size_t>().swap(t.filled);
    } else {
        for (size_t i : t.filled) t.slots[i] = {-1, 0};
        t.filled.clear();
    }
    t.used = 0;
}

// True when the writes of the update or transaction in progress go to the
// file at once, each region's old bytes journaled at its first change
// (pager.h: journaled): without VESK_OPEN_SYNC, in a transaction, and in
// a single update on a mapped file, where a copy into the journal's
// mapping and one into the database's cost less than holding the bytes
// back and copying them twice more at the commit.  Positioned files keep
// a single update's writes held: one journal write per update, not one
// per region.  In the shared mode every write waits for the commit
// (shared.h).
bool writes_through(const vesk_file_info *dbf) {
    return dbf->fast_write != 0 && (dbf->pager->in_tx || !dbf->pager->keeps_known) && !_vesk_shared_holds_all(dbf);
}

// A write inside a transaction that writes through: the first write over
// bytes below the transaction's start length that are not journaled yet
// journals the old bytes of its range there (the file's bytes now) as a
// segment of their own; the write itself then goes to the file.  A rollback
// puts the segments back last first, so the bytes of a range journaled
// twice end as the first segment had them.
vesk_status journal_first(vesk_file_info *dbf, int64_t offset, int64_t total) {
    vesk_pager *pg = dbf->pager;
    const int64_t end = std::min(offset + total, pg->start_len);
    if (end <= offset || journaled_covers(pg->journaled, offset, end - offset)) return vesk_status::success();
    const int64_t n = end - offset;
    std::vector<char> &image = pg->segment;
    try {
        image.resize(static_cast<size_t>(_vesk_journal_segment_len(1, n)));
        journaled_put(pg->journaled, offset, n);
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
    const int64_t at = _vesk_journal_put_entry(image, _vesk_journal_segment_len(0, 0), offset, n);
    auto k = pg->known.empty() ? pg->known.end() : pg->known.find(offset);
    if (k != pg->known.end() && static_cast<int64_t>(k->second.size()) == n)
        std::memcpy(image.data() + at, k->second.data(), static_cast<size_t>(n));
    else if (!vesk_io::read_at(dbf->file, image.data() + at, n, offset))
        return vesk_status::io("read error", errno);
    return _vesk_journal_append(pg->journal, image, 1, pg->start_len, false);
}

// A write of the engine: held back (*held true) while the journal needs the
// region's old bytes first, else left to go to the file at once.  `whole`
// marks the image of a whole bucket or header block.
vesk_status hold(vesk_file_info *dbf, int64_t offset, const void *const *bufs, const int64_t *lens, int count,
                 bool whole, bool *held) {
    *held = false;
    vesk_pager *pg = dbf->pager;
    if (pg == nullptr || pg->policy == vesk_pager::journal_policy::none) return vesk_status::success();
    if (!pg->active) {
        // A single update's segments, written through or at the commit,
        // are the first of a new generation (a transaction's began with it).
        pg->active = true;
        pg->start_len = pg->file_len;
        _vesk_journal_next(pg->journal);
    }
    int64_t total = 0;
    for (int i = 0; i < count; i++) total += lens[i];
    if (writes_through(dbf)) {
        // Outside a transaction, space that was free when the update began
        // carries no meaning: it is written without its old bytes, as a
        // held update writes it.
        if (pg->in_tx || !in_fresh_space(pg, offset, total))
            if (vesk_status s = journal_first(dbf, offset, total); !s) return s;
        try {
            if (pg->keeps_known) {
                forget_overlapping(pg, offset, total, whole);
                if (whole) keep_known(dbf, offset, bufs, lens, count, total);
            }
        } catch (const std::bad_alloc &) {
            return vesk_status::nomem();
        }
        pg->file_len = std::max(pg->file_len, offset + total);
        return vesk_status::success();
    }
    // Inside a transaction free space is journaled too, so that a rollback
    // gives back the file of vesk_begin byte for byte.
    bool direct = offset >= pg->start_len || (!pg->in_tx && in_fresh_space(pg, offset, total));
    // The first write of this region in the update, and no direct write
    // over bytes already held back.
    const bool first = !held_overlaps(pg, offset, offset + total);
    if (!first) direct = false;
    try {
        region r{offset, total, pg->bytes.size(), -1};
        if (!direct) {
            // What the file holds of the region now is its old bytes.
            if (first && !pg->known.empty()) {
                auto k = pg->known.find(offset);
                if (k != pg->known.end() && static_cast<int64_t>(k->second.size()) == total) {
                    r.old_at = static_cast<int64_t>(pg->old.size());
                    pg->old.insert(pg->old.end(), k->second.begin(), k->second.end());
                }
            }
            append(pg->bytes, bufs, lens, count);
        }
        // A whole region's known bytes become its new ones in place.
        if (pg->keeps_known) {
            forget_overlapping(pg, offset, total, whole);
            if (whole) keep_known(dbf, offset, bufs, lens, count, total);
        }
        if (direct) {
            // Past the old end (a rollback cuts it off) or in space that was
            // free when the update began: it may go out at once.
            pg->file_len = std::max(pg->file_len, offset + total);
            return vesk_status::success();
        }
        add_region(pg, r);
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
    *held = true;
    return vesk_status::success();
}

vesk_status write_through(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n, bool whole) {
    bool held = false;
    if (!_vesk_pager_journaled(dbf)) {
    } else if (vesk_status s = hold(dbf, offset, &buf, &n, 1, whole, &held); !s || held) {
        return s;
    }
    if (!vesk_io::write_at(dbf->file, buf, n, offset)) return vesk_status::io("write error", errno);
    return vesk_status::success();
}

// An image in file order: itself on a host of the file's order, else a
// converted copy in `copy`.
template <class Convert>
vesk_status file_order(const void *image, int64_t n, vesk_buffer<char> &copy, const void *&out, Convert convert) {
    out = image;
    if constexpr (!vesk_order::host_is_file_order) {
        copy = vesk_zeroed<char>(static_cast<size_t>(n));
        if (copy == nullptr) return vesk_status::nomem();
        std::memcpy(copy.get(), image, static_cast<size_t>(n));
        convert(copy.get());
        out = copy.get();
    } else {
        (void)convert;
    }
    return vesk_status::success();
}

// The segment of the held-back writes' old bytes (every region below the
// old end, merged where they meet), read from the database now where the
// pager does not know them.
vesk_status segment_of(vesk_file_info *dbf, std::vector<char> &image, uint32_t &count) {
    vesk_pager *pg = dbf->pager;
    std::vector<std::pair<int64_t, int64_t>> &spans = pg->spans, &merged = pg->merged;
    spans.clear();
    merged.clear();
    try {
        for (const region &w : pg->held) {
            const int64_t end = std::min(w.offset + w.len, pg->start_len);
            if (end > w.offset) spans.emplace_back(w.offset, end);
        }
        std::sort(spans.begin(), spans.end());
        for (const auto &s : spans) {
            if (!merged.empty() && s.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, s.second);
            else
                merged.push_back(s);
        }
        int64_t old_bytes = 0;
        for (const auto &m : merged) old_bytes += m.second - m.first;
        // Every byte of the image is written below or when it is sealed.
        image.resize(static_cast<size_t>(_vesk_journal_segment_len(merged.size(), old_bytes)));
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
    int64_t at = _vesk_journal_segment_len(0, 0);
    for (const auto &m : merged) {
        const int64_t len = m.second - m.first;
        at = _vesk_journal_put_entry(image, at, m.first, len);
        const region *known = first_with_old(pg, m.first);
        if (known != nullptr && known->len == len)
            std::memcpy(image.data() + at, pg->old.data() + known->old_at, static_cast<size_t>(len));
        else if (!vesk_io::read_at(dbf->file, image.data() + at, len, m.first))
            return vesk_status::io("read error", errno);
        at += len;
    }
    count = static_cast<uint32_t>(merged.size());
    return vesk_status::success();
}

// Journals the held-back writes as the next segment and writes them to the
// database.  A failure before the journal was touched (memory, or a read
// of old bytes) is reported as it is; a failure of a write (*undo set)
// leaves the journal describing everything written so far, for undo().
vesk_status write_out(vesk_file_info *dbf, bool flush, bool *needs_undo) {
    vesk_pager *pg = dbf->pager;
    *needs_undo = false;
    uint32_t count = 0;
    if (vesk_status s = segment_of(dbf, pg->segment, count); !s) return s;
    *needs_undo = true;
    if (vesk_status s = _vesk_journal_append(pg->journal, pg->segment, count, pg->start_len, flush); !s) return s;
    _vesk_shared_apply_begin(dbf); // shared mode: the change counter goes odd
    for (const region &w : pg->held) {
        if (!vesk_io::write_at(dbf->file, pg->bytes.data() + w.at, w.len, w.offset))
            return vesk_status::io("write error", errno);
        pg->file_len = std::max(pg->file_len, w.offset + w.len);
    }
    clear_held(pg);
    *needs_undo = false;
    return vesk_status::success();
}

// Puts the database back as it was when the update or transaction began,
// from the segments on disk (or, before any, by cutting off what was
// appended).  Success when that worked; the journal is then invalid.  A
// failure (memory, or the file) leaves the journal valid on disk, and the
// next opener rolls it back.
vesk_status undo(vesk_file_info *dbf, bool flush) {
    vesk_pager *pg = dbf->pager;
    vesk_journal *jr = pg->journal;
    const int saved = errno;
    clear_held(pg);
    pg->known.clear();
    pg->released.clear();
    pg->fresh.clear();
    journaled_clear(pg->journaled);
    vesk_status s;
    if (jr->segments > 0) {
        s = _vesk_journal_undo(jr, dbf->file, flush);
    } else if (pg->file_len > pg->start_len && vesk_io::truncate(dbf->file, pg->start_len) != 0) {
        s = vesk_status::io("write error", errno);
    }
    if (s) {
        jr->hot = false;
        pg->file_len = pg->start_len;
    } else {
        s.sys_errno = saved; // the errno of the failure that led here
    }
    jr->segments = 0;
    jr->journal_len = 0;
    pg->active = false;
    errno = saved;
    return s;
}

// Commits the update or transaction in progress: what is still held goes
// out as its last segment (the journal first; once that is complete the
// database may change), the database is flushed, the journal invalidated.
// On a failure the old bytes go back now; when that fails too the journal
// stays valid and the next opener puts them back.
vesk_status finish(vesk_file_info *dbf, bool flush) {
    vesk_pager *pg = dbf->pager;
    vesk_journal *jr = pg->journal;
    vesk_status s;
    bool needs_undo = true;
    if (!pg->held.empty()) {
        s = write_out(dbf, flush, &needs_undo);
        if (!s && !needs_undo) return s;
    }
    if (s && jr->segments > 0) {
        if (flush && vesk_io::sync(dbf->file) != 0) s = vesk_status::io("write error", errno);
        if (s) s = _vesk_journal_invalidate(jr, flush);
    } else if (s && flush) {
        vesk_io::sync(dbf->file);
    }
    journaled_clear(pg->journaled);
    if (s) {
        jr->hot = false;
        jr->segments = 0;
        jr->journal_len = 0;
        pg->active = false;
        _vesk_shared_apply_end(dbf); // shared mode: even again, the commit is published
        return s;
    }
    const int err = errno;
    // Shared mode: an undone update is published as the state before; one
    // that could not be undone leaves readers to its journal's old bytes.
    if (undo(dbf, flush)) _vesk_shared_apply_end(dbf);
    else _vesk_shared_failed(dbf);
    return vesk_status::io("write error", err);
}

// Held-back writes of a transaction past this many bytes are written early.
int64_t held_limit(const vesk_file_info *dbf) {
    if (dbf->tx_buffer > 0) return dbf->tx_buffer;
    const int64_t cache = int64_t{dbf->cache_size} * (dbf->header != nullptr ? dbf->header->bucket_size : 0);
    return std::max<int64_t>(int64_t{1} << 20, cache);
}

// ---- a rebuild's new file (reorganisation) ---------------------------------

// Every file call goes through the table of the handle being reorganised.
vesk_file create_exclusive(const vesk_io_ops *ops, const char *name, int mode) {
    return vesk_sys::open_file(ops, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

// A file under the temporary name may be removed when it is a plain file
// holding an empty or vesk database that no handle has locked.
bool stale_leftover(const vesk_io_ops *ops, const char *name) {
    if (!vesk_sys::is_plain_file(name)) return false;
    vesk_file f = vesk_sys::open_file(ops, name, O_RDONLY | O_NOFOLLOW, 0);
    if (f.fd < 0) return false;
    bool stale = false;
    const int64_t size = vesk_io::length(f);
    unsigned char magic[4] = {};
    if (size == 0 ||
        (size >= 4 && vesk_io::read_at(f, magic, 4, 0) && vesk_order::get32(magic) == VESK_HEADER_MAGIC)) {
        // Removed only while locked, and only if the name still leads to the
        // file that was examined (not one swapped in since).
        if (vesk_io::lock(f, LOCK_EX | LOCK_NB) == 0) {
            stale = vesk_sys::names_open_file(name, f.fd) && vesk_io::unlink(ops, name) == 0;
            vesk_io::lock(f, LOCK_UN);
        }
    }
    vesk_io::close(f);
    return stale;
}

} // namespace

// ---- the pager's life ------------------------------------------------------

int _vesk_pager_start(vesk_file_info *dbf, bool journaling, int64_t file_len) {
    auto *pg = new (std::nothrow) vesk_pager;
    if (pg == nullptr) return VESK_ERR_MALLOC;
    dbf->pager = pg;
    pg->file_len = file_len;
    pg->keeps_known = (vesk_io::capabilities(dbf->file) & vesk_io::CAN_MAP) == 0;
    if (!journaling) return 0;
    if (int code = _vesk_journal_open(dbf, dbf->fast_write == 0, &pg->journal)) return code;
    pg->policy = vesk_pager::journal_policy::rollback;
    return 0;
}

void _vesk_pager_stop(vesk_file_info *dbf) {
    vesk_pager *pg = dbf->pager;
    if (pg == nullptr) return;
    _vesk_journal_close(pg->journal);
    delete pg->begin_state;
    delete pg;
    dbf->pager = nullptr;
}

void _vesk_pager_close(vesk_file_info *dbf) {
    if (_vesk_in_tx(dbf) && dbf->failed == 0) _vesk_pager_abandon(dbf);
    if (dbf->read_write == 1 && dbf->failed == 0) vesk_io::sync(dbf->file);
    _vesk_pager_stop(dbf);
    _vesk_shared_detach(dbf); // shared mode: side file and range locks
    if (dbf->file_locking == 1) vesk_io::lock(dbf->file, LOCK_UN);
    vesk_io::close(dbf->file);
}

vesk_status _vesk_pager_create(vesk_file_info *dbf, const vesk_iovec *parts, int count) {
    const bool flush = dbf->fast_write == 0;
    vesk_journal *jr = _vesk_pager_journaled(dbf) ? dbf->pager->journal : nullptr;
    // With a journal the creation is one update: a journal that cuts the
    // file back to nothing goes first, so a crash part-way leaves a file
    // that the next opener empties again.
    if (jr != nullptr) {
        if (vesk_status s = _vesk_journal_creation(jr, flush); !s) return s;
    }
    if (!vesk_io::write_gather_at(dbf->file, parts, count, 0)) return vesk_status::io("write error", errno);
    vesk_io::sync(dbf->file);
    if (jr != nullptr && jr->hot) (void)_vesk_journal_invalidate(jr, flush);
    return vesk_status::success();
}

void _vesk_pager_took_file(vesk_file_info *dbf, bool header) {
    vesk_pager *pg = dbf->pager;
    if (pg == nullptr) return;
    pg->file_len = vesk_io::length(dbf->file);
    pg->known.clear();
    if (!header || pg->policy == vesk_pager::journal_policy::none || !pg->keeps_known || dbf->header == nullptr)
        return;
    auto bytes = vesk_zeroed<char>(static_cast<size_t>(dbf->header->block_size));
    if (bytes != nullptr) {
        std::memcpy(bytes.get(), dbf->header, static_cast<size_t>(dbf->header->block_size));
        vesk_order::words(bytes.get(), static_cast<size_t>(dbf->header->block_size));
        _vesk_pager_remember(dbf, 0, bytes.get(), dbf->header->block_size);
    }
}

// ---- a rebuild's new file ---------------------------------------------------

vesk_file _vesk_pager_scratch(const vesk_io_ops *ops, const char *name, int mode) {
    vesk_file f = create_exclusive(ops, name, mode);
    if (f.fd >= 0 || errno != EEXIST) return f;
    if (!stale_leftover(ops, name)) return vesk_file{ops, -1, name};
    return create_exclusive(ops, name, mode);
}

void _vesk_pager_remove_scratch(vesk_file_info *dbf, const char *name) { vesk_io::unlink(dbf->file.ops, name); }

bool _vesk_pager_scratch_write(const vesk_file &f, int64_t offset, const void *buf, int64_t n) {
    return vesk_io::write_at(f, buf, n, offset);
}

bool _vesk_pager_scratch_sync(const vesk_file &f) { return vesk_io::sync(f) == 0; }

void _vesk_pager_close_scratch(vesk_file &f) { vesk_io::close(f); }

int _vesk_pager_replace(vesk_file_info *dbf, const char *from) {
    const int replaced = vesk_sys::replace_file(from, dbf->name, dbf->file, dbf->file_locking == 1);
    dbf->desc = dbf->file.fd;
    return replaced;
}

vesk_status _vesk_pager_renamed(vesk_file_info *dbf) {
    // With VESK_OPEN_SYNC the rename is made durable before anything is
    // written to the new file: a lost rename would bring the old file back
    // under the name, beside a journal of the new one.
    if (dbf->fast_write == 0 && vesk_io::sync_dir(dbf->file) != 0) return vesk_status::io("flush error", errno);
    return vesk_status::success();
}

// ---- bytes ------------------------------------------------------------------

vesk_status _vesk_pager_read(vesk_file_info *dbf, int64_t offset, void *buf, int64_t n) {
    return read_status(dbf, [&](pager_reader &r) { return r.read(offset, buf, n); });
}

vesk_status _vesk_pager_write(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n) {
    return write_through(dbf, offset, buf, n, false);
}

vesk_status _vesk_pager_write_gather(vesk_file_info *dbf, int64_t offset, const vesk_iovec *iov, int iovcnt) {
    const int cnt = std::min(iovcnt, vesk_io::MAX_GATHER);
    if (_vesk_pager_journaled(dbf)) {
        const void *bufs[vesk_io::MAX_GATHER];
        int64_t lens[vesk_io::MAX_GATHER];
        for (int i = 0; i < cnt; i++) {
            bufs[i] = iov[i].base;
            lens[i] = static_cast<int64_t>(iov[i].len);
        }
        bool held = false;
        if (vesk_status s = hold(dbf, offset, bufs, lens, cnt, false, &held); !s || held) return s;
    }
    if (!vesk_io::write_gather_at(dbf->file, iov, cnt, offset)) return vesk_status::io("write error", errno);
    return vesk_status::success();
}

vesk_status _vesk_pager_read_header_field(vesk_file_info *dbf, int64_t offset, int32_t *value) {
    return read_status(dbf, [&](pager_reader &r) { return r.header_field(offset, *value); });
}

vesk_status _vesk_pager_read_avail_block(vesk_file_info *dbf, int64_t offset, avail_block *image, int64_t n) {
    return read_status(dbf, [&](pager_reader &r) { return r.avail(offset, image, n); });
}

vesk_status _vesk_pager_write_words(vesk_file_info *dbf, int64_t offset, const void *image, int64_t n) {
    const bool header = offset == 0 && dbf->header != nullptr && n == dbf->header->block_size;
    if constexpr (vesk_order::host_is_file_order) return write_through(dbf, offset, image, n, header);
    vesk_buffer<char> copy;
    const void *bytes = nullptr;
    if (vesk_status s = file_order(image, n, copy, bytes, [n](char *p) { vesk_order::words(p, static_cast<size_t>(n)); });
        !s)
        return s;
    return write_through(dbf, offset, bytes, n, header);
}

vesk_status _vesk_pager_read_bucket(vesk_file_info *dbf, int64_t offset, hash_bucket *image) {
    return read_status(dbf, [&](pager_reader &r) {
        return r.bucket(offset, image, dbf->header->bucket_size, dbf->header->bucket_elems);
    });
}

vesk_status _vesk_pager_write_bucket(vesk_file_info *dbf, int64_t offset, const hash_bucket *image) {
    const int64_t n = dbf->header->bucket_size;
    if constexpr (vesk_order::host_is_file_order) return write_through(dbf, offset, image, n, true);
    const int elems = dbf->header->bucket_elems;
    vesk_buffer<char> copy;
    const void *bytes = nullptr;
    if (vesk_status s = file_order(image, n, copy, bytes,
                                   [n, elems](char *p) { vesk_order::bucket(p, static_cast<size_t>(n), elems); });
        !s)
        return s;
    return write_through(dbf, offset, bytes, n, true);
}

vesk_status _vesk_pager_sync(vesk_file_info *dbf) {
    if (vesk_io::sync(dbf->file) != 0) return vesk_status::io("flush error", errno);
    return vesk_status::success();
}

// ---- what the engine tells the pager ----------------------------------------

void _vesk_pager_forget_known(vesk_pager *pg, int64_t offset) {
    auto it = pg->known.find(offset);
    if (it == pg->known.end()) return;
    // A few buffers are enough: one region leaves for each that comes.
    if (pg->spare.size() < 4) {
        try {
            pg->spare.push_back(std::move(it->second));
        } catch (const std::bad_alloc &) {
        }
    }
    pg->known.erase(it);
}

void _vesk_pager_remember(vesk_file_info *dbf, int64_t offset, const void *bytes, int64_t n) {
    vesk_pager *pg = dbf->pager;
    if (pg == nullptr || pg->policy == vesk_pager::journal_policy::none || !pg->keeps_known || !pg->held.empty())
        return; // held writes: not the file's bytes
    try {
        forget_overlapping(pg, offset, n, true);
        keep_known(dbf, offset, &bytes, &n, 1, n);
    } catch (const std::bad_alloc &) {
        pg->known.clear();
    }
}

vesk_status _vesk_pager_note_released(vesk_pager *pg, int64_t offset, int64_t n) {
    try {
        flat_insert(pg->released, offset, offset + n);
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
    return vesk_status::success();
}

vesk_status _vesk_pager_note_allocated(vesk_pager *pg, int64_t offset, int64_t n) {
    if (flat_overlaps(pg->released, offset, offset + n)) return vesk_status::success(); // freed in this update: its bytes may matter
    try {
        pg->fresh.emplace_back(offset, offset + n);
    } catch (const std::bad_alloc &) {
        return vesk_status::nomem();
    }
    return vesk_status::success();
}

// ---- commits ------------------------------------------------------------------

vesk_status _vesk_pager_commit(vesk_file_info *dbf, bool flush) {
    if (!_vesk_pager_journaled(dbf)) return vesk_status::success();
    vesk_pager *pg = dbf->pager;
    if (!pg->in_tx) {
        // What this update released or took is history for the next one.
        pg->released.clear();
        pg->fresh.clear();
    }
    if (!pg->active) return vesk_status::success();
    if (pg->in_tx) {
        // Inside a transaction: the commit waits for vesk_commit, and what
        // outgrows the bound goes out early, through the journal.  In the
        // shared mode every write waits for the commit (shared.h).
        if (!_vesk_shared_holds_all(dbf) && pg->held_bytes > held_limit(dbf)) {
            bool needs_undo = false;
            if (vesk_status s = write_out(dbf, flush, &needs_undo); !s) {
                if (!needs_undo) return s;
                const int err = errno;
                undo(dbf, flush);
                return vesk_status::io("write error", err);
            }
        }
        return vesk_status::success();
    }
    return finish(dbf, flush);
}

void _vesk_pager_abandon(vesk_file_info *dbf) {
    if (!_vesk_pager_journaled(dbf)) return;
    vesk_pager *pg = dbf->pager;
    if (pg->active || pg->in_tx) (void)undo(dbf, dbf->fast_write == 0);
    pg->in_tx = false;
}

// ---- transactions ----------------------------------------------------------

int _vesk_pager_tx_begin(vesk_file_info *dbf) {
    vesk_pager *pg = dbf->pager;
    auto *snap = new (std::nothrow) vesk_pager::snapshot;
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
    pg->begin_state = snap;
    pg->in_tx = true;
    pg->active = true;
    pg->start_len = pg->file_len;
    _vesk_journal_next(pg->journal);
    return 0;
}

vesk_status _vesk_pager_tx_commit(vesk_file_info *dbf) {
    vesk_pager *pg = dbf->pager;
    delete pg->begin_state;
    pg->begin_state = nullptr;
    pg->in_tx = false;
    return finish(dbf, dbf->fast_write == 0);
}

vesk_status _vesk_pager_tx_rollback(vesk_file_info *dbf) {
    vesk_pager *pg = dbf->pager;
    std::unique_ptr<vesk_pager::snapshot> snap(pg->begin_state);
    pg->begin_state = nullptr;
    pg->in_tx = false;
    if (vesk_status s = undo(dbf, dbf->fast_write == 0); !s) return s;

    // The handle's images as they were at vesk_begin.
    std::memcpy(dbf->header, snap->header.data(), snap->header.size());
    {
        auto *dir = static_cast<vesk_off_t *>(std::malloc(snap->dir.size()));
        if (dir == nullptr) return vesk_status::nomem();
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
    return vesk_status::success();
}
