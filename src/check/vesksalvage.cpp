// vesksalvage.cpp - salvage of a damaged database file (vesksalvage.h).
//
// Two passes.  The first follows the header's directory as far as its fields
// fit together, reads every bucket it names that lies in the file, and hands
// over every slot whose record lies in the file and whose key has the slot's
// hash, whatever the bucket's counts say.  The second goes through the file
// block by block for bucket images that the first could not reach (a damaged
// directory entry, a directory or header that cannot be used).  It takes only
// images whose counts, sizes, probe runs and hash bits are all as vesk writes
// them, and skips every block that a structure reached so far covers or
// lists as free.
//
// A split leaves the old bucket's image behind in released space, and its
// keys move to two buckets of one more bit: so of two buckets whose hash
// ranges nest, the one of more bits is the newer.  A key of a found image is
// left out when a newer bucket covering its hash was read (it moved there, or
// was deleted since), so that old copies of records and deleted records stay
// out; images are taken newest first, so that a key met twice keeps its newer
// copy.  Buckets reached through the directory always count as newest.  A
// header whose geometry is lost leaves the block size to be guessed: the one
// of 512 to 65536 with the most images.
//
// Every count, offset and length read from the file is checked before use,
// all arithmetic on them is 64-bit, and the work is bounded by the file's
// size: no more buckets than the file can hold are read through the
// directory, the avail chain is walked with a cycle guard, and no buffer is
// larger than the file.  Images are read and converted to host order by the
// reader of the format's structures that the engine and the check use too
// (structread.h).
#include "vesksalvage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extern.h"
#include "structread.h"
#include "veskbyteorder.h"
#include "veskio.h"

namespace {

// Block sizes a guess may give: those of every database vesktool makes.
constexpr int32_t GUESS_MIN_BLOCK = 512;
constexpr int32_t GUESS_MAX_BLOCK = 65536;
// The scan goes through the file in windows of this many bytes, so that a
// pass costs one system call per window; other reads go to the file.
constexpr int64_t WINDOW = int64_t{1} << 20;

// The file through the reader of the format's structures (structread.h),
// served from the current window where it holds the bytes wanted.
class Reader final : public vesk_read::reader {
public:
    explicit Reader(int fd) : reader(fd), size_(vesk_io::length(fd)) {}
    int64_t size() const { return size_; }
    // All len bytes at off, when they lie in the file and were read; END
    // when they do not lie in the file.
    vesk_read::status read(int64_t off, void *buf, int64_t len) override {
        if (len == 0) return vesk_read::OK;
        if (off < 0 || len < 0 || off > size_ || len > size_ - off) return vesk_read::END;
        if (off >= win_off_ && off + len <= win_off_ + win_len_) {
            std::memcpy(buf, win_.data() + (off - win_off_), static_cast<size_t>(len));
            return vesk_read::OK;
        }
        return reader::read(off, buf, len);
    }
    // The len bytes at off (at most a window) in place, loading a window from
    // off when they are not in the current one; null when they do not lie in
    // the file or cannot be read.  Reads inside the window are served from it.
    const char *view(int64_t off, int64_t len) {
        if (off < 0 || len <= 0 || len > WINDOW || off > size_ || len > size_ - off) return nullptr;
        if (off < win_off_ || off + len > win_off_ + win_len_) load(off);
        if (off < win_off_ || off + len > win_off_ + win_len_) return nullptr;
        return win_.data() + (off - win_off_);
    }

private:
    // A window from off on; one that cannot be read is left empty, so that
    // the direct read names the failure of the bytes actually wanted.
    void load(int64_t off) {
        win_.resize(static_cast<size_t>(std::min(WINDOW, size_)));
        win_off_ = off;
        win_len_ = std::min(WINDOW, size_ - off);
        if (!reader::read(off, win_.data(), win_len_)) win_len_ = 0;
    }

