// veskstore.cpp - vesk_store(): inserts a record, or replaces the content of
// an existing key.  The record's bytes go straight from the caller's buffers
// to the file (one gathered write) before write-back writes the bucket, so
// a bucket in the file never points at bytes that were not written.
//
// Two refusals of vesk's own come after the lookup but before anything is
// allocated or written: a full bucket that no split can divide
// (VESK_ERR_UNSPLITTABLE) and a store that could carry the file past
// 2^31 - 1 bytes (VESK_ERR_FILE_TOO_LARGE).  A store passes the size check
// when the record's whole blocks, a split's growth and four spilled avail
// blocks fit below the limit, or else when listed free space is certain to
// serve the record (_vesk_space_listed) and a split's growth alone fits.  A
// replacement in place takes no new space and is never refused for size; an
// insert-only store of an existing key answers 1 as always.
//
// Why a store that passes the size check never meets the last-resort fatal
// exit "file too large" of get_block (falloc.cpp): the file grows only in
// get_block, called by an allocation (fatal past the limit) or by a spill
// of the header's table, which drops its half instead when its block would
// bring next_block + reserved past 2^31 - 1.  Before the first allocation the
// store sets dbf->reserved to the most its allocations can take from the
// end of the file: the record's whole blocks, unless _vesk_space_listed
// shows the record is served from listed space, plus the most a split can
// take (_vesk_split_check); it passes only if next_block + reserved <=
// 2^31 - 1.  Each allocation from the end lowers reserved by what it took
// and a spill grows the file only while next_block + its block + reserved
// stays within the limit, so next_block + reserved <= 2^31 - 1 holds
// throughout; since the allocations take no more than was reserved in all,
// each one that reaches get_block finds its blocks below the limit.
#include <algorithm>
#include <cstring>

#include "extern.h"
#include "guard.h"
#include "pager.h"

namespace {


// True when the file can take `bytes` more of record space plus `extra` of
// split growth and four spilled avail blocks without passing the limit.  The
// spills' share keeps today's answers; what makes a store safe is the
// reserve (see above), for which the record and the split alone count.
bool room_for(const vesk_file_info *dbf, int64_t bytes, int64_t extra) {
    const vesk_file_header &h = *dbf->header;
    const int64_t spills = 4 * vesk_whole_blocks(vesk_avail_block_len(h.avail.size), h.block_size);
    return int64_t{h.next_block} + vesk_whole_blocks(bytes, h.block_size) + extra + spills <= VESK_MAX_OFFSET;
}

// True when `extra` more bytes at the end of the file stay within the limit.
bool room_at_end(const vesk_file_info *dbf, int64_t extra) {
    return int64_t{dbf->header->next_block} + extra <= VESK_MAX_OFFSET;
}

// The reserve of the store in progress, dropped however the store ends.
struct reserve_scope {
    vesk_file_info *dbf;
    ~reserve_scope() { dbf->reserved = 0; }
};

int refuse(vesk_file_info *dbf, int code) {
    _vesk_set_errno(dbf, code);
    return -1;
}

} // namespace

