// fileimage.h - vesktool's own reading of a database file's structures:
// the figures of the stats command (space by region, free-space tables,
// fill and size histograms).  Every read is bounds-checked against the file
// and the header, so a damaged file yields problems, never a read outside an
// image.
#ifndef VESKTOOL_FILEIMAGE_H
#define VESKTOOL_FILEIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskdefs.h"

namespace fileimage {

// One count per row: label and value.
struct Histogram {
    std::vector<std::string> labels;
    std::vector<long long> counts;
};

struct Stats {
    int block_size = 0;
    int64_t dir_adr = 0;
    int dir_size = 0, dir_bits = 0, dir_entries = 0;
    int bucket_size = 0, bucket_elems = 0;
    int64_t next_block = 0, file_size = 0;

    long long buckets = 0, records = 0;
    long long key_bytes = 0, content_bytes = 0;

    // Free space listed, by the table that lists it.
    long long bucket_chunks = 0, bucket_free = 0;
    int header_capacity = 0;
    long long header_chunks = 0, header_free = 0;
    int avail_block_len = 0;
    long long chain_blocks = 0, chain_chunks = 0, chain_free = 0;

    // next_block minus every region and listed chunk; negative when regions overlap.
    long long unlisted = 0;

    Histogram fill;         // buckets by share of slots in use
    Histogram record_sizes; // records by key + content length

    std::vector<std::string> problems; // what could not be counted, with offsets
};

// Figures of the database behind an open handle, read from its descriptor.
Stats collect(const vesk_file_info *dbf);

} // namespace fileimage

#endif