    int64_t size_;
    std::vector<char> win_;
    int64_t win_off_ = 0, win_len_ = 0;
};

// FNV-1a, to tell whether two copies of a key hold the same content.
uint64_t fnv(const char *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
    return h;
}

const char *why(int err) { return err == 0 ? "the file ended" : std::strerror(err); }

class Salvager {
public:
    Salvager(int fd, const vesk_salvage_calls *calls, vesk_salvage_stats &stats)
        : file_(fd), calls_(calls != nullptr ? *calls : vesk_salvage_calls{}), st_(stats) {}

    int run() {
        if (file_.size() < 0) return -1;
        st_.file_size = file_.size();
        const bool directory = read_header();
        if (bs_ == 0) guess_block_size();
        st_.block_size = bs_;
        st_.block_size_guessed = guessed_ ? 1 : 0;
        if (calls_.begin != nullptr && calls_.begin(calls_.ctx, bs_, guessed_ ? 1 : 0) != 0) return 1;
        if (directory) walk_directory();
        if (header_known_) {
            header_table();
            avail_chain();
        }
        if (!stopped_ && bs_ != 0) scan();
        return stopped_ ? 1 : 0;
    }

private:
    // ---- reports ---------------------------------------------------------

#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    void report(int64_t offset, bool lost, const std::string *key, const char *fmt, ...) {
        if (lost) {
            if (!counting_records_) st_.lost_other++;
        } else {
            st_.notes++;
        }
        if (calls_.report == nullptr) return;
        char msg[320];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        calls_.report(calls_.ctx, static_cast<long long>(offset), lost ? 1 : 0, key != nullptr ? key->data() : nullptr,
                      key != nullptr ? static_cast<int>(key->size()) : 0, msg);
    }

    // Ranges that a structure reached so far covers or lists as free.
    void taken(int64_t start, int64_t len) {
        if (len > 0 && start >= 0) taken_.emplace_back(start, start + len);
    }

    // ---- the header ------------------------------------------------------

    // Reads the header's geometry; true when its directory can be followed.
    bool read_header() {
        const int64_t size = file_.size();
        if (size < static_cast<int64_t>(sizeof(vesk_file_header))) {
            report(0, true, nullptr, "file of %lld bytes is shorter than a header: no directory to follow",
                   static_cast<long long>(size));
            return false;
        }
        if (const vesk_read::status s = file_.header_fixed(h_); !s) {
            report(0, true, nullptr, "header cannot be read (%s): no directory to follow", why(s.err));
            return false;
        }
        const int64_t bs = h_.block_size;
        const bool magic = h_.header_magic == VESK_HEADER_MAGIC;
        if (!vesk_geometry_fits(h_)) {
            report(0, true, nullptr,
                   "header (magic 0x%08x, block size %d, bucket size %d, %d slots a bucket) is %s: no directory to "
                   "follow",
                   static_cast<unsigned>(h_.header_magic), h_.block_size, h_.bucket_size, h_.bucket_elems,
                   magic ? "damaged" : "not a vesk header");
            return false;
        }
        if (bs > size) {
            report(0, true, nullptr, "header names blocks of %lld bytes, more than the file holds (%lld bytes): no "
                   "directory to follow",
                   static_cast<long long>(bs), static_cast<long long>(size));
            return false;
        }
        if (!magic)
            report(0, false, nullptr, "header magic 0x%08x is not vesk's, but the rest of the header fits together: it is used",
                   static_cast<unsigned>(h_.header_magic));
        bs_ = h_.block_size;
        elems_ = h_.bucket_elems;
        header_known_ = true;
        if (h_.next_block >= 2 * bs) next_block_ = h_.next_block;
        taken(0, bs);
        if (!vesk_dir_fits_bits(h_) || h_.dir < bs || h_.dir >= size) {
            report(8, true, nullptr,
                   "directory of %d bytes (dir_bits %d) at %d is impossible or lies outside the file (%lld bytes): "
                   "it cannot be followed",
                   h_.dir_size, h_.dir_bits, h_.dir, static_cast<long long>(size));
            return false;
        }
        return true;
    }

