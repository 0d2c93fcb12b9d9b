// veskreorg.cpp - vesk_reorganize() and the rebuild it shares with
// vesk_reorganize_with(): the database is rebuilt into a new file ("#name#"
// beside it), compactly (compact.cpp) or record by record, that file is
// renamed over the old one, and the caller's handle goes on with it.  Until
// the rename the old file is untouched and every failure leaves the handle
// working on it.  The new file's handle, and every file call (the pager's,
// pager.h), use the table of the handle being reorganised.
//
// The rebuild always starts from an empty file that this call created
// exclusively (never through a symbolic link).  A stale leftover of an
// earlier rebuild, a vesk database or an empty file that nobody holds
// locked, is removed first; anything else under the temporary name makes the
// call fail with VESK_ERR_REORGANIZE_FAILED and is left alone.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "extern.h"
#include "shared.h"
#include "guard.h"
#include "pager.h"
#include "reorg.h"
#include "vesksys.h"

namespace {

// "dir/name" -> "dir/#name#" (on Windows "dir\\name" -> "dir\\#name#" too).
char *temporary_name(const char *name) {
    const size_t len = std::strlen(name);
    char *t = static_cast<char *>(std::malloc(len + 3));
    if (t == nullptr) return nullptr;
    std::memcpy(t, name, len);
    t[len + 1] = '#';
    t[len + 2] = '\0';
    size_t i = len;
    while (i > 0 && !vesk_sys::is_dir_separator(t[i - 1])) {
        t[i] = t[i - 1];
        i--;
    }
    t[i] = '#';
    return t;
}

int fail(vesk_file_info *dbf, char *tmp, bool remove_tmp) {
    if (remove_tmp) _vesk_pager_remove_scratch(dbf, tmp);
    std::free(tmp);
    _vesk_set_errno(dbf, VESK_ERR_REORGANIZE_FAILED);
    return -1;
}

// A failure while the records are copied: the database's own (its handle
// failed, and says why) or the new file's (code 16).
int fail_with(char *tmp, vesk_file_info *dbf) {
    fail(dbf, tmp, true);
    if (dbf->failed != 0) _vesk_set_errno(dbf, dbf->failed);
    return -1;
}

// The record-by-record rebuild: every record of a walk stored into a new
// database in the temporary file.  The new file's handle, or null with the
// temporary file removed and the code set.
vesk_file_info *copy_records(vesk_file_info *dbf, char *tmp, const vesk_file &made, int block_size, int mode) {
    vesk_file_info *nf = _vesk_open_desc(tmp, made.fd, block_size,
                                         VESK_OPEN_CREATE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, mode, nullptr,
                                         dbf->file.ops);
    if (nf == nullptr) {
        fail(dbf, tmp, true);
        return nullptr;
    }
    datum key = vesk_firstkey(dbf);
    while (key.dptr != nullptr) {
        datum content = vesk_fetch(dbf, key);
        if (content.dptr == nullptr || vesk_store(nf, key, content, VESK_STORE_INSERT) != 0) {
            vesk_close(nf);
            std::free(key.dptr);
            std::free(content.dptr);
            fail_with(tmp, dbf);
            return nullptr;
        }
        datum next = vesk_nextkey(dbf, key);
        std::free(key.dptr);
        std::free(content.dptr);
        key = next;
    }
    // A walk that ended on a failure of the database's own is no end.
    if (dbf->failed != 0) {
        vesk_close(nf);
        fail_with(tmp, dbf);
        return nullptr;
    }
    if (vesk_status s = _vesk_write_back(nf); !s) {
        _vesk_fail_code(nf, s); // keeps its errno (the handle returns its errors)
        nf->failed = VESK_ERR_IO;
    }
    if (nf->failed == 0) vesk_sync(nf);
    if (nf->failed != 0) {
        vesk_close(nf);
        fail(dbf, tmp, true);
        return nullptr;
    }
    return nf;
}

} // namespace

