// veskcopy.cpp - vesk_copy(): writes the database as of one committed state
// into a new file, a plain closed database.  The copy takes the file's
// bytes as they are between two updates: a writer's handle and a classic
// reader (under its lock) copy their file directly; a shared reader copies
// under the change counter, again when a commit came between, and after
// two such attempts asks the writer to wait before its next commit until
// the copy is done (shared.h).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "extern.h"
#include "guard.h"
#include "pager.h"
#include "shared.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

constexpr int64_t CHUNK = int64_t{1} << 20;

// Copies len bytes of the database into out from offset 0: the status of
// the database's reads; *written false when a write of out failed.
vesk_status copy_bytes(vesk_file_info *dbf, const vesk_file &out, int64_t len, bool *written) {
    *written = vesk_io::truncate(out, 0) == 0;
    if (!*written) return vesk_status::success();
    std::vector<char> buf(static_cast<size_t>(std::min(len, CHUNK)));
    for (int64_t at = 0; at < len;) {
        const int64_t n = std::min(CHUNK, len - at);
        if (vesk_status s = _vesk_pager_read(dbf, at, buf.data(), n); !s) return s;
        *written = vesk_io::write_at(out, buf.data(), n, at);
        if (!*written) return vesk_status::success();
        at += n;
    }
    return vesk_status::success();
}

int copy_call(vesk_file_info *dbf, const char *new_name) {
    _vesk_set_errno(dbf, VESK_NO_ERROR);
    if (new_name == nullptr) {
        _vesk_set_errno(dbf, VESK_ERR_FILE_OPEN);
        return -1;
    }
    if (_vesk_in_tx(dbf)) {
        _vesk_set_errno(dbf, VESK_ERR_TX_OPEN);
        return -1;
    }
    const int mode = vesk_sys::file_mode(dbf->file.fd);
    vesk_file out = vesk_sys::open_file(dbf->file.ops, new_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                        mode > 0 ? mode : 0600);
    if (out.fd < 0) {
        _vesk_set_errno(dbf, VESK_ERR_FILE_OPEN);
        return -1;
    }
    out.name = new_name;
    bool written = true;
    bool holding = false;
    vesk_status s;
    try {
        if (_vesk_shared_reader(dbf)) {
            int attempts = 0;
            s = _vesk_shared_read(
                dbf,
                [&] {
                    if (++attempts == 3) {
                        _vesk_shared_copy_hold(dbf, true);
                        holding = true;
                    }
                    return copy_bytes(dbf, out, _vesk_shared_length(dbf), &written);
                },
                [] {});
            if (holding) _vesk_shared_copy_hold(dbf, false);
            holding = false;
        } else {
            const int64_t len = dbf->pager != nullptr ? dbf->pager->file_len : vesk_io::length(dbf->file);
            s = copy_bytes(dbf, out, len, &written);
        }
    } catch (...) {
        if (holding) _vesk_shared_copy_hold(dbf, false);
        vesk_io::close(out);
        vesk_io::unlink(dbf->file.ops, new_name);
        throw;
    }
    if (!s) {
        // The database's own failure: no copy is left behind.
        vesk_io::close(out);
        vesk_io::unlink(dbf->file.ops, new_name);
        return _vesk_failed(dbf, s, -1);
    }
    written = written && vesk_io::sync(out) == 0;
    const int saved = errno;
    vesk_io::close(out);
    if (!written) {
        vesk_io::unlink(dbf->file.ops, new_name);
        errno = saved;
        _vesk_set_errno(dbf, VESK_ERR_FILE_WRITE);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

VESK_EXPORT int vesk_copy(vesk_file_info *dbf, const char *new_name) {
    return _vesk_guard(dbf, -1, [&] { return copy_call(dbf, new_name); });
}

} // extern "C"