    // Lists the header's free chunks as taken (its table fits the header
    // block, since avail.size matches the block size).
    void header_table() {
        const int64_t n = std::min<int64_t>(bs_, file_.size()) / 4 * 4;
        std::vector<char> block(static_cast<size_t>(n));
        if (!file_.header_block(block.data(), n)) return;
        const auto *hdr = reinterpret_cast<const vesk_file_header *>(block.data());
        const int count = hdr->avail.count;
        if (count < 0 || count > hdr->avail.size) return;
        for (int i = 0; i < count; i++) {
            if (44 + 8 * int64_t{i + 1} > n) break; // entry i at offset 44 + 8i
            free_chunk(hdr->avail.av_table[i]);
        }
    }

    void free_chunk(const avail_elem &e) {
        if (e.av_size > 0 && e.av_adr >= bs_) taken(e.av_adr, e.av_size);
    }

    // The avail blocks on the chain and what they list, as taken.
    void avail_chain() {
        const int64_t len = vesk_avail_block_len(h_.avail.size);
        const int room = vesk_avail_block_room(h_.avail.size);
        const int64_t most = file_.size() / len + 1;
        std::vector<char> image(static_cast<size_t>(len));
        std::unordered_set<int32_t> seen;
        for (int32_t adr = h_.avail.next_block; adr != 0;) {
            if (adr < bs_ || adr + len > file_.size() || !seen.insert(adr).second ||
                static_cast<int64_t>(seen.size()) > most)
                return;
            if (!file_.avail(adr, image.data(), len)) return;
            taken(adr, len);
            const auto *blk = reinterpret_cast<const avail_block *>(image.data());
            if (blk->count < 0 || blk->count > room) return;
            for (int k = 0; k < blk->count; k++) free_chunk(blk->av_table[k]);
            adr = blk->next_block;
        }
    }

    // ---- the directory ---------------------------------------------------

    void walk_directory() {
        const int64_t size = file_.size();
        const int64_t entries = h_.dir_size / 4;
        const int64_t readable = std::min<int64_t>(h_.dir_size, size - h_.dir) / 4;
        if (readable < entries)
            report(h_.dir + 4 * readable, true, nullptr,
                   "directory of %lld entries at %d: entries %lld to %lld lie past the end of the file (%lld bytes)",
                   static_cast<long long>(entries), h_.dir, static_cast<long long>(readable),
                   static_cast<long long>(entries - 1), static_cast<long long>(size));
        std::vector<int32_t> dir(static_cast<size_t>(readable));
        if (const vesk_read::status s = file_.directory(h_.dir, dir.data(), 4 * readable); !s) {
            report(h_.dir, true, nullptr, "directory at %d cannot be read (%s): it cannot be followed", h_.dir,
                   why(s.err));
            return;
        }
        st_.directory_used = 1;
        taken(h_.dir, 4 * readable);
        // Sound buckets never overlap, so the file holds at most this many.
        const int64_t most = size / bs_;
        std::unordered_map<int32_t, int64_t> first_entry;
        std::vector<char> image(static_cast<size_t>(bs_));
        for (int64_t i = 0; i < readable && !stopped_;) {
            const int32_t adr = dir[static_cast<size_t>(i)];
            int64_t run = 1;
            while (i + run < readable && dir[static_cast<size_t>(i + run)] == adr) run++;
            const int64_t entry_off = h_.dir + 4 * i;
            const int64_t entry = i;
            i += run;
            if (auto it = first_entry.find(adr); it != first_entry.end()) {
                report(entry_off, false, nullptr,
                       "directory entry %lld names the bucket at %d again (first named by entry %lld): it is read once",
                       static_cast<long long>(entry), adr, static_cast<long long>(it->second));
                continue;
            }
            if (adr < bs_ || int64_t{adr} + bs_ > size) {
                report(entry_off, true, nullptr,
                       "directory entry %lld names a bucket at %d, not inside the file past its header block (%lld "
                       "bytes): skipped",
                       static_cast<long long>(entry), adr, static_cast<long long>(size));
                continue;
            }
            if (static_cast<int64_t>(first_entry.size()) >= most) {
                report(entry_off, true, nullptr,
                       "directory names more buckets than the file can hold: entries from %lld on are not followed",
                       static_cast<long long>(entry));
                return;
            }
            first_entry.emplace(adr, entry);
            if (next_block_ != 0 && int64_t{adr} + bs_ > next_block_)
                report(entry_off, false, nullptr,
                       "directory entry %lld names a bucket at %d past next_block %lld: an update was cut off "
                       "before its header was written",
                       static_cast<long long>(entry), adr, static_cast<long long>(next_block_));
            if (const vesk_read::status s = file_.bucket(adr, image.data(), bs_, elems_); !s) {
                report(adr, true, nullptr, "bucket named by directory entry %lld cannot be read (%s): skipped",
                       static_cast<long long>(entry), why(s.err));
                continue;
            }
            taken(adr, bs_);
            st_.buckets++;
            salvage_bucket(adr, reinterpret_cast<const hash_bucket *>(image.data()), entry, run);
        }
    }

