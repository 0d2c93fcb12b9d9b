// fileio.cpp - see fileio.h.  On a little-endian host images go to the file
// as they are; elsewhere a converted copy is written, so the image in memory
// never leaves host order, whatever the caller's fatal function does.
#include "fileio.h"

#include <cstring>

#include "extern.h"
#include "veskbyteorder.h"

namespace {

// A copy of an image in file order, for writes on hosts of the other order.
template <class Convert> vesk_buffer<char> file_order_copy(vesk_file_info *dbf, const void *image, int64_t n,
                                                           Convert convert) {
    auto copy = vesk_zeroed<char>(static_cast<size_t>(n));
    if (copy == nullptr) _vesk_fatal(dbf, "malloc error");
    std::memcpy(copy.get(), image, static_cast<size_t>(n));
    convert(copy.get());
    return copy;
}

} // namespace

void _vesk_read_at(vesk_file_info *dbf, int64_t offset, void *buf, int64_t n) {
    if (!vesk_io::read_at(dbf->desc, buf, n, offset)) _vesk_fatal(dbf, "read error");
}

void _vesk_write_at(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n) {
    if (!vesk_io::write_at(dbf->desc, buf, n, offset)) _vesk_fatal(dbf, "write error");
}

void _vesk_write_gather_at(vesk_file_info *dbf, int64_t offset, const vesk_iovec *iov, int iovcnt) {
    if (!vesk_io::write_gather_at(dbf->desc, iov, iovcnt, offset)) _vesk_fatal(dbf, "write error");
}

void _vesk_read_words(vesk_file_info *dbf, int64_t offset, void *image, int64_t n) {
    _vesk_read_at(dbf, offset, image, n);
    vesk_order::words(image, static_cast<size_t>(n));
}

void _vesk_write_words(vesk_file_info *dbf, int64_t offset, const void *image, int64_t n) {
    if constexpr (vesk_order::host_is_file_order) {
        _vesk_write_at(dbf, offset, image, n);
    } else {
        auto copy = file_order_copy(dbf, image, n, [n](char *p) { vesk_order::words(p, static_cast<size_t>(n)); });
        _vesk_write_at(dbf, offset, copy.get(), n);
    }
}

void _vesk_read_bucket_image(vesk_file_info *dbf, int64_t offset, hash_bucket *image) {
    const int64_t n = dbf->header->bucket_size;
    _vesk_read_at(dbf, offset, image, n);
    vesk_order::bucket(image, static_cast<size_t>(n), dbf->header->bucket_elems);
}

void _vesk_write_bucket_image(vesk_file_info *dbf, int64_t offset, const hash_bucket *image) {
    const int64_t n = dbf->header->bucket_size;
    if constexpr (vesk_order::host_is_file_order) {
        _vesk_write_at(dbf, offset, image, n);
    } else {
        const int elems = dbf->header->bucket_elems;
        auto copy = file_order_copy(dbf, image, n,
                                    [n, elems](char *p) { vesk_order::bucket(p, static_cast<size_t>(n), elems); });
        _vesk_write_at(dbf, offset, copy.get(), n);
    }
}

void _vesk_sync_file(vesk_file_info *dbf) { vesk_io::sync(dbf->desc); }
