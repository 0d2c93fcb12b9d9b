// veskio_map.cpp - the mapped table of file operations on POSIX systems
// (_vesk_io_mapped): every regular file opened through it is mapped shared
// over a span of address space at least twice its length (4 MiB at least,
// vesk_io::MAP_SPAN at most), mapped again twice as large when the file
// outgrows it; a read copies out of the mapping and a write inside the
// file's length copies into it, with no system call.  A write that extends the file goes
// positioned, so the file's length on disk is at every moment what
// positioned I/O gives and a full disk fails that write as it always did;
// a gap it would leave is allocated first, so that no store into the
// mapping ever needs new space (none lands in a hole).  A file that cannot
// be mapped (a 32-bit host, a refused mapping, a descriptor opened
// elsewhere) is served by positioned I/O as the system's table does.
// A change hook, when a test or tool sets one (_vesk_io_set_hook), is
// called before, in the middle of and after each write and cut of a
// mapped file.
#include "veskio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// One mapped file: its length (a writer's own writes and truncations keep
// it, a reader's is the file's length when it last looked; a read past it
// looks again) and the range written through the mapping since the last
// flush (empty: lo >= hi).
struct Mapped {
    char *base;
    int64_t span; // bytes mapped from base: past the file's end, never touched
    bool writable;
    bool stale; // calls went elsewhere (a replaced default table): look at the length again
    int64_t length;
    int64_t dirty_lo, dirty_hi;
};

// Reads of this many bytes or more go positioned: the call costs little
// beside the copy, and the pages are not mapped into the process (a
// journal streamed through 64 KiB chunks, gigabytes of a hostile one,
// stays out of its resident memory).
constexpr size_t READ_POSITIONED = 64 * 1024;

// The mapped files by descriptor, in chunks made on first use and kept
// (no mutex: the first to install a chunk wins): looking one up is two loads.
constexpr int CHUNK = 1024;
// Bytes of holes (beyond an eighth of the file) that mapping a writer's
// file may allocate.
constexpr int64_t HOLES_FILLED = int64_t{1} << 24;
constexpr int CHUNKS = 1024;
std::atomic<std::atomic<Mapped *> *> chunks[CHUNKS];

Mapped *find(int fd) {
    if (fd < 0 || fd >= CHUNK * CHUNKS) return nullptr;
    std::atomic<Mapped *> *c = chunks[fd / CHUNK].load(std::memory_order_acquire);
    return c != nullptr ? c[fd % CHUNK].load(std::memory_order_acquire) : nullptr;
}

std::atomic<Mapped *> *slot(int fd) {
    if (fd < 0 || fd >= CHUNK * CHUNKS) return nullptr;
    std::atomic<std::atomic<Mapped *> *> &c = chunks[fd / CHUNK];
    std::atomic<Mapped *> *got = c.load(std::memory_order_acquire);
    if (got == nullptr) {
        auto *made = new (std::nothrow) std::atomic<Mapped *>[CHUNK]();
        if (made == nullptr) return nullptr;
        if (c.compare_exchange_strong(got, made, std::memory_order_acq_rel))
            got = made;
        else
            delete[] made; // another thread's chunk is in place: got holds it
    }
    return &got[fd % CHUNK];
}

// Releases a file's mapping and record (the descriptor stays open).
void release(int fd) {
    std::atomic<Mapped *> *s = slot(fd);
    if (s == nullptr) return;
    Mapped *m = s->exchange(nullptr, std::memory_order_acq_rel);
    if (m == nullptr) return;
    ::munmap(m->base, static_cast<size_t>(m->span));
    delete m;
}

// The span a file of `length` bytes is mapped over: room for it to double.
// (Spans sized to the file rather than MAP_SPAN for every file keep the
// bookkeeping of an emulator such as qemu's user mode, which keeps some for
// every page ever mapped, in proportion to the files.)
constexpr int64_t MIN_SPAN = int64_t{4} << 20;
int64_t span_for(int64_t length) {
    int64_t span = MIN_SPAN;
    while (span < 2 * length && span < vesk_io::MAP_SPAN) span *= 2;
    return std::min(span, vesk_io::MAP_SPAN);
}

