// journal.h - crash-atomic updates through a rollback journal.
//
// An update's writes inside the file's length at the update's start are
// held back in memory (reads of the update see them); writes past that
// length go to the file at once, since a rollback cuts them off.  At the
// update's end the old bytes of every held-back region go to the side file
// "<database>-journal" in one gathered write, then the held-back writes go
// to the database in their order, and one small write invalidates the
// journal: that is the commit.  With VESK_OPEN_SYNC the journal is flushed
// before the database is written, the database before the journal is
// invalidated, and the invalidation too.
//
// A handle that opens a database whose journal is valid (an update that was
// interrupted after its journal was written) writes the old bytes back and
// cuts the file to its old length before anything reads it, so every opener
// sees the state before the interrupted update or after it.  A torn journal
// (its checksum fails) is ignored: the database was not touched yet.  A
// journal that is not the library's own (a link, a FIFO, another user's,
// one that reaches past the database's end) is refused, never applied; one
// that cannot be read refuses the open too.  The writer then removes the
// journal it found and creates its own exclusively, keeps it open for the
// handle's life and removes it at close, so a closed database is one file.
//
// A transaction (vesk_begin) holds its writes across many updates; when
// they outgrow a bound it writes them early: their old bytes go to the
// journal as one more segment, then the writes go to the database.  The
// commit writes the last segment and the rest, then invalidates the
// journal; a rollback, or an opener after a crash, writes every segment's
// old bytes back (the last segment first) and cuts the file to its length
// at the transaction's start.
//
// Journal file (little-endian), a run of segments from offset 0, each a
// 56-byte header and its payload: "VESKJRNL", u32 version 1, u32 entry
// count, u64 the database's length before the update, u64 payload length,
// u64 generation (the same in every segment of one update or transaction,
// new for the next), u32 segment index, u32 0, u64 checksum (FNV-1a over
// 64-bit words) of the header's first 48 bytes and the payload; the payload
// holds per entry u64 offset, u64 length and the old bytes.  A segment that fails its checks
// ends the run: it and what follows were never part of a commit.
#ifndef VESK_JOURNAL_H
#define VESK_JOURNAL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veskdefs.h"

struct vesk_journal {
    struct held_write {
        int64_t offset;
        std::vector<char> bytes;
        std::vector<char> old; // the region's bytes in the file, when known without a read
    };
    struct snapshot; // the handle's images at vesk_begin, for vesk_rollback
    std::string name;       // "<database>-journal"
    // The journal's file object, open for the handle's life (writers with a
    // journal), through the database's table; its name is `name`.
    vesk_file file{nullptr, -1, nullptr};
    bool on = false;        // the handle journals its updates
    bool active = false;    // an update is in progress
    bool hot = false;       // the journal on disk is valid (a commit in progress, or a failed rollback)
    int64_t start_len = 0;  // the database's length when the update began
    int64_t file_len = 0;   // the database's length as the handle has written it
    std::vector<held_write> held;
    // Whole regions (buckets, the header block) whose bytes in the file the
    // handle knows, in file order: the journal takes a region's old bytes
    // from here instead of reading them.  Kept in step with every write.
    std::map<int64_t, std::vector<char>> known;
    int64_t known_span = 0; // the longest region kept
    // Space released in this update (or transaction), and space handed out
    // in it that was free when it began ([start, end) ranges): writes into
    // the latter need no old bytes, since nothing of the state before
    // points there.
    std::map<int64_t, int64_t> released; // merged, start -> end
    std::vector<std::pair<int64_t, int64_t>> fresh;
    int64_t held_bytes = 0;
    // Indexes over `held`, so that a long transaction costs the same per
    // write as a short update: the union of the held ranges (start -> end),
    // the held writes by offset, and the first write of each region.
    std::map<int64_t, int64_t> held_spans;
    std::multimap<int64_t, size_t> held_at;
    int64_t held_longest = 0;
    std::map<int64_t, size_t> held_first;
    uint64_t generation = 0; // of the update or transaction in progress
    uint32_t segments = 0;   // written so far in it
    int64_t journal_len = 0; // bytes of those segments
    char first_header[56] = {}; // of segment 0: an undo makes the journal valid again with it
    bool in_tx = false;      // a transaction is open
    snapshot *begin_state = nullptr;
};

// The journal's name for a database name.
std::string _vesk_journal_name(const char *db_name);

