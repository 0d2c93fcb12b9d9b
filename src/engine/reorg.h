// reorg.h - what the two reorganisation calls (veskreorg.cpp,
// veskreorgwith.cpp) and the compact builder (compact.cpp) share.
#ifndef VESK_REORG_H
#define VESK_REORG_H

#include "status.h"
#include "veskdefs.h"
#include "veskio.h"

extern "C" {

// The rebuild behind vesk_reorganize() and vesk_reorganize_with(): the
// arguments checked, the new file built (compactly, or record by record
// with VESK_REORG_RECORD_BY_RECORD) with `block_size` (0: the handle's),
// renamed over the database, the handle moved to it.  0 or -1 with the code
// set, as vesk_reorganize_with() documents.
VESK_EXPORT int _vesk_reorganize(vesk_file_info *dbf, int block_size, int flags);

} // extern "C"

// Writes the compact rebuild of the database behind dbf into the empty file
// `out` with block size `block_size` and flushes it.  A failure of the
// database's own (a read error, a damaged bucket) is the status returned,
// for the caller's frame; otherwise *code is VESK_NO_ERROR or the new
// file's failure, VESK_ERR_REORGANIZE_FAILED (a write or flush failed, the
// records cannot be laid out in a file of that block size, or there is no
// memory for the record list).
vesk_status _vesk_compact_build(vesk_file_info *dbf, const vesk_file &out, int block_size, int *code);

#endif // VESK_REORG_H
