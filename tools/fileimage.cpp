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

int64_t physical_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string at(int64_t off) { return "offset " + std::to_string(off) + ": "; }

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

std::string size_label(size_t row) {
    if (row == 0) return "0";
    if (row == 1) return "1";
    long long lo = 1LL << (row - 1), hi = (1LL << row) - 1;
    return std::to_string(lo) + "-" + std::to_string(hi);
}

} // namespace

Stats collect(const vesk_file_info *dbf) {
    Stats s;
    const vesk_file_header &h = *dbf->header;
    const int fd = dbf->desc;
    s.block_size = h.block_size;
    s.dir_adr = h.dir;
    s.dir_size = h.dir_size;
    s.dir_bits = h.dir_bits;
    s.dir_entries = h.dir_size / 4;
    s.bucket_size = h.bucket_size;
    s.bucket_elems = h.bucket_elems;
    s.next_block = h.next_block;
    s.file_size = physical_size(fd);
    s.header_capacity = h.avail.size;
    s.avail_block_len = vesk_avail_block_len(h.avail.size);
    s.fill = fill_rows();

    for (int i = 0; i < h.avail.count && i < h.avail.size; i++) {
        s.header_chunks++;
        s.header_free += h.avail.av_table[i].av_size;
    }

    // Buckets: each distinct offset the directory names, once.
    std::vector<long long> size_counts;
    std::vector<char> image(static_cast<size_t>(h.bucket_size));
    auto *b = reinterpret_cast<hash_bucket *>(image.data());
    std::unordered_set<int32_t> seen;
    for (int i = 0; i < s.dir_entries; i++) {
        const int32_t adr = dbf->dir[i];
        if (!seen.insert(adr).second) continue;
        if (!inside(adr, h.bucket_size, h.block_size, h.next_block) || !read_at(fd, adr, image.data(), image.size())) {
            s.problems.push_back(at(int64_t{h.dir} + 4 * i) + "directory entry " + std::to_string(i) +
                                 " names a bucket at " + std::to_string(adr) + " that cannot be read");
            continue;
        }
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
        if (ab->count < 0 || ab->count > h.avail.size / 2 + 1) {
            s.problems.push_back(at(adr) + "avail block with impossible count " + std::to_string(ab->count));
            break;
        }
        for (int k = 0; k < ab->count; k++) {
            s.chain_chunks++;
            s.chain_free += ab->av_table[k].av_size;
        }
        link_off = int64_t{adr} + 8;
        adr = ab->next_block;
    }

    s.unlisted = s.next_block - s.block_size - s.dir_size - s.buckets * s.bucket_size - s.key_bytes -
                 s.content_bytes - s.chain_blocks * s.avail_block_len - s.bucket_free - s.header_free - s.chain_free;
    return s;
}

