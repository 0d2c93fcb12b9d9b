// inspect.cpp - vesktool's commands on the file as a whole: verify (the
// library's structural check, also of a file whose header vesk_open
// refuses), stats (the figures the check adds up on its way) and
// reorganize.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "veskcheck.h"
#include "vesktool.h"

namespace vesktool {

namespace {

void report_problem(void *ctx, long long offset, const char *what) {
    auto *count = static_cast<long long *>(ctx);
    ++*count;
    if (offset >= 0)
        std::printf("%s: offset %lld: %s\n", g_db.c_str(), offset, what);
    else
        std::printf("%s: %s\n", g_db.c_str(), what);
}

// Bytes past next_block of a sound file are no damage: an append that a
// crash cut off leaves them, and a rebuild drops them.  (In a damaged file
// they may hold what an interrupted update wrote, so nothing is said.)
void report_slack(long long file_size, long long next_block) {
    if (g_quiet || next_block <= 0 || file_size <= next_block) return;
    std::printf("%s: %lld bytes past next_block: slack that a rebuild reclaims\n", g_db.c_str(),
                file_size - next_block);
}

// The structural check over a file that vesk_open refuses: the library
// checks the file alone, under a reader's lock taken here, and reports each
// damaged structure with its offset.
int check_refused_file(long long *problems) {
    const int fd = ::open(g_db.c_str(), O_RDONLY);
    if (fd < 0) fail_db(EXIT_DB, std::strerror(errno));
    const auto start = std::chrono::steady_clock::now();
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (wait_for_lock(start)) continue;
        ::close(fd);
        fail_db(EXIT_DB, lock_message(VESK_ERR_CANT_BE_READER));
    }
    const int found = _vesk_check_file(fd, 1, report_problem, problems, nullptr);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return found;
}

} // namespace

int cmd_verify(const Args &) {
    check_is_database(g_db);
    const auto start = std::chrono::steady_clock::now();
    vesk_file_info *dbf;
    int saved;
    do {
        errno = 0;
        dbf = vesk_open(g_db.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_ERRORS | (g_shared ? VESK_OPEN_SHARED : 0), 0,
                        on_fatal);
        saved = errno;
    } while (dbf == nullptr && vesk_errno == VESK_ERR_CANT_BE_READER && wait_for_lock(start));
    if (dbf == nullptr) {
        const int code = vesk_errno;
        if (code != VESK_ERR_BAD_MAGIC && code != VESK_ERR_FILE_READ && code != VESK_ERR_FILE_SEEK &&
            code != VESK_ERR_EMPTY_DATABASE)
            fail_db(EXIT_DB, open_message(code, saved));
        std::printf("%s: refused at open: %s\n", g_db.c_str(), vesk_strerror(code));
        long long problems = 0;
        const int found = check_refused_file(&problems);
        fail_db(EXIT_DAMAGED, "damaged: " + std::to_string(found) + " problem" + (found == 1 ? "" : "s") +
                                  " found; vesk refuses to open it (" + vesk_strerror(code) + ")");
    }
    Db db(dbf);

    Progress progress("records read", 0);
    progress.announce("checking the structure of " + g_db);
    long long problems = 0;
    vesk_check_stats stats{};
    const int found = _vesk_check_stats(dbf, 1, report_problem, &problems, &stats);
    progress.finish();
    if (found != 0 || problems != 0)
        fail_db(EXIT_DAMAGED, "damaged: " + std::to_string(found > problems ? found : problems) + " problem" +
                                  (found == 1 ? "" : "s") + " found");
    report_slack(stats.file_size, stats.next_block);

    // Sound: every record once more through the library's own walk and fetch.
    long long records = 0, bytes = 0;
    walk_keys(dbf, [&](datum k) {
        bytes += k.dsize + static_cast<long long>(fetch_content(dbf, k).size());
        progress.tick(++records);
    });
    progress.finish();
    if (!g_quiet)
        std::printf("%s: sound: %lld records, %lld bytes of keys and contents, %lld bytes\n", g_db.c_str(), records,
                    bytes, file_size_of(g_db));
    return EXIT_OK;
}

