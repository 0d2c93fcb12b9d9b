// veskexists.cpp - vesk_exists(): whether a key is present.  It leaves
// vesk_errno alone except when it refuses an impossible key.
#include "extern.h"
#include "guard.h"
#include "shared.h"

extern "C" {

static int exists_call(vesk_file_info *dbf, datum key) {
    if (!_vesk_key_ok(key)) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return 0;
    }
    char *dptr;
    int hash_val;
    return _vesk_findkey(dbf, key, &dptr, &hash_val) != -1 ? 1 : 0;
}

VESK_EXPORT int vesk_exists(vesk_file_info *dbf, datum key) {
    return _vesk_guard(dbf, 0, [&] {
        // Shared mode: again while the writer changed the file meanwhile.
        return _vesk_shared_read(dbf, [&] { return exists_call(dbf, key); }, [](int) {});
    });
}

} // extern "C"
