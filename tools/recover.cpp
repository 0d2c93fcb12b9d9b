// recover.cpp - vesktool's recover command: every record that can still be
// read from a damaged database goes into a new database.  The library's
// salvage (vesksalvage.h) reads the damaged file, which is opened read-only
// and never through vesk_open (whose reader would roll back an interrupted
// update, and which refuses a damaged header); this file stores what it
// hands over into a temporary file beside NEW and links that to NEW's name
// once everything is in, so that NEW appears complete or not at all.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vesksalvage.h"
#include "vesktool.h"

namespace vesktool {

namespace {

struct Recovery {
    std::string new_name, temporary;
    int mode = 0666;
    int block_size = 0; // the new database's
    Db target;
    int open_code = 0, open_errno = 0; // the temporary database could not be opened
    bool out_of_memory = false;
    long long stored = 0, refused = 0;
    Progress *progress = nullptr;
};

void print_line(long long offset, const std::string &what) {
    if (offset >= 0)
        std::printf("%s: offset %lld: %s\n", g_db.c_str(), offset, what.c_str());
    else
        std::printf("%s: %s\n", g_db.c_str(), what.c_str());
}

// The new database, once the block size is known: the damaged file's when
// it is one the tool gives new databases, else the default.
int on_begin(void *ctx, int block_size, int) {
    auto *r = static_cast<Recovery *>(ctx);
    try {
        int bs = block_size;
        if (!dumpfmt::valid_pagesize(bs)) {
            if (block_size != 0)
                print_line(-1, "block size " + std::to_string(block_size) + " is not one vesktool gives a new database: " +
                                   r->new_name + " gets " + std::to_string(VESK_DEFAULT_BLOCK_SIZE));
            bs = VESK_DEFAULT_BLOCK_SIZE;
        }
        r->block_size = bs;
        errno = 0;
        vesk_file_info *dbf = vesk_open(r->temporary.c_str(), bs,
                                        VESK_OPEN_WRITE | VESK_OPEN_NOJOURNAL | VESK_OPEN_ERRORS, r->mode, on_fatal);
        if (dbf == nullptr) {
            r->open_code = vesk_errno;
            r->open_errno = errno;
            return 1;
        }
        r->target.reset(dbf);
        return 0;
    } catch (const std::bad_alloc &) {
        r->out_of_memory = true;
        return 1;
    }
}

// One record into the new database.  A refusal of the record itself (a
// bucket that no split can divide, the size limit) skips it; a failure of
// the new database stops the salvage.
int on_record(void *ctx, const char *key, int key_size, const char *content, int content_size, long long bucket,
              int slot) {
    auto *r = static_cast<Recovery *>(ctx);
    const int rc = vesk_store(r->target.get(), datum{const_cast<char *>(key), key_size},
                              datum{const_cast<char *>(content), content_size}, VESK_STORE_INSERT);
    if (rc == 0) {
        r->progress->tick(++r->stored);
        return 0;
    }
    if (describe(r->target.get()).failed != 0) return 1;
    try {
        const long long slot_off = bucket + 60 + 20 * static_cast<long long>(slot);
        print_line(slot_off, "slot " + std::to_string(slot) + ": key " +
                                 shown(std::string_view(key, static_cast<size_t>(key_size))) + " cannot be stored into " +
                                 r->new_name + ": " + vesk_strerror(vesk_errno) + ": skipped");
        r->refused++;
        return 0;
    } catch (const std::bad_alloc &) {
        r->out_of_memory = true;
        return 1;
    }
}

void on_report(void *ctx, long long offset, int, const char *key, int key_size, const char *what) {
    auto *r = static_cast<Recovery *>(ctx);
    try {
        std::string line = what;
        if (key != nullptr) line += " (key " + shown(std::string_view(key, static_cast<size_t>(key_size))) + ")";
        print_line(offset, line);
    } catch (const std::bad_alloc &) {
        r->out_of_memory = true;
    }
}

} // namespace

int cmd_recover(const Args &a) {
    Recovery r;
    r.new_name = a.operands[1];
    struct stat st;
    if (::lstat(r.new_name.c_str(), &st) == 0)
        fail(EXIT_DB, r.new_name + ": file exists (recover makes a new database; nothing recovered)");

    // Read-only, and under a reader's lock when the system gives one: a
    // writer at work is refused as vesk_open refuses a reader next to it.
    const int fd = ::open(g_db.c_str(), O_RDONLY);
    if (fd < 0) fail_db(EXIT_DB, std::string(vesk_strerror(VESK_ERR_FILE_OPEN)) + " (" + std::strerror(errno) + ")");
    struct Fd {
        int fd;
        ~Fd() { ::close(fd); }
    } hold{fd};
    if (::fstat(fd, &st) != 0) fail_db(EXIT_DB, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) fail_db(EXIT_DB, "not a file (nothing recovered)");
    r.mode = static_cast<int>(st.st_mode & 0777);
    for (const auto start = std::chrono::steady_clock::now();
         ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;)
        if (!wait_for_lock(start)) fail_db(EXIT_DB, lock_message(VESK_ERR_CANT_BE_READER));
    if (file_exists(g_db + "-journal"))
        print_line(-1, g_db + "-journal lies beside it: an update was interrupted, which a writer opening the "
                              "database would roll back; recover reads the file as it is");

    r.temporary = make_temporary(r.new_name, r.mode, "recover");
    Progress progress("records recovered", 0);
    r.progress = &progress;
    const vesk_salvage_calls calls{&r, on_begin, on_record, on_report};
    vesk_salvage_stats s{};
    const int rc = _vesk_salvage(fd, &calls, &s);
    const int saved = errno;
    progress.finish();
    if (r.out_of_memory) throw std::bad_alloc();
    if (rc < 0) fail_db(EXIT_DB, std::string("cannot be read: ") + std::strerror(saved) + " (nothing recovered)");
    if (r.open_code != 0) fail(EXIT_DB, r.temporary + ": " + open_message(r.open_code, r.open_errno));
    if (!r.target) fail_db(EXIT_DB, "cannot be read (nothing recovered)");
    if (describe(r.target.get()).failed != 0) handle_failed(r.target.get(), r.new_name, " (nothing recovered)");

    // The new database reaches the device before it takes its name, which
    // it takes only if nothing has taken it meanwhile.
    if (::fsync(vesk_fdesc(r.target.get())) != 0)
        fail(EXIT_DB, r.new_name + ": cannot flush the new database: " + std::strerror(errno) + " (nothing recovered)");
    r.target.reset();
    if (::link(r.temporary.c_str(), r.new_name.c_str()) == 0) {
        remove_cleanup();
    } else {
        // A file system without hard links: a rename, if the name is still free.
        if (errno == EEXIST || ::lstat(r.new_name.c_str(), &st) == 0)
            fail(EXIT_DB, r.new_name + ": file exists (recover makes a new database; nothing recovered)");
        if (::rename(r.temporary.c_str(), r.new_name.c_str()) != 0)
            fail(EXIT_DB, r.new_name + ": " + std::strerror(errno) + " (nothing recovered)");
        g_cleanup[0] = '\0';
    }

    const long long skipped = s.lost_records + r.refused;
    if (!g_quiet)
        std::printf("%s: recovered %s into %s (block size %d), %lld of them from bucket images that no directory "
                    "entry names; skipped %s and %s; left out %s\n",
                    g_db.c_str(), plural(r.stored, "record", "records").c_str(), r.new_name.c_str(), r.block_size,
                    s.scanned_records, plural(skipped, "record", "records").c_str(),
                    plural(s.lost_other, "other structure", "other structures").c_str(),
                    plural(s.duplicates, "copy of a key", "copies of keys").c_str());
    return skipped + s.lost_other > 0 ? EXIT_NO : EXIT_OK;
}

} // namespace vesktool
