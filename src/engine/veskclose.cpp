// veskclose.cpp - vesk_close(): rolls back an open transaction, flushes a
// writer's file, ends its journal, releases the lock, closes the database's
// file object and frees everything the handle owns.  Every update has
// already written its images back, so nothing else is written here.  Also
// the freeing of a handle's images and cache, which reorganisation shares.
#include <cstdlib>

#include "cacheindex.h"
#include "extern.h"
#include "fileio.h"
#include "journal.h"
#include "shared.h"
#include "veskio.h"
#include "vesksys.h"

extern "C" {

VESK_EXPORT void _vesk_drop_cache(vesk_file_info *dbf) {
    if (dbf->bucket_cache == nullptr) return;
    for (int i = 0; i < dbf->cache_size; i++) {
        std::free(dbf->bucket_cache[i].ca_bucket);
        std::free(dbf->bucket_cache[i].ca_data.dptr);
    }
    std::free(dbf->bucket_cache);
    dbf->bucket_cache = nullptr;
    _vesk_cache_index_free(dbf);
    dbf->cache_size = 0;
    dbf->bucket = nullptr;
    dbf->cache_entry = nullptr;
}

// Frees a handle's images and cache without touching its descriptor; shared
// with reorganisation, which swaps the images of a rebuilt file in.
VESK_EXPORT void _vesk_free_images(vesk_file_info *dbf) {
    std::free(dbf->dir);
    dbf->dir = nullptr;
    _vesk_drop_cache(dbf);
    std::free(dbf->header);
    dbf->header = nullptr;
}

VESK_EXPORT void vesk_close(vesk_file_info *dbf) {
    if (dbf == nullptr) return;
    // An open transaction is rolled back; a failed handle writes nothing
    // more, not even a flush.  A rollback that throws (memory) leaves the
    // journal in the file system, where the next open rolls it back; the
    // rest is released all the same.
    try {
        if (_vesk_in_tx(dbf) && dbf->failed == 0) _vesk_journal_abandon(dbf);
    } catch (...) {
        dbf->journal->hot = true; // kept for the next opener
    }
    if (dbf->read_write == 1 && dbf->failed == 0) vesk_io::sync(dbf->file);
    _vesk_journal_stop(dbf);
    _vesk_shared_detach(dbf); // shared mode: side file and range locks
    if (dbf->file_locking == 1) vesk_io::lock(dbf->file, LOCK_UN);
    vesk_io::close(dbf->file);
    std::free(dbf->name);
    _vesk_free_images(dbf);
    std::free(dbf);
}

} // extern "C"
