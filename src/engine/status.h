// status.h - what an internal call of the engine reports: a small kind of
// failure, the errno that came with it and the message of the fatal exit
// ("read error", "damaged bucket", ...).  The pager and the journal return
// a status; the code a handle opened with VESK_OPEN_ERRORS fails with comes
// from the kind, never from the message's text, so rewording a message
// changes no code.  Every internal routine returns its status up to the
// exported call; what becomes of a failure (the fatal exit, or a failed
// handle and a code) is decided in one place, _vesk_fail_code
// (update.cpp), which the exported call's frame (guard.h) completes.
#ifndef VESK_STATUS_H
#define VESK_STATUS_H

#include "vesk.h"

enum class vesk_fail_kind : int {
    ok = 0,
    io,        // a read, write or flush of a file failed (VESK_ERR_IO)
    damaged,   // the file holds what no vesk file can (VESK_ERR_DAMAGED)
    nomem,     // an allocation failed (VESK_ERR_MALLOC)
    too_large, // the file would pass the format's largest offset (VESK_ERR_FILE_TOO_LARGE)
};

struct vesk_status {
    vesk_fail_kind kind = vesk_fail_kind::ok;
    int sys_errno = 0;
    const char *what = nullptr; // the fatal exit's message; static text

    bool ok() const { return kind == vesk_fail_kind::ok; }
    explicit operator bool() const { return ok(); }

    static vesk_status success() { return {}; }
    static vesk_status io(const char *what, int err) { return {vesk_fail_kind::io, err, what}; }
    static vesk_status damaged(const char *what) { return {vesk_fail_kind::damaged, 0, what}; }
    static vesk_status nomem(const char *what = "malloc error") { return {vesk_fail_kind::nomem, 0, what}; }
    static vesk_status too_large() { return {vesk_fail_kind::too_large, 0, "file too large"}; }
};

// The code a handle that returns its errors fails with for a status.
inline int _vesk_status_code(const vesk_status &s) {
    switch (s.kind) {
    case vesk_fail_kind::ok: return VESK_NO_ERROR;
    case vesk_fail_kind::damaged: return VESK_ERR_DAMAGED;
    case vesk_fail_kind::nomem: return VESK_ERR_MALLOC;
    case vesk_fail_kind::too_large: return VESK_ERR_FILE_TOO_LARGE;
    case vesk_fail_kind::io: break;
    }
    return VESK_ERR_IO;
}

#endif // VESK_STATUS_H
