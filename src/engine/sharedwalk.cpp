// sharedwalk.cpp - the walk of the shared mode: keys in the order of their
// hash values, keys of one hash by their bytes (shorter first on a common
// prefix).  A step finds the least key after the caller's, starting at the
// bucket its hash leads to; since a key's hash never changes, a split or a
// doubling between two steps neither repeats nor skips a key.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cacheindex.h"
#include "extern.h"
#include "pager.h"
#include "shared.h"

namespace {

// <0, 0, >0 as (ha, a) sorts before, with, after (hb, b).
int order(int ha, const char *a, size_t an, int hb, const char *b, size_t bn) {
    if (ha != hb) return ha < hb ? -1 : 1;
    const int c = std::memcmp(a, b, an < bn ? an : bn);
    if (c != 0) return c;
    return an == bn ? 0 : (an < bn ? -1 : 1);
}

} // namespace

vesk_status _vesk_shared_step(vesk_file_info *dbf, const datum *after, datum *out) {
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    const int entries = dbf->header->dir_size / 4;
    const int after_hash = after != nullptr ? _vesk_hash(*after) : 0;
    const size_t after_len = after != nullptr ? static_cast<size_t>(after->dsize) : 0;
    int i = after != nullptr ? after_hash >> (31 - dbf->header->dir_bits) : 0;
    while (i < entries) {
        if (vesk_status st = _vesk_bucket_of(dbf, i); !st) return st;
        const int elems = dbf->header->bucket_elems;
        bool found = false;
        int best_hash = 0;
        std::string best;
        for (int loc = 0; loc < elems; loc++) {
            const bucket_element &s = dbf->bucket->h_table[loc];
            if (s.hash_value == -1) continue;
            if (after != nullptr && s.hash_value < after_hash) continue;
            if (found && s.hash_value > best_hash) continue;
            char *rec = nullptr;
            if (vesk_status st = _vesk_record_of(dbf, loc, &rec); !st) return st;
            const size_t len = static_cast<size_t>(s.key_size);
            if (after != nullptr && order(s.hash_value, rec, len, after_hash, after->dptr, after_len) <= 0) continue;
            if (found && order(s.hash_value, rec, len, best_hash, best.data(), best.size()) >= 0) continue;
            // A slot whose hash is not its key's would send the next step elsewhere.
            if (_vesk_hash(datum{const_cast<char *>(rec), s.key_size}) != s.hash_value) {
                _vesk_cache_set_adr(dbf, dbf->cache_entry, 0);
                return vesk_status::damaged("damaged bucket");
            }
            found = true;
            best_hash = s.hash_value;
            best.assign(rec, len);
        }
        if (found) {
            datum r;
            r.dsize = static_cast<int>(best.size());
            r.dptr = static_cast<char *>(std::malloc(best.empty() ? 1 : best.size()));
            if (r.dptr == nullptr) return vesk_status::nomem("malloc error");
            std::memcpy(r.dptr, best.data(), best.size());
            *out = r;
            return vesk_status::success();
        }
        // Every later bucket holds greater hashes only: the next one's least key.
        const vesk_off_t adr = dbf->dir[i];
        const int from = i;
        while (i < entries && dbf->dir[i] == adr) i++;
        _vesk_shared_noted(dbf, int64_t{dbf->header->dir} + 4 * int64_t{from}, 4 * int64_t{i - from});
    }
    *out = datum{nullptr, 0};
    return vesk_status::success();
}