namespace {

// Rows of a histogram; `trim` leaves out empty rows at both ends.
void print_histogram(const char *title, const long long *counts, int rows, std::string (*label)(int row), bool trim) {
    int first = 0, last = rows;
    if (trim) {
        while (first < last && counts[first] == 0) first++;
        while (last > first && counts[last - 1] == 0) last--;
    }
    std::printf("%s\n", title);
    if (first == last) {
        std::printf("  (none)\n");
        return;
    }
    long long top = 1;
    for (int i = first; i < last; i++) top = counts[i] > top ? counts[i] : top;
    for (int i = first; i < last; i++) {
        const int bar = static_cast<int>((counts[i] * 40 + top - 1) / top);
        std::printf("  %-13s %10lld %s\n", label(i).c_str(), counts[i], std::string(static_cast<size_t>(bar), '#').c_str());
    }
}

// 0-9%, 10-19%, ..., 90-99%, 100%.
std::string fill_label(int row) {
    return row == 10 ? "100%" : std::to_string(row * 10) + "-" + std::to_string(row * 10 + 9) + "%";
}

// 0, 1, 2-3, 4-7, ...: records of 2^(row - 1) to 2^row - 1 bytes.
std::string size_label(int row) {
    if (row <= 1) return std::to_string(row);
    return std::to_string(1LL << (row - 1)) + "-" + std::to_string((1LL << row) - 1);
}

std::string chunks(long long bytes, long long n) {
    return std::to_string(bytes) + " bytes in " + std::to_string(n) + (n == 1 ? " chunk" : " chunks");
}

void keep_note(void *ctx, long long offset, const char *what) {
    auto *notes = static_cast<std::vector<std::string> *>(ctx);
    std::string line;
    if (offset >= 0) line = "offset " + std::to_string(offset) + ": ";
    notes->push_back(line + what);
}

} // namespace

