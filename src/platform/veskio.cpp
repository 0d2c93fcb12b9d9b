// veskio.cpp - the calls of veskio.h over a file object's table: whole
// transfers out of possibly short ones, the name calls, closing and locking
// (the system's where a table leaves them out), the capability query, and
// the replaceable default table.
#include "veskio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// Null stands for the system's table, so the default works before anything is set.
std::atomic<const vesk_io_ops *> current{nullptr};

// The default table.
const vesk_io_ops &ops() {
    // Acquire pairs with the release store in _vesk_io_replace: a thread that sees a new table
    // also sees the members filled in before it was installed.
    const vesk_io_ops *o = current.load(std::memory_order_acquire);
    return o ? *o : *_vesk_io_system();
}

// A file object's table, or the one it names (null: the default).
const vesk_io_ops &ops(const vesk_io_ops *given) { return given != nullptr ? *given : ops(); }
const vesk_io_ops &ops(const vesk_file &f) { return ops(f.ops); }

// The table that serves a call of a member that may be left null: the
// given one, unless it leaves the member null.
template <class M> const vesk_io_ops &serving(const vesk_io_ops &o, M vesk_io_ops::*member) {
    // The whole table is returned, not just the function, so that the caller passes the ctx
    // belonging to the function it calls; a given table's ctx does not reach the system's
    // function.
    return o.*member != nullptr ? o : *_vesk_io_system();
}

// One transfer is kept below 1 GiB: every system takes that in one call.
constexpr int64_t MAX_CALL = int64_t{1} << 30;

} // namespace

extern "C" {

VESK_EXPORT const vesk_io_ops *_vesk_io_current(void) { return &ops(); }

VESK_EXPORT const vesk_io_ops *_vesk_io_replace(const vesk_io_ops *replacement) {
    // Taken through ops(), so the result is the system's table rather than null when none was set,
    // and can be passed back to restore the default.
    const vesk_io_ops *before = &ops();
    current.store(replacement, std::memory_order_release);
    return before;
}

} // extern "C"

namespace vesk_io {

bool read_at(const vesk_file &f, void *buf, int64_t n, int64_t offset) {
    // The table is looked up once, so one transfer stays on the same table even if the default is
    // replaced between its calls.
    const vesk_io_ops &o = ops(f);
    const int fd = f.fd;
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        // With n at 2.5 GiB and no short reads, the calls ask for 1 GiB, 1 GiB and 0.5 GiB.
        const long long got = o.pread(o.ctx, fd, p, static_cast<size_t>(std::min(n, MAX_CALL)), offset);
        // An interrupted call moved nothing, so it is repeated with the same pointer, count and
        // offset.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A zero errno lets the caller tell a short file from an I/O error; bytes read before
            // the end are already in buf.
            if (got == 0) errno = 0; // the end of the file
            return false;
        }
        p += got;
        n -= got;
        offset += got;
    }
    return true;
}

bool write_at(const vesk_file &f, const void *buf, int64_t n, int64_t offset) {
    const vesk_io_ops &o = ops(f);
    const int fd = f.fd;
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        const long long put = o.pwrite(o.ctx, fd, p, static_cast<size_t>(std::min(n, MAX_CALL)), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A zero return sets no errno of its own, and repeating the call could loop forever.
            if (put == 0) errno = ENOSPC; // no progress: the device takes no more
            return false;
        }
        p += put;
        n -= put;
        offset += put;
    }
    return true;
}

