// veskclose.cpp - vesk_close(): the pager closes the file (rolls back an
// open transaction, flushes a writer's file, ends its journal, releases the
// lock, closes the database's file object), then everything the handle owns
// is freed.  Every update has
// already written its images back, so nothing else is written here.  Also
// the freeing of a handle's images, which reorganisation shares.
#include <cstdlib>

#include "extern.h"
#include "pager.h"

extern "C" {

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
    _vesk_pager_close(dbf);
    std::free(dbf->name);
    _vesk_free_images(dbf);
    std::free(dbf);
}

} // extern "C"
