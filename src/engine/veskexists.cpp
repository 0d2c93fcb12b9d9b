// veskexists.cpp - vesk_exists(): whether a key is present.  It leaves
// vesk_errno alone except when it refuses an impossible key.
#include "extern.h"
#include "guard.h"

extern "C" {

static int exists_call(vesk_file_info *dbf, datum key) {
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return 0;
    }
    char *dptr;
    int hash_val;
    int elem_loc = -1;
    if (vesk_status s = _vesk_lookup(dbf, key, &elem_loc, &dptr, &hash_val); !s) return _vesk_failed(dbf, s, 0);
    return elem_loc != -1 ? 1 : 0;
}

VESK_EXPORT int vesk_exists(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, 0, [&] { return exists_call(dbf, key); });
}

} // extern "C"
