// veskcheck.cpp - the structural check of a database: every invariant of the
// file, read through the handle's file object (never from the cache), and the
// state an open handle must be in between two calls.
//
// The check never writes and never ends the process.  Every size read from
// the file is checked before it is used, no buffer is larger than the file
// itself, and the avail chain is walked with a cycle guard, so a damaged
// file costs bounded work.  Every region of the file (header, directory,
// buckets, records, avail blocks, listed free chunks) is collected and the
// list is swept once for overlaps, which is where allocator faults show.
// The same walk adds up the figures of the file's space (vesk_check_figures).
// On a reader in the shared mode the check runs on one committed state: its
// findings are kept until a run beside no commit, which it then reports.
#include "veskcheck.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extern.h"
#include "shared.h"
#include "structread.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

// Block sizes the check judges field by field.  Wider than the format's
// VESK_MAX_BLOCK_SIZE (which vesk_open enforces): a header with a block size
// up to 2^30 gets a report of each field that does not fit it.
constexpr int32_t CHECK_MAX_BLOCK_SIZE = 1 << 30;
// Files up to this size are read in one go; larger ones region by region.
constexpr int64_t WHOLE_FILE_LIMIT = int64_t{64} << 20;


// The database file through a file object (the handle's, or a default one
// over a bare descriptor), with the reader of the format's structures
// (structread.h): images come back in host order, records as they are
// (read).  A file of up to WHOLE_FILE_LIMIT bytes is read once and served
// from memory.
class FileReader final : public vesk_read::reader {
public:
    explicit FileReader(const vesk_file &file) : reader(file), size_(vesk_io::length(file)) {
        if (size_ > 0 && size_ <= WHOLE_FILE_LIMIT) {
            whole_.reset(new char[static_cast<size_t>(size_)]); // every byte is read over
            if (!reader::read(0, whole_.get(), size_)) whole_.reset();
        }
    }
    int64_t size() const { return size_; }
    // All len bytes at off, when they lie inside the file and were read.  No
    // bytes are always there: an empty record may stand past the file's end.
    vesk_read::status read(int64_t off, void *buf, int64_t len) override {
        if (len == 0) return off >= 0 ? vesk_read::OK : vesk_read::END;
        if (off < 0 || len < 0 || off > size_ || len > size_ - off) return vesk_read::END;
        if (whole_) {
            std::memcpy(buf, whole_.get() + off, static_cast<size_t>(len));
            return vesk_read::OK;
        }
        return reader::read(off, buf, len);
    }

private:
    int64_t size_;
    std::unique_ptr<char[]> whole_;
};

struct Region {
    int64_t start;
    int64_t len;
    const char *kind;
};

// One occupied slot, for the search of keys stored twice.
struct KeyRef {
    int32_t hash;
    int32_t key_size;
    char key_start[VESK_KEY_START_LEN];
    int32_t data_pointer;
    bool readable; // the record lies inside the file
    int64_t slot_offset;
};

// Orders slots by what a probe compares before reading a record.
int by_probe_fields(const void *pa, const void *pb) {
    const KeyRef &a = *static_cast<const KeyRef *>(pa);
    const KeyRef &b = *static_cast<const KeyRef *>(pb);
    if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
    if (a.key_size != b.key_size) return a.key_size < b.key_size ? -1 : 1;
    const int c = std::memcmp(a.key_start, b.key_start, static_cast<size_t>(std::clamp(a.key_size, 0, VESK_KEY_START_LEN)));
    if (c != 0) return c;
    return a.slot_offset < b.slot_offset ? -1 : a.slot_offset > b.slot_offset ? 1 : 0;
}

// Row of a record of len bytes in vesk_check_figures::record_sizes.
size_t size_row(int64_t len) { return len > 0 ? static_cast<size_t>(std::bit_width(static_cast<uint64_t>(len))) : 0; }
static_assert(VESK_CHECK_SIZE_ROWS == 33, "records of up to 2 x (2^31 - 1) bytes, in rows by powers of two");

class Checker {
public:
    // The file, and the handle open on it (null: the file alone).
    Checker(const vesk_file &file, vesk_file_info *dbf, bool read_records, vesk_check_report report, void *ctx)
        : dbf_(dbf), read_records_(read_records), report_(report), ctx_(ctx), file_(file) {}

    // A run for the figures alone (see _vesk_check_figures): notes go to note.
    void for_figures(vesk_check_report note, void *ctx) {
        figures_only_ = true;
        note_ = note;
        note_ctx_ = ctx;
    }

