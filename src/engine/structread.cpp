// structread.cpp - see structread.h.
#include "structread.h"

#include <cerrno>

#include "veskbyteorder.h"
#include "veskio.h"

namespace vesk_read {

status reader::read(int64_t offset, void *buf, int64_t n) {
    if (vesk_io::read_at(file_, buf, n, offset)) return OK;
    return errno == 0 ? END : status{kind::io_error, errno}; // read_at: errno 0 at the end of the file
}

// Conversion happens only after a full read; on failure the image must not be used, as nothing has
// put it in host order.
status reader::words(int64_t offset, void *image, int64_t n) {
    const status s = read(offset, image, n);
    if (s) vesk_order::words(image, static_cast<size_t>(n));
    return s;
}

status reader::header_fixed(vesk_file_header &h) { return words(0, &h, sizeof h); }

// The block starts at byte 0 of the file, so from is both the file offset and the position in
// block: with block_size 4096 and from 100, bytes 100 to 4095 are filled and the first 100 stay as
// they were.
status reader::header_block(void *block, int64_t block_size, int64_t from) {
    return words(from, static_cast<char *>(block) + from, block_size - from);
}

status reader::header_field(int64_t offset, int32_t &value) { return words(offset, &value, sizeof value); }

status reader::directory(int64_t offset, vesk_off_t *dir, int64_t len) { return words(offset, dir, len); }

status reader::avail(int64_t offset, void *image, int64_t len) { return words(offset, image, len); }

status reader::bucket(int64_t offset, void *image, int64_t len, int elems) {
    const status s = read(offset, image, len);
    if (!s) return s;
    // Must come before the conversion, which rewrites image in place, or an override would receive
    // host-order bytes.
    bucket_bytes(offset, image, len);
    vesk_order::bucket(image, static_cast<size_t>(len), elems);
    return s;
}

} // namespace vesk_read
