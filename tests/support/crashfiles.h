// crashfiles.h - database files that a process killed in the middle of an
// update leaves, for the salvage tests.  The handles keep no journal
// (VESK_OPEN_NOJOURNAL), so the write-through order applies: record, buckets,
// directory, header.  The kill comes from FaultIo in a child process (POSIX
// only); a dry run on the same bytes first tells which write to stop at.
#ifndef VESK_CRASHFILES_H
#define VESK_CRASHFILES_H

#ifndef _WIN32

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "faultio.h"
#include "testutil.h"

namespace vt {

using Records = std::map<std::string, std::string>;

// A new database of block size bs holding n records "key<i>" (contents of 0
// to 36 bytes), stored write-through; its records.
inline Records make_records_db(const std::string &path, int bs, int n) {
    Records m;
    vesk_file_info *db = vesk_open(path.c_str(), bs, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
    if (db == nullptr) return {};
    for (int i = 0; i < n; i++) {
        const std::string k = numbered("key", i), v(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
        if (vesk_store(db, D(k), D(v), VESK_STORE_REPLACE) == 0) m[k] = v;
    }
    vesk_close(db);
    return m;
}

using Update = std::function<void(vesk_file_info *)>;

// The writes that `update` makes on a writer of the file (no journal); the
// file is put back as it was afterwards.
inline std::vector<FaultIo::Call> writes_of(const std::string &path, const Update &update) {
    const auto image = read_file(path);
    std::vector<FaultIo::Call> writes;
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
    if (db != nullptr) {
        {
            FaultIo io;
            update(db);
            for (const FaultIo::Call &c : io.calls())
                if (c.kind == FaultIo::WRITE) writes.push_back(c);
        }
        vesk_close(db);
    }
    write_file(path, image);
    return writes;
}

// Runs `update` on a writer of the file (no journal) in a child that ends at
// its nth write (from 1) with `action`; true when the child ended there.
inline bool kill_at_write(const std::string &path, long nth, FaultIo::Action action, const Update &update) {
    const ChildResult r = run_child([&] {
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL, 0, nullptr);
        CHILD_CHECK(db != nullptr);
        FaultIo io;
        io.arm(FaultIo::WRITE, nth, action, 0, 7);
        update(db);
        _exit(8);
    });
    return r.exited && r.status == 7;
}

// What a crash left: the records the file should still give (those before
// the update, and the update's own record, which is written first).
struct CrashFile {
    bool made = false;
    Records readable;
    std::string key; // the key of the interrupted store
};

inline Update store_of(const std::string &key, const std::string &content) {
    return [=](vesk_file_info *db) { vesk_store(db, D(key), D(content), VESK_STORE_REPLACE); };
}

// A store that appends its record at the end of the file, killed between
// the bucket write and the header write: the bucket names a record past the
// header's next_block.
inline CrashFile append_cut_before_header(const std::string &path) {
    CrashFile c;
    const Records base = make_records_db(path, 512, 300);
    const int32_t next_block = le32(read_file(path), 28);
    for (int i = 0; i < 100 && !c.made; i++) {
        const std::string key = numbered("appended", i), content(2000, static_cast<char>('A' + i % 26));
        const auto w = writes_of(path, store_of(key, content));
        // record, bucket, header: no split
        if (w.size() != 3 || w[0].offset < next_block || w[2].offset != 0) continue;
        if (!kill_at_write(path, 3, FaultIo::STOP_BEFORE, store_of(key, content))) return c;
        c.made = true;
        c.readable = base;
        c.readable[key] = content;
        c.key = key;
    }
    return c;
}

// A store whose bucket splits (without a doubling of the directory), killed
// between the directory write and the header write: the directory names new
// buckets past next_block, and vesk_open refuses the header (code 7).
inline CrashFile split_cut_before_header(const std::string &path) {
    CrashFile c;
    const Records base = make_records_db(path, 512, 300);
    const auto image = read_file(path);
    const int32_t dir = le32(image, 8), dir_size = le32(image, 12);
    for (int i = 0; i < 2000 && !c.made; i++) {
        const std::string key = numbered("split", i), content = "s";
        const auto w = writes_of(path, store_of(key, content));
        long dir_write = 0, header_write = 0;
        for (size_t k = 0; k < w.size(); k++) {
            // The directory write (of the whole directory, or of the entries a split changed).
            if (w[k].offset >= dir && w[k].offset + w[k].bytes <= dir + dir_size) dir_write = static_cast<long>(k) + 1;
            if (w[k].offset == 0) header_write = static_cast<long>(k) + 1;
        }
        if (dir_write == 0 || header_write != dir_write + 1) continue;
        if (!kill_at_write(path, header_write, FaultIo::STOP_BEFORE, store_of(key, content))) return c;
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        const int code = vesk_errno;
        vesk_close(db);
        if (db == nullptr && code == VESK_ERR_BAD_MAGIC) {
            c.made = true;
            c.readable = base;
            c.readable[key] = content;
            c.key = key;
        } else {
            write_file(path, image); // the new buckets came from free space: try another key
        }
    }
    return c;
}

// The creation of a database, killed at its one write with `action`.
inline bool creation_cut(const std::string &path, FaultIo::Action action) {
    std::remove(path.c_str());
    const ChildResult r = run_child([&] {
        FaultIo io;
        io.arm(FaultIo::WRITE, 1, action, 0, 7);
        vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_NOJOURNAL, 0644, nullptr);
        CHILD_CHECK(db != nullptr);
        vesk_close(db);
        _exit(8);
    });
    return r.exited && r.status == (action == FaultIo::NONE ? 8 : 7);
}

} // namespace vt

#endif // _WIN32
#endif