const char zeros[65536] = {};

// Zeros over [from, from + len), for a file system that allocates nothing
// ahead; false with errno set.
bool write_zeros(int fd, int64_t from, int64_t len) {
    while (len > 0) {
        const ssize_t put = ::pwrite(fd, zeros, static_cast<size_t>(std::min<int64_t>(len, sizeof zeros)),
                                     static_cast<off_t>(from));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        from += put;
        len -= put;
    }
    return true;
}

// Allocates [from, from + len) of the file, extending it; false with errno set.
bool allocate(int fd, int64_t from, int64_t len) {
    int r;
    do {
        r = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(len));
    } while (r == EINTR);
    if (r == 0) return true;
    if (r == EINVAL || r == EOPNOTSUPP || r == ENOSYS) return write_zeros(fd, from, len);
    errno = r;
    return false;
}

// Maps a regular file just opened; without a mapping the descriptor is
// served by positioned I/O.  A stale record under the same number (a
// descriptor closed behind the table's back) is dropped first.
void attach(int fd, bool writable) {
    release(fd);
    if constexpr (sizeof(void *) < 8) return; // no room for the span
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::atomic<Mapped *> *s = slot(fd);
    if (s == nullptr) return;
    auto *m = new (std::nothrow) Mapped{};
    if (m == nullptr) return;
    // A writer's file with holes (fewer blocks than bytes, as vesk's own
    // gaps past a block can leave) gets them allocated when they are a small
    // part of it; a mostly sparse file, or one the device has no room for,
    // stays positioned.
    const int64_t size = static_cast<int64_t>(st.st_size);
    const int64_t missing = size - static_cast<int64_t>(st.st_blocks) * 512;
    if (writable && missing > 0 && (missing > size / 8 + HOLES_FILLED || !allocate(fd, 0, size))) {
        delete m;
        return;
    }
    // Pages past the file's end are never touched (reads stop at the
    // length, writes past it go positioned).
    m->span = span_for(size);
    void *at = ::mmap(nullptr, static_cast<size_t>(m->span), PROT_READ | (writable ? PROT_WRITE : 0),
                      MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (at == MAP_FAILED) {
        delete m;
        return;
    }
    m->base = static_cast<char *>(at);
    m->writable = writable;
    m->length = static_cast<int64_t>(st.st_size);
    s->store(m, std::memory_order_release);
}

// A look at the file's length, for a read past what the object knew: a
// reader's file may have grown since it looked, and a writer's file is
// its own length whenever the writer is between calls.
bool refresh(int fd, Mapped *m) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    m->length = static_cast<int64_t>(st.st_size);
    return true;
}

// Makes the mapping cover [0, end): a file that outgrew its span is mapped
// anew over a span twice its size (views of the old one end).  False when
// end lies past MAP_SPAN or no new mapping could be had: the caller goes
// positioned.
bool cover(int fd, Mapped *m, int64_t end) {
    if (end <= m->span) return true;
    if (end > vesk_io::MAP_SPAN) return false;
    const int64_t span = span_for(end);
    void *at = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ | (m->writable ? PROT_WRITE : 0),
                      MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (at == MAP_FAILED) return false;
    ::munmap(m->base, static_cast<size_t>(m->span));
    m->base = static_cast<char *>(at);
    m->span = span;
    return true;
}

void note_dirty(Mapped *m, int64_t from, int64_t to) {
    if (m->dirty_lo >= m->dirty_hi) {
        m->dirty_lo = from;
        m->dirty_hi = to;
    } else {
        m->dirty_lo = std::min(m->dirty_lo, from);
        m->dirty_hi = std::max(m->dirty_hi, to);
    }
}

extern const vesk_io_ops mapped_ops;

// The default table when a program has put its own in place (one that
// counts or fails calls): while it is there, every call goes to it, as it
// reaches the handles on the default table, and the mapped files it touches
// take their length from the file again afterwards.  Null otherwise.
const vesk_io_ops *replaced() {
    const vesk_io_ops *cur = _vesk_io_current();
    return cur == _vesk_io_system() || cur == &mapped_ops ? nullptr : cur;
}

