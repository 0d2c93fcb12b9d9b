// faultio.h - a table of file operations for tests, put in place of the
// system's through the library's positioned-I/O seam (veskio.h): it records
// every call and can fail the Nth call of a kind with a chosen error, cut
// the Nth write short, or end the process at the Nth write (before it, after
// it, or half-way through it).  Works wherever the library runs, Windows
// under Wine included.
#ifndef VESK_FAULTIO_H
#define VESK_FAULTIO_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskio.h"

namespace vt {

class FaultIo {
public:
    enum Kind { READ, WRITE, SYNC, LENGTH, TRUNCATE };
    // What happens at the chosen call.
    enum Action { NONE, FAIL, SHORT, STOP_BEFORE, STOP_AFTER, STOP_HALFWAY };

    struct Call {
        Kind kind;
        int64_t offset;
        int64_t bytes;  // moved, or asked for when the call failed
        int buffers;    // of a gathered write; 1 otherwise
        int fd;         // the descriptor it went to
    };

    // Puts itself in place of the table in use; the destructor puts it back.
    FaultIo();
    ~FaultIo();
    FaultIo(const FaultIo &) = delete;
    FaultIo &operator=(const FaultIo &) = delete;

    // Flushes are recorded but not passed on to the system.
    // The nth call (from 1) of `kind` counted from now does `action`:
    // FAIL sets errno to err and returns -1; SHORT moves half the bytes;
    // the STOP actions end the process with exit status `status`.
    void arm(Kind kind, long nth, Action action, int err = 0, int status = 0);

    const std::vector<Call> &calls() const { return calls_; }
    long count(Kind kind) const;
    void clear() { calls_.clear(); }

private:
    static long long pread_op(void *ctx, int fd, void *buf, size_t n, long long off);
    static long long pwrite_op(void *ctx, int fd, const void *buf, size_t n, long long off);
    static long long pwritev_op(void *ctx, int fd, const vesk_iovec *iov, int cnt, long long off);
    static int sync_op(void *ctx, int fd);
    static long long length_op(void *ctx, int fd);
    static int truncate_op(void *ctx, int fd, long long len);
    // The action due at this call of `kind`, counting it.
    Action due(Kind kind);

    vesk_io_ops ops_;
    const vesk_io_ops *system_;
    const vesk_io_ops *before_;
    std::vector<Call> calls_;
    long seen_[5] = {};
    Kind armed_kind_ = READ;
    long armed_nth_ = 0;
    Action armed_action_ = NONE;
    int err_ = 0, status_ = 0;
};

} // namespace vt

#endif
