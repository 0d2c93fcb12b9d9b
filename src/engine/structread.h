// structread.h - the one reader of the format's structures, shared by the
// engine (open, bucket and avail-block reads), the structural check and the
// salvage: the header block (its fixed part, the whole block or the rest of
// it, one field), the directory, a bucket, an avail block.  Each read takes
// the bytes at an offset, converts them from the file's byte order to the
// host's (veskbyteorder.h) and reports a plain status; the caller decides
// what a failure means (the engine's fatal exit "read error", open's
// VESK_ERR_FILE_READ, a finding of the check or the salvage) and whether
// the image it got is damaged.
//
// The bytes come through a file object's positioned reads (veskio.h: the
// handle's for the engine, a default one over a bare descriptor for the
// check and the salvage) unless a caller serves them its own way: the engine lays the writes an
// update holds back over the file's bytes (the pager, pager.cpp), the check reads a
// small file once and the salvage through windows.  Such a reader derives
// from vesk_read::reader and replaces read().
//
// It lives in the engine because the check reads the file through the
// engine's I/O, and the format (veskformat.h) depends on nothing but the
// standard library.
#ifndef VESK_STRUCTREAD_H
#define VESK_STRUCTREAD_H

#include <cstdint>

#include "veskformat.h"
#include "veskio.h"

namespace vesk_read {

// How a read ended.
enum class kind {
    ok,
    end,      // the bytes are not all in the file (a short read, or past its end)
    io_error, // the system refused the read; err holds its errno
};

struct status {
    kind what = kind::ok;
    int err = 0; // errno for io_error, else 0
    explicit operator bool() const { return what == kind::ok; }
};

constexpr status OK{};
constexpr status END{kind::end, 0};

class reader {
public:
    explicit reader(const vesk_file &file) : file_(file) {}
    // A descriptor opened elsewhere, through the default table.
    explicit reader(int fd) : file_(vesk_io::default_file(fd)) {}
    virtual ~reader() = default;
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    // n bytes at offset as the file holds them (records, or what a
    // structure read converts).  Here: vesk_io::read_at on the file object.
    virtual status read(int64_t offset, void *buf, int64_t n);

    // The fixed part of the header block (sizeof(vesk_file_header) at 0).
    status header_fixed(vesk_file_header &h);
    // The header block of block_size bytes into block, from byte `from` on
    // (0: the whole block; sizeof(vesk_file_header): the rest after a fixed
    // part already in block).
    status header_block(void *block, int64_t block_size, int64_t from = 0);
    // One 32-bit field of the header block, at its offset.
    status header_field(int64_t offset, int32_t &value);
    // len bytes of directory entries at offset.
    status directory(int64_t offset, vesk_off_t *dir, int64_t len);
    // A bucket image of len bytes with elems slots.
    status bucket(int64_t offset, void *image, int64_t len, int elems);
    // An avail block of len bytes (vesk_avail_block_len).
    status avail(int64_t offset, void *image, int64_t len);

protected:
    // A bucket image as the file holds it, read at offset and about to be
    // converted to host order (the engine's journal keeps these bytes).
    virtual void bucket_bytes(int64_t offset, const void *bytes, int64_t n) {
        (void)offset;
        (void)bytes;
        (void)n;
    }

    vesk_file file_;

private:
    // An image made of 32-bit fields only.
    status words(int64_t offset, void *image, int64_t n);
};

} // namespace vesk_read

#endif // VESK_STRUCTREAD_H