bool write_gather_at(const vesk_file &f, const vesk_iovec *iov, int iovcnt, int64_t offset) {
    const vesk_io_ops &o = ops(f);
    const int fd = f.fd;
    // A compacted copy without the empty buffers, so that the count and total below describe only
    // bytes to be written.
    vesk_iovec rest[MAX_GATHER];
    int cnt = 0;
    int64_t total = 0;
    for (int i = 0; i < iovcnt && cnt < MAX_GATHER; i++) {
        if (iov[i].len == 0) continue;
        rest[cnt++] = iov[i];
        total += static_cast<int64_t>(iov[i].len);
    }
    if (cnt == 0) return true;
    // A single buffer gains nothing from gathering, and a total over 1 GiB would break the
    // per-call limit; write_at splits such buffers as needed.
    if (cnt == 1 || total > MAX_CALL) {
        for (int i = 0; i < cnt; i++) {
            if (!write_at(f, rest[i].base, static_cast<int64_t>(rest[i].len), offset)) return false;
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
    // Buffers of 100, 50 and 200 bytes at offset 1000 with put 120: the first is skipped (put 20,
    // offset 1100), the second has its last 30 bytes written at 1120, and the third goes out whole
    // at 1150.
    for (int i = 0; i < cnt; i++) {
        const int64_t len = static_cast<int64_t>(rest[i].len);
        if (put >= len) {
            put -= len;
            offset += len;
            continue;
        }
        if (!write_at(f, static_cast<const char *>(rest[i].base) + put, len - put, offset + put)) return false;
        offset += len;
        // The short count is used up here, so every later buffer is written from its start.
        put = 0;
    }
    return true;
}

int sync(const vesk_file &f) {
    const vesk_io_ops &o = ops(f);
    return o.sync(o.ctx, f.fd);
}

int64_t length(const vesk_file &f) {
    const vesk_io_ops &o = ops(f);
    return o.length(o.ctx, f.fd);
}

int truncate(const vesk_file &f, int64_t len) {
    const vesk_io_ops &o = ops(f);
    return o.truncate(o.ctx, f.fd, len);
}

int lock(const vesk_file &f, int operation) {
    const vesk_io_ops &o = serving(ops(f), &vesk_io_ops::lock);
    return o.lock(o.ctx, f.fd, operation);
}

int sync_dir(const vesk_file &f) { return sync_dir(f.ops, f.name); }

int close(vesk_file &f) {
    const vesk_io_ops &o = serving(ops(f), &vesk_io_ops::close);
    const int fd = f.fd;
    // Cleared before the call, so the object gives up the descriptor even when close fails; a
    // second attempt could hit a number already reused by another open.
    f.fd = -1;
    return o.close(o.ctx, fd);
}

unsigned capabilities(const vesk_file &f) {
    const vesk_io_ops &o = ops(f);
    // Both members are required: a table with only one of them counts as unable to map.
    return o.map != nullptr && o.unmap != nullptr ? CAN_MAP : 0u;
}

void *map(const vesk_file &f, int64_t offset, size_t n, bool writable) {
    const vesk_io_ops &o = ops(f);
    if (o.map == nullptr || o.unmap == nullptr) {
        errno = ENOTSUP;
        return nullptr;
    }
    return o.map(o.ctx, f.fd, offset, n, writable ? 1 : 0);
}

int unmap(const vesk_file &f, void *addr, size_t n) {
    const vesk_io_ops &o = ops(f);
    if (o.unmap == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return o.unmap(o.ctx, addr, n);
}

vesk_file open(const vesk_io_ops *given, const char *name, int oflag, int mode) {
    const vesk_io_ops &o = serving(ops(given), &vesk_io_ops::open);
    // Keeps given rather than the resolved table: a null stays null, so later calls follow
    // whatever default is then in place, and a partial table still serves the members it has.
    return vesk_file{given, o.open(o.ctx, name, oflag, mode), name};
}

int unlink(const vesk_io_ops *given, const char *name) {
    const vesk_io_ops &o = serving(ops(given), &vesk_io_ops::unlink);
    return o.unlink(o.ctx, name);
}

int rename(const vesk_io_ops *given, const char *from, const char *to) {
    const vesk_io_ops &o = serving(ops(given), &vesk_io_ops::rename);
    return o.rename(o.ctx, from, to);
}

int sync_dir(const vesk_io_ops *given, const char *name) {
    const vesk_io_ops &o = serving(ops(given), &vesk_io_ops::sync_dir);
    if (o.sync_dir(o.ctx, name) == 0) return 0;
    switch (errno) {
    case EINVAL:
    case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
    // Compiled only where the two values differ; where they are equal, as on Linux, this would be
    // a duplicate case label.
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

bool read_at(int fd, void *buf, int64_t n, int64_t offset) { return read_at(default_file(fd), buf, n, offset); }
bool write_at(int fd, const void *buf, int64_t n, int64_t offset) { return write_at(default_file(fd), buf, n, offset); }
bool write_gather_at(int fd, const vesk_iovec *iov, int iovcnt, int64_t offset) {
    return write_gather_at(default_file(fd), iov, iovcnt, offset);
}
int sync(int fd) { return sync(default_file(fd)); }
int64_t length(int fd) { return length(default_file(fd)); }
int truncate(int fd, int64_t len) { return truncate(default_file(fd), len); }
// Only the descriptor is kept, so here name need not outlive the call as it must for a file
// object.
int open(const char *name, int oflag, int mode) { return open(nullptr, name, oflag, mode).fd; }
int unlink(const char *name) { return unlink(nullptr, name); }
int rename(const char *from, const char *to) { return rename(nullptr, from, to); }
int sync_dir(const char *name) { return sync_dir(nullptr, name); }

} // namespace vesk_io