// Rolls back an interrupted update of the database open on the file object
// db (named db.name), if its journal is valid; the journal is opened
// through db's table.  db must be writable and locked exclusively (or
// unlocked by the caller's choice).  The journal is opened without
// following a link or waiting, and used only when it is the library's own
// (a regular file of one link, not the database, from the database's
// owner, the opener or, for a group-writable database, its group) and
// changes nothing past the database's current length; else the code is
// VESK_ERR_BAD_JOURNAL.  A journal that exists but cannot be read gives
// VESK_ERR_NEEDS_ROLLBACK.  With `remove` the journal found (rolled back, or
// holding no commit) is removed, so that the writer creates a fresh one.
// 0, or the code with vesk_explain()'s detail set (the journal stays).
int _vesk_recover_on(const vesk_file &db, bool remove);

// The recovery step of opening: a writer rolls back through its own
// descriptor (and, when `journaling`, removes the journal it found); a
// reader (read-only descriptor, shared lock) checks and reads the journal
// through a read-only descriptor, and for a valid one takes an exclusive
// lock on a writable descriptor of its own for the rollback, or fails with
// VESK_ERR_NEEDS_ROLLBACK (a read-only file, no locks) or
// VESK_ERR_CANT_BE_READER.  Never reads more than a fixed buffer's worth of
// the journal at a time.
int _vesk_recover_at_open(vesk_file_info *dbf, bool journaling);

// Sets up the handle's journal after opening (writers; on unless
// VESK_OPEN_NOJOURNAL): a new file, created exclusively with the database's
// permission bits (and group, when the database is group-writable), its
// file object on the database's table.  0 or
// a VESK_ERR_ code (VESK_ERR_BAD_JOURNAL when a file took the name).
int _vesk_journal_start(vesk_file_info *dbf, bool on, int64_t file_len);
// Writes a journal that cuts the file back to length 0: the first step of
// creating a database in an empty file.  True on success.
bool _vesk_journal_creation(vesk_file_info *dbf);
// Invalidates the journal of a finished creation.
void _vesk_journal_done(vesk_file_info *dbf);
// Closes the journal and removes it, unless it is hot (a rollback that could
// not be finished: the next opener does it).
void _vesk_journal_stop(vesk_file_info *dbf);

// Writes of the engine (fileio.cpp): true when the write was held back.
// `region` marks the image of a whole bucket or header block.
bool _vesk_journal_hold(vesk_file_info *dbf, int64_t offset, const void *const *bufs, const int64_t *lens, int count,
                        bool region = false);
// The file's bytes of a whole region as just read from it (file order).
void _vesk_journal_remember(vesk_file_info *dbf, int64_t offset, const void *bytes, int64_t n);
// The allocator's reports (falloc.cpp, bucket.cpp): space released, and
// space handed out, in the update in progress.
void _vesk_journal_released(vesk_file_info *dbf, int64_t offset, int64_t n);
void _vesk_journal_allocated(vesk_file_info *dbf, int64_t offset, int64_t n);
// A bucket that leaves the cache: its bytes are no longer kept.
inline void _vesk_journal_forget(vesk_file_info *dbf, int64_t offset) {
    if (dbf->journal != nullptr && offset != 0) dbf->journal->known.erase(offset);
}
// Reads see the held-back writes: patches buf (n bytes at offset), of which
// the first `got` came from the file; false when bytes are still missing.
bool _vesk_journal_overlay(const vesk_file_info *dbf, int64_t offset, void *buf, int64_t n, int64_t got);
// True while writes are held back.
inline bool _vesk_journal_holding(const vesk_file_info *dbf) {
    return dbf->journal != nullptr && !dbf->journal->held.empty();
}

// Ends the update: journal, held-back writes, flushes (when flush), commit.
// A failure goes to the fatal exit ("write error") after the file has been
// put back as far as possible.
void _vesk_journal_commit(vesk_file_info *dbf, bool flush);
// Abandons the update in progress after a failure: the held-back writes are
// dropped and the file is cut back to its length at the update's start (a
// transaction's early writes are rolled back too).
void _vesk_journal_abandon(vesk_file_info *dbf);

// Transactions (veskbegin.cpp, veskcommit.cpp, veskrollback.cpp).  0 or a
// VESK_ERR_ code; a failure of the file goes to the fatal exit.
int _vesk_tx_begin(vesk_file_info *dbf);
void _vesk_tx_commit(vesk_file_info *dbf);
void _vesk_tx_rollback(vesk_file_info *dbf);
inline bool _vesk_in_tx(const vesk_file_info *dbf) { return dbf->journal != nullptr && dbf->journal->in_tx; }

#endif // VESK_JOURNAL_H
