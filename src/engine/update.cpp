// update.cpp - the write-back that ends every update, and the fatal exit.
//
// Write-back order is fixed: the current bucket, every other changed cached
// bucket, the directory, the header.  A header that reaches the file was
// therefore written after everything else of its update.  With fast_write
// = 0 the file is flushed once, after the directory or header write.
#include <cstdlib>
#include <cstring>

#include "extern.h"
#include "fileio.h"
#include "vesksys.h"

namespace {

void write_stderr(const char *s, size_t n) {
    // Unbuffered, results ignored: the process is about to end.
    vesk_sys::write_stderr(s, n);
}

} // namespace

extern "C" {

VESK_EXPORT void _vesk_end_update(vesk_file_info *dbf) {
    if (dbf->bucket_changed && dbf->cache_entry != nullptr) {
        _vesk_write_bucket(dbf, dbf->cache_entry);
        dbf->bucket_changed = 0;
    }
    if (dbf->second_changed) {
        if (dbf->bucket_cache != nullptr)
            for (int i = 0; i < dbf->cache_size; i++)
                if (dbf->bucket_cache[i].ca_changed) _vesk_write_bucket(dbf, &dbf->bucket_cache[i]);
        dbf->second_changed = 0;
    }
    if (dbf->directory_changed) {
        _vesk_write_words(dbf, dbf->header->dir, dbf->dir, dbf->header->dir_size);
        dbf->directory_changed = 0;
        if (!dbf->header_changed && dbf->fast_write == 0) _vesk_sync_file(dbf);
    }
    if (dbf->header_changed) {
        _vesk_write_words(dbf, 0, dbf->header, dbf->header->block_size);
        if (dbf->fast_write == 0) _vesk_sync_file(dbf);
        dbf->header_changed = 0;
    }
}

[[noreturn]] VESK_EXPORT int _vesk_fatal(vesk_file_info *dbf, const char *val) {
    if (dbf != nullptr && dbf->fatal_err != nullptr) {
        dbf->fatal_err(val);
    } else {
        write_stderr("vesk fatal: ", 12);
        if (val != nullptr) write_stderr(val, std::strlen(val));
        write_stderr("\n", 1);
    }
    std::exit(-1);
}

} // extern "C"
