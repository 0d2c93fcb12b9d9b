// fileio.cpp - see fileio.h.  Reads go through update_reader, the shared
// reader of structures (structread.h) over the file and the held-back
// writes.  On a little-endian host images go to the file as they are;
// elsewhere a converted copy is written, so the image in memory never
// leaves host order, whatever the caller's fatal function does.
#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "extern.h"
#include "journal.h"
#include "structread.h"
#include "veskbyteorder.h"

namespace {

// A copy of an image in file order, for writes on hosts of the other order.
template <class Convert> vesk_buffer<char> file_order_copy(vesk_file_info *dbf, const void *image, int64_t n,
                                                           Convert convert) {
    auto copy = vesk_zeroed<char>(static_cast<size_t>(n));
    if (copy == nullptr) _vesk_fail(dbf, vesk_status::nomem("malloc error"));
    std::memcpy(copy.get(), image, static_cast<size_t>(n));
    convert(copy.get());
    return copy;
}

// The engine's reads of its file: while an update holds writes back
// (journal.h), the file's bytes with the held-back ones laid over them; the
// bucket images it reads are kept for the journal as the file holds them.
class update_reader final : public vesk_read::reader {
public:
    explicit update_reader(vesk_file_info *dbf) : reader(dbf->file), dbf_(dbf) {}

    vesk_read::status read(int64_t offset, void *buf, int64_t n) override {
        if (!_vesk_journal_holding(dbf_)) return reader::read(offset, buf, n);
        const int64_t got = std::clamp<int64_t>(dbf_->journal->file_len - offset, 0, n);
        if (got > 0) {
            const vesk_read::status s = reader::read(offset, buf, got);
            if (!s) return s;
        }
        return _vesk_journal_overlay(dbf_, offset, buf, n, got) ? vesk_read::OK : vesk_read::END;
    }

private:
    void bucket_bytes(int64_t offset, const void *bytes, int64_t n) override {
        _vesk_journal_remember(dbf_, offset, bytes, n);
    }

    vesk_file_info *dbf_;
};

// A read in the middle of an update that fails ends in the fatal exit, with
// errno as the read left it (0 when the bytes are not in the file).
void or_fatal(vesk_file_info *dbf, vesk_read::status s) {
    if (s) return;
    errno = s.err;
    _vesk_fail(dbf, vesk_status::io("read error", errno));
}

} // namespace

void _vesk_read_at(vesk_file_info *dbf, int64_t offset, void *buf, int64_t n) {
    or_fatal(dbf, update_reader(dbf).read(offset, buf, n));
}

void _vesk_write_at(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n) {
    if (_vesk_journal_hold(dbf, offset, &buf, &n, 1)) return;
    if (!vesk_io::write_at(dbf->file, buf, n, offset)) _vesk_fail(dbf, vesk_status::io("write error", errno));
}

namespace {

// A whole bucket or header block: the journal keeps its bytes (journal.h).
void write_region(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n) {
    if (_vesk_journal_hold(dbf, offset, &buf, &n, 1, true)) return;
    if (!vesk_io::write_at(dbf->file, buf, n, offset)) _vesk_fail(dbf, vesk_status::io("write error", errno));
}

} // namespace

void _vesk_write_gather_at(vesk_file_info *dbf, int64_t offset, const vesk_iovec *iov, int iovcnt) {
    const void *bufs[vesk_io::MAX_GATHER];
    int64_t lens[vesk_io::MAX_GATHER];
    const int cnt = std::min(iovcnt, vesk_io::MAX_GATHER);
    for (int i = 0; i < cnt; i++) {
        bufs[i] = iov[i].base;
        lens[i] = static_cast<int64_t>(iov[i].len);
    }
    if (_vesk_journal_hold(dbf, offset, bufs, lens, cnt)) return;
    if (!vesk_io::write_gather_at(dbf->file, iov, cnt, offset)) _vesk_fail(dbf, vesk_status::io("write error", errno));
}

void _vesk_read_header_field(vesk_file_info *dbf, int64_t offset, int32_t *value) {
    or_fatal(dbf, update_reader(dbf).header_field(offset, *value));
}

void _vesk_read_avail_block(vesk_file_info *dbf, int64_t offset, avail_block *image, int64_t n) {
    or_fatal(dbf, update_reader(dbf).avail(offset, image, n));
}

void _vesk_write_words(vesk_file_info *dbf, int64_t offset, const void *image, int64_t n) {
    const bool header = offset == 0 && dbf->header != nullptr && n == dbf->header->block_size;
    if constexpr (vesk_order::host_is_file_order) {
        if (header) write_region(dbf, offset, image, n);
        else _vesk_write_at(dbf, offset, image, n);
    } else {
        auto copy = file_order_copy(dbf, image, n, [n](char *p) { vesk_order::words(p, static_cast<size_t>(n)); });
        if (header) write_region(dbf, offset, copy.get(), n);
        else _vesk_write_at(dbf, offset, copy.get(), n);
    }
}

void _vesk_read_bucket_image(vesk_file_info *dbf, int64_t offset, hash_bucket *image) {
    or_fatal(dbf, update_reader(dbf).bucket(offset, image, dbf->header->bucket_size, dbf->header->bucket_elems));
}

void _vesk_write_bucket_image(vesk_file_info *dbf, int64_t offset, const hash_bucket *image) {
    const int64_t n = dbf->header->bucket_size;
    if constexpr (vesk_order::host_is_file_order) {
        write_region(dbf, offset, image, n);
    } else {
        const int elems = dbf->header->bucket_elems;
        auto copy = file_order_copy(dbf, image, n,
                                    [n, elems](char *p) { vesk_order::bucket(p, static_cast<size_t>(n), elems); });
        write_region(dbf, offset, copy.get(), n);
    }
}

void _vesk_sync_file(vesk_file_info *dbf) {
    if (vesk_io::sync(dbf->file) != 0 && dbf->errors_return) _vesk_fail(dbf, vesk_status::io("flush error", errno));
}
