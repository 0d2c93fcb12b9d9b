// veskcount.cpp - vesk_count(): the number of records, summed from the
// buckets' own counts of occupied slots, so no record is read.
#include "extern.h"
#include "guard.h"
#include "shared.h"

extern "C" {

// Each bucket is named by one run of directory entries, so a bucket is
// counted at the first entry of its run.  Buckets come through the cache as
// the walk takes them, which checks each one (a count that does not match
// its slots is damage).
static vesk_status count_step(vesk_file_info *dbf, int *count) {
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    const int entries = dbf->header->dir_size / 4;
    int64_t total = 0;
    for (int i = 0; i < entries; i++) {
        if (i > 0 && dbf->dir[i] == dbf->dir[i - 1]) continue;
        if (vesk_status s = _vesk_bucket_of(dbf, i); !s) return s;
        total += dbf->bucket->count;
    }
    *count = static_cast<int>(total);
    return vesk_status::success();
}

VESK_EXPORT int vesk_count(vesk_file_info *dbf) {
    return _vesk_guard(dbf, -1, [&] {
        // Shared mode: again while the writer changed the file meanwhile.
        int total = 0;
        const vesk_status s = _vesk_shared_read(dbf, [&] { return count_step(dbf, &total); }, [] {});
        return s ? total : _vesk_failed(dbf, s, -1);
    });
}

} // extern "C"
