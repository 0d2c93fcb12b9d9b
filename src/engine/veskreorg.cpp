// veskreorg.cpp - vesk_reorganize(): rebuilds the database compactly into a
// new file ("#name#" beside it), renames that over the old file, and lets the
// caller's handle go on with the new file.  Until the rename the old file is
// untouched and every failure leaves the handle working on it.  The new
// file's handle, and every file call here, use the table of the handle
// being reorganised.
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
#include "journal.h"
#include "shared.h"
#include "guard.h"
#include "fileio.h"
#include "veskbyteorder.h"
#include "veskio.h"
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

// Every file call goes through the table of the handle being reorganised.
vesk_file create_exclusive(const vesk_io_ops *ops, const char *name, int mode) {
    return vesk_sys::open_file(ops, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

// A file under the temporary name may be removed when it is a plain file
// holding an empty or vesk database that no handle has locked.
bool stale_leftover(const vesk_io_ops *ops, const char *name) {
    if (!vesk_sys::is_plain_file(name)) return false;
    vesk_file f = vesk_sys::open_file(ops, name, O_RDONLY | O_NOFOLLOW, 0);
    if (f.fd < 0) return false;
    bool stale = false;
    const int64_t size = vesk_io::length(f);
    unsigned char magic[4] = {};
    if (size == 0 ||
        (size >= 4 && vesk_io::read_at(f, magic, 4, 0) && vesk_order::get32(magic) == VESK_HEADER_MAGIC)) {
        // Removed only while locked, and only if the name still leads to the
        // file that was examined (not one swapped in since).
        if (vesk_io::lock(f, LOCK_EX | LOCK_NB) == 0) {
            stale = vesk_sys::names_open_file(name, f.fd) && vesk_io::unlink(ops, name) == 0;
            vesk_io::lock(f, LOCK_UN);
        }
    }
    vesk_io::close(f);
    return stale;
}

// Creates the empty temporary file; fd -1 when it cannot be had safely.
vesk_file make_temporary(const vesk_io_ops *ops, const char *name, int mode) {
    vesk_file f = create_exclusive(ops, name, mode);
    if (f.fd >= 0 || errno != EEXIST) return f;
    if (!stale_leftover(ops, name)) return vesk_file{ops, -1, name};
    return create_exclusive(ops, name, mode);
}

int fail(vesk_file_info *dbf, char *tmp, bool remove_tmp) {
    if (remove_tmp) vesk_io::unlink(dbf->file.ops, tmp);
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

} // namespace

extern "C" {

static int reorganize_call(vesk_file_info *dbf) {
    if (dbf->read_write == 0) {
        _vesk_set_errno(dbf, VESK_ERR_READER_CANT_REORGANIZE);
        return -1;
    }
    if (_vesk_in_tx(dbf)) {
        _vesk_set_errno(dbf, VESK_ERR_TX_OPEN);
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
    const vesk_file made = make_temporary(ops, tmp, mode);
    if (made.fd < 0) return fail(dbf, tmp, false);
    // The new file is a scratch file until it is renamed: no journal, and
    // its failures (a full disk, a write error) return, so that the call
    // can remove it and report code 16 with the database untouched.
    vesk_file_info *nf = _vesk_open_desc(tmp, made.fd, dbf->header->block_size,
                                         VESK_OPEN_CREATE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, mode, nullptr, ops);
    if (nf == nullptr) return fail(dbf, tmp, true);

    datum key = vesk_firstkey(dbf);
    while (key.dptr != nullptr) {
        datum content = vesk_fetch(dbf, key);
        if (content.dptr == nullptr || vesk_store(nf, key, content, VESK_STORE_INSERT) != 0) {
            vesk_close(nf);
            std::free(key.dptr);
            std::free(content.dptr);
            return fail_with(tmp, dbf);
        }
        datum next = vesk_nextkey(dbf, key);
        std::free(key.dptr);
        std::free(content.dptr);
        key = next;
    }
    // A walk that ended on a failure of the database's own is no end.
    if (dbf->failed != 0) {
        vesk_close(nf);
        return fail_with(tmp, dbf);
    }
    try {
        _vesk_end_update(nf);
    } catch (const vesk_failure &) {
        nf->failed = VESK_ERR_IO;
    }
    if (nf->failed == 0) vesk_sync(nf);
    if (nf->failed != 0) {
        vesk_close(nf);
        return fail(dbf, tmp, true);
    }

    // The new file takes the database's name, and the old file's lock and
    // descriptor are released.  Only on Windows, where the old file must be
    // closed before it can be replaced, can a failed replacement lose it.
    const int replaced = vesk_sys::replace_file(tmp, dbf->name, dbf->file, dbf->file_locking == 1);
    dbf->desc = dbf->file.fd;
    if (replaced == -2) _vesk_fatal(dbf, "reopen error");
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
    if (dbf->journal != nullptr) {
        dbf->journal->file_len = vesk_io::length(dbf->file);
        dbf->journal->known.clear(); // of the old file
    }
    _vesk_journal_stop(nf);
    std::free(nf->name);
    std::free(nf);
    std::free(tmp);

    // With VESK_OPEN_SYNC the rename is made durable before anything is
    // written to the new file: a lost rename would bring the old file back
    // under the name, beside a journal of the new one.  It cannot be undone
    // now, so a failure is the handle's end.
    if (dbf->fast_write == 0 && vesk_io::sync_dir(dbf->file) != 0) _vesk_fatal(dbf, "flush error");
    _vesk_sync_file(dbf);
    _vesk_shared_replaced(dbf); // shared mode: readers move to the new file
    dbf->cache_entry = dbf->bucket_cache != nullptr ? &dbf->bucket_cache[0] : nullptr;
    dbf->bucket = dbf->bucket_cache != nullptr ? dbf->bucket_cache[0].ca_bucket : nullptr;
    _vesk_get_bucket(dbf, 0);
    return 0;
}

VESK_EXPORT int vesk_reorganize(vesk_file_info *dbf) {
    return _vesk_guard(dbf, -1, [&] { return reorganize_call(dbf); });
}

} // extern "C"
