// vesksalvage.h - salvage of a damaged database file: every record that can
// still be read, handed to the caller one by one, with a report of what was
// left behind and why.  Used by `vesktool recover` and the tests.
#ifndef VESK_VESKSALVAGE_H
#define VESK_VESKSALVAGE_H

#include "vesk.h"

extern "C" {

// What a salvage hands to its caller.  Every pointer is only valid during
// the call.  ctx is passed to each function unchanged; any function may be
// null.
struct vesk_salvage_calls {
    void *ctx;
    // Once, before the first record: the block size the file's buckets were
    // read with (from the header, or guessed from the bucket images found;
    // 0 when there is neither), and 1 when it was guessed.  A non-zero
    // return stops the salvage before it hands over anything.
    int (*begin)(void *ctx, int block_size, int guessed);
    // One record: its key and content, the offset of the bucket and the slot
    // that name it.  A non-zero return stops the salvage.
    int (*record)(void *ctx, const char *key, int key_size, const char *content, int content_size,
                  long long bucket_offset, int slot);
    // A place in the file (its offset, or -1) where something was left behind
    // (lost 1: a record, a bucket or a structure that could not be used) or
    // where something noteworthy was met that cost nothing (lost 0: damage
    // worked around, a copy of a key already handed over, the trace of an
    // interrupted update).  key is the record's key when one was read (for
    // copies of a key and records past next_block), else null.
    void (*report)(void *ctx, long long offset, int lost, const char *key, int key_size, const char *what);
};

// What a salvage found.
struct vesk_salvage_stats {
    long long file_size;
    int block_size;           // as handed to begin()
    int block_size_guessed;
    int directory_used;       // 1 when the header and directory could be followed
    long long buckets;        // buckets read through the directory
    long long images;         // bucket images that no directory entry names, found by the scan
    long long records;        // records handed to record()
    long long scanned_records; // of which from those images
    long long stale_records;  // keys of images left out because a newer bucket covering their hash was read
    long long duplicates;     // copies of keys already handed over (left out)
    long long lost_records;   // occupied slots whose record could not be read
    long long lost_other;     // other lost reports: buckets, the header, the directory
    long long notes;          // reports with lost 0
};

// Reads the database file open on fd (read-only is enough) and hands every
// record it can still read to calls->record: first those of every bucket the
// header's directory names (in directory order), then those of every
// block-aligned region of the file that holds a plausible bucket image and
// that no structure reached so far covers or lists as free, newest images
// first.  A key of such an image is left out when a bucket of more hash bits
// whose range holds the key was read (what a split left behind: an old copy,
// or a key deleted since).  A key met again keeps its first copy.  A record
// is handed over only when its bytes lie in the file and its key has the
// hash its slot records.
//
// The routine follows the header only as far as its fields fit together,
// trusts nothing else it reads before checking it, bounds its work by the
// file's size, and reads through the platform layer with buffers no larger
// than the file.  It takes no lock, never writes and never ends the process.
//
// Returns 0 when the file was read to its end, 1 when begin() or record() stopped it,
// and -1 when the file's length cannot be had or memory ran out (errno
// tells which).  *stats (when not null) is filled in every case.
VESK_EXPORT int _vesk_salvage(int fd, const vesk_salvage_calls *calls, vesk_salvage_stats *stats);

} // extern "C"

#endif
