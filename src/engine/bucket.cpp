// bucket.cpp - bucket images: initialising an empty bucket, making a
// directory entry's bucket current (the pager's cache gives its image,
// pagecache.cpp), and splitting a full bucket (with directory doubling).
//
// Every bucket read from the file is checked before it is used, so a damaged
// file ends in the fatal exit instead of a read or write outside an image.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cacheindex.h"
#include "extern.h"
#include "pager.h"
#include "shared.h"

namespace {

bool inside(int64_t adr, int64_t len, const vesk_file_header &h) {
    return vesk_inside(adr, len, h.block_size, h.next_block);
}

// A bucket of b bits is named by exactly the aligned 2^(dir_bits - b)
// directory entries around dir_index.  The directory names every bucket by
// one run of entries (checked at open, kept by the split), so the ends of
// the block and its two neighbours settle it.
bool bits_match_directory(const vesk_file_info *dbf, int dir_index, vesk_off_t adr, int bits) {
    const int span = dbf->header->dir_bits - bits;
    const int64_t entries = int64_t{1} << dbf->header->dir_bits;
    const int64_t start = (int64_t{dir_index} >> span) << span;
    const int64_t end = start + (int64_t{1} << span);
    return dbf->dir[start] == adr && dbf->dir[end - 1] == adr && (start == 0 || dbf->dir[start - 1] != adr) &&
           (end == entries || dbf->dir[end] != adr);
}

// A bucket whose counts, bits or pointers are impossible means the file is damaged.
bool bucket_sane(const vesk_file_info *dbf, int dir_index, vesk_off_t adr, const hash_bucket *b) {
    const vesk_file_header &h = *dbf->header;
    if (b->av_count < 0 || b->av_count > VESK_BUCKET_AVAIL_SLOTS) return false;
    if (b->bucket_bits < 0 || b->bucket_bits > h.dir_bits) return false;
    if (!bits_match_directory(dbf, dir_index, adr, b->bucket_bits)) return false;
    if (b->count < 0 || b->count > h.bucket_elems) return false;
    for (int i = 0; i < b->av_count; i++)
        if (!inside(b->bucket_avail[i].av_adr, b->bucket_avail[i].av_size, h)) return false;
    // The slots' checks (every bucket read pays them): the file's bounds in
    // locals, the three signs in one test.
    const int64_t first = h.block_size, end = h.next_block;
    const int elems = h.bucket_elems;
    int used = 0;
    for (int i = 0; i < elems; i++) {
        const bucket_element &e = b->h_table[i];
        if (e.hash_value == -1) continue;
        if ((e.hash_value | e.key_size | e.data_size) < 0) return false;
        const int64_t len = int64_t{e.key_size} + e.data_size;
        if (len > 0 && (e.data_pointer < first || e.data_pointer + len > end)) return false;
        used++;
    }
    return used == b->count;
}

// When the bucket being split already uses all of the directory's bits, the
// directory doubles into newly allocated space first: every entry becomes
// two adjacent entries naming the same bucket.  The old directory's space is
// released by the caller once the split is over.
vesk_status double_directory(vesk_file_info *dbf, int new_bits, vesk_off_t *old_adr, int *old_size,
                             int &old_count) {
    vesk_file_header &h = *dbf->header;
    int dir_size = 2 * h.dir_size;
    vesk_off_t dir_adr = 0;
    if (vesk_status s = _vesk_alloc_space(dbf, dir_size, &dir_adr); !s) return s;
    auto *new_dir = static_cast<vesk_off_t *>(std::calloc(1, static_cast<size_t>(dir_size)));
    if (new_dir == nullptr) return vesk_status::nomem("malloc error");
    for (int i = 0; i < h.dir_size / 4; i++) {
        new_dir[2 * i] = dbf->dir[i];
        new_dir[2 * i + 1] = dbf->dir[i];
    }
    if (old_count >= 31) {
        std::free(new_dir);
        return vesk_status::nomem("malloc error");
    }
    dbf->dir_whole = 1; // a new directory in new space: all of it is written
    old_adr[old_count] = h.dir;
    old_size[old_count] = h.dir_size;
    h.dir = dir_adr;
    h.dir_size = dir_size;
    h.dir_bits = new_bits;
    old_count++;
    dbf->header_changed = 1;
    dbf->bucket_dir *= 2;
    std::free(dbf->dir);
    dbf->dir = new_dir;
    return vesk_status::success();
}

} // namespace

