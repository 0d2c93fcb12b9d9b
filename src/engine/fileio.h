// fileio.h - the engine's reads and writes of its database file in the
// middle of an update: reads through the shared reader of the format's
// structures (structread.h), writes through the handle's file object
// (veskio.h) with images converted to the file's byte order
// (veskbyteorder.h), and the
// fatal exit for every failure ("read error", "write error").  Opening,
// which returns error codes instead, reads through structread.h directly.
#ifndef VESK_FILEIO_H
#define VESK_FILEIO_H

#include <cstdint>

#include "veskdefs.h"
#include "veskio.h"

// Raw bytes: records (key, then content).
void _vesk_read_at(vesk_file_info *dbf, int64_t offset, void *buf, int64_t n);
void _vesk_write_at(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n);
// Several buffers, one after another from offset, in one gathered write.
void _vesk_write_gather_at(vesk_file_info *dbf, int64_t offset, const vesk_iovec *iov, int iovcnt);

// One field of the header block as the file holds it (in host order), and
// an avail block of n bytes.
void _vesk_read_header_field(vesk_file_info *dbf, int64_t offset, int32_t *value);
void _vesk_read_avail_block(vesk_file_info *dbf, int64_t offset, avail_block *image, int64_t n);
// Images made of 32-bit fields only (header block, directory, avail block,
// a single header field), in host order in memory.
void _vesk_write_words(vesk_file_info *dbf, int64_t offset, const void *image, int64_t n);

// Bucket images of the header's bucket_size.
void _vesk_read_bucket_image(vesk_file_info *dbf, int64_t offset, hash_bucket *image);
void _vesk_write_bucket_image(vesk_file_info *dbf, int64_t offset, const hash_bucket *image);

// Flushes the file to the device.  In the fatal-exit mode a failure is not
// reported, as always (a later read or write of a failed device fails on
// its own); a handle that returns its errors fails with VESK_ERR_IO.
void _vesk_sync_file(vesk_file_info *dbf);

#endif // VESK_FILEIO_H