// The replacement's member, or the system's where it leaves it null.
template <class M> const vesk_io_ops &serving(const vesk_io_ops *o, M vesk_io_ops::*member) {
    return o->*member != nullptr ? *o : *_vesk_io_system();
}

// A mapped file that a call through the replacement may have changed.
void touched(int fd) {
    if (Mapped *m = find(fd)) m->stale = true;
}

// The mapped file of fd, its length brought up to date when calls went
// elsewhere since; null for a file served positioned.
Mapped *mapped(int fd) {
    Mapped *m = find(fd);
    if (m != nullptr && m->stale) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return nullptr;
        m->length = static_cast<int64_t>(st.st_size);
        m->stale = false;
    }
    return m;
}

long long map_pread(void *, int fd, void *buf, size_t n, long long offset) {
    if (const vesk_io_ops *o = replaced()) return o->pread(o->ctx, fd, buf, n, offset);
    Mapped *m = mapped(fd);
    if (m == nullptr || offset < 0 || n >= READ_POSITIONED)
        return ::pread(fd, buf, n, static_cast<off_t>(offset));
    const int64_t end = offset + static_cast<int64_t>(n);
    if (end > m->length && !refresh(fd, m)) return -1;
    if (offset >= m->length) return 0;
    const int64_t got = std::min(end, m->length) - offset;
    if (!cover(fd, m, offset + got)) return ::pread(fd, buf, n, static_cast<off_t>(offset));
    std::memcpy(buf, m->base + offset, static_cast<size_t>(got));
    return got;
}

long long positioned(int fd, const vesk_iovec *iov, int cnt, long long offset) {
    struct iovec v[vesk_io::MAX_GATHER];
    cnt = std::min(cnt, vesk_io::MAX_GATHER);
    for (int i = 0; i < cnt; i++) {
        v[i].iov_base = const_cast<void *>(iov[i].base);
        v[i].iov_len = iov[i].len;
    }
    return ::pwritev(fd, v, cnt, static_cast<off_t>(offset));
}

// Inside the length: copies into the mapping.  Past it: a gap before the
// write is written as zeros (or, when long, allocated), then the write
// goes positioned and extends the file as it always did.  Writes past
// the span (only a journal could reach it) go positioned too.
long long write_mapped(int fd, Mapped *m, const vesk_iovec *iov, int cnt, long long offset) {
    int64_t total = 0;
    for (int i = 0; i < cnt; i++) total += static_cast<int64_t>(iov[i].len);
    const int64_t end = offset + total;
    if (end > m->length || !cover(fd, m, end)) {
        const int64_t gap = offset - m->length;
        if (gap > 0 && gap <= static_cast<int64_t>(sizeof zeros) && cnt < vesk_io::MAX_GATHER) {
            // A short gap goes out as zeros in front of the write: one call.
            vesk_iovec with[vesk_io::MAX_GATHER];
            with[0] = vesk_iovec{zeros, static_cast<size_t>(gap)};
            std::copy(iov, iov + cnt, with + 1);
            const long long put = positioned(fd, with, cnt + 1, m->length);
            if (put <= 0) return put;
            m->length += put;
            if (put > gap) return put - gap;
            return write_mapped(fd, m, iov, cnt, offset); // the rest of the gap, then the write
        }
        if (gap > 0) {
            if (!allocate(fd, m->length, gap)) {
                m->stale = true; // a failed allocation may have extended the file
                return -1;
            }
            m->length = offset;
        }
        const long long put = positioned(fd, iov, cnt, offset);
        if (put > 0) m->length = std::max<int64_t>(m->length, offset + put);
        return put;
    }
    char *p = m->base + offset;
    for (int i = 0; i < cnt; i++) {
        std::memcpy(p, iov[i].base, iov[i].len);
        p += iov[i].len;
    }
    if (total > 0) note_dirty(m, offset, end);
    return total;
}

// The buffers of iov that hold bytes [from, to) of the write, into out;
// their count.
int slice(const vesk_iovec *iov, int cnt, int64_t from, int64_t to, vesk_iovec *out) {
    int k = 0;
    int64_t at = 0;
    for (int i = 0; i < cnt && at < to; i++) {
        const int64_t len = static_cast<int64_t>(iov[i].len), lo = std::max(at, from), hi = std::min(at + len, to);
        if (lo < hi)
            out[k++] = vesk_iovec{static_cast<const char *>(iov[i].base) + (lo - at), static_cast<size_t>(hi - lo)};
        at += len;
    }
    return k;
}