extern "C" {

static int store_call(vesk_file_info *dbf, datum key, datum content, int flags) {
    if (dbf->read_write != 1) return refuse(dbf, VESK_ERR_READER_CANT_STORE);
    if (key.dptr == nullptr || content.dptr == nullptr || key.dsize < 0 || content.dsize < 0)
        return refuse(dbf, VESK_ERR_ILLEGAL_DATA);
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    // A record longer than 2^31 - 1 bytes fails the room checks below, which
    // come after the lookup (so an insert-only store of an existing key still
    // answers 1); new_size is used only once they have passed.
    const int64_t new_size64 = int64_t{key.dsize} + content.dsize;
    const int new_size = static_cast<int>(std::min<int64_t>(new_size64, VESK_MAX_OFFSET));

    // Whatever fails below ends the call through the frame (guard.h).
    auto failed = [dbf](const vesk_status &s) { return _vesk_failed(dbf, s, -1); };
    char *dptr = nullptr;
    int new_hash_val = 0;
    int elem_loc = -1;
    if (vesk_status s = _vesk_lookup(dbf, key, &elem_loc, &dptr, &new_hash_val); !s) return failed(s);
    const int elems = dbf->header->bucket_elems;
    const int64_t record_blocks = vesk_whole_blocks(new_size64, dbf->header->block_size);
    vesk_off_t file_adr;
    bool same_place = false; // an existing key's content replaced in place, same size
    reserve_scope scope{dbf};

    if (elem_loc != -1) {
        if (flags != VESK_STORE_REPLACE) {
            _vesk_set_errno(dbf, VESK_ERR_CANNOT_REPLACE);
            return 1;
        }
        const bucket_element &slot = dbf->bucket->h_table[elem_loc];
        const vesk_off_t free_adr = slot.data_pointer;
        const int free_size = slot.key_size + slot.data_size;
        // Only a replacement that needs new space can meet the size limit,
        // and only when listed free space cannot serve it.
        const bool in_place = free_size == new_size64 && free_adr != 0;
        const bool releases = free_size != new_size;
        if (!in_place) {
            bool listed = false;
            if (room_for(dbf, new_size64, 0))
                dbf->reserved = record_blocks;
            else if (vesk_status s = _vesk_space_listed(dbf, new_size64, releases ? free_size : 0, &listed); !s)
                return failed(s);
            else if (!listed)
                return refuse(dbf, VESK_ERR_FILE_TOO_LARGE);
        }
        if (releases) {
            if (vesk_status s = _vesk_free_space(dbf, free_adr, free_size); !s) return failed(s);
            if (vesk_status s = _vesk_alloc_space(dbf, new_size, &file_adr); !s) return failed(s);
        } else if (in_place) {
            file_adr = free_adr;
            same_place = true;
        } else if (vesk_status s = _vesk_alloc_space(dbf, new_size, &file_adr); !s) {
            return failed(s);
        }
    } else {
        // Near the limit the record may still come from listed free space;
        // a split's growth must fit at the end of the file all the same.
        const bool room = room_for(dbf, new_size64, 0);
        bool listed = false;
        if (!room)
            if (vesk_status s = _vesk_space_listed(dbf, new_size64, 0, &listed); !s) return failed(s);
        if (!room && !listed) return refuse(dbf, VESK_ERR_FILE_TOO_LARGE);
        int64_t split_growth = 0;
        if (dbf->bucket->count == elems) {
            if (int code = _vesk_split_check(dbf, new_hash_val, &split_growth)) return refuse(dbf, code);
        }
        if (room && (split_growth == 0 || room_for(dbf, new_size, split_growth))) {
            dbf->reserved = record_blocks + split_growth;
        } else {
            if (!listed)
                if (vesk_status s = _vesk_space_listed(dbf, new_size64, 0, &listed); !s) return failed(s);
            if (!listed || !room_at_end(dbf, split_growth)) return refuse(dbf, VESK_ERR_FILE_TOO_LARGE);
            dbf->reserved = split_growth;
        }
        if (vesk_status s = _vesk_alloc_space(dbf, new_size, &file_adr); !s) return failed(s);
        if (dbf->bucket->count == elems)
            if (vesk_status s = _vesk_split(dbf, new_hash_val); !s) return failed(s);

        elem_loc = new_hash_val % elems;
        while (dbf->bucket->h_table[elem_loc].hash_value != -1) elem_loc = (elem_loc + 1) % elems;
        bucket_element &slot = dbf->bucket->h_table[elem_loc];
        dbf->bucket->count++;
        slot.hash_value = new_hash_val;
        std::memcpy(slot.key_start, key.dptr,
                    static_cast<size_t>(key.dsize < VESK_KEY_START_LEN ? key.dsize : VESK_KEY_START_LEN));
    }

    bucket_element &slot = dbf->bucket->h_table[elem_loc];
    if (same_place && slot.key_size == key.dsize && slot.data_size == content.dsize) {
        // A replacement of the same size in place: the key's bytes and the
        // bucket stay as they are in the file, so only the content is
        // written, and the bucket needs no write-back.  The cached record
        // of the slot, if it is this one, takes the new content.
        if (vesk_status s = _vesk_pager_write(dbf, int64_t{file_adr} + key.dsize, content.dptr, content.dsize); !s)
            return failed(s);
        data_cache_elem &r = dbf->cache_entry->ca_data;
        if (r.elem_loc == elem_loc && r.dptr != nullptr && content.dsize > 0)
            std::memcpy(r.dptr + key.dsize, content.dptr, static_cast<size_t>(content.dsize));
        if (vesk_status s = _vesk_write_back(dbf); !s) return failed(s);
        return 0;
    }
    slot.data_pointer = file_adr;
    slot.key_size = key.dsize;
    slot.data_size = content.dsize;

    const vesk_iovec record[2] = {{key.dptr, static_cast<size_t>(key.dsize)},
                                  {content.dptr, static_cast<size_t>(content.dsize)}};
    if (vesk_status s = _vesk_pager_write_gather(dbf, file_adr, record, 2); !s) return failed(s);

    dbf->cache_entry->ca_changed = 1;
    dbf->bucket_changed = 1;
    if (vesk_status s = _vesk_write_back(dbf); !s) return failed(s);
    return 0;
}

VESK_EXPORT int vesk_store(vesk_file_info *dbf, datum key, datum content, int flags) {
    return _vesk_guard(dbf, -1, [&] { return store_call(dbf, key, content, flags); });
}

} // extern "C"