extern "C" {

static int reorganize_call(vesk_file_info *dbf, int block_size, int flags) {
    if (dbf->read_write == 0) {
        _vesk_set_errno(dbf, VESK_ERR_READER_CANT_REORGANIZE);
        return -1;
    }
    if (_vesk_in_tx(dbf)) {
        _vesk_set_errno(dbf, VESK_ERR_TX_OPEN);
        return -1;
    }
    if ((flags & ~VESK_REORG_RECORD_BY_RECORD) != 0) {
        _vesk_set_errno(dbf, VESK_ERR_OPT_REJECTED);
        return -1;
    }
    if (block_size == 0) block_size = dbf->header->block_size;
    if (block_size < VESK_MIN_BLOCK_SIZE || block_size > VESK_MAX_BLOCK_SIZE || !vesk_power_of_two(block_size)) {
        _vesk_set_errno(dbf, VESK_ERR_BLOCK_SIZE);
        return -1;
    }
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    char *tmp = temporary_name(dbf->name);
    if (tmp == nullptr) {
        _vesk_set_errno(dbf, VESK_ERR_MALLOC);
        return -1;
    }
    const vesk_io_ops *ops = dbf->file.ops;
    const int mode = vesk_sys::file_mode(dbf->file.fd);
    const vesk_file made = _vesk_pager_scratch(ops, tmp, mode);
    if (made.fd < 0) return fail(dbf, tmp, false);
    // The new file is a scratch file until it is renamed: no journal, and
    // its failures (a full disk, a write error) return, so that the call
    // can remove it and report code 16 with the database untouched.
    constexpr int scratch = VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS;
    vesk_file_info *nf = nullptr;
    if ((flags & VESK_REORG_RECORD_BY_RECORD) == 0) {
        vesk_file out = made;
        int built = VESK_NO_ERROR;
        vesk_status own;
        try {
            own = _vesk_compact_build(dbf, out, block_size, &built);
        } catch (...) { // nothing foreseen: the frame's last resort, without the scratch file
            _vesk_pager_close_scratch(out);
            _vesk_pager_remove_scratch(dbf, tmp);
            std::free(tmp);
            throw;
        }
        if (!own) {
            // The database's own failure: the fatal exit before anything
            // else, as where it happened; with VESK_OPEN_ERRORS the scratch
            // file goes and the handle fails.
            const int code = _vesk_fail_code(dbf, own);
            _vesk_pager_close_scratch(out);
            _vesk_pager_remove_scratch(dbf, tmp);
            std::free(tmp);
            _vesk_failed_with(dbf, code);
            return -1;
        }
        if (built != VESK_NO_ERROR) {
            _vesk_pager_close_scratch(out);
            return fail(dbf, tmp, true);
        }
        nf = _vesk_open_desc(tmp, made.fd, block_size, VESK_OPEN_WRITE | scratch, mode, nullptr, ops);
        if (nf == nullptr) return fail(dbf, tmp, true);
    } else {
        nf = copy_records(dbf, tmp, made, block_size, mode);
        if (nf == nullptr) return -1;
    }

    // The new file takes the database's name, and the old file's lock and
    // descriptor are released.  Only on Windows, where the old file must be
    // closed before it can be replaced, can a failed replacement lose it.
    const int replaced = _vesk_pager_replace(dbf, tmp);
    if (replaced == -2) return _vesk_failed(dbf, vesk_status::io("reopen error", errno), -1);
    if (replaced != 0) {
        vesk_close(nf);
        return fail(dbf, tmp, false);
    }
    _vesk_free_images(dbf);

    // The handle's file object now holds the new file, under its own name.
    dbf->file.fd = nf->file.fd;
    dbf->desc = nf->desc;
    dbf->header = nf->header;
    dbf->dir = nf->dir;
    dbf->bucket_cache = nf->bucket_cache;
    dbf->cache_size = nf->cache_size;
    dbf->cache_index = nf->cache_index;
    dbf->last_read = nf->last_read;
    dbf->bucket_dir = nf->bucket_dir;
    dbf->header_changed = nf->header_changed;
    dbf->directory_changed = nf->directory_changed;
    dbf->bucket_changed = nf->bucket_changed;
    dbf->second_changed = nf->second_changed;
    _vesk_pager_took_file(dbf, false); // nothing known of the old file holds
    _vesk_pager_stop(nf);
    std::free(nf->name);
    std::free(nf);
    std::free(tmp);

    // The rename cannot be undone now, so a failure to make it durable is
    // the handle's end.
    if (vesk_status s = _vesk_pager_renamed(dbf); !s) return _vesk_failed(dbf, s, -1);
    if (vesk_status s = _vesk_flush_status(dbf); !s) return _vesk_failed(dbf, s, -1);
    _vesk_shared_replaced(dbf); // shared mode: readers move to the new file
    dbf->cache_entry = dbf->bucket_cache != nullptr ? &dbf->bucket_cache[0] : nullptr;
    dbf->bucket = dbf->bucket_cache != nullptr ? dbf->bucket_cache[0].ca_bucket : nullptr;
    if (vesk_status s = _vesk_bucket_of(dbf, 0); !s) return _vesk_failed(dbf, s, -1);
    return 0;
}

VESK_EXPORT int _vesk_reorganize(vesk_file_info *dbf, int block_size, int flags) {
    return _vesk_guard(dbf, -1, [&] { return reorganize_call(dbf, block_size, flags); });
}

VESK_EXPORT int vesk_reorganize(vesk_file_info *dbf) { return _vesk_reorganize(dbf, 0, 0); }

} // extern "C"
