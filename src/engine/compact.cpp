// compact.cpp - the compact rebuild behind vesk_reorganize(): the smallest
// file the format allows for the database's records, written in one pass.
//
// The first pass reads every bucket once and keeps, per record, its hash
// and where its slot is (8 bytes), never the record.  Sorted by hash, the
// records give the new file's buckets: a hash prefix is split only while it
// holds more records than a bucket has slots, which yields the fewest
// buckets (any file must split such a prefix) with each as full as the
// hashes allow.  The file is then written front to back: header block,
// directory, buckets (each block-aligned), and the records packed one after
// another behind them, in bucket order; within a bucket by hash, keys that
// share one by their bytes, so that the file follows from the records alone.  Nothing is listed free but the
// tail of the last block, which next_block (a whole number of blocks) must
// cover.  Later stores allocate, split and double the directory on it as on
// any other file.
//
// The records are read through the engine's own reads of the old file
// (bucket cache, record cache) with the walk's checks, so a damaged bucket
// ends here as it ends a walk.  The new file is written through the
// pager's scratch-file calls in large sequential writes: one stream for the header, directory
// and buckets, one for the records, whose place is known in advance.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "extern.h"
#include "pager.h"
#include "reorg.h"
#include "veskbyteorder.h"

namespace {

// One record of the old file: its hash and its slot (old bucket's ordinal
// times the old slot count, plus the slot).
struct record_ref {
    int32_t hash;
    uint32_t where;
};
static_assert(sizeof(record_ref) == 8);

// A bucket of the new file: the first of its records in hash order and the
// hash bits its records share.
struct leaf {
    uint32_t first;
    int32_t bits;
};

constexpr size_t STREAM_BUFFER = size_t{1} << 20;

// Buffered sequential writes from an offset on; the first failure sticks.
class stream {
public:
    stream(const vesk_file &f, int64_t at) : file_(f), at_(at) { buf_.reserve(STREAM_BUFFER); }
    void put(const void *p, size_t n) {
        if (!ok_) return;
        if (buf_.size() + n > STREAM_BUFFER) flush();
        if (n >= STREAM_BUFFER) { // a large record goes straight out
            ok_ = ok_ && _vesk_pager_scratch_write(file_, at_, p, static_cast<int64_t>(n));
            at_ += static_cast<int64_t>(n);
            return;
        }
        const auto *b = static_cast<const unsigned char *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    bool flush() {
        if (ok_ && !buf_.empty()) ok_ = _vesk_pager_scratch_write(file_, at_, buf_.data(), static_cast<int64_t>(buf_.size()));
        at_ += static_cast<int64_t>(buf_.size());
        buf_.clear();
        return ok_;
    }

private:
    const vesk_file &file_;
    int64_t at_;
    std::vector<unsigned char> buf_;
    bool ok_ = true;
};

// The buckets of the records refs[lo, hi), which share their top `bits`
// hash bits, appended to `out` in hash order; false when a prefix of all 31
// bits holds more records than a bucket's slots.
bool cover(const std::vector<record_ref> &refs, uint32_t lo, uint32_t hi, int bits, int elems,
           std::vector<leaf> &out) {
    if (hi - lo <= static_cast<uint32_t>(elems)) {
        out.push_back(leaf{lo, bits});
        return true;
    }
    if (bits == 31) return false;
    const int64_t prefix = bits == 0 ? 0 : int64_t{refs[lo].hash} >> (31 - bits);
    const int64_t upper = (prefix << (31 - bits)) + (int64_t{1} << (30 - bits));
    const auto mid = std::lower_bound(refs.begin() + lo, refs.begin() + hi, upper,
                                      [](const record_ref &r, int64_t v) { return r.hash < v; });
    const auto m = static_cast<uint32_t>(mid - refs.begin());
    return cover(refs, lo, m, bits + 1, elems, out) && cover(refs, m, hi, bits + 1, elems, out);
}

// Puts the records refs[lo, hi), which share one hash, in the order of their
// keys' bytes, so that the new file follows from the records alone and not
// from their places in the old one.
vesk_status order_by_key(vesk_file_info *dbf, std::vector<record_ref> &refs, uint32_t lo, uint32_t hi,
                         const std::vector<int32_t> &first_entry, int old_elems) {
    std::vector<std::pair<std::string, record_ref>> keyed;
    for (uint32_t r = lo; r < hi; r++) {
        const auto elems = static_cast<uint32_t>(old_elems);
        const int slot = static_cast<int>(refs[r].where % elems);
        char *rec = nullptr;
        if (vesk_status s = _vesk_bucket_of(dbf, first_entry[refs[r].where / elems]); !s) return s;
        if (vesk_status s = _vesk_record_of(dbf, slot, &rec); !s) return s;
        keyed.emplace_back(std::string(rec, static_cast<size_t>(dbf->bucket->h_table[slot].key_size)), refs[r]);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (uint32_t r = lo; r < hi; r++) refs[r] = keyed[r - lo].second;
    return vesk_status::success();
}

// The database's own failure, or success with *code the new file's result.
vesk_status build(vesk_file_info *dbf, const vesk_file &out, int32_t bs, int *code) {
    auto refused = [code] {
        *code = VESK_ERR_REORGANIZE_FAILED;
        return vesk_status::success();
    };
    const vesk_file_header &old = *dbf->header;
    const int old_elems = old.bucket_elems;
    const int entries = old.dir_size / 4;

    // First pass: every bucket once, in directory order.
    std::vector<int32_t> first_entry; // of each old bucket, by ordinal
    std::vector<record_ref> refs;
    int64_t record_bytes = 0;
    for (int i = 0; i < entries; i++) {
        if (i > 0 && dbf->dir[i] == dbf->dir[i - 1]) continue;
        if (vesk_status s = _vesk_bucket_of(dbf, i); !s) return s;
        // A slot's place must fit its 32 bits (it always does in a file of
        // distinct buckets below 2^31 bytes).
        if (first_entry.size() >= UINT32_MAX / static_cast<uint32_t>(old_elems)) return refused();
        const auto ordinal = static_cast<uint32_t>(first_entry.size());
        first_entry.push_back(i);
        for (int s = 0; s < old_elems; s++) {
            const bucket_element &e = dbf->bucket->h_table[s];
            if (e.hash_value == -1) continue;
            refs.push_back(record_ref{e.hash_value, ordinal * static_cast<uint32_t>(old_elems) + static_cast<uint32_t>(s)});
            record_bytes += int64_t{e.key_size} + e.data_size;
        }
    }
    std::sort(refs.begin(), refs.end(), [](const record_ref &a, const record_ref &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.where < b.where;
    });

    // The new file's buckets and its geometry.
    const int elems = vesk_bucket_elems_for(bs);
    std::vector<leaf> leaves;
    if (!cover(refs, 0, static_cast<uint32_t>(refs.size()), 0, elems, leaves)) return refused();
    int dir_bits = 0;
    while ((int64_t{4} << dir_bits) < bs) dir_bits++; // at least one block, as a new file's
    for (const leaf &l : leaves) dir_bits = std::max(dir_bits, int(l.bits));
    if (dir_bits > VESK_MAX_DIR_BITS) return refused();
    const int64_t dir_size = int64_t{4} << dir_bits;
    const int64_t buckets_at = bs + dir_size;
    const int64_t records_at = buckets_at + static_cast<int64_t>(leaves.size()) * bs;
    const int64_t end = records_at + record_bytes;
    const int64_t next_block = (end + bs - 1) / bs * bs;
    if (next_block > VESK_MAX_OFFSET) return refused();
    // The directory no store would grow it to (see _vesk_split_check).
    if (dir_bits > 20 && (int64_t{1} << dir_bits) > 32 * (next_block / bs)) return refused();

    // The header block, written at once: a file left by a crash from here
    // on is a database by its magic number, which the next rebuild removes.
    std::vector<int32_t> block(static_cast<size_t>(bs) / 4, 0);
    auto *h = reinterpret_cast<vesk_file_header *>(block.data());
    h->header_magic = VESK_HEADER_MAGIC;
    h->block_size = bs;
    h->dir = bs;
    h->dir_size = static_cast<int32_t>(dir_size);
    h->dir_bits = dir_bits;
    h->bucket_size = bs;
    h->bucket_elems = elems;
    h->next_block = static_cast<vesk_off_t>(next_block);
    h->avail.size = vesk_avail_size_for(bs);
    h->avail.count = 0;
    h->avail.next_block = 0;
    if (next_block - end > 4) { // the last block's tail, never written
        h->avail.av_table[0].av_size = static_cast<int32_t>(next_block - end);
        h->avail.av_table[0].av_adr = static_cast<vesk_off_t>(end);
        h->avail.count = 1;
    }
    vesk_order::words(block.data(), static_cast<size_t>(bs));
    stream front(out, 0);
    front.put(block.data(), static_cast<size_t>(bs));
    if (!front.flush()) return refused();

    for (size_t k = 0; k < leaves.size(); k++) {
        const int32_t adr = vesk_order::field(static_cast<int32_t>(buckets_at + static_cast<int64_t>(k) * bs));
        for (int64_t n = int64_t{1} << (dir_bits - leaves[k].bits); n > 0; n--) front.put(&adr, 4);
    }

    // Buckets and records in one pass over the records in hash order; the
    // old buckets come in runs, so the bucket cache serves nearly every slot.
    stream back(out, records_at);
    int64_t at = records_at;
    auto *b = reinterpret_cast<hash_bucket *>(block.data());
    for (size_t k = 0; k < leaves.size(); k++) {
        const uint32_t lo = leaves[k].first;
        const uint32_t hi = k + 1 < leaves.size() ? leaves[k + 1].first : static_cast<uint32_t>(refs.size());
        for (uint32_t r = lo; r < hi;) {
            uint32_t same = r + 1; // past the records that share r's hash
            while (same < hi && refs[same].hash == refs[r].hash) same++;
            if (same - r > 1)
                if (vesk_status s = order_by_key(dbf, refs, r, same, first_entry, old_elems); !s) return s;
            r = same;
        }
        std::fill(block.begin(), block.end(), 0);
        b->bucket_bits = leaves[k].bits;
        for (int s = 0; s < elems; s++) b->h_table[s].hash_value = -1;
        for (uint32_t r = lo; r < hi; r++) {
            const int slot = static_cast<int>(refs[r].where % static_cast<uint32_t>(old_elems));
            if (vesk_status s = _vesk_bucket_of(dbf, first_entry[refs[r].where / static_cast<uint32_t>(old_elems)]); !s)
                return s;
            const bucket_element &from = dbf->bucket->h_table[slot];
            char *rec = nullptr;
            if (vesk_status s = _vesk_record_of(dbf, slot, &rec); !s) return s;
            if (vesk_status s = _vesk_check_walked_slot(dbf, slot, rec); !s) return s;
            // The slot made anew: the bytes of key_start past a short key
            // are zero, not what the old file left there.
            bucket_element e{};
            e.hash_value = from.hash_value;
            std::memcpy(e.key_start, rec, static_cast<size_t>(std::min(from.key_size, VESK_KEY_START_LEN)));
            e.key_size = from.key_size;
            e.data_size = from.data_size;
            e.data_pointer = static_cast<vesk_off_t>(at);
            const int64_t len = int64_t{e.key_size} + e.data_size;
            back.put(rec, static_cast<size_t>(len));
            at += len;
            int loc = e.hash_value % elems;
            while (b->h_table[loc].hash_value != -1) loc = (loc + 1) % elems;
            b->h_table[loc] = e;
            b->count++;
        }
        vesk_order::bucket(block.data(), static_cast<size_t>(bs), elems);
        front.put(block.data(), static_cast<size_t>(bs));
    }
    if (!front.flush() || !back.flush() || !_vesk_pager_scratch_sync(out)) return refused();
    *code = VESK_NO_ERROR;
    return vesk_status::success();
}

} // namespace

vesk_status _vesk_compact_build(vesk_file_info *dbf, const vesk_file &out, int block_size, int *code) {
    *code = VESK_ERR_REORGANIZE_FAILED;
    try {
        return build(dbf, out, block_size, code);
    } catch (const std::bad_alloc &) {
        // The record list: the database is untouched.
    } catch (const std::length_error &) {
    }
    *code = VESK_ERR_REORGANIZE_FAILED;
    return vesk_status::success();
}