// A write with the hook set: the hook before it, after its first half
// and after it (a write cut short returns at the point it reached; the
// caller's next call for the rest passes the points of its own).
long long write_hooked(const vesk_io_hook *h, int fd, Mapped *m, const vesk_iovec *iov, int cnt, long long offset) {
    int64_t total = 0;
    for (int i = 0; i < cnt; i++) total += static_cast<int64_t>(iov[i].len);
    vesk_io_change c{fd, offset + total > m->length ? VESK_IO_EXTEND : VESK_IO_COPY, VESK_IO_BEFORE, offset, total,
                     total / 2};
    h->at(h->ctx, &c);
    long long done = 0;
    if (c.half > 0) {
        vesk_iovec part[vesk_io::MAX_GATHER];
        const long long put = write_mapped(fd, m, part, slice(iov, cnt, 0, c.half, part), offset);
        if (put < c.half) return put;
        c.point = VESK_IO_MIDDLE;
        h->at(h->ctx, &c);
        done = put;
    }
    vesk_iovec rest[vesk_io::MAX_GATHER];
    const long long put = write_mapped(fd, m, rest, slice(iov, cnt, done, total, rest), offset + done);
    if (put < 0) return done > 0 ? done : put;
    if (put < total - done) return done + put;
    c.point = VESK_IO_AFTER;
    h->at(h->ctx, &c);
    return total;
}

long long map_pwritev(void *, int fd, const vesk_iovec *iov, int cnt, long long offset) {
    if (const vesk_io_ops *o = replaced()) {
        touched(fd);
        return o->pwritev(o->ctx, fd, iov, cnt, offset);
    }
    Mapped *m = mapped(fd);
    if (m == nullptr || !m->writable || offset < 0) return positioned(fd, iov, cnt, offset);
    // One relaxed load and a branch when no hook is set; the hook's own
    // fields are read after an acquiring load.
    if (vesk_io::hook_in_use.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
        if (const vesk_io_hook *h = vesk_io::hook_in_use.load(std::memory_order_acquire))
            return write_hooked(h, fd, m, iov, cnt, offset);
    }
    return write_mapped(fd, m, iov, cnt, offset);
}

long long map_pwrite(void *ctx, int fd, const void *buf, size_t n, long long offset) {
    if (const vesk_io_ops *o = replaced()) {
        touched(fd);
        return o->pwrite(o->ctx, fd, buf, n, offset);
    }
    const vesk_iovec one{buf, n};
    return map_pwritev(ctx, fd, &one, 1, offset);
}

// The range written through the mapping goes to the disk (msync), then the
// descriptor is flushed as the system's table does.
int map_sync(void *, int fd) {
    if (const vesk_io_ops *o = replaced()) return o->sync(o->ctx, fd);
    Mapped *m = mapped(fd);
    if (m != nullptr && m->writable) {
        const int64_t hi = std::min(m->dirty_hi, m->length);
        if (m->dirty_lo < hi) {
            const int64_t page = ::sysconf(_SC_PAGESIZE);
            const int64_t lo = m->dirty_lo / page * page;
            if (::msync(m->base + lo, static_cast<size_t>(hi - lo), MS_SYNC) != 0) return -1;
        }
        m->dirty_lo = m->dirty_hi = 0;
    }
    return ::fsync(fd);
}

