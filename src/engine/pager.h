// pager.h - the pager: one per handle, the only way by which the engine's
// bytes go to and come from the database file.  It owns the changed
// regions of the update in progress, the journal policy (a rollback
// journal, journal.h, or none; a write-ahead log would be a third), the
// transaction snapshot and the commit.  The allocator, the bucket code,
// lookup, store, delete, walk and reorganisation ask it for bytes and tell
// it what they change and which file space they release or take; none of
// them calls the file object (veskio.h) or the journal.
//
// Every routine of the pager returns a status (status.h), which the engine
// returns up to the exported call's frame (guard.h).
//
// Reads return the file's bytes with the changed regions that the update
// holds back laid over them, in host order (structread.h converts at the
// edge); writes take images in host order and convert a copy on hosts of
// the other order, so an image in memory never leaves host order.
#ifndef VESK_PAGER_H
#define VESK_PAGER_H

#include <cstdint>
#include <map>
#include <vector>

#include "extern.h"
#include "status.h"
#include "veskdefs.h"
#include "veskio.h"

struct vesk_journal;

struct vesk_pager {
    enum class journal_policy { none, rollback };
    journal_policy policy = journal_policy::none;
    vesk_journal *journal = nullptr; // the rollback journal's file; null without one

    bool active = false;   // an update is in progress (a write was handed over)
    bool in_tx = false;    // a transaction is open
    int64_t start_len = 0; // the database's length when the update began
    int64_t file_len = 0;  // the database's length as the handle has written it

    // The changed regions held back in this update (or transaction), in the
    // order they were written, flat: each region's new bytes lie in `bytes`
    // and, when they were known without a read, its old bytes (the file's,
    // taken once, at the region's first write) in `old`.  The buffers keep
    // their room from update to update, so a steady run of updates
    // allocates nothing for them.
    struct region {
        int64_t offset;
        int64_t len;
        size_t at;      // bytes[at, at + len)
        int64_t old_at; // old[old_at, old_at + len), or -1
    };
    std::vector<region> held;
    std::vector<char> bytes, old;
    int64_t held_bytes = 0;
    // Past INDEX_FROM regions (a long transaction) they are also indexed, so
    // that it costs the same per write as a short update: the union of the
    // held ranges (start -> end), the held writes by offset, and the first
    // write of each region with old bytes.  A short update scans `held`.
    static constexpr size_t INDEX_FROM = 16;
    bool indexed = false;
    std::map<int64_t, int64_t> held_spans;
    std::multimap<int64_t, size_t> held_at;
    int64_t held_longest = 0;
    std::map<int64_t, size_t> held_first;
    // A transaction without VESK_OPEN_SYNC holds nothing back: the first
    // write of a region below start_len journals the region's old bytes as
    // a segment of their own, and every write goes to the file at once.
    // These are the ranges journaled so far in it, by their start: the
    // longest range journaled from each offset, in a flat table (open
    // addressing, start -1 free) that a write finds in a probe or two.  A
    // range is journaled again unless one from its own start covers it,
    // which is never wrong: the rollback puts the oldest bytes back last.
    struct journaled_table {
        std::vector<std::pair<int64_t, int64_t>> slots; // start, length
        size_t used = 0;
        std::vector<size_t> filled; // the slots in use, for a clear that costs what was put
    };
    journaled_table journaled;
    // The journal segment of the commit, and its spans, kept for the next
    // (buffers of more than a mebibyte are given back at the update's end).
    std::vector<char> segment;
    std::vector<std::pair<int64_t, int64_t>> spans, merged;

    // Whole regions (buckets, the header block) whose bytes in the file the
    // pager knows, in file order: a region's old bytes are taken from here
    // instead of being read.  Kept in step with every write, and only for a
    // file served by positioned I/O (keeps_known): from a mapped file the
    // commit copies the old bytes out of the mapping, so that a writer's
    // reads pay nothing for the journal.
    bool keeps_known = true;
    std::map<int64_t, std::vector<char>> known;
    int64_t known_span = 0; // the longest region kept
    // The buffers of regions forgotten since, for the next ones to keep: a
    // writer's cache misses then allocate nothing for them.
    std::vector<std::vector<char>> spare;

    // Space released in this update, and space handed out in it that was
    // free when it began ([start, end) ranges): writes into the latter need
    // no old bytes, since nothing of the state before points there.
    std::vector<std::pair<int64_t, int64_t>> released; // [start, end), sorted and merged
    std::vector<std::pair<int64_t, int64_t>> fresh;

