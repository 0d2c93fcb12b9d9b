// falloc.cpp - file space: the size-ordered avail tables, the policy that
// hands space out (_vesk_alloc) and takes it back (_vesk_free), and the
// look ahead that tells a store near the 2^31 - 1 limit whether listed
// space will serve its record (_vesk_alloc_listed).
//
// Requests are served from the current bucket's table, then the header's
// table (reloading the newest avail block when that table is half empty),
// then by growing the file in whole blocks.  Released space goes to the
// bucket's table unless it is a block or larger, central_free is set or the
// table is full.  A full header table spills half its entries to a new avail
// block; avail blocks are written and read at once, never through write-back.
// Every release and every allocation is reported to the pager (pager.h),
// which needs no old bytes for space that was free when the update began.
#include <cstdlib>

#include "extern.h"
#include "pager.h"

namespace {

constexpr avail_elem NOTHING = {0, 0};

// First fit in table order; the entry is taken out whole.
avail_elem get_elem(int size, avail_elem av_table[], int *av_count) {
    int k = 0;
    while (k < *av_count && av_table[k].av_size < size) k++;
    if (k == *av_count) return NOTHING;
    avail_elem found = av_table[k];
    (*av_count)--;
    for (int i = k; i < *av_count; i++) av_table[i] = av_table[i + 1];
    return found;
}

// The smallest whole number of blocks (at least one) holding size bytes, at
// the end of the file.  Callers keep the file below 2^31 - 1 bytes.
vesk_status get_block(int size, vesk_file_info *dbf, avail_elem *chunk) {
    vesk_file_header &h = *dbf->header;
    int64_t len = h.block_size;
    while (len < size) len += h.block_size;
    if (int64_t{h.next_block} + len > VESK_MAX_OFFSET) return vesk_status::too_large();
    chunk->av_adr = h.next_block;
    chunk->av_size = static_cast<int32_t>(len);
    h.next_block = static_cast<vesk_off_t>(h.next_block + len);
    dbf->header_changed = 1;
    return vesk_status::success();
}

// Moves one chunk between the bucket's table and the header's so that the
// bucket keeps between 2 and 4 entries where it can.
void adjust_bucket_avail(vesk_file_info *dbf) {
    constexpr int third = VESK_BUCKET_AVAIL_SLOTS / 3;
    vesk_file_header &h = *dbf->header;
    hash_bucket *b = dbf->bucket;
    if (b->av_count < third) {
        if (h.avail.count > 0) {
            h.avail.count--;
            avail_elem el = h.avail.av_table[h.avail.count];
            _vesk_put_av_elem(el, b->bucket_avail, &b->av_count, dbf->coalesce_blocks);
            dbf->bucket_changed = 1;
        }
    } else if (b->av_count > VESK_BUCKET_AVAIL_SLOTS - third) {
        while (b->av_count > VESK_BUCKET_AVAIL_SLOTS - third && h.avail.count < h.avail.size) {
            avail_elem el = get_elem(0, b->bucket_avail, &b->av_count);
            _vesk_put_av_elem(el, h.avail.av_table, &h.avail.count, dbf->coalesce_blocks);
            dbf->bucket_changed = 1;
        }
    }
}

// Spills the odd-positioned half of the full header table to a new avail
// block at the head of the chain.
vesk_status push_avail_block(vesk_file_info *dbf) {
    vesk_file_header &h = *dbf->header;
    const int n = vesk_avail_block_len(h.avail.size);
    avail_elem chunk = get_elem(n, h.avail.av_table, &h.avail.count);
    bool leak = false;
    if (chunk.av_size == 0) {
        // At the 2^31 - 1 limit the spilled entries are dropped (their space
        // stays unlisted until a rebuild) rather than the file wrapping, and
        // so they are when the block would take space that the store in
        // progress has reserved for its own allocations (veskstore.cpp).
        if (int64_t{h.next_block} + ((n + h.block_size - 1) / h.block_size) * int64_t{h.block_size} +
                dbf->reserved >
            VESK_MAX_OFFSET)
            leak = true;
        else if (vesk_status s = get_block(n, dbf, &chunk); !s)
            return s;
    }

    vesk_buffer<avail_block> image;
    avail_block *blk = nullptr;
    if (!leak) {
        image = vesk_zeroed<avail_block>(static_cast<size_t>(n));
        blk = image.get();
        if (blk == nullptr) return vesk_status::nomem("malloc error");
        blk->size = h.avail.size;
        blk->count = 0;
        blk->next_block = h.avail.next_block;
        h.avail.next_block = chunk.av_adr;
    }

    const int c = h.avail.count;
    avail_elem *moved = blk ? blk->av_table : nullptr;
    int kept = 0;
    int spilled = 0;
    for (int i = 0; i < c; i++) {
        if (i % 2 == 1) {
            if (moved) moved[spilled] = h.avail.av_table[i];
            spilled++;
        } else {
            h.avail.av_table[kept++] = h.avail.av_table[i];
        }
    }
    h.avail.count = kept;
    if (leak) {
        dbf->header_changed = 1;
        return vesk_status::success();
    }
    blk->count = spilled;

    if (vesk_status s = _vesk_free_space(dbf, chunk.av_adr + n, chunk.av_size - n); !s) return s;
    if (vesk_status s = _vesk_pager_allocated(dbf, chunk.av_adr, n); !s) return s;
    return _vesk_pager_write_words(dbf, chunk.av_adr, blk, n);
}

// Puts a chunk into the header's table with merging, spilling first if full.
vesk_status put_header_merged(vesk_file_info *dbf, avail_elem el) {
    vesk_file_header &h = *dbf->header;
    if (h.avail.count == h.avail.size)
        if (vesk_status s = push_avail_block(dbf); !s) return s;
    _vesk_put_av_elem(el, h.avail.av_table, &h.avail.count, 1);
    return vesk_status::success();
}

// Takes the newest avail block off the chain and lists its entries and its
// own chunk in the header's table.
vesk_status pop_avail_block(vesk_file_info *dbf) {
    vesk_file_header &h = *dbf->header;
    const vesk_off_t adr = h.avail.next_block;
    const int n = vesk_avail_block_len(h.avail.size);
    auto image = vesk_zeroed<avail_block>(static_cast<size_t>(n));
    avail_block *blk = image.get();
    if (blk == nullptr) return vesk_status::nomem("malloc failed");
    if (vesk_status s = _vesk_pager_read_avail_block(dbf, adr, blk, n); !s) return s;

    // A block never names itself as its successor and never lists its own
    // space: either would hand out the block's chunk while it is still read.
    bool sane = blk->count >= 0 && blk->count <= vesk_avail_block_room(h.avail.size) &&
                (blk->next_block == 0 || (blk->next_block >= h.block_size && blk->next_block != adr &&
                                          int64_t{blk->next_block} + n <= h.next_block));
    for (int i = 0; sane && i < blk->count; i++) {
        const avail_elem &e = blk->av_table[i];
        const int64_t end = int64_t{e.av_adr} + e.av_size;
        sane = e.av_size >= 0 && e.av_adr >= h.block_size && end <= h.next_block &&
               (e.av_size == 0 || end <= adr || e.av_adr >= int64_t{adr} + n);
    }
    if (!sane) return vesk_status::damaged("damaged avail block");

    // Unlink first.  The block's chunk is about to be listed as free and may
    // receive a record before the header is written back, so when the file's
    // header names this block it is made to name the successor at once (a
    // crash then only leaks the block's entries).  A block spilled earlier in
    // this same update is not on the file's chain, and neither may its
    // successor be: the file's chain is left alone then.
    vesk_off_t file_head = 0;
    if (vesk_status s = _vesk_pager_read_header_field(dbf, VESK_HDR_AVAIL_NEXT_OFFSET, &file_head); !s) return s;
    h.avail.next_block = blk->next_block;
    dbf->header_changed = 1;
    if (file_head == adr)
        if (vesk_status s = _vesk_pager_write_words(dbf, VESK_HDR_AVAIL_NEXT_OFFSET, &h.avail.next_block,
                                                    sizeof h.avail.next_block);
            !s)
            return s;

    for (int i = 0; i < blk->count; i++)
        if (vesk_status s = put_header_merged(dbf, blk->av_table[i]); !s) return s;
    // The block itself was in use until now.
    if (vesk_status s = _vesk_pager_released(dbf, adr, n); !s) return s;
    return put_header_merged(dbf, avail_elem{n, adr});
}

} // namespace

