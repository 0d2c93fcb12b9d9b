// dbmrdonly.cpp - dbm_rdonly(): 1 when the handle is a reader.  Every other
// kind of handle, the native mode 7 included, is a writer.
#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbm_rdonly(DBM *db) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    vesk_handle_info info;
    vesk_describe(db, &info); // cannot fail for a handle and a record
    return info.writer == 0 ? 1 : 0;
}

} // extern "C"
