// veskio.cpp - the calls of veskio.h over the table in use: whole transfers
// out of possibly short ones, the name calls (the system's where a table
// leaves them out), and the replaceable table.
#include "veskio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

std::atomic<const vesk_io_ops *> current{nullptr};

const vesk_io_ops &ops() {
    const vesk_io_ops *o = current.load(std::memory_order_acquire);
    return o ? *o : *_vesk_io_system();
}

// The table that serves a name call: the one in use, unless it leaves the
// member null.
template <class M> const vesk_io_ops &serving(M vesk_io_ops::*member) {
    const vesk_io_ops &o = ops();
    return o.*member != nullptr ? o : *_vesk_io_system();
}

// One transfer is kept below 1 GiB: every system takes that in one call.
constexpr int64_t MAX_CALL = int64_t{1} << 30;

} // namespace

extern "C" {

VESK_EXPORT const vesk_io_ops *_vesk_io_current(void) { return &ops(); }

VESK_EXPORT const vesk_io_ops *_vesk_io_replace(const vesk_io_ops *replacement) {
    const vesk_io_ops *before = &ops();
    current.store(replacement, std::memory_order_release);
    return before;
}

} // extern "C"

namespace vesk_io {

bool read_at(int fd, void *buf, int64_t n, int64_t offset) {
    const vesk_io_ops &o = ops();
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        const long long got = o.pread(o.ctx, fd, p, static_cast<size_t>(std::min(n, MAX_CALL)), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = 0; // the end of the file
            return false;
        }
        p += got;
        n -= got;
        offset += got;
    }
    return true;
}

bool write_at(int fd, const void *buf, int64_t n, int64_t offset) {
    const vesk_io_ops &o = ops();
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        const long long put = o.pwrite(o.ctx, fd, p, static_cast<size_t>(std::min(n, MAX_CALL)), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC; // no progress: the device takes no more
            return false;
        }
        p += put;
        n -= put;
        offset += put;
    }
    return true;
}

bool write_gather_at(int fd, const vesk_iovec *iov, int iovcnt, int64_t offset) {
    const vesk_io_ops &o = ops();
    vesk_iovec rest[MAX_GATHER];
    int cnt = 0;
    int64_t total = 0;
    for (int i = 0; i < iovcnt && cnt < MAX_GATHER; i++) {
        if (iov[i].len == 0) continue;
        rest[cnt++] = iov[i];
        total += static_cast<int64_t>(iov[i].len);
    }
    if (cnt == 0) return true;
    if (cnt == 1 || total > MAX_CALL) {
        for (int i = 0; i < cnt; i++) {
            if (!write_at(fd, rest[i].base, static_cast<int64_t>(rest[i].len), offset)) return false;
            offset += static_cast<int64_t>(rest[i].len);
        }
        return true;
    }
    // One gathered call; whatever a short one leaves goes on buffer by buffer.
    long long put;
    do {
        put = o.pwritev(o.ctx, fd, rest, cnt, offset);
    } while (put < 0 && errno == EINTR);
    if (put < 0) return false;
    if (put == 0) {
        errno = ENOSPC;
        return false;
    }
    for (int i = 0; i < cnt; i++) {
        const int64_t len = static_cast<int64_t>(rest[i].len);
        if (put >= len) {
            put -= len;
            offset += len;
            continue;
        }
        if (!write_at(fd, static_cast<const char *>(rest[i].base) + put, len - put, offset + put)) return false;
        offset += len;
        put = 0;
    }
    return true;
}

int sync(int fd) {
    const vesk_io_ops &o = ops();
    return o.sync(o.ctx, fd);
}

int64_t length(int fd) {
    const vesk_io_ops &o = ops();
    return o.length(o.ctx, fd);
}

int truncate(int fd, int64_t len) {
    const vesk_io_ops &o = ops();
    return o.truncate(o.ctx, fd, len);
}

int open(const char *name, int oflag, int mode) {
    const vesk_io_ops &o = serving(&vesk_io_ops::open);
    return o.open(o.ctx, name, oflag, mode);
}

int unlink(const char *name) {
    const vesk_io_ops &o = serving(&vesk_io_ops::unlink);
    return o.unlink(o.ctx, name);
}

int rename(const char *from, const char *to) {
    const vesk_io_ops &o = serving(&vesk_io_ops::rename);
    return o.rename(o.ctx, from, to);
}

int sync_dir(const char *name) {
    const vesk_io_ops &o = serving(&vesk_io_ops::sync_dir);
    if (o.sync_dir(o.ctx, name) == 0) return 0;
    switch (errno) {
    case EINVAL:
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case EROFS:
    case EBADF:
    case EACCES:
        return 0; // the file system does not flush this directory
    default:
        return -1;
    }
}

} // namespace vesk_io