int diagnose_header(const std::string &path, const std::function<void(long long, const std::string &)> &report) {
    int problems = 0;
    auto bad = [&](long long off, const std::string &what) {
        problems++;
        report(off, what);
    };
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        bad(-1, std::string("cannot open: ") + std::strerror(errno));
        return problems;
    }
    const int64_t size = physical_size(fd);
    vesk_file_header fixed;
    if (size < static_cast<int64_t>(sizeof fixed) || !read_at(fd, 0, &fixed, sizeof fixed)) {
        bad(0, "the file is " + std::to_string(size) + " bytes long, shorter than the 52-byte header");
        ::close(fd);
        return problems;
    }
    const vesk_file_header &h = fixed;
    char buf[64];
    if (h.header_magic != VESK_HEADER_MAGIC) {
        std::snprintf(buf, sizeof buf, "magic number 0x%08x is not 0x%08x", static_cast<unsigned>(h.header_magic),
                      static_cast<unsigned>(VESK_HEADER_MAGIC));
        bad(0, buf);
        ::close(fd);
        return problems; // nothing else in the file can be trusted
    }
    const int64_t bs = h.block_size;
    const bool bs_ok = bs >= VESK_MIN_BLOCK_SIZE && bs <= (1 << 30) && (bs & (bs - 1)) == 0;
    if (!bs_ok) bad(4, "block size " + std::to_string(bs) + " is not a power of two from 512 to 2^30");
    if (h.bucket_size != h.block_size)
        bad(20, "bucket size " + std::to_string(h.bucket_size) + " differs from the block size");
    if (h.bucket_elems != vesk_bucket_elems_for(h.bucket_size))
        bad(24, "slot count " + std::to_string(h.bucket_elems) + " does not fit the bucket size (expected " +
                    std::to_string(vesk_bucket_elems_for(h.bucket_size)) + ")");
    if (h.avail.size != vesk_avail_size_for(h.block_size))
        bad(32, "header table capacity " + std::to_string(h.avail.size) + " does not fit the block size (expected " +
                    std::to_string(vesk_avail_size_for(h.block_size)) + ")");
    if (h.avail.count < 0 || h.avail.count > h.avail.size)
        bad(36, "header table count " + std::to_string(h.avail.count) + " is outside 0 to its capacity");
    const bool dir_ok = h.dir_bits >= 0 && h.dir_bits <= 28 && h.dir_size == (int64_t{4} << h.dir_bits);
    if (!dir_ok)
        bad(12, "directory size " + std::to_string(h.dir_size) + " does not match dir_bits " + std::to_string(h.dir_bits));
    if (h.next_block < 2 * bs) bad(28, "next_block " + std::to_string(h.next_block) + " is below two blocks");
    if (!inside(h.dir, h.dir_size, bs, h.next_block))
        bad(8, "directory at " + std::to_string(h.dir) + " (" + std::to_string(h.dir_size) +
                   " bytes) lies outside the file's space");
    if (h.avail.next_block != 0 && !inside(h.avail.next_block, vesk_avail_block_len(h.avail.size), bs, h.next_block))
        bad(40, "avail chain head " + std::to_string(h.avail.next_block) + " lies outside the file's space");
    if (bs_ok && bs > size)
        bad(-1, "the file is " + std::to_string(size) + " bytes long, shorter than its header block");
    if (dir_ok && int64_t{h.dir} + h.dir_size > size)
        bad(8, "the directory ends at " + std::to_string(int64_t{h.dir} + h.dir_size) + ", past the end of the file (" +
                   std::to_string(size) + " bytes)");
    if (problems > 0 || !bs_ok || !dir_ok) {
        ::close(fd);
        return problems;
    }

    // The header's free chunks and the directory entries.
    std::vector<char> block(static_cast<size_t>(bs));
    if (read_at(fd, 0, block.data(), block.size())) {
        const auto *full = reinterpret_cast<const vesk_file_header *>(block.data());
        for (int i = 0; i < full->avail.count; i++) {
            const avail_elem &e = full->avail.av_table[i];
            if (e.av_size <= 0 || !inside(e.av_adr, e.av_size, bs, h.next_block))
                bad(44 + 8 * i, "header free chunk " + std::to_string(i) + " (" + std::to_string(e.av_size) +
                                    " bytes at " + std::to_string(e.av_adr) + ") lies outside the file's space");
        }
    }
    std::vector<int32_t> dir(static_cast<size_t>(h.dir_size / 4));
    if (read_at(fd, h.dir, dir.data(), static_cast<size_t>(h.dir_size))) {
        int reported = 0;
        for (size_t i = 0; i < dir.size(); i++) {
            if (inside(dir[i], h.bucket_size, bs, h.next_block)) continue;
            if (++reported <= 20)
                bad(int64_t{h.dir} + 4 * static_cast<int64_t>(i), "directory entry " + std::to_string(i) +
                                                                      " names a bucket at " + std::to_string(dir[i]) +
                                                                      " outside the file's space");
            else
                problems++;
        }
        if (reported > 20) report(-1, std::to_string(reported - 20) + " more directory entries like these");
    }
    ::close(fd);
    return problems;
}

} // namespace fileimage
