// fileimage.cpp - see fileimage.h.  Reads go through lseek and read on the
// handle's descriptor (or a descriptor of its own for a refused header); the
// library always seeks before it reads or writes, so moving the offset here
// does not disturb it.
#include "fileimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

namespace fileimage {

namespace {

// Fills the whole buffer or fails: a short read is continued from where it stopped, while end of
// file and a read error both give false, with `buf` possibly filled in part. The descriptor's
// offset is left wherever the last read ended.
bool read_at(int fd, int64_t off, void *buf, size_t n) {
    if (::lseek(fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) return false;
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Gives -1 when fstat fails, so that a failure stays distinct from an empty file's 0.
int64_t physical_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string at(int64_t off) { return "offset " + std::to_string(off) + ": "; }

// True when the region lies between the end of the header block and next_block. The arguments are
// 64-bit so that adding a length to a 32-bit file offset cannot overflow.
bool inside(int64_t adr, int64_t len, int64_t block_size, int64_t next_block) {
    return adr >= block_size && len >= 0 && adr + len <= next_block;
}

// Rows 0-9%, 10-19%, ..., 90-99%, 100%.
Histogram fill_rows() {
    Histogram h;
    for (int i = 0; i < 10; i++) h.labels.push_back(std::to_string(i * 10) + "-" + std::to_string(i * 10 + 9) + "%");
    h.labels.push_back("100%");
    h.counts.assign(h.labels.size(), 0);
    return h;
}

// Row of a record length: 0, 1, 2-3, 4-7, ... (powers of two).
size_t size_row(long long len) {
    size_t row = 0;
    while (len > 0) {
        row++;
        len >>= 1;
    }
    return row;
}

// Inverse of size_row, so both must change together: row 3 gives 1 << 2 = 4 to (1 << 3) - 1 = 7.
std::string size_label(size_t row) {
    if (row == 0) return "0";
    if (row == 1) return "1";
    long long lo = 1LL << (row - 1), hi = (1LL << row) - 1;
    return std::to_string(lo) + "-" + std::to_string(hi);
}

} // namespace

// Adds up the header's table, then the buckets, then the avail chain, and last derives the
// unlisted rest from those sums. Damage is noted in `problems` and counting goes on with what
// remains readable. The directory comes from the handle's memory, buckets and avail blocks from
// the file. bucket_elems must not be zero, as it is a divisor below.
Stats collect(const vesk_file_info *dbf) {
    Stats s;
    const vesk_file_header &h = *dbf->header;
    const int fd = dbf->desc;
    s.block_size = h.block_size;
    s.dir_adr = h.dir;
    s.dir_size = h.dir_size;
    s.dir_bits = h.dir_bits;
    // An entry is a four-byte offset, so 4096 bytes hold 1024 entries.
    s.dir_entries = h.dir_size / 4;
    s.bucket_size = h.bucket_size;
    s.bucket_elems = h.bucket_elems;
    s.next_block = h.next_block;
    s.file_size = physical_size(fd);
    s.header_capacity = h.avail.size;
    s.avail_block_len = vesk_avail_block_len(h.avail.size);
    s.fill = fill_rows();

    // Bounded by the capacity as well, so a count larger than the table does not carry the loop
    // past it.
    for (int i = 0; i < h.avail.count && i < h.avail.size; i++) {
        s.header_chunks++;
        s.header_free += h.avail.av_table[i].av_size;
    }

    // Buckets: each distinct offset the directory names, once.
    std::vector<long long> size_counts;
    std::vector<char> image(static_cast<size_t>(h.bucket_size));
    // A view into `image`, which each read overwrites; nothing taken through `b` outlives its turn
    // of the loop.
    auto *b = reinterpret_cast<hash_bucket *>(image.data());
    std::unordered_set<int32_t> seen;
    for (int i = 0; i < s.dir_entries; i++) {
        const int32_t adr = dbf->dir[i];
        // Several entries may share one bucket; without this its records would be counted once per
        // entry. A bad offset is likewise reported only for the first entry naming it.
        if (!seen.insert(adr).second) continue;
        if (!inside(adr, h.bucket_size, h.block_size, h.next_block) || !read_at(fd, adr, image.data(), image.size())) {
            s.problems.push_back(at(int64_t{h.dir} + 4 * i) + "directory entry " + std::to_string(i) +
                                 " names a bucket at " + std::to_string(adr) + " that cannot be read");
            continue;
        }
        // Counted before its contents are checked, so a bucket with impossible counts still takes
        // up its space in `unlisted`, though it is missing from the fill rows.
        s.buckets++;
        if (b->av_count < 0 || b->av_count > VESK_BUCKET_AVAIL_SLOTS || b->count < 0 || b->count > h.bucket_elems) {
            s.problems.push_back(at(adr) + "bucket with impossible counts (av_count " + std::to_string(b->av_count) +
                                 ", count " + std::to_string(b->count) + ")");
            continue;
        }
        for (int k = 0; k < b->av_count; k++) {
            s.bucket_chunks++;
            s.bucket_free += b->bucket_avail[k].av_size;
        }
        int used = 0;
        // Goes through every slot instead of trusting `count`; a hash_value of -1 marks an empty
        // one. The tally is then compared with `count`.
        for (int k = 0; k < h.bucket_elems; k++) {
            const bucket_element &e = b->h_table[k];
            if (e.hash_value == -1) continue;
            used++;
            s.records++;
            s.key_bytes += e.key_size;
            s.content_bytes += e.data_size;
            size_t row = size_row(int64_t{e.key_size} + e.data_size);
            if (row >= size_counts.size()) size_counts.resize(row + 1, 0);
            size_counts[row]++;
        }
        if (used != b->count)
            s.problems.push_back(at(int64_t{adr} + 56) + "bucket count " + std::to_string(b->count) + ", but " +
                                 std::to_string(used) + " slots are occupied");
        // Rounds down: 101 of 204 slots give 1010 / 204 = 4, the 40-49% row, and 203 give 9. Only
        // a full bucket reaches 10, the 100% row.
        int decile = static_cast<int>(int64_t{used} * 10 / h.bucket_elems);
        if (used < h.bucket_elems && decile > 9) decile = 9;
        s.fill.counts[static_cast<size_t>(decile)]++;
    }
    for (size_t row = 0; row < size_counts.size(); row++) {
        s.record_sizes.labels.push_back(size_label(row));
        s.record_sizes.counts.push_back(size_counts[row]);
    }

    // The avail chain: a stack of blocks, newest first.
    std::vector<char> blk(static_cast<size_t>(s.avail_block_len));
    auto *ab = reinterpret_cast<avail_block *>(blk.data());
    // Offsets already followed; a damaged chain that points back to one of them would otherwise
    // never end.
    std::set<int32_t> visited;
    int64_t link_off = 40; // where the pointer to the next block was read
    for (int32_t adr = h.avail.next_block; adr != 0;) {
        if (!visited.insert(adr).second) {
            s.problems.push_back(at(link_off) + "the avail chain loops back to " + std::to_string(adr));
            break;
        }
        if (!inside(adr, s.avail_block_len, h.block_size, h.next_block) || !read_at(fd, adr, blk.data(), blk.size())) {
            s.problems.push_back(at(link_off) + "avail chain names a block at " + std::to_string(adr) +
                                 " that cannot be read");
            break;
        }
        s.chain_blocks++;
        // Checked before `count` bounds the loop over av_table: a header capacity of 100 allows at
        // most 51 entries.
        if (ab->count < 0 || ab->count > h.avail.size / 2 + 1) {
            s.problems.push_back(at(adr) + "avail block with impossible count " + std::to_string(ab->count));
            break;
        }
        for (int k = 0; k < ab->count; k++) {
            s.chain_chunks++;
            s.chain_free += ab->av_table[k].av_size;
        }
        // Must be set before `adr` moves on, so that a problem with the next block is reported at
        // the pointer that named it.
        link_off = int64_t{adr} + 8;
        adr = ab->next_block;
    }

    // What no region or table accounts for. A bucket that could not be read subtracts nothing, so
    // its bytes stay in this remainder.
    s.unlisted = s.next_block - s.block_size - s.dir_size - s.buckets * s.bucket_size - s.key_bytes -
                 s.content_bytes - s.chain_blocks * s.avail_block_len - s.bucket_free - s.header_free - s.chain_free;
    return s;
}

} // namespace fileimage
