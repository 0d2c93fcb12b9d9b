// dbminit.cpp - dbminit(): opens <file>.pag as the process's one database of
// the old interface, as a writer if it can and as a reader otherwise (when
// another process reads it).  A database that was open is closed first.
#include <cstdlib>

#include "dbmcompat.h"

extern "C" {

VESK_COMPAT_EXPORT int dbminit(const char *file) {
    // Refusals before anything changes: the open database stays open.
    if (file == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    char *name = _vesk_pag_name(file);
    if (name == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_MALLOC);
        return -1;
    }
    if (_vesk_file != nullptr) vesk_close(_vesk_file);
    // A missing file is created with mode 0666 less the umask, so that its
    // creator can open it again; block size 0 gives a new database the
    // default.
    _vesk_file = vesk_open(name, 0, VESK_OPEN_WRITE, 0666, nullptr);
    if (_vesk_file == nullptr) _vesk_file = vesk_open(name, 0, VESK_OPEN_READ, 0, nullptr);
    std::free(name);
    if (_vesk_file == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return -1;
    }
    return 0;
}

} // extern "C"
