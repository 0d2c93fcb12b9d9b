// veskcheck.h - the structural check of a database file and of an open
// handle's state, and the figures of a file's space, shared by the tests and
// by vesktool's verify and stats commands.
#ifndef VESK_VESKCHECK_H
#define VESK_VESKCHECK_H

#include "vesk.h"

extern "C" {

// Called once per problem found: the file offset it concerns (or -1) and a
// short description.
typedef void (*vesk_check_report)(void *ctx, long long offset, const char *what);

// Checks every invariant of the file behind `dbf` (read from the file itself,
// not from the cache) and the handle's own state; with read_records non-zero
// every record is read back too.  Returns the number of problems (0 = sound).
// Never ends the process and never writes.
VESK_EXPORT int _vesk_check(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx);

// What the check saw on its way through the file (figures for a verify
// report and for tests that want to know which structures a run reached).
// Figures of a damaged file count what could be read.
struct vesk_check_stats {
    long long file_size;     // physical length of the file
    long long next_block;    // header.next_block
    int block_size;
    int dir_bits;
    int dir_entries;
    int buckets;             // distinct buckets named by the directory
    long long records;       // occupied slots
    long long record_bytes;  // key + content bytes of all records
    int header_free;         // chunks in the header's avail table
    int bucket_free;         // chunks in all buckets' avail tables
    int avail_blocks;        // blocks on the avail chain
    int chain_free;          // chunks listed in the avail blocks
    long long free_bytes;    // bytes of all listed free chunks
    long long unlisted_bytes; // bytes below next_block in no region and no listed chunk
};

// _vesk_check, and fills *stats when stats is not null.  report may be null.
// On a reader in the shared mode both check one committed state: findings
// are reported only from a run that no commit came between (docs/shared.md).
VESK_EXPORT int _vesk_check_stats(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx,
                                  vesk_check_stats *stats);

// The same check of the file open on `fd` alone, for a file that has no
// valid handle (one whose header vesk_open refuses, say): every invariant of
// the file, and nothing of a handle.  Takes no lock, never writes, never ends
// the process, and reads through fd with buffers no larger than the file.
VESK_EXPORT int _vesk_check_file(int fd, int read_records, vesk_check_report report, void *ctx,
                                 vesk_check_stats *stats);

// Rows of the histograms in vesk_check_figures.
constexpr int VESK_CHECK_FILL_ROWS = 11; // 0-9%, 10-19%, ..., 90-99%, 100%
constexpr int VESK_CHECK_SIZE_ROWS = 33; // 0, 1, 2-3, 4-7, ..., 2^31 to 2^32 - 1

// The figures of a file's space, for a report of it (vesktool stats).  They
// add up what the structures say, sound or not, with two exceptions: a
// bucket whose av_count or count is impossible counts as a bucket and adds
// nothing else, and the avail chain is counted up to the first block that
// cannot be read, comes round again, or has an impossible count (which
// block itself is counted).  The header fields are filled from a header
// whose fields fit together as vesk_open requires; the structures are
// counted as far as the check walks them (it stops at a directory that
// names more buckets than the file can hold).
struct vesk_check_figures {
    long long file_size; // physical length of the file
    int block_size;
    long long dir_adr;
    int dir_size, dir_bits, dir_entries;
    int bucket_size, bucket_elems;
    long long next_block;
    int header_capacity; // entries of the header's avail table (avail.size)
    int avail_block_len; // bytes of one avail block

    long long buckets; // distinct buckets read
    long long records, key_bytes, content_bytes;
    long long bucket_chunks, bucket_free; // chunks listed in the buckets' avail tables, and their bytes
    long long header_chunks, header_free; // the same for the header's table
    long long chain_blocks, chain_chunks, chain_free; // avail blocks on the chain, the chunks they list, their bytes

    long long fill[VESK_CHECK_FILL_ROWS];         // buckets by share of slots in use
    long long record_sizes[VESK_CHECK_SIZE_ROWS]; // records by key + content bytes
};

// Runs the check of the file open on `fd` without reading the records and
// without reporting its problems, fills *figures, and returns the number of
// problems.  `note`, when not null, hears of every place where the figures
// fall short of the file (each exception above, and a directory entry that
// names a bucket that cannot be read) and of each bucket whose count differs
// from its occupied slots.  Like _vesk_check_file otherwise.
VESK_EXPORT int _vesk_check_figures(int fd, vesk_check_figures *figures, vesk_check_report note, void *ctx);

} // extern "C"

#endif