    // ---- buckets and records -----------------------------------------------

    struct Loss {
        int64_t offset;
        std::string what;
    };

    static int occupied_slots(const hash_bucket *b, int elems) {
        int n = 0;
        for (int s = 0; s < elems; s++)
            if (b->h_table[s].hash_value != -1) n++;
        return n;
    }

    // Hands over the records of a bucket read through directory entry
    // `entry`, or (entry -1) of an image the scan found.
    void salvage_bucket(int64_t adr, const hash_bucket *b, int64_t entry, int64_t run = 0) {
        const int occupied = occupied_slots(b, elems_);
        const bool counts_ok = b->av_count >= 0 && b->av_count <= VESK_BUCKET_AVAIL_SLOTS && b->count == occupied &&
                               b->bucket_bits >= 0 && b->bucket_bits <= 31;
        if (!counts_ok)
            report(adr, false, nullptr,
                   "bucket named by directory entry %lld has av_count %d, count %d and bucket_bits %d for %d "
                   "occupied slots: its slots are read one by one",
                   static_cast<long long>(entry), b->av_count, b->count, b->bucket_bits, occupied);
        else if (entry >= 0)
            for (int k = 0; k < b->av_count; k++) free_chunk(b->bucket_avail[k]);

        std::vector<Loss> losses;
        int readable = 0;
        // An image of which a newer bucket was read is an old copy of a
        // split bucket: its keys moved to newer buckets, or were deleted since.
        const bool old_copy = entry < 0 && has_newer(b);
        for (int s = 0; s < elems_ && !stopped_; s++) {
            const bucket_element &e = b->h_table[s];
            if (e.hash_value == -1) continue;
            if (entry < 0 && newer_bucket_covers(e.hash_value, b->bucket_bits)) {
                st_.stale_records++;
                continue;
            }
            if (take_slot(e, adr, s, entry < 0, old_copy, losses)) readable++;
        }
        if (!counts_ok && readable == 0 && !losses.empty()) {
            report(adr, true, nullptr,
                   "bucket named by directory entry %lld is no bucket image: none of its %d occupied slots names a "
                   "readable record: skipped",
                   static_cast<long long>(entry), occupied);
            return;
        }
        if (entry >= 0) note_reachable_range(b, entry, run);
        counting_records_ = true;
        for (const Loss &l : losses) {
            st_.lost_records++;
            report(l.offset, true, nullptr, "%s", l.what.c_str());
        }
        counting_records_ = false;
    }

#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    static void lose(std::vector<Loss> &losses, int64_t offset, const char *fmt, ...) {
        char msg[320];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        losses.push_back(Loss{offset, msg});
    }

    // One occupied slot: true when its record is good (handed over, or a
    // copy of a key handed over before); otherwise the loss is listed.
    bool take_slot(const bucket_element &e, int64_t adr, int s, bool scanned, bool old_copy, std::vector<Loss> &losses) {
        const int64_t slot_off = adr + 60 + 20 * int64_t{s};
        const int64_t size = file_.size();
        if (e.hash_value < 0) {
            lose(losses, slot_off, "slot %d has the impossible hash value %d: skipped", s, e.hash_value);
            return false;
        }
        if (e.key_size < 0 || e.data_size < 0) {
            lose(losses, slot_off, "slot %d has a negative size (key %d, content %d): skipped", s, e.key_size,
                 e.data_size);
            return false;
        }
        const int64_t len = int64_t{e.key_size} + e.data_size;
        if (len > 0 && e.data_pointer < bs_) {
            lose(losses, slot_off, "slot %d names a record of %lld bytes at %d, before the end of the header block: skipped", s,
                 static_cast<long long>(len), e.data_pointer);
            return false;
        }
        if (len > 0 && e.data_pointer + len > size) {
            lose(losses, slot_off, "slot %d names a record of %lld bytes at %d, past the end of the file (%lld bytes): skipped",
                 s, static_cast<long long>(len), e.data_pointer, static_cast<long long>(size));
            return false;
        }
        std::vector<char> rec;
        try {
            rec.resize(static_cast<size_t>(len));
        } catch (const std::bad_alloc &) {
            lose(losses, slot_off, "slot %d names a record of %lld bytes: no memory to read it: skipped", s,
                 static_cast<long long>(len));
            return false;
        }
        if (const vesk_read::status r = file_.read(e.data_pointer, rec.data(), len); !r) {
            lose(losses, slot_off, "slot %d: the record of %lld bytes at %d cannot be read (%s): skipped", s,
                 static_cast<long long>(len), e.data_pointer, why(r.err));
            return false;
        }
        if (_vesk_hash(datum{rec.data(), e.key_size}) != e.hash_value) {
            lose(losses, slot_off,
                 "slot %d: the key at %d does not have the slot's hash %d (the slot or the record is damaged): "
                 "skipped",
                 s, e.data_pointer, e.hash_value);
            return false;
        }
        std::string key(rec.data(), static_cast<size_t>(e.key_size));
        const char *content = rec.data() + e.key_size;
        const uint64_t sum = fnv(content, static_cast<size_t>(e.data_size));
        if (auto it = seen_.find(key); it != seen_.end()) {
            st_.duplicates++;
            report(slot_off, false, &key,
                   "slot %d holds a key already recovered from slot %d of the bucket at %lld: this copy (%s "
                   "content) is left out",
                   s, it->second.slot, static_cast<long long>(it->second.bucket),
                   it->second.sum == sum ? "the same" : "a different");
            return true;
        }
        if (len > 0 && next_block_ != 0 && e.data_pointer + len > next_block_)
            report(slot_off, false, &key,
                   "slot %d names a record at %d past next_block %lld: an update was cut off before its header was "
                   "written; recovered",
                   s, e.data_pointer, static_cast<long long>(next_block_));
        if (old_copy)
            report(slot_off, false, &key,
                   "slot %d: an old copy of a split bucket holds this key, and no newer bucket for its hash was "
                   "found (if it became empty, the key was deleted since); recovered",
                   s);
        taken(e.data_pointer, len);
        st_.records++;
        if (scanned) st_.scanned_records++;
        if (calls_.record != nullptr &&
            calls_.record(calls_.ctx, key.data(), e.key_size, content, e.data_size, static_cast<long long>(adr), s) != 0)
            stopped_ = true;
        seen_.emplace(std::move(key), First{adr, s, sum});
        return true;
    }

    // ---- the scan ------------------------------------------------------------

    // An image as vesk writes one: counts in range and matching the occupied
    // slots, sizes and pointers possible, every key reachable by its probe
    // (no empty slot between its home slot and its slot), every hash sharing
    // the image's first bucket_bits bits, and at least one record.  block is
    // the image's size, elems its slots; *prefix gets the shared bits.
    static bool plausible(const hash_bucket *b, int64_t block, int elems, int32_t *prefix) {
        if (b->av_count < 0 || b->av_count > VESK_BUCKET_AVAIL_SLOTS || b->bucket_bits < 0 || b->bucket_bits > 31 ||
            b->count < 1 || b->count > elems)
            return false;
        for (int k = 0; k < b->av_count; k++)
            if (b->bucket_avail[k].av_size <= 0 || b->bucket_avail[k].av_adr < block) return false;
        const int shift = 31 - b->bucket_bits;
        int last_empty = -1, occupied = 0;
        for (int s = 0; s < elems; s++)
            if (b->h_table[s].hash_value == -1) last_empty = s;
        for (int s = 0; s < elems; s++) {
            const bucket_element &e = b->h_table[s];
            if (e.hash_value == -1) {
                last_empty = s;
                continue;
            }
            if (e.hash_value < 0 || e.key_size < 0 || e.data_size < 0) return false;
            if (int64_t{e.key_size} + e.data_size > 0 && e.data_pointer < block) return false;
            if (occupied++ == 0) *prefix = e.hash_value >> shift;
            else if ((e.hash_value >> shift) != *prefix) return false;
            if (last_empty != -1) {
                const int home = e.hash_value % elems;
                if ((s - home + elems) % elems >= (s - last_empty + elems) % elems) return false;
            }
        }
        return occupied == b->count;
    }

    // ---- which buckets are newer ---------------------------------------------

    static uint64_t range_key(int bits, int32_t prefix) {
        return uint64_t(uint32_t(bits)) << 32 | uint32_t(prefix);
    }

    // The hash range of a bucket reached through the directory: its bits (or,
    // when they are impossible, those of its run of `run` entries), and the
    // first bits of the entries naming it.  Even an empty bucket is newer
    // than the bucket it replaced.
    void note_reachable_range(const hash_bucket *b, int64_t entry, int64_t run) {
        int bits = b->bucket_bits;
        if (bits < 0 || bits > h_.dir_bits) {
            if (!vesk_power_of_two(run) || entry % run != 0) return;
            bits = h_.dir_bits - std::countr_zero(static_cast<uint64_t>(run));
        }
        add_range(bits, static_cast<int32_t>(entry >> (h_.dir_bits - bits)));
    }

    // True when a bucket of more than `bits` bits whose range holds hash was read.
    bool newer_bucket_covers(int32_t hash, int bits) const {
        for (int b = std::max(bits, -1) + 1; b <= 31; b++)
            if (ranges_.count(range_key(b, hash >> (31 - b))) != 0) return true;
        return false;
    }

    // Records the range of a bucket read, and every range that holds it.
    void add_range(int bits, int32_t prefix) {
        ranges_.insert(range_key(bits, prefix));
        for (int b = 0; b < bits; b++) holders_.insert(range_key(b, prefix >> (bits - b)));
    }

    // True when a bucket of more bits than the plausible image b, inside its
    // range, was read.
    bool has_newer(const hash_bucket *b) const {
        int32_t prefix = 0;
        if (!plausible(b, bs_, elems_, &prefix)) return false;
        return holders_.count(range_key(b->bucket_bits, prefix)) != 0;
    }

    bool overlaps_taken(int64_t start, int64_t len) const {
        // taken_ is sorted and merged: the range before the first that starts
        // at or after `start + len` is the only one that can overlap.
        auto it = std::lower_bound(taken_.begin(), taken_.end(), std::make_pair(start + len, int64_t{0}));
        return it != taken_.begin() && std::prev(it)->second > start;
    }

    void merge_taken() {
        std::sort(taken_.begin(), taken_.end());
        std::vector<std::pair<int64_t, int64_t>> merged;
        for (const auto &r : taken_) {
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        taken_ = std::move(merged);
    }

    // A quick look at the raw fields of an image at p: av_count, bucket_bits
    // and count in range.  Nearly every offset of a file fails it.
    bool maybe_bucket(const char *p) const {
        const int32_t av = vesk_order::get32(p), bits = vesk_order::get32(p + 52), count = vesk_order::get32(p + 56);
        return av >= 0 && av <= VESK_BUCKET_AVAIL_SLOTS && bits >= 0 && bits <= 31 && count >= 1 && count <= elems_;
    }

    struct Found {
        int64_t offset;
        int bits;
    };

    // The image at off, when it is plausible and lies where nothing reached
    // so far does.
    void consider(int64_t off, std::vector<char> &image, std::vector<Found> &found) {
        if (overlaps_taken(off, bs_)) return;
        if (const vesk_read::status s = file_.bucket(off, image.data(), bs_, elems_); !s) {
            unreadable(off, s.err);
            return;
        }
        const auto *b = reinterpret_cast<const hash_bucket *>(image.data());
        int32_t prefix = 0;
        if (!plausible(b, bs_, elems_, &prefix)) return;
        found.push_back(Found{off, b->bucket_bits});
        add_range(b->bucket_bits, prefix);
    }

    // A block of the scan that cannot be read; a run of them is one report.
    void unreadable(int64_t off, int err) {
        if (bad_end_ == off && bad_errno_ == err) {
            bad_end_ = off + bs_;
            return;
        }
        report_unreadable();
        bad_start_ = off;
        bad_end_ = off + bs_;
        bad_errno_ = err;
    }

    void report_unreadable() {
        if (bad_start_ < 0) return;
        report(bad_start_, true, nullptr, "%lld bytes from here cannot be read (%s): buckets they may hold are skipped",
               static_cast<long long>(bad_end_ - bad_start_), why(bad_errno_));
        bad_start_ = -1;
        bad_end_ = -1;
    }

    // Finds the images: at every byte offset (a bucket that took a released
    // chunk lies anywhere), through windows of the file; at block-aligned
    // offsets only for blocks too large for a window, where a window cannot
    // be read, and once the images looked at in vain between the blocks add
    // up to eight times the file (and 16 windows): a file made to look like
    // buckets everywhere would cost a block's work per byte.
    std::vector<Found> find_images(std::vector<char> &image) {
        std::vector<Found> found;
        const int64_t size = file_.size();
        bool every_byte = bs_ <= WINDOW / 4;
        int64_t in_vain = 0;
        int64_t off = bs_;
        while (off + bs_ <= size) {
            const int64_t span = std::min(WINDOW, size - off);
            const char *w = every_byte ? file_.view(off, span) : nullptr;
            if (w == nullptr) {
                // Block by block: the aligned offsets of the span.
                const int64_t end = every_byte ? off + span : off + bs_;
                for (int64_t a = (off + bs_ - 1) / bs_ * bs_; a < end && a + bs_ <= size; a += bs_) consider(a, image, found);
                off = every_byte ? end : off + bs_;
                continue;
            }
            int64_t i = 0;
            for (const int64_t last = span - bs_; i <= last; i++) {
                if (!maybe_bucket(w + i)) continue;
                const size_t before = found.size();
                consider(off + i, image, found);
                if (found.size() != before) {
                    i += bs_ - 1; // images of buckets never overlap
                } else if ((off + i) % bs_ != 0 && (in_vain += bs_) > 8 * size + 16 * WINDOW) {
                    every_byte = false;
                    report(off + i, false, nullptr,
                           "the file looks like buckets at too many offsets: from here on only block-aligned "
                           "offsets are scanned");
                    i++;
                    break;
                }
                w = file_.view(off, span); // in case consider() moved the window
                if (w == nullptr) break;
            }
            off += std::max<int64_t>(i, 1);
        }
        report_unreadable();
        return found;
    }

    void scan() {
        merge_taken();
        std::vector<char> image(static_cast<size_t>(bs_));
        const auto *b = reinterpret_cast<const hash_bucket *>(image.data());
        std::vector<Found> found = find_images(image);
        // Newest first: of two copies of a key the newer is met first.
        std::stable_sort(found.begin(), found.end(), [](const Found &x, const Found &y) { return x.bits > y.bits; });
        for (const Found &f : found) {
            if (stopped_) return;
            if (const vesk_read::status s = file_.bucket(f.offset, image.data(), bs_, elems_); !s) {
                report(f.offset, true, nullptr, "block cannot be read (%s): a bucket it may hold is skipped", why(s.err));
                continue;
            }
            st_.images++;
            const long long records = st_.records, copies = st_.duplicates, lost = st_.lost_records;
            salvage_bucket(f.offset, b, -1);
            if (st_.records != records || st_.duplicates != copies || st_.lost_records != lost)
                report(f.offset, false, nullptr,
                       "bucket image that no directory entry names: %lld records recovered, %lld copies of keys "
                       "already recovered left out, %lld skipped",
                       st_.records - records, st_.duplicates - copies, st_.lost_records - lost);
        }
    }

    // The block size with the most plausible images, among the guessable.
    void guess_block_size() {
        const int64_t size = file_.size();
        int32_t best = 0;
        long long best_images = 0;
        for (int32_t c = GUESS_MIN_BLOCK; c <= GUESS_MAX_BLOCK && 2 * int64_t{c} <= size; c *= 2) {
            const int elems = vesk_bucket_elems_for(c);
            std::vector<char> image(static_cast<size_t>(c));
            long long images = 0;
            int32_t prefix = 0;
            for (int64_t off = c; off + c <= size; off += c)
                if ((file_.view(off, std::min(WINDOW, size - off)), file_.bucket(off, image.data(), c, elems)) &&
                    plausible(reinterpret_cast<const hash_bucket *>(image.data()), c, elems, &prefix))
                    images++;
            if (images > best_images) {
                best = c;
                best_images = images;
            }
        }
        if (best == 0) {
            report(-1, true, nullptr, "no bucket image found with any block size from %d to %d", GUESS_MIN_BLOCK,
                   GUESS_MAX_BLOCK);
            return;
        }
        bs_ = best;
        elems_ = vesk_bucket_elems_for(best);
        guessed_ = true;
        report(-1, false, nullptr, "block size %d guessed from the %lld bucket images found with it", best, best_images);
    }

    struct First {
        int64_t bucket;
        int slot;
        uint64_t sum;
    };

    Reader file_;
    vesk_salvage_calls calls_;
    vesk_salvage_stats &st_;
    vesk_file_header h_{};
    bool header_known_ = false, guessed_ = false, stopped_ = false;
    bool counting_records_ = false; // lost reports that are records (counted in lost_records)
    int32_t bs_ = 0;
    int elems_ = 0;
    int64_t next_block_ = 0; // 0 when the header gives none
    int64_t bad_start_ = -1, bad_end_ = -1; // the run of unreadable blocks not yet reported
    int bad_errno_ = 0;
    std::vector<std::pair<int64_t, int64_t>> taken_;
    std::unordered_map<std::string, First> seen_;
    std::unordered_set<uint64_t> ranges_;  // (bits, first bits of the hash) of every bucket read
    std::unordered_set<uint64_t> holders_; // every range that holds one of those with more bits
};

} // namespace

extern "C" {

VESK_EXPORT int _vesk_salvage(int fd, const vesk_salvage_calls *calls, vesk_salvage_stats *stats) {
    vesk_salvage_stats local{};
    vesk_salvage_stats &st = stats != nullptr ? *stats : local;
    st = vesk_salvage_stats{};
    try {
        Salvager s(fd, calls, st);
        return s.run();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
