// vesksetopt.cpp - vesk_setopt(): the bucket cache size and the write-back
// and free-space switches of an open handle.
//
// Options 4 (VESK_OPT_CENTRAL_FREE) and 5 (VESK_OPT_COALESCE_BLOCKS) set the
// two allocator switches that are otherwise always 0: the value must be 0 or
// 1, and it affects only later releases of space.
#include "extern.h"
#include "guard.h"

namespace {

// Reads a 0/1 value; -1 when it is anything else.
int switch_value(const int *optval) { return (*optval == 0 || *optval == 1) ? *optval : -1; }

int reject(vesk_file_info *dbf) {
    _vesk_set_errno(dbf, VESK_ERR_OPT_REJECTED);
    return -1;
}

} // namespace

extern "C" {

static int setopt_call(vesk_file_info *dbf, int optflag, int *optval, int) {
    // An existing cache refuses option 1 before its value is looked at.
    if (optflag == VESK_OPT_CACHE_SIZE && dbf->bucket_cache != nullptr) {
        _vesk_set_errno(dbf, VESK_ERR_OPT_ALREADY_SET);
        return -1;
    }
    if (optval == nullptr) return reject(dbf);
    switch (optflag) {
    case VESK_OPT_CACHE_SIZE: {
        int size = *optval < 10 ? 10 : *optval;
        return _vesk_init_cache(dbf, size);
    }
    case VESK_OPT_FAST_WRITE:
    case VESK_OPT_SYNC:
    case VESK_OPT_CENTRAL_FREE:
    case VESK_OPT_COALESCE_BLOCKS: {
        int v = switch_value(optval);
        if (v < 0) return reject(dbf);
        if (optflag == VESK_OPT_FAST_WRITE) dbf->fast_write = v;
        else if (optflag == VESK_OPT_SYNC) dbf->fast_write = !v;
        else if (optflag == VESK_OPT_CENTRAL_FREE) dbf->central_free = v;
        else dbf->coalesce_blocks = v;
        return 0;
    }
    case VESK_OPT_TX_BUFFER:
        // Bytes a transaction holds back before it writes early; 0: the default.
        if (*optval < 0) return reject(dbf);
        dbf->tx_buffer = *optval;
        return 0;
    default:
        return reject(dbf);
    }
}

VESK_EXPORT int vesk_setopt(vesk_file_info *dbf, int optflag, int *optval, int optlen) {
    return _vesk_guard(dbf, -1, [&] { return setopt_call(dbf, optflag, optval, optlen); });
}

} // extern "C"
