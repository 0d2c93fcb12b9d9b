// veskopen.cpp - vesk_open(): turns a file name into a handle, creating a new
// database in an empty file or loading the header block and directory of an
// existing one; _vesk_open_with() and _vesk_open_desc(), the same with a
// table of file operations of the handle's own (and on a descriptor already
// open).  The file object is opened and locked here, the interrupted update
// rolled back (journal.h), and then the pager takes the file (pager.h).
//
// A header is trusted only if every algorithm of the library terminates and
// stays inside the file with it, so loading checks each field against the
// values creation derives from the block size (see check_fixed_header and tables_sane).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "explain.h"
#include "extern.h"
#include "journal.h"
#include "pager.h"
#include "shared.h"
#include "structread.h"
#include "veskbyteorder.h"
#include "veskerrno.h"
#include "veskio.h"
#include "vesksys.h"

namespace {

// The mapped table maps the largest file the format allows.
static_assert(vesk_io::MAP_SPAN >= VESK_MAX_OFFSET + 1, "the mapping must cover every offset of the format");

// The table a handle's files go through: the one given, else the mapped
// table where the platform has one, unless the handle returns its failures
// (a mapping turns I/O errors into signals) or asked for positioned I/O, or
// the default table has been replaced (a program's own table serves every
// handle that was given none, as before).  A reader in the shared mode
// reads at offsets too: its reads beside the writer are checked and done
// again, and a file cut short beneath a mapping would end the process.
const vesk_io_ops *table_for(const vesk_io_ops *given, int flags) {
    if (given != nullptr || (flags & (VESK_OPEN_ERRORS | VESK_OPEN_NOMAP)) != 0) return given;
    if ((flags & VESK_OPEN_SHARED) != 0 && (flags & VESK_OPEN_MASK) == VESK_OPEN_READ) return given;
    if (_vesk_io_current() != _vesk_io_system()) return nullptr;
    return _vesk_io_mapped(); // null where there is none: the default table
}

// The block size a new database gets, or 0 when it is not a power of two.
int32_t creation_block_size(int block_size) {
    int32_t bs = block_size < VESK_MIN_BLOCK_SIZE ? VESK_DEFAULT_BLOCK_SIZE : block_size;
    return vesk_power_of_two(bs) && bs <= VESK_MAX_BLOCK_SIZE ? bs : 0;
}

// Releases what a failed open held before the handle's kind was recorded.
vesk_file_info *fail_early(vesk_file_info *dbf, vesk_file f, int code) {
    if (f.fd >= 0) vesk_io::close(f);
    std::free(dbf->name);
    std::free(dbf);
    _vesk_set_errno(nullptr, code);
    return nullptr;
}

// From here on a failure goes through vesk_close, which flushes a writer's
// file, releases the lock and frees every image.
vesk_file_info *fail_late(vesk_file_info *dbf, int code) {
    vesk_close(dbf);
    _vesk_set_errno(nullptr, code);
    return nullptr;
}

// Opens a file that oflag (with O_CREAT) may create, and tells whether this
// open created it: exclusively first, then the existing file.  A name that
// vanishes in between, or a link to nowhere, is opened as the caller asked
// and counts as created.
vesk_file open_noting_creation(const vesk_io_ops *ops, const char *file, int oflag, int mode, bool &created) {
    created = true;
    vesk_file f = vesk_sys::open_file(ops, file, oflag | O_EXCL, mode);
    if (f.fd >= 0) return f;
    if (errno == EEXIST) {
        f = vesk_sys::open_file(ops, file, oflag & ~O_CREAT, mode);
        if (f.fd >= 0 || errno != ENOENT) {
            created = false;
            return f;
        }
    }
    return vesk_sys::open_file(ops, file, oflag, mode);
}

// Checks the fixed part of a header against itself and the file; returns 0
// or the refusal code (7 for impossible values, 6 when the file is too short).
int check_fixed_header(const vesk_file_header &h, int64_t size) {
    if (!vesk_geometry_fits(h) || h.avail.count < 0 || h.avail.count > h.avail.size || !vesk_dir_fits_bits(h))
        return VESK_ERR_BAD_MAGIC;
    const int64_t bs = h.block_size;
    if (h.next_block < 2 * bs || !vesk_inside(h.dir, h.dir_size, bs, h.next_block)) return VESK_ERR_BAD_MAGIC;
    if (h.avail.next_block != 0 &&
        !vesk_inside(h.avail.next_block, vesk_avail_block_len(h.avail.size), bs, h.next_block))
        return VESK_ERR_BAD_MAGIC;
    // The avail chain head is written the moment it is made, so it is in the file.
    if (bs > size || int64_t{h.dir} + h.dir_size > size ||
        (h.avail.next_block != 0 && int64_t{h.avail.next_block} + vesk_avail_block_len(h.avail.size) > size))
        return VESK_ERR_FILE_READ;
    return 0;
}

// Each bucket is named by one run of consecutive directory entries whose
// length is a power of two and whose start is a multiple of that length.  A
// directory that names a bucket twice would send a walk round in circles.
int runs_sane(const vesk_off_t *dir, int entries, int *buckets) {
    auto buffer = vesk_zeroed<vesk_off_t>(static_cast<size_t>(entries) * sizeof(vesk_off_t));
    if (buffer == nullptr) return VESK_ERR_MALLOC;
    vesk_off_t *starts = buffer.get();
    int runs = 0;
    bool sane = true;
    for (int i = 0; i < entries && sane;) {
        int j = i + 1;
        while (j < entries && dir[j] == dir[i]) j++;
        const int len = j - i;
        sane = vesk_power_of_two(len) && i % len == 0;
        starts[runs++] = dir[i];
        i = j;
    }
    *buckets = runs;
    if (sane) {
        std::sort(starts, starts + runs);
        sane = std::adjacent_find(starts, starts + runs) == starts + runs;
    }
    return sane ? 0 : VESK_ERR_BAD_MAGIC;
}

// The header's free-space table and the directory must point inside the
// file's space; returns 0 or the refusal code.  Every bucket named by the
// directory has been written before the directory itself, so one that lies
// past the physical end means a file cut short (6), not a later read error.
// A writer also refuses a next_block further past the end of the file than
// vesk's allocations can leave (vesk_unwritten_limit): its next allocation
// would write far out into a hole.  A reader never allocates, and meets such
// damage only where a read would pass the end.
int tables_sane(const vesk_file_info *dbf, int64_t size) {
    const vesk_file_header &h = *dbf->header;
    const avail_elem *t = h.avail.av_table;
    for (int i = 0; i < h.avail.count; i++)
        if (t[i].av_size <= 0 || !vesk_inside(t[i].av_adr, t[i].av_size, h.block_size, h.next_block))
            return VESK_ERR_BAD_MAGIC;
    const int entries = h.dir_size / 4;
    int code = 0;
    for (int i = 0; i < entries; i++) {
        if (!vesk_inside(dbf->dir[i], h.bucket_size, h.block_size, h.next_block)) return VESK_ERR_BAD_MAGIC;
        if (int64_t{dbf->dir[i]} + h.bucket_size > size) code = VESK_ERR_FILE_READ;
    }
    int buckets = 0;
    if (code == 0) code = runs_sane(dbf->dir, entries, &buckets);
    if (code == 0 && dbf->read_write == 1 &&
        int64_t{h.next_block} - size > vesk_unwritten_limit(h.block_size, buckets, h.dir_size))
        code = dbf->errors_return ? VESK_ERR_DAMAGED : VESK_ERR_BAD_MAGIC;
    return code;
}

// Writes a new database of block size bs into the empty file: a header
// block whose directory (of at least one block) follows it, every entry
// naming one empty bucket after the directory; that bucket lists the block
// after it as free, and the file's space ends there.  Header, directory and
// bucket go out in one gathered write, then the file is flushed.
int create_database(vesk_file_info *dbf, int32_t bs) {
    dbf->header = static_cast<vesk_file_header *>(std::calloc(1, static_cast<size_t>(bs)));
    if (dbf->header == nullptr) return VESK_ERR_MALLOC;
    vesk_file_header &h = *dbf->header;
    h.header_magic = VESK_HEADER_MAGIC;
    h.block_size = bs;
    h.dir_size = 32;
    h.dir_bits = 3;
    while (h.dir_size < bs) {
        h.dir_size *= 2;
        h.dir_bits += 1;
    }
    dbf->dir = static_cast<vesk_off_t *>(std::calloc(1, static_cast<size_t>(h.dir_size)));
    if (dbf->dir == nullptr) return VESK_ERR_MALLOC;
    h.dir = bs;
    h.bucket_elems = vesk_bucket_elems_for(bs);
    h.bucket_size = bs;

    auto image = vesk_zeroed<hash_bucket>(static_cast<size_t>(h.bucket_size));
    if (image == nullptr) return VESK_ERR_MALLOC;
    hash_bucket *bucket = image.get();
    _vesk_new_bucket(dbf, bucket, 0);
    bucket->av_count = 1;
    bucket->bucket_avail[0].av_size = bs;
    bucket->bucket_avail[0].av_adr = 3 * bs;

    for (int i = 0; i < h.dir_size / 4; i++) dbf->dir[i] = 2 * bs;
    h.avail.size = vesk_avail_size_for(bs);
    h.avail.count = 0;
    h.avail.next_block = 0;
    h.next_block = 4 * bs;

    // File order: the images are written as they are on a little-endian host,
    // else from converted copies.
    vesk_buffer<char> copies;
    const void *header_bytes = dbf->header, *dir_bytes = dbf->dir, *bucket_bytes = bucket;
    if constexpr (!vesk_order::host_is_file_order) {
        const size_t total = static_cast<size_t>(bs) + h.dir_size + h.bucket_size;
        copies = vesk_zeroed<char>(total);
        if (copies == nullptr) return VESK_ERR_MALLOC;
        char *p = copies.get();
        std::memcpy(p, dbf->header, static_cast<size_t>(bs));
        vesk_order::words(p, static_cast<size_t>(bs));
        std::memcpy(p + bs, dbf->dir, static_cast<size_t>(h.dir_size));
        vesk_order::words(p + bs, static_cast<size_t>(h.dir_size));
        std::memcpy(p + bs + h.dir_size, bucket, static_cast<size_t>(h.bucket_size));
        vesk_order::bucket(p + bs + h.dir_size, static_cast<size_t>(h.bucket_size), h.bucket_elems);
        header_bytes = p;
        dir_bytes = p + bs;
        bucket_bytes = p + bs + h.dir_size;
    }
    const vesk_iovec parts[3] = {{header_bytes, static_cast<size_t>(bs)},
                                 {dir_bytes, static_cast<size_t>(h.dir_size)},
                                 {bucket_bytes, static_cast<size_t>(h.bucket_size)}};
    // The pager writes them (with a journal, as one update).
    return _vesk_pager_create(dbf, parts, 3) ? 0 : VESK_ERR_FILE_WRITE;
}

// Loads and checks the header block and directory: the fixed part of the
// header first, checked against itself and the file's length before anything
// of the size it names is allocated; then the whole header block, the
// directory, and the tables that point into the file.
int load_database(vesk_file_info *dbf, int64_t size) {
    vesk_read::reader file(dbf->file);
    vesk_file_header fixed;
    if (!file.header_fixed(fixed)) return VESK_ERR_FILE_READ;
    if (fixed.header_magic != VESK_HEADER_MAGIC) return VESK_ERR_BAD_MAGIC;
    if (int code = check_fixed_header(fixed, size)) return code;

    dbf->header = static_cast<vesk_file_header *>(std::calloc(1, static_cast<size_t>(fixed.block_size)));
    if (dbf->header == nullptr) return VESK_ERR_MALLOC;
    std::memcpy(dbf->header, &fixed, sizeof fixed);
    if (!file.header_block(dbf->header, fixed.block_size, sizeof fixed)) return VESK_ERR_FILE_READ;

    const vesk_file_header &h = *dbf->header;
    dbf->dir = static_cast<vesk_off_t *>(std::calloc(1, static_cast<size_t>(h.dir_size)));
    if (dbf->dir == nullptr) return VESK_ERR_MALLOC;
    if (!file.directory(h.dir, dbf->dir, h.dir_size)) return VESK_ERR_FILE_READ;
    return tables_sane(dbf, size);
}

// How far an open got, for the release of what it holds when an exception
// (a failed allocation inside the journal's rollback, say) ends it.
struct open_progress {
    vesk_file_info *dbf = nullptr;
    bool own_desc = false; // dbf->file is the handle's
    bool late = false;     // fail_late applies
};

vesk_file_info *open_desc(const char *file, vesk_file given, int block_size, int flags, int mode,
                          vesk_fatal_func fatal_func, open_progress &at) {
    _vesk_set_errno(nullptr, VESK_NO_ERROR);
    _vesk_explain_reset();
    if (file == nullptr) {
        if (given.fd >= 0) vesk_io::close(given);
        _vesk_set_errno(nullptr, VESK_ERR_FILE_OPEN);
        return nullptr;
    }
    auto *dbf = static_cast<vesk_file_info *>(std::calloc(1, sizeof(vesk_file_info)));
    if (dbf == nullptr) {
        if (given.fd >= 0) vesk_io::close(given);
        _vesk_set_errno(nullptr, VESK_ERR_MALLOC);
        return nullptr;
    }
    dbf->file = vesk_file{given.ops, -1, nullptr};
    dbf->desc = -1;
    at.dbf = dbf;
    dbf->dir = nullptr;
    dbf->bucket = nullptr;
    dbf->header = nullptr;
    dbf->bucket_cache = nullptr;
    dbf->cache_size = 0;
    size_t len = std::strlen(file);
    dbf->name = static_cast<char *>(std::malloc(len + 1));
    if (dbf->name == nullptr) return fail_early(dbf, given, VESK_ERR_MALLOC);
    std::memcpy(dbf->name, file, len + 1);

    dbf->fatal_err = fatal_func;
    dbf->fast_write = (flags & VESK_OPEN_SYNC) ? 0 : 1;
    dbf->file_locking = (flags & VESK_OPEN_NOLOCK) ? 0 : 1;
    dbf->central_free = 0;
    dbf->coalesce_blocks = 0;
    dbf->pager = nullptr;
    dbf->cache_index = nullptr;
    dbf->errors_return = (flags & VESK_OPEN_ERRORS) ? 1 : 0;
    dbf->failed = 0;
    dbf->failed_errno = 0;

    // Open modes.  Mode 7 opens an existing file as a writer without ever
    // creating or emptying it (VESK_OPEN_EXISTING).
    const int open_mode = flags & VESK_OPEN_MASK;
    int oflag = O_RDWR | O_CREAT;
    int kind = 1;
    bool empty_it = false;
    if (open_mode == VESK_OPEN_READ) {
        oflag = O_RDONLY;
        kind = 0;
    } else if (open_mode == VESK_OPEN_EXISTING) {
        oflag = O_RDWR;
        mode = 0;
    } else if (open_mode == VESK_OPEN_NEW) {
        empty_it = true;
    }

    // With VESK_OPEN_SYNC a file this open creates is made durable (below).
    bool created = false;
    const vesk_io_ops *ops = given.fd >= 0 ? given.ops : table_for(given.ops, flags);
    if (given.fd >= 0)
        dbf->file = given;
    else if (dbf->fast_write == 0 && (oflag & O_CREAT))
        dbf->file = open_noting_creation(ops, dbf->name, oflag, mode, created);
    else
        dbf->file = vesk_sys::open_file(ops, dbf->name, oflag, mode);
    dbf->file.name = dbf->name;
    dbf->desc = dbf->file.fd;
    if (dbf->desc < 0) return fail_early(dbf, dbf->file, VESK_ERR_FILE_OPEN);
    at.own_desc = true;
    int64_t size = vesk_io::length(dbf->file);

    if (kind == 0 && size == 0) {
        return fail_early(dbf, dbf->file, VESK_ERR_EMPTY_DATABASE);
    } else if (flags & VESK_OPEN_SHARED) {
        // The shared mode's locks and side file (shared.h).
        if (int code = _vesk_shared_attach(dbf, kind, flags)) return fail_early(dbf, dbf->file, code);
    } else if (kind == 0) {
        if (dbf->file_locking && vesk_io::lock(dbf->file, LOCK_SH | LOCK_NB) != 0)
            return fail_early(dbf, dbf->file, VESK_ERR_CANT_BE_READER);
        // Shared mode: no shared writer may change the file under a classic reader.
        if (int code = _vesk_shared_classic(dbf)) return fail_early(dbf, dbf->file, code);
    } else if (dbf->file_locking && vesk_io::lock(dbf->file, LOCK_EX | LOCK_NB) != 0) {
        return fail_early(dbf, dbf->file, VESK_ERR_CANT_BE_WRITER);
    }
    dbf->read_write = kind;
    at.late = true;

    // An update that a crash interrupted is rolled back before anything
    // reads the file.
    const bool journaling = kind == 1 && (flags & VESK_OPEN_NOJOURNAL) == 0;
    // Shared mode: a writer publishes nothing until the file is loaded; a
    // reader leaves an interrupted update to the next writer.
    _vesk_shared_open_begin(dbf);
    if (!_vesk_shared_reader(dbf))
        if (int code = _vesk_recover_at_open(dbf, journaling)) return fail_late(dbf, code);
    size = vesk_io::length(dbf->file);
    if (kind == 0 && size == 0) return fail_late(dbf, VESK_ERR_EMPTY_DATABASE); // a creation rolled back
    if (kind == 1) {
        if (int code = _vesk_pager_start(dbf, journaling, size)) return fail_late(dbf, code);
        // The file's name is made durable before the database is written
        // into it.  A journal's start has flushed the same directory since.
        if (created && !_vesk_pager_journaled(dbf) && vesk_io::sync_dir(dbf->file) != 0)
            return fail_late(dbf, VESK_ERR_FILE_OPEN);
    }

    // A bad block size must not cost the user an existing database: it is
    // checked before the file is emptied.
    const int32_t new_bs = creation_block_size(block_size);
    if (empty_it && size != 0) {
        if (new_bs == 0) return fail_late(dbf, VESK_ERR_BLOCK_SIZE);
        vesk_io::truncate(dbf->file, 0);
        size = vesk_io::length(dbf->file);
    }

    int code;
    if (size == 0)
        code = new_bs == 0 ? VESK_ERR_BLOCK_SIZE : create_database(dbf, new_bs);
    else if (_vesk_shared_reader(dbf))
        code = _vesk_shared_load(dbf, load_database); // shared mode: under the change counter
    else
        code = load_database(dbf, size);
    if (code != 0) return fail_late(dbf, code);
    // The pager takes the file over as it now is.
    _vesk_pager_took_file(dbf, true);

    dbf->last_read = -1;
    dbf->bucket = nullptr;
    dbf->bucket_dir = 0;
    dbf->cache_entry = nullptr;
    dbf->header_changed = 0;
    dbf->directory_changed = 0;
    dbf->bucket_changed = 0;
    dbf->second_changed = 0;
    _vesk_shared_open_end(dbf); // shared mode: the writer publishes the loaded state
    return dbf;
}

} // namespace