extern "C" {

VESK_EXPORT int _vesk_put_av_elem(avail_elem new_el, avail_elem av_table[], int *av_count, int can_merge) {
    if (new_el.av_size <= 4) return 0;
    if (can_merge == 1) {
        for (int i = 0; i < *av_count; i++) {
            avail_elem &e = av_table[i];
            if (int64_t{e.av_adr} + e.av_size == new_el.av_adr) {
                e.av_size += new_el.av_size;
                return 1;
            }
            if (int64_t{new_el.av_adr} + new_el.av_size == e.av_adr) {
                e.av_adr = new_el.av_adr;
                e.av_size += new_el.av_size;
                return 1;
            }
        }
    }
    int p = 0;
    while (p < *av_count && av_table[p].av_size < new_el.av_size) p++;
    for (int i = *av_count; i > p; i--) av_table[i] = av_table[i - 1];
    av_table[p] = new_el;
    (*av_count)++;
    return 1;
}

VESK_EXPORT vesk_off_t _vesk_alloc(vesk_file_info *dbf, int num_bytes) {
    vesk_off_t adr = 0;
    _vesk_ok_or_fail(dbf, _vesk_alloc_space(dbf, num_bytes, &adr));
    return adr;
}

// Follows the rules above one step ahead, taking no step it cannot foresee:
// a release into a full header table (it would spill) and a reload that
// could fill the header's table (it would spill) answer 0.  Otherwise a
// chunk that fits, listed in either table or released first, is still
// listed when the allocation looks (balancing moves entries whole and
// merging only grows them; without a spill nothing leaves both tables), and
// the allocation's first fit takes it or another; and a reload that is
// certain to come lists the block's entries and its own chunk.  Chunks of 4
// bytes or less are not counted: they are dropped when they move.
VESK_EXPORT int _vesk_alloc_listed(vesk_file_info *dbf, int64_t num_bytes, int free_size) {
    bool listed = false;
    _vesk_ok_or_fail(dbf, _vesk_space_listed(dbf, num_bytes, free_size, &listed));
    return listed ? 1 : 0;
}

VESK_EXPORT void _vesk_free(vesk_file_info *dbf, vesk_off_t file_adr, int num_bytes) {
    _vesk_ok_or_fail(dbf, _vesk_free_space(dbf, file_adr, num_bytes));
}

} // extern "C"