    struct snapshot; // the handle's images at vesk_begin, for vesk_rollback
    snapshot *begin_state = nullptr;
};

// ---- the pager's life ------------------------------------------------------

// Sets the handle's pager up after the recovery step of opening: with
// `journaling` (writers without VESK_OPEN_NOJOURNAL) a new rollback journal.
// 0 or a VESK_ERR_ code; the pager is set either way, for _vesk_pager_stop.
int _vesk_pager_start(vesk_file_info *dbf, bool journaling, int64_t file_len);
// Ends the journal (removed unless hot) and frees the pager.
void _vesk_pager_stop(vesk_file_info *dbf);
// Closes the handle's file: an open transaction is rolled back, a working
// writer's file is flushed (a failed handle writes nothing more, not even
// a flush), the pager stopped, the lock released and the file object
// closed.  A rollback that fails leaves the journal in the file system,
// where the next open rolls it back; the rest is released all the same.
// The shared mode's side file and range locks go before the lock (shared.h).
void _vesk_pager_close(vesk_file_info *dbf);
// Writes a new database's first bytes into the empty file (one gathered
// write, then a flush); with a journal, one that cuts the file back to
// nothing goes first and is invalidated after.
vesk_status _vesk_pager_create(vesk_file_info *dbf, const vesk_iovec *parts, int count);
// The pager takes the file over as it is, after open or a rebuild: its
// length, nothing known of the file before; with `header` the header block
// as the file holds it is known (without memory for it, it is read when
// the journal needs it).
void _vesk_pager_took_file(vesk_file_info *dbf, bool header);

// A rebuild's new file (veskreorg.cpp), through the table ops: the empty
// file `name` created exclusively (never through a symbolic link), after a
// stale leftover of an earlier rebuild under the name (a vesk database or
// an empty file that nobody holds locked) was removed; fd -1 when it
// cannot be had safely.  Its removal after a failed rebuild.
vesk_file _vesk_pager_scratch(const vesk_io_ops *ops, const char *name, int mode);
void _vesk_pager_remove_scratch(vesk_file_info *dbf, const char *name);
// Bytes written to a scratch file at an offset, its flush and its close, for
// a builder that writes the new file itself (compact.cpp): true on success,
// with errno set on a failure.
bool _vesk_pager_scratch_write(const vesk_file &f, int64_t offset, const void *buf, int64_t n);
bool _vesk_pager_scratch_sync(const vesk_file &f);
void _vesk_pager_close_scratch(vesk_file &f);
// Puts the file `from` in the place of the handle's file, releasing the
// old file's lock and descriptor: the result of vesk_sys::replace_file.
int _vesk_pager_replace(vesk_file_info *dbf, const char *from);
// After the rename: with VESK_OPEN_SYNC it is made durable.
vesk_status _vesk_pager_renamed(vesk_file_info *dbf);

inline bool _vesk_pager_journaled(const vesk_file_info *dbf) {
    return dbf->pager != nullptr && dbf->pager->policy == vesk_pager::journal_policy::rollback;
}
inline bool _vesk_in_tx(const vesk_file_info *dbf) { return dbf->pager != nullptr && dbf->pager->in_tx; }

// ---- bytes ------------------------------------------------------------------

// Raw bytes (records: key, then content).
vesk_status _vesk_pager_read(vesk_file_info *dbf, int64_t offset, void *buf, int64_t n);
vesk_status _vesk_pager_write(vesk_file_info *dbf, int64_t offset, const void *buf, int64_t n);
// Several buffers, one after another from offset, in one gathered write.
vesk_status _vesk_pager_write_gather(vesk_file_info *dbf, int64_t offset, const vesk_iovec *iov, int iovcnt);
// One field of the header block, and an avail block of n bytes.
vesk_status _vesk_pager_read_header_field(vesk_file_info *dbf, int64_t offset, int32_t *value);
vesk_status _vesk_pager_read_avail_block(vesk_file_info *dbf, int64_t offset, avail_block *image, int64_t n);
// Images made of 32-bit fields only (header block, directory, avail block,
// a single header field).
vesk_status _vesk_pager_write_words(vesk_file_info *dbf, int64_t offset, const void *image, int64_t n);
// Bucket images of the header's bucket_size.
vesk_status _vesk_pager_read_bucket(vesk_file_info *dbf, int64_t offset, hash_bucket *image);
vesk_status _vesk_pager_write_bucket(vesk_file_info *dbf, int64_t offset, const hash_bucket *image);
// Flushes the database file.
vesk_status _vesk_pager_sync(vesk_file_info *dbf);

