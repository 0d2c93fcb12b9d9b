// dbmseq.cpp - dbm_firstkey() and dbm_nextkey(): the walk over all keys.
// The cursor is the key in _vesk_memory, the last key that a traversal
// step of either compatibility interface returned; each step frees it.
#include <cstdlib>

#include "dbmcompat.h"

namespace {

datum refuse() {
    _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
    return datum{nullptr, 0};
}

// Makes `key` the cursor, freeing the previous one.
datum keep(datum key) {
    std::free(_vesk_memory.dptr);
    _vesk_memory = key;
    return key;
}

} // namespace

extern "C" {

VESK_COMPAT_EXPORT datum dbm_firstkey(DBM *db) {
    if (db == nullptr) return refuse();
    return keep(vesk_firstkey(db));
}

VESK_COMPAT_EXPORT datum dbm_nextkey(DBM *db) {
    // After the end of a walk every further step stays at the end.
    if (_vesk_memory.dptr == nullptr) return _vesk_memory;
    if (db == nullptr) return refuse();
    // The lookup needs the previous key, so it is freed only afterwards.
    return keep(vesk_nextkey(db, _vesk_memory));
}

} // extern "C"
