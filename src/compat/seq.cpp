// seq.cpp - firstkey() and nextkey(): the walk over the old interface's
// database.  nextkey() takes the previous key from the caller; the key it
// returns becomes the shared cursor _vesk_memory, as with dbm_nextkey().
#include <cstdlib>

#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT datum firstkey(void) { return dbm_firstkey(_vesk_file); }

VESK_COMPAT_EXPORT datum nextkey(datum key) {
    if (key.dptr == nullptr) return key;
    if (_vesk_file == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return datum{nullptr, 0};
    }
    // `key` is usually the buffer in _vesk_memory: free it only after the lookup.
    datum result = vesk_nextkey(_vesk_file, key);
    std::free(_vesk_memory.dptr);
    _vesk_memory = result;
    return result;
}

} // extern "C"
