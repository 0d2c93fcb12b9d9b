// journal.h - the rollback journal's file: its format, the writing of its
// segments and their invalidation, and the rollback of an interrupted
// update when a database is opened.  Which bytes an update changes, and
// when they reach the database, is the pager's (pager.h): it hands the
// journal the old bytes of every region it holds back, as one segment.
//
// An update's writes inside the file's length at the update's start are
// held back in memory by the pager (reads of the update see them); writes
// past that length go to the file at once, since a rollback cuts them off.
// At the update's end the old bytes of every held-back region go to the
// side file "<database>-journal" in one write, then the held-back writes go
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
// A transaction (vesk_begin) without VESK_OPEN_SYNC writes through: the
// first write of each region below the file's length at the transaction's
// start puts the region's old bytes in the journal as a segment of their
// own, then every write goes to the database at once.  With VESK_OPEN_SYNC
// it holds its writes across many updates; when they outgrow a bound it
// writes them early: their old bytes go to the journal as one more
// segment, then the writes go to the database.  The
// commit writes the last segment and the rest, then invalidates the
// journal; a rollback, or an opener after a crash, writes every segment's
// old bytes back (the last segment first) and cuts the file to its length
// at the transaction's start.
//
// Journal file (little-endian), a run of segments from offset 0, each a
// 56-byte header and its payload: "VESKJRNL", u32 version 2, u32 entry
// count, u64 the database's length before the update, u64 payload length,
// u64 generation (the same in every segment of one update or transaction,
// new for the next), u32 segment index, u32 0, u64 checksum of the header's
// first 48 bytes and the payload (version 2: four lanes of Fletcher sums
// over 64-bit words; version 1, still read: FNV-1a over them); the payload
// holds per entry u64 offset, u64 length and the old bytes.  A segment that
// fails its checks ends the run: it and what follows were never part of a
// commit.
#ifndef VESK_JOURNAL_H
#define VESK_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "status.h"
#include "veskdefs.h"

// A writer's journal file, open for the handle's life.
struct vesk_journal {
    std::string name; // "<database>-journal"
    // The journal's file object, through the database's table; its name is `name`.
    vesk_file file{nullptr, -1, nullptr};
    bool hot = false;        // the journal on disk is valid (a commit in progress, or a failed rollback)
    uint64_t generation = 0; // of the update or transaction in progress
    uint32_t segments = 0;   // written so far in it
    int64_t journal_len = 0; // bytes of those segments
    int64_t file_len = 0;    // the journal file's length (segments, and the zeros a mapped one grows by)
    char first_header[56] = {}; // of segment 0: an undo makes the journal valid again with it
};

// The journal's name for a database name.
std::string _vesk_journal_name(const char *db_name);

// True when a segment's 56-byte header is of a version this vesk reads and
// its checksum matches its first 48 bytes and its payload (n bytes): the
// check a shared reader makes of a dead writer's journal, which it reads
// on its own (shared.cpp).
bool _vesk_journal_sum_ok(const char *header, const char *payload, size_t n);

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

// Creates the journal of a writer (the pager's start): a new file, created
// exclusively with the database's permission bits (and group, when the
// database is group-writable), its file object on the database's table;
// with `sync_dir` its name is made durable.  0 with *out set, or a
// VESK_ERR_ code (VESK_ERR_BAD_JOURNAL when a file took the name; *out may
// then hold a journal to close).
int _vesk_journal_open(vesk_file_info *dbf, bool sync_dir, vesk_journal **out);
// Closes the journal and removes it, unless it is hot (a rollback that could
// not be finished: the next opener does it), and frees it.
void _vesk_journal_close(vesk_journal *jr);

// Writes a journal that cuts the file back to length 0: the first step of
// creating a database in an empty file.
vesk_status _vesk_journal_creation(vesk_journal *jr, bool flush);

// A segment image under construction: the pager sizes it for its entries,
// puts each entry's place and length (the old bytes follow at the offset
// returned), and the journal seals and appends it.
int64_t _vesk_journal_segment_len(size_t entries, int64_t old_bytes);
int64_t _vesk_journal_put_entry(std::vector<char> &image, int64_t at, int64_t offset, int64_t len);
// Seals the image as the next segment of the update or transaction in
// progress (count entries, the database's length start_len before it) and
// writes it after the earlier ones, flushed when `flush`.  Once it is
// written the journal is hot.
vesk_status _vesk_journal_append(vesk_journal *jr, std::vector<char> &image, uint32_t count, int64_t start_len,
                                 bool flush);
// A new update or transaction: a new generation, no segments yet.
void _vesk_journal_next(vesk_journal *jr);
// The journal file keeps its length from commit to commit, so that the
// next commits write inside it (into its mapping, with no system call);
// a commit that grew it past this many bytes cuts it back to them after
// the invalidation.
constexpr int64_t VESK_JOURNAL_KEEP = int64_t{4} << 20;
// Invalidates the journal (the commit's last write), flushed when `flush`;
// the journal is then cold and empty, and cut back to VESK_JOURNAL_KEEP
// bytes when it was longer.
vesk_status _vesk_journal_invalidate(vesk_journal *jr, bool flush);
// Writes the old bytes of the segments written in this update back into
// the database db and cuts it to its length at the start, then
// invalidates the journal.  On failure the journal stays valid on disk
// (the next opener rolls it back); the status tells memory from the file.
vesk_status _vesk_journal_undo(vesk_journal *jr, const vesk_file &db, bool flush);

#endif // VESK_JOURNAL_H
