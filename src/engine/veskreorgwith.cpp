// veskreorgwith.cpp - vesk_reorganize_with(): the rebuild of vesk_reorganize()
// with a block size of the caller's and its flags (veskreorg.cpp).
#include "reorg.h"

extern "C" {

VESK_EXPORT int vesk_reorganize_with(vesk_file_info *dbf, int block_size, int flags) {
    return _vesk_reorganize(dbf, block_size, flags);
}

} // extern "C"