int cmd_stats(const Args &) {
    Db db = open_reader(g_db);
    // One pass of the library's check (without reading the records) adds
    // up the figures and says whether the file is sound.
    vesk_check_figures s{};
    std::vector<std::string> notes; // where the figures fall short of the file
    const int damage = _vesk_check_figures(vesk_fdesc(db.get()), &s, keep_note, &notes);
    const long long slots = s.buckets * s.bucket_elems;
    const long long listed = s.bucket_free + s.header_free + s.chain_free;
    // next_block less every region and listed chunk; negative when they overlap.
    const long long unlisted = s.next_block - s.block_size - s.dir_size - s.buckets * s.bucket_size - s.key_bytes -
                               s.content_bytes - s.chain_blocks * s.avail_block_len - s.bucket_free - s.header_free -
                               s.chain_free;
    std::printf("database           %s\n", g_db.c_str());
    std::printf("block size         %d\n", s.block_size);
    std::printf("file size          %lld bytes; next_block %lld", s.file_size, s.next_block);
    if (s.file_size < s.next_block)
        std::printf(" (the last %lld bytes handed out are not written yet)\n", s.next_block - s.file_size);
    else if (s.file_size > s.next_block)
        std::printf(" (%lld bytes past next_block)\n", s.file_size - s.next_block);
    else
        std::printf("\n");
    std::printf("directory          %d entries (dir_bits %d), %d bytes at offset %lld\n", s.dir_entries, s.dir_bits,
                s.dir_size, s.dir_adr);
    std::printf("buckets            %lld of %d bytes, %d slots each\n", s.buckets, s.bucket_size, s.bucket_elems);
    std::printf("records            %lld (keys %lld bytes, contents %lld bytes)\n", s.records, s.key_bytes,
                s.content_bytes);
    std::printf("average fill       %.1f%% of slots (%lld of %lld)\n",
                slots > 0 ? 100.0 * static_cast<double>(s.records) / static_cast<double>(slots) : 0.0, s.records, slots);
    std::printf("free space listed  %s\n", chunks(listed, s.bucket_chunks + s.header_chunks + s.chain_chunks).c_str());
    std::printf("  bucket tables    %s\n", chunks(s.bucket_free, s.bucket_chunks).c_str());
    std::printf("  header table     %s (capacity %d)\n", chunks(s.header_free, s.header_chunks).c_str(),
                s.header_capacity);
    std::printf("  avail blocks     %s, on %lld block%s of %d bytes\n", chunks(s.chain_free, s.chain_chunks).c_str(),
                s.chain_blocks, s.chain_blocks == 1 ? "" : "s", s.avail_block_len);
    std::printf("space in use       header %d, directory %d, buckets %lld, records %lld, avail blocks %lld\n",
                s.block_size, s.dir_size, s.buckets * s.bucket_size, s.key_bytes + s.content_bytes,
                s.chain_blocks * s.avail_block_len);
    std::printf("space not listed   %lld bytes%s\n", unlisted,
                unlisted < 0 ? " (negative: regions overlap; the file is damaged)" : "");
    print_histogram("bucket fill (buckets by share of slots in use)", s.fill, VESK_CHECK_FILL_ROWS, fill_label, false);
    print_histogram("record sizes (records by key + content bytes)", s.record_sizes, VESK_CHECK_SIZE_ROWS, size_label,
                    true);
    for (const std::string &p : notes) std::printf("%s: %s\n", g_db.c_str(), p.c_str());
    if (!notes.empty() || unlisted < 0 || damage != 0)
        fail_db(EXIT_DAMAGED, "the figures are incomplete: the file is damaged ('vesktool verify' shows where)");
    return EXIT_OK;
}

namespace {

// Records and listed free bytes of the file open on fd (for the report of reorganize).
struct Space {
    long long records = 0, free_bytes = 0;
};
Space space_of(int fd) {
    vesk_check_figures s{};
    _vesk_check_figures(fd, &s, nullptr, nullptr);
    return Space{s.records, s.bucket_free + s.header_free + s.chain_free};
}

} // namespace

int cmd_reorganize(const Args &a) {
    const int block_size = block_size_option(a, 0);
    const int flags = a.has("record-by-record") ? VESK_REORG_RECORD_BY_RECORD : 0;
    Db db = open_writer(g_db);
    const long long before = file_size_of(g_db);
    const int old_block = describe(db.get()).block_size;
    // The report's figures take a pass over each file: none with -q.
    const Space was = g_quiet ? Space{} : space_of(vesk_fdesc(db.get()));
    Progress progress("", 0);
    progress.announce("rebuilding " + g_db);
    errno = 0;
    if (vesk_reorganize_with(db.get(), block_size, flags) != 0) {
        const int code = vesk_errno, saved = errno;
        progress.finish();
        check_handle(db.get());
        // The rebuilt file could not be had or written (the library removed it).
        std::string why = vesk_strerror(code);
        if (saved != 0) why += std::string(" (") + std::strerror(saved) + ")";
        fail_db(EXIT_DB, "cannot reorganize: " + why);
    }
    progress.finish();
    const Space is = g_quiet ? Space{} : space_of(vesk_fdesc(db.get()));
    const int new_block = describe(db.get()).block_size;
    db.reset();
    const long long after = file_size_of(g_db);
    if (!g_quiet) {
        std::printf("%s: %lld records; %lld bytes before, %lld bytes after; free space listed %lld bytes before, %lld "
                    "bytes after",
                    g_db.c_str(), is.records, before, after, was.free_bytes, is.free_bytes);
        if (new_block != old_block) std::printf("; block size %d before, %d after", old_block, new_block);
        std::printf("\n");
    }
    return EXIT_OK;
}

} // namespace vesktool