extern "C" {

// Any exception inside the open is a failed allocation: whatever the open
// holds is released as for any other refusal, and the code is VESK_ERR_MALLOC.
VESK_EXPORT vesk_file_info *_vesk_open_desc(const char *file, int given_desc, int block_size, int flags,
                                            int mode, vesk_fatal_func fatal_func, const vesk_io_ops *ops) {
    const vesk_file given{ops, given_desc, file};
    open_progress at;
    try {
        return open_desc(file, given, block_size, flags, mode, fatal_func, at);
    } catch (...) {
    }
    if (at.late) return fail_late(at.dbf, VESK_ERR_MALLOC); // vesk_close throws nothing
    if (at.dbf != nullptr) return fail_early(at.dbf, at.own_desc ? at.dbf->file : given, VESK_ERR_MALLOC);
    if (given_desc >= 0) {
        vesk_file f = given;
        vesk_io::close(f);
    }
    _vesk_set_errno(nullptr, VESK_ERR_MALLOC);
    return nullptr;
}

VESK_EXPORT vesk_file_info *_vesk_open_with(const char *file, int block_size, int flags, int mode,
                                            vesk_fatal_func fatal_func, const vesk_io_ops *ops) {
    return _vesk_open_desc(file, -1, block_size, flags, mode, fatal_func, ops);
}

VESK_EXPORT vesk_file_info *vesk_open(const char *file, int block_size, int flags, int mode,
                                      vesk_fatal_func fatal_func) {
    return _vesk_open_desc(file, -1, block_size, flags, mode, fatal_func, nullptr);
}

} // extern "C"
