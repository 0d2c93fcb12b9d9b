// close.cpp - dbmclose(): closes the old interface's database and releases
// the traversal key.  The last fetched content stays valid until the next
// fetch.
#include <cstdlib>

#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbmclose(void) {
    if (_vesk_file == nullptr) return 0;
    vesk_close(_vesk_file);
    _vesk_file = nullptr;
    std::free(_vesk_memory.dptr);
    _vesk_memory = datum{nullptr, 0};
    return 0;
}

} // extern "C"