extern "C" {

VESK_EXPORT void _vesk_new_bucket(vesk_file_info *dbf, hash_bucket *bucket, int bits) {
    bucket->av_count = 0;
    bucket->bucket_bits = bits;
    bucket->count = 0;
    for (int i = 0; i < dbf->header->bucket_elems; i++) bucket->h_table[i].hash_value = -1;
}

VESK_EXPORT void _vesk_get_bucket(vesk_file_info *dbf, int dir_index) {
    _vesk_ok_or_fail(dbf, _vesk_bucket_of(dbf, dir_index));
}

// Decides, before a store changes anything, whether splitting the current
// (full) bucket can make room for next_insert, and how much file space the
// split may take at most: two buckets and a block per iteration, plus every
// doubled directory.  A bucket whose keys all share next_insert's hash bits
// below the bucket's own bits can never be split; one that could only be
// split by growing the directory out of all proportion is refused as well.
VESK_EXPORT int _vesk_split_check(vesk_file_info *dbf, int next_insert, int64_t *growth) {
    const vesk_file_header &h = *dbf->header;
    const hash_bucket *b = dbf->bucket;
    const int bits = b->bucket_bits;
    int iterations = 0;
    int new_bits = bits;
    int kept = h.bucket_elems;
    while (kept == h.bucket_elems) {
        new_bits++;
        if (new_bits > 31) return VESK_ERR_UNSPLITTABLE;
        iterations++;
        kept = 0;
        for (int i = 0; i < h.bucket_elems; i++) {
            const bucket_element &e = b->h_table[i];
            bool same_path = true;
            for (int nb = bits + 1; nb <= new_bits && same_path; nb++)
                same_path = ((e.hash_value >> (31 - nb)) & 1) == ((next_insert >> (31 - nb)) & 1);
            if (same_path) kept++;
        }
    }
    // Keys crafted to share a long run of hash bits would make the directory
    // double again and again for a handful of records.  A directory may grow
    // to 2^20 entries, or 32 entries per block of the file's space, beyond
    // which such a store is refused: even skewed real data stays far below.
    if (new_bits > h.dir_bits) {
        const int64_t limit = std::max(int64_t{1} << 20, 32 * (int64_t{h.next_block} / h.block_size));
        if ((int64_t{1} << new_bits) > limit) return VESK_ERR_UNSPLITTABLE;
    }
    int64_t total = int64_t{iterations} * (2 * vesk_whole_blocks(h.bucket_size, h.block_size) + h.block_size);
    for (int d = h.dir_bits + 1; d <= new_bits; d++) total += vesk_whole_blocks(int64_t{4} << d, h.block_size);
    *growth = total;
    return VESK_NO_ERROR;
}

VESK_EXPORT void _vesk_split_bucket(vesk_file_info *dbf, int next_insert) {
    _vesk_ok_or_fail(dbf, _vesk_split(dbf, next_insert));
}

} // extern "C"