vesk_status _vesk_alloc_space(vesk_file_info *dbf, int num_bytes, vesk_off_t *adr) {
    vesk_file_header &h = *dbf->header;
    avail_elem chunk = get_elem(num_bytes, dbf->bucket->bucket_avail, &dbf->bucket->av_count);
    if (chunk.av_size == 0) {
        if (h.avail.count <= h.avail.size / 2 && h.avail.next_block != 0)
            if (vesk_status s = pop_avail_block(dbf); !s) return s;
        chunk = get_elem(num_bytes, h.avail.av_table, &h.avail.count);
        if (chunk.av_size == 0) {
            if (vesk_status s = get_block(num_bytes, dbf, &chunk); !s) return s;
            dbf->reserved = chunk.av_size < dbf->reserved ? dbf->reserved - chunk.av_size : 0;
        }
        dbf->header_changed = 1;
    }
    if (vesk_status s = _vesk_free_space(dbf, chunk.av_adr + num_bytes, chunk.av_size - num_bytes); !s) return s;
    if (vesk_status s = _vesk_pager_allocated(dbf, chunk.av_adr, num_bytes); !s) return s;
    *adr = chunk.av_adr;
    return vesk_status::success();
}

vesk_status _vesk_space_listed(vesk_file_info *dbf, int64_t num_bytes, int free_size, bool *answer) {
    const vesk_file_header &h = *dbf->header;
    const hash_bucket &b = *dbf->bucket;
    *answer = false;
    auto answered = [answer](bool v) {
        *answer = v;
        return vesk_status::success();
    };
    // A request of 0 bytes takes the first entry whatever its size (and one
    // of size 0 counts as none): not worth the case.
    if (num_bytes <= 0 || num_bytes > VESK_MAX_OFFSET) return answered(false);
    const int64_t need = num_bytes > 4 ? num_bytes : 5;
    auto fits = [need](const avail_elem *t, int count) {
        for (int i = 0; i < count; i++)
            if (t[i].av_size >= need) return true;
        return false;
    };
    const bool releases = free_size > 4;
    const bool to_header = releases && (free_size >= h.block_size || dbf->central_free != 0 ||
                                        b.av_count > VESK_BUCKET_AVAIL_SLOTS - 1);
    if (to_header && h.avail.count == h.avail.size) return answered(false);
    const bool released_fits = releases && free_size >= need;
    const bool bucket_fits = fits(b.bucket_avail, b.av_count);
    // The bucket's table is looked at first, and nothing but the release
    // itself changes it when the release stays in it and no balancing follows.
    if (!to_header && (!releases || dbf->header_changed == 0) && (bucket_fits || released_fits)) return answered(true);

    const bool listed = bucket_fits || released_fits || fits(h.avail.av_table, h.avail.count);
    // The header table's count when the allocation looks at it: a release
    // adds at most one entry, and the balancing after it moves at most two
    // more in or one out.
    const int half = h.avail.size / 2;
    const int count_min = releases ? h.avail.count - 1 : h.avail.count;
    const int count_max = releases ? h.avail.count + 3 : h.avail.count;
    if (h.avail.next_block == 0 || count_min > half) return answered(listed); // no reload

    // A reload may come first.  It puts the block's entries and its own
    // chunk into the header's table one by one, and spills only if the table
    // fills; the reload itself reads this block exactly as it is read here.
    const int n = vesk_avail_block_len(h.avail.size);
    auto image = vesk_zeroed<avail_block>(static_cast<size_t>(n));
    avail_block *blk = image.get();
    if (blk == nullptr) return vesk_status::nomem("malloc failed");
    if (vesk_status s = _vesk_pager_read_avail_block(dbf, h.avail.next_block, blk, n); !s) return s;
    // Damaged: the reload reports it.
    if (blk->count < 0 || blk->count > vesk_avail_block_room(h.avail.size)) return answered(false);
    if ((count_max < half ? count_max : half) + blk->count + 1 > h.avail.size) return answered(false);
    if (listed) return answered(true);
    if (count_max > half) return answered(false); // the reload is not certain
    return answered(n >= need || fits(blk->av_table, blk->count));
}


vesk_status _vesk_free_space(vesk_file_info *dbf, vesk_off_t file_adr, int num_bytes) {
    if (vesk_status s = _vesk_pager_released(dbf, file_adr, num_bytes); !s) return s;
    if (num_bytes <= 4) return vesk_status::success();
    vesk_file_header &h = *dbf->header;
    const avail_elem el{num_bytes, file_adr};
    if (num_bytes >= h.block_size || dbf->central_free != 0 || dbf->bucket->av_count > VESK_BUCKET_AVAIL_SLOTS - 1) {
        if (h.avail.count == h.avail.size)
            if (vesk_status s = push_avail_block(dbf); !s) return s;
        _vesk_put_av_elem(el, h.avail.av_table, &h.avail.count, dbf->coalesce_blocks);
        dbf->header_changed = 1;
        adjust_bucket_avail(dbf);
    } else {
        _vesk_put_av_elem(el, dbf->bucket->bucket_avail, &dbf->bucket->av_count, dbf->coalesce_blocks);
        if (dbf->header_changed) adjust_bucket_avail(dbf);
    }
    return vesk_status::success();
}
