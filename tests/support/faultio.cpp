// faultio.cpp - see faultio.h.
#include "faultio.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vt {

namespace {

// The size test comes first because the subtraction would wrap round for a suffix longer than the
// name. "db-journal" against "-journal" compares 8 characters from position 2; an empty suffix
// matches every name.
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// The file name is looked up and copied now, so a later close, rename or reuse of the descriptor
// leaves entries already logged as they were.
FaultIo::Call FaultIo::record(Kind kind, int64_t offset, int64_t bytes, int buffers, int fd) const {
    Call c{};
    c.kind = kind;
    c.offset = offset;
    c.bytes = bytes;
    c.buffers = buffers;
    c.fd = fd;
    c.file = file_of(fd);
    return c;
}

FaultIo::FaultIo(Install how) : system_(_vesk_io_system()), installed_(how == AS_DEFAULT) {
    // The table carries this object's address as its context, and each static operation casts it
    // back; a copied or moved object would leave calls going to the old one.
    ops_ = vesk_io_ops{this,     pread_op,  pwrite_op, pwritev_op,  sync_op,  length_op, truncate_op, open_op,
                       unlink_op, rename_op, sync_dir_op, close_op, nullptr,  nullptr,   nullptr};
    if (installed_) before_ = _vesk_io_replace(&ops_);
}

FaultIo::~FaultIo() {
    // Tables installed one over another must be destroyed in reverse order, or the later
    // destructor would put back a table that is already gone.
    if (installed_) _vesk_io_replace(before_ == system_ ? nullptr : before_);
}

void FaultIo::arm(Kind kind, long nth, Action action, int err, int status) {
    arm_on(std::string(), kind, nth, action, err, status);
}

void FaultIo::arm_on(const std::string &file_suffix, Kind kind, long nth, Action action, int err, int status) {
    // There is one slot: arming again replaces whatever was still pending, and the count starts
    // afresh.
    armed_kind_ = kind;
    armed_left_ = nth;
    armed_file_ = file_suffix;
    armed_action_ = action;
    err_ = err;
    status_ = status;
}

long FaultIo::count(Kind kind) const {
    long n = 0;
    // Calls made to fail are in the log too, so they count here.
    for (const Call &c : calls_) n += c.kind == kind;
    return n;
}

long FaultIo::count_on(const std::string &file_suffix, Kind kind) const {
    long n = 0;
    // The test for an empty name matters for an empty suffix, which would otherwise also match
    // calls on descriptors this table did not open.
    for (const Call &c : calls_) n += c.kind == kind && ends_with(c.file, file_suffix) && !c.file.empty();
    return n;
}

// The reference may point into files_, so it holds only until an open grows that table or a close
// or rename changes the entry; callers use it at once or copy it.
const std::string &FaultIo::file_of(int fd) const {
    static const std::string unknown;
    return fd >= 0 && static_cast<size_t>(fd) < files_.size() ? files_[static_cast<size_t>(fd)] : unknown;
}

// Kind and name are tested before the countdown, so other calls use up nothing. Armed with nth 3,
// the count goes 2, 1, 0 and the third matching call gets the action.
FaultIo::Action FaultIo::due(Kind kind, const std::string &name) {
    if (armed_action_ == NONE || kind != armed_kind_) return NONE;
    if (!armed_file_.empty() && !ends_with(name, armed_file_)) return NONE;
    if (--armed_left_ != 0) return NONE;
    const Action a = armed_action_;
    // Disarmed before acting, so an action happens once and later calls pass normally.
    armed_action_ = NONE;
    // Ends here, before the caller reaches the system, so no operation has to handle STOP_BEFORE.
    // _Exit runs no destructors or exit handlers, much as a kill would.
    if (a == STOP_BEFORE) std::_Exit(status_);
    return a;
}

long long FaultIo::pread_op(void *ctx, int fd, void *buf, size_t n, long long off) {
    auto *self = static_cast<FaultIo *>(ctx);
    const Action a = self->due(READ, self->file_of(fd));
    if (a == FAIL) {
        self->calls_.push_back(self->record(READ, off, static_cast<int64_t>(n), 1, fd));
        // Set after the logging, which allocates and could change errno.
        errno = self->err_;
        return -1;
    }
    const long long got = self->system_->pread(self->system_->ctx, fd, buf, a == SHORT ? n / 2 : n, off);
    self->calls_.push_back(self->record(READ, off, got, 1, fd));
    return got;
}

long long FaultIo::pwrite_op(void *ctx, int fd, const void *buf, size_t n, long long off) {
    const vesk_iovec one = {buf, n};
    // Sent through the gathered write as a single buffer, so both forms share one WRITE count and
    // the same actions.
    return pwritev_op(ctx, fd, &one, 1, off);
}

long long FaultIo::pwritev_op(void *ctx, int fd, const vesk_iovec *iov, int cnt, long long off) {
    auto *self = static_cast<FaultIo *>(ctx);
    size_t total = 0;
    for (int i = 0; i < cnt; i++) total += iov[i].len;
    const Action a = self->due(WRITE, self->file_of(fd));
    if (a == FAIL) {
        self->calls_.push_back(self->record(WRITE, off, static_cast<int64_t>(total), cnt, fd));
        errno = self->err_;
        return -1;
    }
    // SHORT and STOP_HALFWAY write the first half of the bytes only.
    size_t want = (a == SHORT || a == STOP_HALFWAY) ? total / 2 : total;
    long long put = 0;
    // Buffers are written one after another until the allowance is spent. With buffers of 512 and
    // 100 bytes cut to half, 306 bytes of the first go out and the second is not touched.
    for (int i = 0; i < cnt && want > 0; i++) {
        const size_t len = iov[i].len < want ? iov[i].len : want;
        const long long r = self->system_->pwrite(self->system_->ctx, fd, iov[i].base, len, off + put);
        if (r < 0) {
            // An error is returned only when nothing has been written; after some progress the
            // caller gets the count so far, as from a partial write.
            if (put == 0) put = -1;
            break;
        }
        put += r;
        want -= static_cast<size_t>(r);
        // The system took less than asked: going on would put the next buffer's bytes where the
        // rest of this one belongs.
        if (static_cast<size_t>(r) < len) break;
    }
    Call c = self->record(WRITE, off, put, cnt, fd);
    if (self->record_bytes_ && put > 0) {
        // Keeps only the bytes that were really written, walking the buffers again up to that
        // count.
        size_t left = static_cast<size_t>(put);
        for (int i = 0; i < cnt && left > 0; i++) {
            const size_t len = iov[i].len < left ? iov[i].len : left;
            c.data.append(static_cast<const char *>(iov[i].base), len);
            left -= len;
        }
    }
    self->calls_.push_back(std::move(c));
    // The log dies with the process, so a test has to judge a stopped run by the file it leaves.
    if (a == STOP_AFTER || a == STOP_HALFWAY) std::_Exit(self->status_);
    return put;
}

int FaultIo::sync_op(void *ctx, int fd) {
    auto *self = static_cast<FaultIo *>(ctx);
    self->calls_.push_back(self->record(SYNC, 0, 0, 1, fd));
    const Action a = self->due(SYNC, self->file_of(fd));
    if (a == FAIL) {
        errno = self->err_;
        return -1;
    }
    // Recorded, not passed on: no test can see what a flush does, and real
    // flushes would make the loops slow.
    (void)fd;
    if (a == STOP_AFTER) std::_Exit(self->status_);
    return 0;
}

long long FaultIo::length_op(void *ctx, int fd) {
    auto *self = static_cast<FaultIo *>(ctx);
    self->calls_.push_back(self->record(LENGTH, 0, 0, 1, fd));
    // Only FAIL, and STOP_BEFORE inside due(), have an effect here; another action is used up
    // silently.
    if (self->due(LENGTH, self->file_of(fd)) == FAIL) {
        errno = self->err_;
        return -1;
    }
    return self->system_->length(self->system_->ctx, fd);
}

int FaultIo::truncate_op(void *ctx, int fd, long long len) {
    auto *self = static_cast<FaultIo *>(ctx);
    // The requested length is logged as the offset, with no bytes moved.
    self->calls_.push_back(self->record(TRUNCATE, len, 0, 1, fd));
    const Action a = self->due(TRUNCATE, self->file_of(fd));
    if (a == FAIL) {
        errno = self->err_;
        return -1;
    }
    const int r = self->system_->truncate(self->system_->ctx, fd, len);
    if (a == STOP_AFTER) std::_Exit(self->status_);
    return r;
}

void FaultIo::name_call(Kind kind, int fd, int result, int flags, const char *name, const char *to) {
    Call c = record(kind, 0, 0, 1, fd);
    c.result = result;
    c.flags = flags;
    c.name = name;
    // Replaces the name found by descriptor, since a failed open, an unlink or a rename has none.
    c.file = name;
    if (to != nullptr) c.to = to;
    calls_.push_back(std::move(c));
}

int FaultIo::open_op(void *ctx, const char *name, int oflag, int mode) {
    auto *self = static_cast<FaultIo *>(ctx);
    if (self->due(OPEN, name) == FAIL) {
        self->name_call(OPEN, -1, -1, oflag, name, nullptr);
        errno = self->err_;
        return -1;
    }
    const int fd = self->system_->open(self->system_->ctx, name, oflag, mode);
    // Growing the table and logging may allocate, so the system's errno is kept aside and restored
    // for the caller.
    const int saved = errno;
    if (fd >= 0) {
        // Descriptor 5 with three entries grows the table to six; the gaps stay empty, meaning
        // unknown.
        if (static_cast<size_t>(fd) >= self->files_.size()) self->files_.resize(static_cast<size_t>(fd) + 1);
        self->files_[static_cast<size_t>(fd)] = name;
    }
    self->name_call(OPEN, fd, fd < 0 ? -1 : 0, oflag, name, nullptr);
    errno = saved;
    return fd;
}

int FaultIo::unlink_op(void *ctx, const char *name) {
    auto *self = static_cast<FaultIo *>(ctx);
    if (self->due(UNLINK, name) == FAIL) {
        self->name_call(UNLINK, -1, -1, 0, name, nullptr);
        errno = self->err_;
        return -1;
    }
    const int r = self->system_->unlink(self->system_->ctx, name);
    const int saved = errno;
    self->name_call(UNLINK, -1, r, 0, name, nullptr);
    errno = saved;
    return r;
}

int FaultIo::rename_op(void *ctx, const char *from, const char *to) {
    auto *self = static_cast<FaultIo *>(ctx);
    // Matched by the old name only; a suffix that fits just the new name does not count this call.
    const Action a = self->due(RENAME, from);
    if (a == FAIL) {
        self->name_call(RENAME, -1, -1, 0, from, to);
        errno = self->err_;
        return -1;
    }
    const int r = self->system_->rename(self->system_->ctx, from, to);
    if (a == STOP_AFTER) std::_Exit(self->status_);
    const int saved = errno;
    if (r == 0)
        for (std::string &f : self->files_)
            if (f == from) f = to; // an open file keeps its calls' name under its new one
    self->name_call(RENAME, -1, r, 0, from, to);
    errno = saved;
    return r;
}

// Recorded, not passed on, like a file's flush.
int FaultIo::sync_dir_op(void *ctx, const char *name) {
    auto *self = static_cast<FaultIo *>(ctx);
    const Action a = self->due(SYNC_DIR, name);
    self->name_call(SYNC_DIR, -1, a == FAIL ? -1 : 0, 0, name, nullptr);
    if (a == FAIL) {
        errno = self->err_;
        return -1;
    }
    if (a == STOP_AFTER) std::_Exit(self->status_);
    return 0;
}

// Passed on, not recorded: the descriptor's name is forgotten.
int FaultIo::close_op(void *ctx, int fd) {
    auto *self = static_cast<FaultIo *>(ctx);
    // Cleared because the system may hand the same number out again for a file opened elsewhere,
    // whose calls would then carry this name.
    if (fd >= 0 && static_cast<size_t>(fd) < self->files_.size()) self->files_[static_cast<size_t>(fd)].clear();
    return self->system_->close(self->system_->ctx, fd);
}

} // namespace vt
