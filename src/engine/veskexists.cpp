// veskexists.cpp - vesk_exists(): whether a key is present.  It leaves
// vesk_errno alone except when it refuses an impossible key.
#include "extern.h"
#include "guard.h"
#include "shared.h"

extern "C" {

// The lookup itself: *found set on success.
static vesk_status exists_step(vesk_file_info *dbf, datum key, int *found) {
    *found = 0;
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return vesk_status::success();
    }
    char *dptr;
    int hash_val;
    int elem_loc = -1;
    if (vesk_status s = _vesk_lookup(dbf, key, &elem_loc, &dptr, &hash_val); !s) return s;
    *found = elem_loc != -1 ? 1 : 0;
    return vesk_status::success();
}

VESK_EXPORT int vesk_exists(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, 0, [&] {
        // Shared mode: again while the writer changed the file meanwhile.
        int found = 0;
        const vesk_status s = _vesk_shared_read(dbf, [&] { return exists_step(dbf, key, &found); }, [] {}, true);
        return s ? found : _vesk_failed(dbf, s, 0);
    });
}

} // extern "C"