    int run(vesk_check_stats *stats, vesk_check_figures *figures = nullptr) {
        if (dbf_ != nullptr) check_handle_state();
        if (load_header()) {
            check_header_table();
            if (load_directory()) {
                walk_buckets();
                check_unwritten_space();
                walk_avail_chain();
                if (dbf_ != nullptr) check_cache_against_file();
                find_duplicate_keys();
                sweep_regions();
            }
        }
        if (stats != nullptr) *stats = stats_;
        if (figures != nullptr) *figures = figures_;
        return problems_;
    }

private:
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void problem(int64_t offset, const char *fmt, ...) {
        problems_++;
        if (report_ == nullptr) return;
        char msg[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        report_(ctx_, static_cast<long long>(offset), msg);
    }

    // A place where the figures fall short of the file; not a problem count.
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void note(int64_t offset, const char *fmt, ...) {
        if (note_ == nullptr) return;
        char msg[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        note_(note_ctx_, static_cast<long long>(offset), msg);
    }

    // True when [adr, adr + len) lies in handed-out space past the header block.
    bool inside(int64_t adr, int64_t len) const { return vesk_inside(adr, len, h_.block_size, h_.next_block); }

    void add_region(int64_t start, int64_t len, const char *kind) {
        if (len > 0) regions_.push_back(Region{start, len, kind});
    }

    // ---- the handle ------------------------------------------------------

    void check_handle_state() {
        if (dbf_->header_changed) problem(-1, "handle: header_changed is set between calls");
        if (dbf_->directory_changed) problem(-1, "handle: directory_changed is set between calls");
        if (dbf_->bucket_changed) problem(-1, "handle: bucket_changed is set between calls");
        if (dbf_->second_changed) problem(-1, "handle: second_changed is set between calls");
        if (dbf_->header == nullptr || dbf_->dir == nullptr) {
            problem(-1, "handle: no header or directory image");
            return;
        }
        if (dbf_->bucket_cache == nullptr) {
            if (dbf_->cache_entry != nullptr || dbf_->bucket != nullptr)
                problem(-1, "handle: a current bucket without a cache");
            return;
        }
        if (dbf_->cache_size < 1) {
            problem(-1, "handle: cache of %d entries", dbf_->cache_size);
            return;
        }
        if (dbf_->last_read < -1 || dbf_->last_read >= dbf_->cache_size)
            problem(-1, "handle: last_read %d outside the cache of %d entries", dbf_->last_read, dbf_->cache_size);
        const auto first = reinterpret_cast<uintptr_t>(dbf_->bucket_cache);
        const auto cur = reinterpret_cast<uintptr_t>(dbf_->cache_entry);
        const uintptr_t span = sizeof(cache_elem) * static_cast<uintptr_t>(dbf_->cache_size);
        if (cur < first || cur >= first + span || (cur - first) % sizeof(cache_elem) != 0) {
            problem(-1, "handle: cache_entry does not point into the cache");
        } else if (dbf_->bucket != dbf_->cache_entry->ca_bucket) {
            problem(-1, "handle: bucket is not the current cache entry's image");
        }
        std::unordered_map<int32_t, int> held;
        for (int i = 0; i < dbf_->cache_size; i++) {
            const cache_elem &e = dbf_->bucket_cache[i];
            if (e.ca_bucket == nullptr) problem(-1, "cache entry %d: no image", i);
            if (e.ca_changed && e.ca_adr == 0) problem(-1, "cache entry %d: changed but holds no bucket", i);
            if (e.ca_changed && e.ca_adr != 0)
                problem(e.ca_adr, "cache entry %d: changed image not written back between calls", i);
            if (e.ca_adr == 0) continue;
            auto [it, fresh] = held.emplace(e.ca_adr, i);
            if (!fresh) problem(e.ca_adr, "cache entries %d and %d hold the same bucket", it->second, i);
        }
    }

    // ---- the header ------------------------------------------------------

    // Reads and checks the header block; false when nothing else can be
    // checked with it.
    bool load_header() {
        const int64_t size = file_.size();
        stats_.file_size = size;
        figures_.file_size = size;
        if (size < static_cast<int64_t>(sizeof(vesk_file_header))) {
            problem(0, "file of %lld bytes is shorter than a header", static_cast<long long>(size));
            return false;
        }
        if (!file_.header_fixed(h_)) {
            problem(0, "header cannot be read");
            return false;
        }
        if (h_.header_magic != VESK_HEADER_MAGIC) {
            problem(0, "bad magic number 0x%08x", static_cast<unsigned>(h_.header_magic));
            return false;
        }
        const int64_t bs = h_.block_size;
        stats_.block_size = h_.block_size;
        stats_.next_block = h_.next_block;
        stats_.dir_bits = h_.dir_bits;
        if (bs < VESK_MIN_BLOCK_SIZE || bs > CHECK_MAX_BLOCK_SIZE || !vesk_power_of_two(bs)) {
            problem(4, "block size %d is not a power of two from 512 to 2^30", h_.block_size);
            return false;
        }
        bool ok = true;
        if (h_.bucket_size != h_.block_size) {
            problem(20, "bucket size %d differs from the block size %d", h_.bucket_size, h_.block_size);
            ok = false;
        }
        if (h_.bucket_elems != vesk_bucket_elems_for(h_.bucket_size)) {
            problem(24, "bucket_elems %d, expected %d", h_.bucket_elems, vesk_bucket_elems_for(h_.bucket_size));
            ok = false;
        }
        if (h_.avail.size != vesk_avail_size_for(h_.block_size)) {
            problem(32, "avail.size %d, expected %d", h_.avail.size, vesk_avail_size_for(h_.block_size));
            ok = false;
        }
        if (h_.avail.count < 0 || h_.avail.count > h_.avail.size) {
            problem(36, "avail.count %d outside 0 to avail.size %d", h_.avail.count, h_.avail.size);
            ok = false;
        }
        if (!vesk_dir_fits_bits(h_)) {
            problem(12, "dir_size %d does not match dir_bits %d", h_.dir_size, h_.dir_bits);
            ok = false;
        }
        if (h_.next_block < 2 * bs || h_.next_block % bs != 0) {
            problem(28, "next_block %d is not a whole number of blocks past the header", h_.next_block);
            // vesk_open takes a next_block that is no whole number of blocks,
            // so the figures of a file it opens go on past one.
            if (!figures_only_ || h_.next_block < 2 * bs) ok = false;
        }
        if (ok && !inside(h_.dir, h_.dir_size)) {
            problem(8, "directory at %d (%d bytes) lies outside the file's space", h_.dir, h_.dir_size);
            ok = false;
        }
        if (h_.avail.next_block != 0 && !inside(h_.avail.next_block, vesk_avail_block_len(h_.avail.size)))
            problem(40, "avail chain head %d lies outside the file's space", h_.avail.next_block);
        // Bytes past next_block are slack, not damage: what an append that a
        // crash cut off leaves behind (stats.file_size - stats.next_block);
        // nothing points there, and a rebuild drops them.
        if (!ok) return false;
        count_header();
        if (bs > size) {
            problem(0, "file of %lld bytes is shorter than the header block", static_cast<long long>(size));
            return false;
        }

        header_block_.resize(static_cast<size_t>(bs));
        if (!file_.header_block(header_block_.data(), bs)) {
            problem(0, "header block cannot be read");
            return false;
        }
        if (dbf_ != nullptr && dbf_->header != nullptr) {
            if (dbf_->header->block_size != h_.block_size)
                problem(4, "in-memory header has block size %d, the file %d", dbf_->header->block_size,
                        h_.block_size);
            else if (std::memcmp(dbf_->header, header_block_.data(), static_cast<size_t>(bs)) != 0)
                problem(0, "in-memory header differs from the file's");
        }
        add_region(0, bs, "header block");
        return true;
    }

    // The header's figures, from a header whose fields fit together.
    void count_header() {
        figures_.block_size = h_.block_size;
        figures_.dir_adr = h_.dir;
        figures_.dir_size = h_.dir_size;
        figures_.dir_bits = h_.dir_bits;
        figures_.dir_entries = h_.dir_size / 4;
        figures_.bucket_size = h_.bucket_size;
        figures_.bucket_elems = h_.bucket_elems;
        figures_.next_block = h_.next_block;
        figures_.header_capacity = h_.avail.size;
        figures_.avail_block_len = vesk_avail_block_len(h_.avail.size);
    }

    void check_free_chunk(const avail_elem &e, int64_t where, const char *table) {
        if (e.av_size <= 4 || !inside(e.av_adr, e.av_size)) {
            problem(where, "%s: free chunk of %d bytes at %d lies outside the file's space", table, e.av_size,
                    e.av_adr);
            return;
        }
        add_region(e.av_adr, e.av_size, "free chunk");
        stats_.free_bytes += e.av_size;
    }

    void check_header_table() {
        const auto *hdr = reinterpret_cast<const vesk_file_header *>(header_block_.data());
        for (int i = 0; i < h_.avail.count; i++) {
            check_free_chunk(hdr->avail.av_table[i], 44 + 8 * int64_t{i}, "header avail table");
            figures_.header_chunks++;
            figures_.header_free += hdr->avail.av_table[i].av_size;
        }
        stats_.header_free = h_.avail.count;
    }

    // ---- the directory ---------------------------------------------------

    bool load_directory() {
        if (int64_t{h_.dir} + h_.dir_size > file_.size()) {
            problem(h_.dir, "directory at %d (%d bytes) runs past the end of the file", h_.dir, h_.dir_size);
            return false;
        }
        entries_ = h_.dir_size / 4;
        stats_.dir_entries = entries_;
        dir_.resize(static_cast<size_t>(entries_));
        if (!file_.directory(h_.dir, dir_.data(), h_.dir_size)) {
            problem(h_.dir, "directory cannot be read");
            return false;
        }
        if (dbf_ != nullptr && dbf_->header != nullptr && dbf_->dir != nullptr && dbf_->header->dir_size == h_.dir_size &&
            std::memcmp(dbf_->dir, dir_.data(), static_cast<size_t>(h_.dir_size)) != 0)
            problem(h_.dir, "in-memory directory differs from the file's");
        add_region(h_.dir, h_.dir_size, "directory");
        return true;
    }

    // ---- buckets -----------------------------------------------------------

    // Goes through the directory run by run: each run of equal entries must
    // be one bucket's whole, aligned range, and no bucket may have two runs.
    void walk_buckets() {
        int i = 0;
        while (i < entries_) {
            const int32_t adr = dir_[static_cast<size_t>(i)];
            int run = 1;
            while (i + run < entries_ && dir_[static_cast<size_t>(i + run)] == adr) run++;
            const int64_t entry_off = h_.dir + 4 * int64_t{i};
            if (!inside(adr, h_.bucket_size)) {
                problem(entry_off, "directory entry %d names %d, outside the file's space", i, adr);
                note_unread_bucket(i, adr);
            } else if (int64_t{adr} + h_.bucket_size > file_.size()) {
                problem(entry_off, "directory entry %d names a bucket at %d past the end of the file", i, adr);
                note_unread_bucket(i, adr);
            } else if (auto [it, fresh] = bucket_first_.emplace(adr, i); !fresh) {
                problem(entry_off, "bucket at %d is named by entries %d and %d, not consecutive", adr, it->second,
                        i);
            } else if ((int64_t{stats_.buckets} + 1) * h_.bucket_size > file_.size()) {
                // Sound buckets never overlap, so the file holds at most this
                // many; stopping here bounds the work on a damaged directory.
                problem(entry_off, "directory names more buckets than the file can hold");
                return;
            } else {
                check_bucket(adr, i, run);
            }
            i += run;
        }
    }

    // next_block may pass the end of the file by space handed out and never
    // written, but not by more than vesk's allocations leave behind: a
    // writer's open refuses such a header.
    void check_unwritten_space() {
        const int64_t past = int64_t{h_.next_block} - file_.size();
        const int64_t limit = vesk_unwritten_limit(h_.block_size, stats_.buckets, h_.dir_size);
        if (past > limit)
            problem(28, "next_block %d lies %lld bytes past the end of the file, more than the %lld allocations leave",
                    h_.next_block, static_cast<long long>(past), static_cast<long long>(limit));
    }

    void note_unread_bucket(int entry, int32_t adr) {
        note(h_.dir + 4 * int64_t{entry}, "directory entry %d names a bucket at %d that cannot be read", entry, adr);
    }

    void check_bucket(int32_t adr, int first, int run) {
        stats_.buckets++;
        std::vector<char> image(static_cast<size_t>(h_.bucket_size));
        if (!file_.bucket(adr, image.data(), h_.bucket_size, h_.bucket_elems)) {
            problem(adr, "bucket cannot be read");
            note_unread_bucket(first, adr);
            return;
        }
        add_region(adr, h_.bucket_size, "bucket");
        const auto *b = reinterpret_cast<const hash_bucket *>(image.data());
        const int n = h_.bucket_elems;
        count_bucket(b, adr);

        int av_count = b->av_count;
        if (av_count < 0 || av_count > VESK_BUCKET_AVAIL_SLOTS) {
            problem(adr, "bucket av_count %d outside 0 to %d", av_count, VESK_BUCKET_AVAIL_SLOTS);
            av_count = std::clamp(av_count, 0, VESK_BUCKET_AVAIL_SLOTS);
        }
        for (int k = 0; k < av_count; k++) check_free_chunk(b->bucket_avail[k], adr + 4 + 8 * int64_t{k}, "bucket avail table");
        stats_.bucket_free += av_count;

        const int bits = b->bucket_bits;
        if (bits < 0 || bits > h_.dir_bits) {
            problem(adr + 52, "bucket_bits %d outside 0 to dir_bits %d", bits, h_.dir_bits);
        } else {
            const int64_t want = int64_t{1} << (h_.dir_bits - bits);
            if (run != want || first % want != 0)
                problem(h_.dir + 4 * int64_t{first},
                        "bucket at %d with %d bits is named by entries %d to %d, expected %lld aligned entries", adr,
                        bits, first, first + run - 1, static_cast<long long>(want));
        }

        // Probe reachability: a key is found when no empty slot lies between
        // its home slot and its slot.  last_empty walks once round the table.
        int last_empty = -1;
        for (int s = 0; s < n; s++)
            if (b->h_table[s].hash_value == -1) last_empty = s;
        int occupied = 0;
        for (int s = 0; s < n; s++) {
            const bucket_element &e = b->h_table[s];
            const int64_t slot_off = adr + 60 + 20 * int64_t{s};
            if (e.hash_value == -1) {
                last_empty = s;
                continue;
            }
            occupied++;
            if (e.hash_value < 0) {
                problem(slot_off, "slot %d has the impossible hash value %d", s, e.hash_value);
                continue;
            }
            check_slot(e, slot_off, s, adr);
            if (last_empty != -1) {
                const int home = e.hash_value % n;
                const int from_home = (s - home + n) % n;
                const int from_empty = (s - last_empty + n) % n;
                if (from_home >= from_empty)
                    problem(slot_off, "slot %d: an empty slot lies between home slot %d and the key", s, home);
            }
        }
        if (b->count != occupied || b->count > n)
            problem(adr + 56, "bucket count %d, but %d of %d slots are occupied", b->count, occupied, n);
        stats_.records += occupied;
    }

    // The figures of one bucket: nothing but the bucket itself when its
    // counts are impossible.
    void count_bucket(const hash_bucket *b, int32_t adr) {
        const int n = h_.bucket_elems;
        figures_.buckets++;
        if (b->av_count < 0 || b->av_count > VESK_BUCKET_AVAIL_SLOTS || b->count < 0 || b->count > n) {
            note(adr, "bucket with impossible counts (av_count %d, count %d)", b->av_count, b->count);
            return;
        }
        for (int k = 0; k < b->av_count; k++) {
            figures_.bucket_chunks++;
            figures_.bucket_free += b->bucket_avail[k].av_size;
        }
        int used = 0;
        for (int s = 0; s < n; s++) {
            const bucket_element &e = b->h_table[s];
            if (e.hash_value == -1) continue;
            used++;
            figures_.key_bytes += e.key_size;
            figures_.content_bytes += e.data_size;
            figures_.record_sizes[size_row(int64_t{e.key_size} + e.data_size)]++;
        }
        figures_.records += used;
        if (used != b->count) note(int64_t{adr} + 56, "bucket count %d, but %d slots are occupied", b->count, used);
        figures_.fill[static_cast<size_t>(int64_t{used} * 10 / n)]++; // row 10 only for a full bucket
    }

    void check_slot(const bucket_element &e, int64_t slot_off, int s, int32_t adr) {
        const int index = e.hash_value >> (31 - h_.dir_bits);
        if (dir_[static_cast<size_t>(index)] != adr)
            problem(slot_off, "slot %d: hash %d selects directory entry %d, which names another bucket", s,
                    e.hash_value, index);
        KeyRef ref{e.hash_value, e.key_size, {}, e.data_pointer, false, slot_off};
        std::memcpy(ref.key_start, e.key_start, sizeof ref.key_start);
        if (e.key_size < 0 || e.data_size < 0) {
            problem(slot_off, "slot %d: negative size (key %d, content %d)", s, e.key_size, e.data_size);
            return;
        }
        const int64_t len = int64_t{e.key_size} + e.data_size;
        stats_.record_bytes += len;
        if (len > 0) {
            if (!inside(e.data_pointer, len)) {
                problem(slot_off, "slot %d: record of %lld bytes at %d lies outside the file's space", s,
                        static_cast<long long>(len), e.data_pointer);
                keys_.push_back(ref);
                return;
            }
            if (e.data_pointer + len > file_.size()) {
                problem(slot_off, "slot %d: record at %d runs past the end of the file", s, e.data_pointer);
                keys_.push_back(ref);
                return;
            }
            add_region(e.data_pointer, len, "record");
        }
        ref.readable = true;
        if (read_records_) {
            std::vector<char> rec(static_cast<size_t>(len));
            if (!file_.read(e.data_pointer, rec.data(), len)) {
                problem(slot_off, "slot %d: record at %d cannot be read", s, e.data_pointer);
                ref.readable = false;
            } else {
                const size_t start = static_cast<size_t>(std::min(e.key_size, VESK_KEY_START_LEN));
                if (start > 0 && std::memcmp(rec.data(), e.key_start, start) != 0)
                    problem(slot_off, "slot %d: key_start differs from the record's key", s);
                if (_vesk_hash(datum{rec.data(), e.key_size}) != e.hash_value)
                    problem(slot_off, "slot %d: hash %d is not the hash of the record's key", s, e.hash_value);
            }
        }
        keys_.push_back(ref);
    }

    // ---- the avail chain -------------------------------------------------

    void walk_avail_chain() {
        const int n = vesk_avail_block_len(h_.avail.size);
        const int room = vesk_avail_block_room(h_.avail.size);
        const int64_t max_blocks = h_.next_block / n + 1;
        std::unordered_set<int32_t> seen;
        std::vector<char> image(static_cast<size_t>(n));
        int64_t link_off = 40;
        bool counting = true; // the figures count the chain up to its first bad block
        for (int32_t adr = h_.avail.next_block; adr != 0;) {
            if (!inside(adr, n)) {
                if (link_off != 40) problem(link_off, "avail block link %d lies outside the file's space", adr);
                if (counting) note(link_off, "avail chain names a block at %d that cannot be read", adr);
                return;
            }
            const bool again = !seen.insert(adr).second;
            if (again || static_cast<int64_t>(seen.size()) > max_blocks) {
                problem(link_off, "avail chain returns to the block at %d", adr);
                if (counting && again) note(link_off, "the avail chain loops back to %d", adr);
                return;
            }
            if (!file_.avail(adr, image.data(), n)) {
                problem(adr, "avail block runs past the end of the file");
                if (counting) note(link_off, "avail chain names a block at %d that cannot be read", adr);
                return;
            }
            add_region(adr, n, "avail block");
            stats_.avail_blocks++;
            const auto *blk = reinterpret_cast<const avail_block *>(image.data());
            int count = blk->count;
            if (counting) figures_.chain_blocks++;
            if (count < 0 || count > room) {
                problem(adr + 4, "avail block count %d outside 0 to %d", count, room);
                if (counting) note(adr, "avail block with impossible count %d", count);
                counting = false;
                count = std::clamp(count, 0, room);
            }
            for (int k = 0; k < count; k++) check_free_chunk(blk->av_table[k], adr + 12 + 8 * int64_t{k}, "avail block");
            stats_.chain_free += count;
            if (counting) {
                figures_.chain_chunks += count;
                for (int k = 0; k < count; k++) figures_.chain_free += blk->av_table[k].av_size;
            }
            link_off = adr + 8;
            adr = blk->next_block;
        }
    }

    // ---- the cache against the file ---------------------------------------

    void check_cache_against_file() {
        if (dbf_->bucket_cache == nullptr || dbf_->cache_size < 1) return;
        const cache_elem *cur = dbf_->cache_entry;
        if (cur != nullptr && cur->ca_adr != 0 && dbf_->bucket_dir >= 0 && dbf_->bucket_dir < entries_ &&
            dir_[static_cast<size_t>(dbf_->bucket_dir)] != cur->ca_adr)
            problem(-1, "handle: bucket_dir %d names another bucket than the current one", dbf_->bucket_dir);
        if (dbf_->bucket_dir < 0 || dbf_->bucket_dir > entries_)
            problem(-1, "handle: bucket_dir %d outside the directory", dbf_->bucket_dir);
        std::vector<char> image(static_cast<size_t>(h_.bucket_size));
        for (int i = 0; i < dbf_->cache_size; i++) {
            const cache_elem &e = dbf_->bucket_cache[i];
            if (e.ca_adr == 0 || e.ca_bucket == nullptr) continue;
            if (bucket_first_.find(e.ca_adr) == bucket_first_.end()) {
                problem(e.ca_adr, "cache entry %d holds a bucket that no directory entry names", i);
                continue;
            }
            if (!file_.bucket(e.ca_adr, image.data(), h_.bucket_size, h_.bucket_elems)) continue;
            if (!e.ca_changed && std::memcmp(e.ca_bucket, image.data(), image.size()) != 0)
                problem(e.ca_adr, "cache entry %d: image differs from the bucket in the file", i);
            check_cached_record(e, i);
        }
    }

    void check_cached_record(const cache_elem &e, int i) {
        const data_cache_elem &r = e.ca_data;
        if (r.elem_loc == -1) return;
        if (r.elem_loc < 0 || r.elem_loc >= h_.bucket_elems) {
            problem(e.ca_adr, "cache entry %d: cached record names slot %d", i, r.elem_loc);
            return;
        }
        const bucket_element &s = e.ca_bucket->h_table[r.elem_loc];
        if (s.hash_value == -1 || s.hash_value != r.hash_val || s.key_size != r.key_size ||
            s.data_size != r.data_size || r.dptr == nullptr) {
            problem(e.ca_adr, "cache entry %d: cached record does not match slot %d", i, r.elem_loc);
            return;
        }
        if (!read_records_ || s.key_size < 0 || s.data_size < 0 || int64_t{s.key_size} + s.data_size == 0) return;
        const int64_t len = int64_t{s.key_size} + s.data_size;
        std::vector<char> rec(static_cast<size_t>(std::min(len, file_.size())));
        if (len <= file_.size() && file_.read(s.data_pointer, rec.data(), len) &&
            std::memcmp(rec.data(), r.dptr, static_cast<size_t>(len)) != 0)
            problem(s.data_pointer, "cache entry %d: cached record differs from the file's", i);
    }

    // ---- keys stored twice -------------------------------------------------

    // Equal keys have equal hashes, sizes and first bytes.  Slots that share
    // all three are compared by their full keys, which are read for them even
    // when records are not: distinct keys may well share all three.
    void find_duplicate_keys() {
        if (keys_.empty()) return;
        std::qsort(keys_.data(), keys_.size(), sizeof(KeyRef), by_probe_fields);
        size_t first = 0;
        for (size_t k = 1; k <= keys_.size(); k++) {
            if (k < keys_.size() && same_probe_fields(keys_[first], keys_[k])) continue;
            if (k - first > 1) duplicates_in(first, k);
            first = k;
        }
    }

    static bool same_probe_fields(const KeyRef &a, const KeyRef &b) {
        return a.hash == b.hash && a.key_size == b.key_size &&
               std::memcmp(a.key_start, b.key_start, static_cast<size_t>(std::clamp(a.key_size, 0, VESK_KEY_START_LEN))) == 0;
    }

    void duplicates_in(size_t first, size_t end) {
        std::vector<std::pair<std::string, int64_t>> full;
        for (size_t k = first; k < end; k++) {
            const KeyRef &r = keys_[k];
            if (!r.readable) continue;
            std::string key(static_cast<size_t>(r.key_size), '\0');
            if (file_.read(r.data_pointer, key.data(), r.key_size)) full.emplace_back(std::move(key), r.slot_offset);
        }
        std::sort(full.begin(), full.end());
        for (size_t k = 1; k < full.size(); k++)
            if (full[k].first == full[k - 1].first)
                problem(full[k].second, "key stored twice (also in the slot at %lld)",
                        static_cast<long long>(full[k - 1].second));
    }

    // ---- overlaps ----------------------------------------------------------

    static int by_start(const void *pa, const void *pb) {
        const Region &a = *static_cast<const Region *>(pa);
        const Region &b = *static_cast<const Region *>(pb);
        if (a.start != b.start) return a.start < b.start ? -1 : 1;
        return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
    }

    void sweep_regions() {
        // qsort: one call into the C library, cheap even in unoptimised builds.
        if (!regions_.empty()) std::qsort(regions_.data(), regions_.size(), sizeof(Region), by_start);
        int64_t covered = 0;
        int64_t end = 0;
        const Region *last = nullptr;
        for (const Region &r : regions_) {
            if (last != nullptr && r.start < end)
                problem(r.start, "%s of %lld bytes at %lld overlaps %s of %lld bytes at %lld", r.kind,
                        static_cast<long long>(r.len), static_cast<long long>(r.start), last->kind,
                        static_cast<long long>(last->len), static_cast<long long>(last->start));
            const int64_t r_end = r.start + r.len;
            if (r_end > end) {
                covered += r_end - std::max(end, r.start);
                end = r_end;
                last = &r;
            }
        }
        stats_.unlisted_bytes = h_.next_block - covered;
    }

    vesk_file_info *dbf_;
    bool read_records_;
    vesk_check_report report_;
    void *ctx_;
    FileReader file_;
    int problems_ = 0;
    vesk_check_stats stats_{};
    vesk_check_figures figures_{};
    bool figures_only_ = false;
    vesk_check_report note_ = nullptr;
    void *note_ctx_ = nullptr;
    vesk_file_header h_{};
    std::vector<char> header_block_;
    std::vector<int32_t> dir_;
    int entries_ = 0;
    std::unordered_map<int32_t, int> bucket_first_; // bucket offset -> first directory entry
    std::vector<KeyRef> keys_;
    std::vector<Region> regions_;
};

} // namespace

namespace {

// A run of the check on a shared reader, findings kept (shared.h).
struct SharedRun {
    int found = 0;
    std::vector<std::pair<long long, std::string>> findings;
    vesk_check_stats stats{};
};

void keep_finding(void *ctx, long long offset, const char *what) {
    static_cast<SharedRun *>(ctx)->findings.emplace_back(offset, what != nullptr ? what : "");
}

// Runs the check until a run saw one committed state; from the third run on
// the writer waits before its next commit (as for a copy), so the check
// ends beside a writer that never pauses.
int check_shared(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx, vesk_check_stats *stats) {
    int attempts = 0;
    bool holding = false;
    SharedRun r;
    const vesk_status s = _vesk_shared_read(
        dbf,
        [&] {
            if (++attempts == 3) {
                _vesk_shared_copy_hold(dbf, true);
                holding = true;
            }
            SharedRun run;
            try {
                Checker checker(dbf->file, dbf, read_records != 0, keep_finding, &run);
                run.found = checker.run(stats != nullptr ? &run.stats : nullptr);
            } catch (const std::bad_alloc &) {
                run.found = 1;
                run.findings.emplace_back(-1, "out of memory while checking");
            }
            r = std::move(run);
            return vesk_status::success();
        },
        [] {});
    if (holding) _vesk_shared_copy_hold(dbf, false);
    if (!s) {
        // The reader's images could not be brought up to a committed state
        // (a failed read beside no commit): the handle's own failure.
        _vesk_fail(dbf, s);
        if (report != nullptr) report(ctx, -1, s.what != nullptr ? s.what : "read error");
        return 1;
    }
    if (stats != nullptr) *stats = r.stats;
    if (report != nullptr)
        for (const auto &[offset, what] : r.findings) report(ctx, offset, what.c_str());
    return r.found;
}

} // namespace

extern "C" {

VESK_EXPORT int _vesk_check_stats(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx,
                                  vesk_check_stats *stats) {
    if (dbf == nullptr) {
        if (report != nullptr) report(ctx, -1, "no handle");
        return 1;
    }
    try {
        if (_vesk_shared_reader(dbf)) return check_shared(dbf, read_records, report, ctx, stats);
        Checker checker(dbf->file, dbf, read_records != 0, report, ctx);
        return checker.run(stats);
    } catch (...) {
        // Only running out of memory gets here: the check reports it as a
        // problem rather than ending the process.
        if (report != nullptr) report(ctx, -1, "out of memory while checking");
        return 1;
    }
}

VESK_EXPORT int _vesk_check_file(int fd, int read_records, vesk_check_report report, void *ctx,
                                 vesk_check_stats *stats) {
    if (fd < 0) {
        if (report != nullptr) report(ctx, -1, "no file");
        return 1;
    }
    try {
        Checker checker(vesk_io::default_file(fd), nullptr, read_records != 0, report, ctx);
        return checker.run(stats);
    } catch (...) {
        if (report != nullptr) report(ctx, -1, "out of memory while checking");
        return 1;
    }
}

VESK_EXPORT int _vesk_check_figures(int fd, vesk_check_figures *figures, vesk_check_report note, void *ctx) {
    if (figures != nullptr) *figures = vesk_check_figures{};
    if (fd < 0) return 1;
    try {
        Checker checker(vesk_io::default_file(fd), nullptr, false, nullptr, nullptr);
        checker.for_figures(note, ctx);
        return checker.run(nullptr, figures);
    } catch (...) {
        return 1;
    }
}

VESK_EXPORT int _vesk_check(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx) {
    return _vesk_check_stats(dbf, read_records, report, ctx, nullptr);
}

} // extern "C"