vesk_status _vesk_split(vesk_file_info *dbf, int next_insert) {
    if (dbf->bucket_cache == nullptr && _vesk_init_cache(dbf, VESK_DEFAULT_CACHE_SIZE) == -1)
        return vesk_status::nomem("couldn't init cache");
    vesk_file_header &h = *dbf->header;
    vesk_off_t old_adr[31];
    int old_size[31];
    int old_count = 0;

    while (dbf->bucket->count == h.bucket_elems) {
        int cache_0 = 0, cache_1 = 0;
        if (vesk_status s = _vesk_pager_take_entry(dbf, &cache_0); !s) return s;
        if (vesk_status s = _vesk_pager_take_entry(dbf, &cache_1); !s) return s;
        cache_elem *e0 = &dbf->bucket_cache[cache_0];
        cache_elem *e1 = &dbf->bucket_cache[cache_1];
        hash_bucket *bucket[2] = {e0->ca_bucket, e1->ca_bucket};
        hash_bucket *split = dbf->bucket;

        const int new_bits = split->bucket_bits + 1;
        if (new_bits > 31) return vesk_status::damaged("damaged bucket");
        _vesk_new_bucket(dbf, bucket[0], new_bits);
        _vesk_new_bucket(dbf, bucket[1], new_bits);
        vesk_off_t adr_0 = 0, adr_1 = 0;
        if (vesk_status s = _vesk_alloc_space(dbf, h.bucket_size, &adr_0); !s) return s;
        _vesk_cache_set_adr(dbf, e0, adr_0);
        if (vesk_status s = _vesk_alloc_space(dbf, h.bucket_size, &adr_1); !s) return s;
        _vesk_cache_set_adr(dbf, e1, adr_1);

        if (h.dir_bits == split->bucket_bits)
            if (vesk_status s = double_directory(dbf, new_bits, old_adr, old_size, old_count); !s) return s;

        const int shift = 31 - new_bits;
        for (int i = 0; i < h.bucket_elems; i++) {
            const bucket_element &e = split->h_table[i];
            hash_bucket *to = bucket[(e.hash_value >> shift) & 1];
            int loc = e.hash_value % h.bucket_elems;
            while (to->h_table[loc].hash_value != -1) loc = (loc + 1) % h.bucket_elems;
            to->h_table[loc] = e;
            to->count++;
        }

        if (vesk_status s = _vesk_alloc_space(dbf, h.block_size, &bucket[1]->bucket_avail[0].av_adr); !s) return s;
        bucket[1]->bucket_avail[0].av_size = h.block_size;
        bucket[1]->av_count = 1;

        const int n = split->av_count;
        if (n == VESK_BUCKET_AVAIL_SLOTS) {
            _vesk_put_av_elem(split->bucket_avail[0], bucket[1]->bucket_avail, &bucket[1]->av_count, 0);
            for (int i = 1; i < n; i++) bucket[0]->bucket_avail[i - 1] = split->bucket_avail[i];
            bucket[0]->av_count = n - 1;
        } else {
            for (int i = 0; i < n; i++) bucket[0]->bucket_avail[i] = split->bucket_avail[i];
            bucket[0]->av_count = n;
        }

        const int s = h.dir_bits - new_bits;
        const int p = (dbf->bucket_dir >> s) | 1;
        const int dir_start1 = p << s;
        const int dir_end = (p + 1) << s;
        const int dir_start0 = dir_start1 - (dir_end - dir_start1);
        for (int i = dir_start0; i < dir_start1; i++) dbf->dir[i] = adr_0;
        for (int i = dir_start1; i < dir_end; i++) dbf->dir[i] = adr_1;
        if (dbf->dir_hi <= dbf->dir_lo) {
            dbf->dir_lo = dir_start0;
            dbf->dir_hi = dir_end;
        } else {
            dbf->dir_lo = std::min(dbf->dir_lo, dir_start0);
            dbf->dir_hi = std::max(dbf->dir_hi, dir_end);
        }

        e0->ca_changed = 1;
        e1->ca_changed = 1;
        dbf->bucket_changed = 1;
        dbf->directory_changed = 1;
        dbf->second_changed = 1;
        dbf->bucket_dir = next_insert >> (31 - h.dir_bits);

        avail_elem old_bucket;
        old_bucket.av_size = h.bucket_size;
        old_bucket.av_adr = dbf->cache_entry->ca_adr;
        if (vesk_status s = _vesk_pager_released(dbf, old_bucket.av_adr, old_bucket.av_size); !s) return s;
        _vesk_cache_set_adr(dbf, dbf->cache_entry, 0);
        dbf->cache_entry->ca_changed = 0;

        if (dbf->dir[dbf->bucket_dir] == adr_0) {
            dbf->bucket = bucket[0];
            dbf->cache_entry = e0;
            _vesk_put_av_elem(old_bucket, bucket[1]->bucket_avail, &bucket[1]->av_count, 0);
        } else {
            dbf->bucket = bucket[1];
            dbf->cache_entry = e1;
            _vesk_put_av_elem(old_bucket, bucket[0]->bucket_avail, &bucket[0]->av_count, 0);
        }
    }

    for (int k = 0; k < old_count; k++)
        if (vesk_status s = _vesk_free_space(dbf, old_adr[k], old_size[k]); !s) return s;
    return vesk_status::success();
}

vesk_status _vesk_bucket_of(vesk_file_info *dbf, int dir_index) {
    dbf->bucket_dir = dir_index;
    vesk_off_t bucket_adr = dbf->dir[dir_index];
    if (dbf->bucket_cache == nullptr && _vesk_init_cache(dbf, VESK_DEFAULT_CACHE_SIZE) == -1)
        return vesk_status::nomem("couldn't init cache");
    bool read = false;
    if (vesk_status s = _vesk_pager_bucket(dbf, bucket_adr, &read); !s) return s;
    if (read && !bucket_sane(dbf, dir_index, bucket_adr, dbf->bucket)) {
        _vesk_cache_set_adr(dbf, dbf->cache_entry, 0); // never trust the image again, whatever the fatal function does
        return vesk_status::damaged("damaged bucket");
    }
    // A shared reader's answer rests on the directory entry and the bucket.
    _vesk_shared_noted(dbf, int64_t{dbf->header->dir} + 4 * int64_t{dir_index}, 4);
    _vesk_shared_noted(dbf, bucket_adr, dbf->header->bucket_size);
    return vesk_status::success();
}
