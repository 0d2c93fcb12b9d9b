// veskdescribe.cpp - vesk_describe(): what a handle is (reader or writer),
// the block size of its database, and the failure that failed it, as the
// public record vesk_handle_info, so that callers outside the library (the
// compatibility interfaces, vesktool) never read the handle's fields.
#include "extern.h"

extern "C" {

// Reads the handle's memory only: no I/O, and a failed handle is described
// rather than refused, since its failure is one of the things asked for.
VESK_EXPORT int vesk_describe(vesk_file_info *dbf, vesk_handle_info *info) {
    if (dbf == nullptr || info == nullptr) {
        _vesk_set_errno(dbf, VESK_ERR_ILLEGAL_DATA);
        return -1;
    }
    info->writer = dbf->read_write != 0 ? 1 : 0;
    info->block_size = dbf->header->block_size;
    info->failed = dbf->failed;
    info->failed_errno = dbf->failed != 0 ? dbf->failed_errno : 0;
    return 0;
}

} // extern "C"
