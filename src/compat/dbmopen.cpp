// dbmopen.cpp - dbm_open(): opens <file>.pag with the native open mode that
// the runtime's open flags ask for.  Only O_RDWR, O_CREAT and O_TRUNC count;
// O_WRONLY and everything else are ignored.
#include <cstdlib>
#include <cstring>

#include "dbmcompat.h"

namespace {

// The native open mode and the permission mode for the consulted flags.
void translate_flags(int flags, int mode, int *open_mode, int *perm) {
    const int f = flags & (O_RDWR | O_CREAT | O_TRUNC);
    if (f == 0) {
        *open_mode = VESK_OPEN_READ;
        *perm = 0;
    } else if (f & O_TRUNC) {
        *open_mode = VESK_OPEN_NEW;
        *perm = mode;
    } else if (f == (O_RDWR | O_CREAT)) {
        *open_mode = VESK_OPEN_CREATE;
        *perm = mode;
    } else {
        // O_RDWR alone or O_CREAT alone: a writer that creates a missing
        // file.  With O_CREAT it gets the caller's mode, as the system's
        // open() gives it; with O_RDWR alone, which names none, 0666 less
        // the umask, as dbminit() does.
        *open_mode = VESK_OPEN_WRITE;
        *perm = (f & O_CREAT) ? mode : 0666;
    }
}

} // namespace

extern "C" {

char *_vesk_pag_name(const char *file) {
    const size_t len = std::strlen(file);
    char *name = static_cast<char *>(std::malloc(len + 5));
    if (name == nullptr) return nullptr;
    std::memcpy(name, file, len);
    std::memcpy(name + len, ".pag", 5);
    return name;
}

VESK_COMPAT_EXPORT DBM *dbm_open(const char *file, int flags, int mode) {
    if (file == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return nullptr;
    }
    char *name = _vesk_pag_name(file);
    if (name == nullptr) {
        _vesk_set_errno(nullptr, VESK_ERR_MALLOC);
        return nullptr;
    }
    int open_mode, perm;
    translate_flags(flags, mode, &open_mode, &perm);
    // Block size 0: a new database gets the default; no fatal function, so
    // a fatal error prints its message and ends the process.
    vesk_file_info *dbf = vesk_open(name, 0, open_mode, perm, nullptr);
    if (dbf == nullptr) _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
    std::free(name);
    return dbf;
}

} // extern "C"