// ---- the bucket cache (pagecache.cpp) -----------------------------------------

// Makes the bucket at adr current (dbf->cache_entry, dbf->bucket): from the
// cache, or read into the next entry in rotation (*read set), which is
// written back first when it was changed.  The cache must exist.
vesk_status _vesk_pager_bucket(vesk_file_info *dbf, vesk_off_t adr, bool *read);
// Takes the next entry in rotation whose image is not the current bucket's
// (for a split), writing it back first when it was changed.
vesk_status _vesk_pager_take_entry(vesk_file_info *dbf, int *entry);

// ---- what the engine tells the pager ----------------------------------------

// The file's bytes of a whole region as just read (file order).
void _vesk_pager_remember(vesk_file_info *dbf, int64_t offset, const void *bytes, int64_t n);
// A bucket that leaves the cache: its bytes are no longer kept.
void _vesk_pager_forget_known(vesk_pager *pg, int64_t offset);
inline void _vesk_pager_forget(vesk_file_info *dbf, int64_t offset) {
    if (dbf->pager != nullptr && offset != 0 && !dbf->pager->known.empty()) _vesk_pager_forget_known(dbf->pager, offset);
}
// The allocator's reports: space released, and space handed out, in the
// update in progress.  Inside a transaction free space is journaled like
// everything else, so neither report is needed there, nor without a journal.
vesk_status _vesk_pager_note_released(vesk_pager *pg, int64_t offset, int64_t n);
vesk_status _vesk_pager_note_allocated(vesk_pager *pg, int64_t offset, int64_t n);
inline bool _vesk_pager_notes_space(const vesk_pager *pg, int64_t n) {
    return pg != nullptr && pg->policy == vesk_pager::journal_policy::rollback && !pg->in_tx && n > 0;
}
inline vesk_status _vesk_pager_released(vesk_file_info *dbf, int64_t offset, int64_t n) {
    return _vesk_pager_notes_space(dbf->pager, n) ? _vesk_pager_note_released(dbf->pager, offset, n)
                                                  : vesk_status::success();
}
inline vesk_status _vesk_pager_allocated(vesk_file_info *dbf, int64_t offset, int64_t n) {
    return _vesk_pager_notes_space(dbf->pager, n) ? _vesk_pager_note_allocated(dbf->pager, offset, n)
                                                  : vesk_status::success();
}

// ---- commits ------------------------------------------------------------------

// Ends the update after its write-back: journal, held-back writes, flushes
// (when flush), invalidation.  Inside a transaction with VESK_OPEN_SYNC
// the writes stay held (or go out early past the bound); without it they
// went out as they were made (journaled).  A failure puts the file back as far as
// possible and reports "write error".
vesk_status _vesk_pager_commit(vesk_file_info *dbf, bool flush);
// Abandons the update in progress after a failure: the held-back writes are
// dropped and the file is cut back to its length at the update's start (a
// transaction's early writes are rolled back too).
void _vesk_pager_abandon(vesk_file_info *dbf);
// Transactions: 0 or a VESK_ERR_ code; the commit and the rollback report
// the file's failures.
int _vesk_pager_tx_begin(vesk_file_info *dbf);
vesk_status _vesk_pager_tx_commit(vesk_file_info *dbf);
vesk_status _vesk_pager_tx_rollback(vesk_file_info *dbf);

// ---- the exported step routines' side ----------------------------------------

// A step routine called on its own (extern.h) ends a failure here: the
// fatal exit, or with VESK_OPEN_ERRORS the failed handle (_vesk_fail).
inline void _vesk_ok_or_fail(vesk_file_info *dbf, const vesk_status &s) {
    if (!s) _vesk_fail(dbf, s);
}
// A flush's status as the engine takes it (update.cpp): in the fatal-exit
// mode a failed flush is not reported, as always (a later read or write of
// a failed device fails on its own); a handle that returns its errors fails
// with VESK_ERR_IO ("flush error").
vesk_status _vesk_flush_status(vesk_file_info *dbf);

#endif // VESK_PAGER_H
