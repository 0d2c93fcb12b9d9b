// veskcheck.h - the structural check of a database file and of an open
// handle's state, shared by the tests and by vesktool's verify command.
#ifndef VESK_VESKCHECK_H
#define VESK_VESKCHECK_H

#include "veskdefs.h"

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
VESK_EXPORT int _vesk_check_stats(vesk_file_info *dbf, int read_records, vesk_check_report report, void *ctx,
                                  vesk_check_stats *stats);

} // extern "C"

#endif
