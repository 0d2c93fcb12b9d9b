// faultio.h - a table of file operations for tests (veskio.h), either made
// the process's default table or given to chosen handles only
// (_vesk_open_with): it records every call and can fail the Nth call of a
// kind with a chosen error, cut the Nth write short, or end the process at
// the Nth write (before it, after it, or half-way through it), counting the
// calls on every file or on one file only (by the end of its name: the
// database's, or "-journal").  It records the name calls too (open, unlink,
// rename, the flush of a directory) with their names, and on request the
// bytes of every write, so that a test can rebuild what a power loss would
// leave.  Works wherever the library runs, Windows under Wine included.
#ifndef VESK_FAULTIO_H
#define VESK_FAULTIO_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskio.h"

namespace vt {

class FaultIo {
public:
    enum Kind { READ, WRITE, SYNC, LENGTH, TRUNCATE, OPEN, UNLINK, RENAME, SYNC_DIR };
    static constexpr int KINDS = 9;
    // What happens at the chosen call.
    enum Action { NONE, FAIL, SHORT, STOP_BEFORE, STOP_AFTER, STOP_HALFWAY };

    struct Call {
        Kind kind;
        int64_t offset;
        int64_t bytes;  // moved, or asked for when the call failed
        int buffers;    // of a gathered write; 1 otherwise
        int fd;         // the descriptor it went to (OPEN: the one it gave, or -1)
        int result = 0; // of OPEN, UNLINK, RENAME, SYNC_DIR: 0, or -1 when it failed
        int flags = 0;  // of OPEN: the open() flags
        std::string name, to; // of the name calls (`to` of RENAME)
        std::string data;     // of WRITE, with record_bytes: the bytes written
        std::string file;     // the name of the file it went to, when that was opened through this table
    };

    // AS_DEFAULT: puts itself in place of the default table, and the
    // destructor puts that back.  FOR_HANDLES: serves only the handles
    // opened with ops(), which it must outlive.
    enum Install { AS_DEFAULT, FOR_HANDLES };
    explicit FaultIo(Install how = AS_DEFAULT);
    ~FaultIo();
    FaultIo(const FaultIo &) = delete;
    FaultIo &operator=(const FaultIo &) = delete;

    // Flushes (of files and of directories) are recorded but not passed on
    // to the system; every other call is.
    // The nth call (from 1) of `kind` counted from now does `action`:
    // FAIL sets errno to err and returns -1; SHORT moves half the bytes;
    // the STOP actions end the process with exit status `status`.
    void arm(Kind kind, long nth, Action action, int err = 0, int status = 0);
    // The same, counting only the calls on files whose name ends with
    // `file_suffix` (opened through this table).
    void arm_on(const std::string &file_suffix, Kind kind, long nth, Action action, int err = 0, int status = 0);

    // The table, for _vesk_open_with.
    const vesk_io_ops *ops() const { return &ops_; }
    const std::vector<Call> &calls() const { return calls_; }
    long count(Kind kind) const;
    // The calls of `kind` on files whose name ends with file_suffix.
    long count_on(const std::string &file_suffix, Kind kind) const;
    void clear() { calls_.clear(); }
    // Keeps the bytes of every write from now on (Call::data).
    void record_bytes(bool on) { record_bytes_ = on; }

private:
    static long long pread_op(void *ctx, int fd, void *buf, size_t n, long long off);
    static long long pwrite_op(void *ctx, int fd, const void *buf, size_t n, long long off);
    static long long pwritev_op(void *ctx, int fd, const vesk_iovec *iov, int cnt, long long off);
    static int sync_op(void *ctx, int fd);
    static long long length_op(void *ctx, int fd);
    static int truncate_op(void *ctx, int fd, long long len);
    static int open_op(void *ctx, const char *name, int oflag, int mode);
    static int unlink_op(void *ctx, const char *name);
    static int rename_op(void *ctx, const char *from, const char *to);
    static int sync_dir_op(void *ctx, const char *name);
    static int close_op(void *ctx, int fd);
    void name_call(Kind kind, int fd, int result, int flags, const char *name, const char *to);
    Call record(Kind kind, int64_t offset, int64_t bytes, int buffers, int fd) const;
    // The action due at this call of `kind` on the file `name`, counting it.
    Action due(Kind kind, const std::string &name = std::string());
    const std::string &file_of(int fd) const;

    vesk_io_ops ops_;
    const vesk_io_ops *system_;
    const vesk_io_ops *before_ = nullptr;
    bool installed_;
    std::vector<Call> calls_;
    std::vector<std::string> files_; // by descriptor: the name it was opened under ("" unknown)
    bool record_bytes_ = false;
    Kind armed_kind_ = READ;
    long armed_left_ = 0; // matching calls until the armed one
    std::string armed_file_;
    Action armed_action_ = NONE;
    int err_ = 0, status_ = 0;
};

} // namespace vt

#endif