long long map_length(void *, int fd) {
    if (const vesk_io_ops *o = replaced()) return o->length(o->ctx, fd);
    Mapped *m = mapped(fd);
    if (m != nullptr) return refresh(fd, m) ? m->length : -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// A cut is ftruncate; a writer's file that grows by it gets the new bytes
// allocated (no hole under the mapping).
int map_truncate(void *, int fd, long long length) {
    if (const vesk_io_ops *o = replaced()) {
        touched(fd);
        return o->truncate(o->ctx, fd, length);
    }
    Mapped *m = mapped(fd);
    const vesk_io_hook *h = m != nullptr ? vesk_io::hook_in_use.load(std::memory_order_acquire) : nullptr;
    vesk_io_change c{fd, VESK_IO_CUT, VESK_IO_BEFORE, length, 0, 0};
    if (h != nullptr) h->at(h->ctx, &c);
    if (m != nullptr && m->writable && length > m->length) {
        if (!allocate(fd, m->length, length - m->length)) {
            m->stale = true;
            return -1;
        }
    } else if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        return -1;
    }
    if (m != nullptr) m->length = length;
    c.point = VESK_IO_AFTER;
    if (h != nullptr) h->at(h->ctx, &c);
    return 0;
}

// A file opened while a replacement is in place is its to serve: it is
// not mapped.
int map_open(void *, const char *name, int oflag, int mode) {
    if (const vesk_io_ops *o = replaced()) {
        const vesk_io_ops &by = serving(o, &vesk_io_ops::open);
        const int fd = by.open(by.ctx, name, oflag, mode);
        if (fd >= 0) release(fd);
        return fd;
    }
    const int fd = ::open(name, oflag, mode);
    if (fd >= 0) attach(fd, (oflag & O_ACCMODE) != O_RDONLY);
    return fd;
}

int map_close(void *, int fd) {
    release(fd);
    if (const vesk_io_ops *o = replaced()) {
        const vesk_io_ops &by = serving(o, &vesk_io_ops::close);
        return by.close(by.ctx, fd);
    }
    return ::close(fd);
}

// The name calls and the lock: the replacement's while there is one, else
// the system's.
int map_unlink(void *, const char *name) {
    const vesk_io_ops *o = replaced();
    const vesk_io_ops &by = o != nullptr ? serving(o, &vesk_io_ops::unlink) : *_vesk_io_system();
    return by.unlink(by.ctx, name);
}

int map_rename(void *, const char *from, const char *to) {
    const vesk_io_ops *o = replaced();
    const vesk_io_ops &by = o != nullptr ? serving(o, &vesk_io_ops::rename) : *_vesk_io_system();
    return by.rename(by.ctx, from, to);
}

int map_sync_dir(void *, const char *name) {
    const vesk_io_ops *o = replaced();
    const vesk_io_ops &by = o != nullptr ? serving(o, &vesk_io_ops::sync_dir) : *_vesk_io_system();
    return by.sync_dir(by.ctx, name);
}

int map_lock(void *, int fd, int operation) {
    const vesk_io_ops *o = replaced();
    const vesk_io_ops &by = o != nullptr ? serving(o, &vesk_io_ops::lock) : *_vesk_io_system();
    return by.lock(by.ctx, fd, operation);
}

// An address inside the mapping, for [offset, offset + n) within
// the file's length; ENOTSUP for a file served positioned (or while a
// replacement is in place), EINVAL outside the length, EBADF for a writable
// view of a reader's file.  The address is valid until the file is cut
// below it, remapped (it outgrew its span) or closed.
void *map_map(void *, int fd, long long offset, size_t n, int writable) {
    Mapped *m = replaced() == nullptr ? mapped(fd) : nullptr;
    if (m == nullptr) {
        errno = ENOTSUP;
        return nullptr;
    }
    if (writable && !m->writable) {
        errno = EBADF;
        return nullptr;
    }
    const int64_t end = offset + static_cast<int64_t>(n);
    if (end > m->length && !refresh(fd, m)) return nullptr;
    if (offset < 0 || end > m->length || !cover(fd, m, end)) {
        errno = EINVAL;
        return nullptr;
    }
    if (writable) note_dirty(m, offset, end);
    return m->base + offset;
}

// Views are parts of the file's mapping: nothing to release.
int map_unmap(void *, void *, size_t) { return 0; }

constexpr vesk_io_ops mapped_ops = {nullptr,      map_pread, map_pwrite,  map_pwritev,  map_sync,  map_length,
                                    map_truncate, map_open,  map_unlink,  map_rename,   map_sync_dir, map_close,
                                    map_lock,     map_map,   map_unmap};

} // namespace

extern "C" VESK_EXPORT const vesk_io_ops *_vesk_io_mapped(void) { return &mapped_ops; }
