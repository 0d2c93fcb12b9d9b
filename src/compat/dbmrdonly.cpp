// dbmrdonly.cpp - dbm_rdonly(): 1 when the handle is a reader.  Every other
// kind of handle, the native mode 7 included, is a writer.
#include "dbmcompat.h"
#include "veskdefs.h"

extern "C" {

VESK_COMPAT_EXPORT int dbm_rdonly(DBM *db) {
    if (db == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return db->read_write == 0 ? 1 : 0;
}

} // extern "C"
