// update.cpp - the write-back that ends every update, and the fatal exit.
//
// Write-back order is fixed: the current bucket, every other changed cached
// bucket, the directory, the header.  A header that reaches the file was
// therefore written after everything else of its update.  Without a journal
// and with fast_write = 0 the file is flushed once, after the directory or
// header write; with a journal the pager's commit (pager.h) flushes in its
// order.  Every write goes to the pager, which holds it back or lets it
// through.
//
// The consequence of a failed status is decided here (_vesk_fail_code): the
// fatal exit, or, for a handle opened with VESK_OPEN_ERRORS, the fatal
// function told and the code of the status's kind, which the exported
// call's frame applies (guard.h).  _vesk_fail is the same for a step
// routine called on its own: the fatal exit, or the handle failed there.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "extern.h"
#include "guard.h"
#include "pager.h"
#include "vesksys.h"

namespace {

void write_stderr(const char *s, size_t n) {
    // Unbuffered, results ignored: the process is about to end.
    vesk_sys::write_stderr(s, n);
}

} // namespace

vesk_status _vesk_flush_status(vesk_file_info *dbf) {
    const vesk_status s = _vesk_pager_sync(dbf);
    return !s && dbf->errors_return ? s : vesk_status::success();
}

vesk_status _vesk_write_back(vesk_file_info *dbf) {
    const bool journaled = _vesk_pager_journaled(dbf);
    if (dbf->bucket_changed && dbf->cache_entry != nullptr) {
        if (vesk_status s = _vesk_write_entry(dbf, dbf->cache_entry); !s) return s;
        dbf->bucket_changed = 0;
    }
    if (dbf->second_changed) {
        if (dbf->bucket_cache != nullptr)
            for (int i = 0; i < dbf->cache_size; i++)
                if (dbf->bucket_cache[i].ca_changed)
                    if (vesk_status s = _vesk_write_entry(dbf, &dbf->bucket_cache[i]); !s) return s;
        dbf->second_changed = 0;
    }
    if (dbf->directory_changed) {
        // Only the entries a split changed, unless the directory moved.
        const int entries = dbf->header->dir_size / 4;
        const vesk_status s =
            !dbf->dir_whole && dbf->dir_lo >= 0 && dbf->dir_lo < dbf->dir_hi && dbf->dir_hi <= entries
                ? _vesk_pager_write_words(dbf, int64_t{dbf->header->dir} + 4 * int64_t{dbf->dir_lo},
                                          dbf->dir + dbf->dir_lo, 4 * int64_t{dbf->dir_hi - dbf->dir_lo})
                : _vesk_pager_write_words(dbf, dbf->header->dir, dbf->dir, dbf->header->dir_size);
        if (!s) return s;
        dbf->directory_changed = 0;
        dbf->dir_lo = dbf->dir_hi = 0;
        dbf->dir_whole = 0;
        if (!journaled && !dbf->header_changed && dbf->fast_write == 0)
            if (vesk_status f = _vesk_flush_status(dbf); !f) return f;
    }
    if (dbf->header_changed) {
        if (vesk_status s = _vesk_pager_write_words(dbf, 0, dbf->header, dbf->header->block_size); !s) return s;
        if (!journaled && dbf->fast_write == 0)
            if (vesk_status f = _vesk_flush_status(dbf); !f) return f;
        dbf->header_changed = 0;
    }
    return journaled ? _vesk_pager_commit(dbf, dbf->fast_write == 0) : vesk_status::success();
}

extern "C" {

VESK_EXPORT void _vesk_end_update(vesk_file_info *dbf) { _vesk_ok_or_fail(dbf, _vesk_write_back(dbf)); }

VESK_EXPORT int _vesk_fatal(vesk_file_info *dbf, const char *val) {
    _vesk_fail(dbf, vesk_status::io(val, errno));
    return -1;
}

} // extern "C"

void _vesk_fail(vesk_file_info *dbf, const vesk_status &s) { _vesk_failed_with(dbf, _vesk_fail_code(dbf, s)); }

int _vesk_fail_code(vesk_file_info *dbf, const vesk_status &s) {
    // A failure of the file carries its own errno; the others keep the
    // errno of the moment, as the handle's failure reports it.
    const int saved = s.kind == vesk_fail_kind::io ? s.sys_errno : errno;
    if (dbf != nullptr && dbf->errors_return) {
        if (dbf->fatal_err != nullptr) dbf->fatal_err(s.what); // a notification only
        dbf->failed_errno = saved;
        return _vesk_status_code(s);
    }
    errno = saved;
    if (dbf != nullptr && dbf->fatal_err != nullptr) {
        dbf->fatal_err(s.what);
    } else {
        write_stderr("vesk fatal: ", 12);
        if (s.what != nullptr) write_stderr(s.what, std::strlen(s.what));
        write_stderr("\n", 1);
    }
    std::exit(-1);
}
