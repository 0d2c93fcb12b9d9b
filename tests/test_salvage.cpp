// test_salvage.cpp - the library's salvage of damaged files (_vesk_salvage):
// a sound file gives exactly its records, also when its header is gone (old
// copies of split buckets and deleted records stay out); the files that each
// crash window of the write-through order leaves give every record that is
// still readable; bucket-level damage costs the damaged records only, each
// reported at its offset; a key met twice keeps the copy the directory
// names; and hostile files end in bounded work without a read outside a
// buffer (the sanitizer build watches that).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crashfiles.h"
#include "testutil.h"
#include "veskio.h"
#include "vesksalvage.h"
#include "vesksys.h"

using vt::D;

namespace {

using Records = std::map<std::string, std::string>;
using Bytes = std::vector<unsigned char>;

struct Report {
    long long offset;
    bool lost;
    std::string key, what;
};

struct Salvaged {
    int rc = -2;
    int block_size = -1, guessed = -1;
    Records records;
    std::vector<std::string> twice; // keys handed over more than once
    std::vector<Report> reports;
    vesk_salvage_stats stats{};

    long long lost() const {
        long long n = 0;
        for (const Report &r : reports) n += r.lost;
        return n;
    }
    long long notes() const { return static_cast<long long>(reports.size()) - lost(); }
    bool mentions(long long offset, bool lost, const std::string &word) const {
        for (const Report &r : reports)
            if (r.offset == offset && r.lost == lost && r.what.find(word) != std::string::npos) return true;
        return false;
    }
    std::string dump() const {
        std::string s;
        for (const Report &r : reports)
            s += (r.lost ? "lost " : "note ") + std::to_string(r.offset) + ": " + r.what + "\n";
        return s;
    }
};

// The differences of two sets of records ("" when equal), briefly.
std::string diff(const Records &got, const Records &want) {
    std::string d;
    int shown = 0;
    for (const auto &[k, v] : got) {
        auto it = want.find(k);
        if (it == want.end()) d += "extra " + k + "\n";
        else if (it->second != v) d += "other content " + k + "\n";
        else continue;
        if (++shown == 10) return d + "...";
    }
    for (const auto &[k, v] : want)
        if (got.count(k) == 0) {
            d += "missing " + k + "\n";
            if (++shown == 10) return d + "...";
        }
    return d;
}

int on_begin(void *ctx, int block_size, int guessed) {
    auto *s = static_cast<Salvaged *>(ctx);
    s->block_size = block_size;
    s->guessed = guessed;
    return 0;
}

int on_record(void *ctx, const char *key, int ks, const char *content, int cs, long long, int) {
    auto *s = static_cast<Salvaged *>(ctx);
    const std::string k(key, static_cast<size_t>(ks));
    if (!s->records.emplace(k, std::string(content, static_cast<size_t>(cs))).second) s->twice.push_back(k);
    return 0;
}

void on_report(void *ctx, long long offset, int lost, const char *key, int ks, const char *what) {
    auto *s = static_cast<Salvaged *>(ctx);
    s->reports.push_back({offset, lost != 0, key ? std::string(key, static_cast<size_t>(ks)) : "", what});
}

// Salvages the file, checking what holds for every salvage: the file is not
// changed, no key comes twice, and the counts agree with the reports.
Salvaged salvage(const std::string &path) {
    const Bytes before = vt::read_file(path);
    Salvaged s;
    const int fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    const vesk_salvage_calls calls{&s, on_begin, on_record, on_report};
    s.rc = _vesk_salvage(fd, &calls, &s.stats);
    vesk_sys::close_file(fd);
    EXPECT_EQ(s.rc, 0);
    EXPECT_TRUE(s.twice.empty()) << s.twice.front();
    EXPECT_EQ(s.stats.records, static_cast<long long>(s.records.size()));
    EXPECT_EQ(s.stats.lost_records + s.stats.lost_other, s.lost()) << s.dump();
    EXPECT_EQ(s.stats.notes, s.notes());
    EXPECT_EQ(s.stats.block_size, s.block_size);
    EXPECT_EQ(vt::read_file(path), before) << "the salvage changed the file";
    return s;
}

// Splits, doublings, deletes, replacements by contents of other sizes, long
// records and central free space: a file full of released space that holds
// old bucket images and old records.
Records busy_database(const std::string &path, int bs, int central_free) {
    Records m;
    vesk_file_info *db = vesk_open(path.c_str(), bs, VESK_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &central_free, sizeof central_free);
    uint32_t r = 12345;
    auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 8) % 100000u; };
    for (int i = 0; i < 3000; i++) {
        const std::string k = vt::numbered("k", next() % 1500);
        const unsigned pick = next() % 10;
        if (pick < 3 && m.count(k)) {
            EXPECT_EQ(vesk_delete(db, D(k)), 0);
            m.erase(k);
            continue;
        }
        std::string v(next() % (pick == 9 ? 3 * static_cast<unsigned>(bs) : 60), static_cast<char>('a' + i % 26));
        v += std::to_string(i); // every store gives another content
        EXPECT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
        m[k] = v;
    }
    vesk_close(db);
    return m;
}

TEST(Salvage, ASoundFileGivesExactlyItsRecordsWithOrWithoutItsHeader) {
    vt::TempDir dir;
    const std::string path = dir.file("busy.db");
    long long old_copies = 0;
    for (int bs : {512, 4096}) {
        for (int central : {0, 1}) {
            SCOPED_TRACE("block size " + std::to_string(bs) + (central ? ", central free" : ""));
            const Records m = busy_database(path, bs, central);
            Salvaged s = salvage(path);
            EXPECT_EQ(diff(s.records, m), "");
            EXPECT_EQ(s.reports.size(), 0u) << s.dump();
            EXPECT_EQ(s.block_size, bs);
            EXPECT_EQ(s.guessed, 0);
            EXPECT_EQ(s.stats.directory_used, 1);
            EXPECT_EQ(s.stats.scanned_records, 0);

            // Without the header every bucket comes from the scan, and the
            // old copies of split buckets (with records deleted or replaced
            // since) are told apart from the buckets that replaced them.
            Bytes f = vt::read_file(path);
            std::memset(f.data(), 0, static_cast<size_t>(bs));
            vt::write_file(path, f);
            s = salvage(path);
            EXPECT_EQ(diff(s.records, m), "");
            EXPECT_EQ(s.stats.directory_used, 0);
            EXPECT_EQ(s.block_size, bs);
            EXPECT_EQ(s.guessed, 1);
            EXPECT_EQ(s.lost(), 1) << s.dump();
            EXPECT_TRUE(s.mentions(0, true, "not a vesk header")) << s.dump();
            old_copies += s.stats.stale_records;
        }
    }
    EXPECT_GT(old_copies, 0); // the files held old copies that had to be told apart
}

#ifndef _WIN32
TEST(Salvage, FilesLeftByEachCrashWindowOfTheWriteThroughOrder) {
    vt::TempDir dir;
    const std::string path = dir.file("crash.db");
    {
        SCOPED_TRACE("an appending store killed before its header write");
        const vt::CrashFile c = vt::append_cut_before_header(path);
        ASSERT_TRUE(c.made);
        // The library itself refuses the bucket that names the record.
        vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_ERRORS, 0, nullptr);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(vesk_fetch(db, D(c.key)).dptr, nullptr);
        EXPECT_EQ(vesk_errno, VESK_ERR_DAMAGED);
        vesk_close(db);
        const Salvaged s = salvage(path);
        EXPECT_EQ(diff(s.records, c.readable), "");
        EXPECT_EQ(s.lost(), 0) << s.dump();
        EXPECT_EQ(s.notes(), 1) << s.dump();
        ASSERT_EQ(s.reports.size(), 1u);
        EXPECT_EQ(s.reports[0].key, c.key);
        EXPECT_NE(s.reports[0].what.find("past next_block"), std::string::npos) << s.dump();
    }
    {
        SCOPED_TRACE("a split killed between its directory write and its header write");
        const vt::CrashFile c = vt::split_cut_before_header(path);
        ASSERT_TRUE(c.made);
        const Salvaged s = salvage(path);
        EXPECT_EQ(diff(s.records, c.readable), "");
        EXPECT_EQ(s.lost(), 0) << s.dump();
        EXPECT_GE(s.notes(), 1);
        for (const Report &r : s.reports) EXPECT_NE(r.what.find("past next_block"), std::string::npos) << r.what;
        EXPECT_EQ(s.stats.scanned_records, 0);
    }
    struct Creation {
        vt::FaultIo::Action action;
        const char *name;
        long long lost;
    };
    for (const Creation &k : {Creation{vt::FaultIo::STOP_BEFORE, "before its write", 1},
                              Creation{vt::FaultIo::STOP_HALFWAY, "half-way through its write", 1},
                              Creation{vt::FaultIo::NONE, "not at all", 0}}) {
        SCOPED_TRACE(std::string("a creation killed ") + k.name);
        ASSERT_TRUE(vt::creation_cut(path, k.action));
        const Salvaged s = salvage(path);
        EXPECT_TRUE(s.records.empty());
        EXPECT_GE(s.lost(), k.lost) << s.dump();
        if (k.lost == 0) {
            EXPECT_EQ(s.reports.size(), 0u) << s.dump();
        }
    }
}
#endif

// A sound file of several buckets, and the bucket and slot to damage: the
// first bucket in the directory with at least two records.
struct Target {
    Bytes image;
    Records records;
    int32_t dir = 0, entries = 0, bucket = 0, other = 0; // other: a bucket named by the last entry
    std::vector<std::pair<int64_t, std::string>> slots;  // offset and key of the bucket's occupied slots
};

Target several_buckets(const std::string &path) {
    Target t;
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    EXPECT_NE(db, nullptr);
    for (int i = 0; i < 400; i++) {
        const std::string k = vt::numbered("key", i), v(static_cast<size_t>(1 + i % 37), 'v');
        vesk_store(db, D(k), D(v), VESK_STORE_INSERT);
        t.records[k] = v;
    }
    vesk_close(db);
    t.image = vt::read_file(path);
    t.dir = vt::le32(t.image, 8);
    t.entries = vt::le32(t.image, 12) / 4;
    t.other = vt::le32(t.image, static_cast<size_t>(t.dir + 4 * (t.entries - 1)));
    for (int e = 0; e < t.entries && t.slots.size() < 2; e++) {
        t.bucket = vt::le32(t.image, static_cast<size_t>(t.dir + 4 * e));
        t.slots.clear();
        for (int s = 0; s < 22; s++) {
            const size_t slot = static_cast<size_t>(t.bucket + 60 + 20 * s);
            if (vt::le32(t.image, slot) == -1) continue;
            const size_t at = static_cast<size_t>(vt::le32(t.image, slot + 8));
            const size_t len = static_cast<size_t>(vt::le32(t.image, slot + 12));
            t.slots.emplace_back(static_cast<int64_t>(slot), std::string(t.image.begin() + static_cast<long>(at),
                                                                         t.image.begin() + static_cast<long>(at + len)));
        }
    }
    return t;
}

TEST(Salvage, BucketDamageCostsTheDamagedRecordsOnly) {
    vt::TempDir dir;
    const std::string path = dir.file("d.db");
    const Target t = several_buckets(path);
    ASSERT_GE(t.slots.size(), 2u);
    ASSERT_NE(t.other, t.bucket);
    const int64_t slot = t.slots[0].first;
    const std::string slot_key = t.slots[0].second;
    auto put = [](int64_t offset, int32_t value) {
        return [=](Bytes &f) { vt::put_le32(f, static_cast<size_t>(offset), value); };
    };
    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
        std::vector<std::string> missing; // records the salvage cannot give
        long long lost_at;                // offset of the one lost report (-2: none)
        const char *word;                 // in the report at the bucket or the lost report
    };
    const int64_t last_entry = t.dir + 4 * (t.entries - 1);
    const std::vector<Case> cases = {
        {"count", put(t.bucket + 56, 999), {}, -2, "count 999"},
        {"av_count too large", put(t.bucket, 1000), {}, -2, "av_count 1000"},
        {"av_count negative", put(t.bucket, -3), {}, -2, "av_count -3"},
        {"bucket_bits", put(t.bucket + 52, 40), {}, -2, "bucket_bits 40"},
        {"data_pointer out of the file", put(slot + 8, 1 << 27), {slot_key}, slot, "past the end of the file"},
        {"data_pointer negative", put(slot + 8, -512), {slot_key}, slot, "before the end of the header block"},
        {"key_size past the file", put(slot + 12, 1 << 30), {slot_key}, slot, "past the end of the file"},
        {"sizes that overflow 32 bits", [&](Bytes &f) { put(slot + 12, INT32_MAX)(f), put(slot + 16, INT32_MAX)(f); },
         {slot_key}, slot, "past the end of the file"},
        {"negative size", put(slot + 16, -1), {slot_key}, slot, "negative size"},
        {"hash", put(slot, 12345), {slot_key}, slot, "does not have the slot's hash"},
        {"impossible hash", put(slot, -7), {slot_key}, slot, "impossible hash"},
        // The bucket no entry names any more is found by the scan.
        {"directory entry outside the file", put(last_entry, 1 << 28), {}, last_entry, "not inside the file"},
        {"directory entry in the header block", put(last_entry, 100), {}, last_entry, "not inside the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = t.image;
        c.damage(f);
        vt::write_file(path, f);
        const Salvaged s = salvage(path);
        Records want = t.records;
        for (const std::string &k : c.missing) want.erase(k);
        EXPECT_EQ(diff(s.records, want), "");
        if (c.lost_at == -2) {
            EXPECT_EQ(s.lost(), 0) << s.dump();
            EXPECT_TRUE(s.mentions(t.bucket, false, c.word)) << s.dump();
        } else {
            EXPECT_EQ(s.lost(), 1) << s.dump();
            EXPECT_TRUE(s.mentions(c.lost_at, true, c.word)) << s.dump();
        }
    }

    // A bucket overwritten with other bytes: one report for the bucket, and
    // every other bucket's records.  (Its own may come back from an old copy
    // of a split bucket, and are said to.)
    Bytes f = t.image;
    std::memset(f.data() + t.bucket, 0x5a, 512);
    vt::write_file(path, f);
    const Salvaged s = salvage(path);
    EXPECT_TRUE(s.mentions(t.bucket, true, "no bucket image")) << s.dump();
    EXPECT_EQ(s.lost(), 1) << s.dump();
    for (const auto &[k, v] : s.records) EXPECT_EQ(t.records.at(k), v);
    Records others = t.records;
    for (const auto &sl : t.slots) others.erase(sl.second);
    for (const auto &[k, v] : others) EXPECT_EQ(s.records.count(k), 1u) << k;
    EXPECT_EQ(s.stats.scanned_records, static_cast<long long>(s.records.size() - others.size()));

    // A file cut short: the records past the cut are skipped, the rest kept.
    vt::write_file(path, Bytes(t.image.begin(), t.image.begin() + static_cast<long>(t.image.size() * 2 / 3)));
    const Salvaged cut = salvage(path);
    EXPECT_GT(cut.lost(), 0);
    EXPECT_GT(cut.records.size(), t.records.size() / 3);
    for (const auto &[k, v] : cut.records) EXPECT_EQ(t.records.at(k), v);
}

TEST(Salvage, AKeyMetTwiceKeepsTheCopyTheDirectoryNames) {
    vt::TempDir dir;
    const std::string path = dir.file("twice.db");
    const Target t = several_buckets(path);
    ASSERT_GE(t.slots.size(), 2u);
    // A copy of the bucket past the end of the file, one slot of which names
    // another content of its key, written after it.
    Bytes f = t.image;
    f.resize(std::max<size_t>(f.size(), static_cast<size_t>(vt::le32(f, 28)))); // past the space handed out
    const int64_t copy = static_cast<int64_t>(f.size());
    f.insert(f.end(), t.image.begin() + t.bucket, t.image.begin() + t.bucket + 512);
    const int64_t slot = copy + (t.slots[1].first - t.bucket);
    const std::string key = t.slots[1].second;
    const std::string other = key + "another content";
    vt::put_le32(f, static_cast<size_t>(slot + 8), static_cast<int32_t>(f.size()));
    vt::put_le32(f, static_cast<size_t>(slot + 16), static_cast<int32_t>(other.size() - key.size()));
    f.insert(f.end(), other.begin(), other.end());
    vt::write_file(path, f);

    const Salvaged s = salvage(path);
    EXPECT_EQ(diff(s.records, t.records), "");
    EXPECT_EQ(s.lost(), 0) << s.dump();
    EXPECT_EQ(s.stats.images, 1);
    EXPECT_EQ(s.stats.duplicates, static_cast<long long>(t.slots.size()));
    EXPECT_TRUE(s.mentions(slot, false, "a different content")) << s.dump();
    EXPECT_TRUE(s.mentions(copy + (t.slots[0].first - t.bucket), false, "the same content")) << s.dump();
    for (const Report &r : s.reports)
        if (r.offset == slot) {
            EXPECT_EQ(r.key, key);
        }
}

// Reads that touch [from, to) of any file fail with EIO, through the
// library's table of file operations, for as long as the object lives.
class BadSectors {
public:
    BadSectors(int64_t from, int64_t to) {
        from_ = from;
        to_ = to;
        system_ = _vesk_io_system();
        ops_ = *system_;
        ops_.pread = pread;
        before_ = _vesk_io_replace(&ops_);
    }
    ~BadSectors() { _vesk_io_replace(before_ == system_ ? nullptr : before_); }
    BadSectors(const BadSectors &) = delete;
    BadSectors &operator=(const BadSectors &) = delete;

private:
    static long long pread(void *, int fd, void *buf, size_t n, long long off) {
        if (off < to_ && off + static_cast<long long>(n) > from_) {
            errno = EIO;
            return -1;
        }
        return system_->pread(system_->ctx, fd, buf, n, off);
    }
    static inline int64_t from_ = 0, to_ = 0;
    static inline const vesk_io_ops *system_ = nullptr;
    vesk_io_ops ops_{};
    const vesk_io_ops *before_ = nullptr;
};

TEST(Salvage, ReadErrorsCostOnlyWhatTheyCover) {
    vt::TempDir dir;
    const std::string path = dir.file("bad.db");
    const Target t = several_buckets(path);
    ASSERT_GE(t.slots.size(), 2u);
    Records others = t.records;
    for (const auto &sl : t.slots) others.erase(sl.second);
    {
        // One bucket's bytes: its records are lost, and the scan says where.
        BadSectors bad(t.bucket, t.bucket + 512);
        const Salvaged s = salvage(path);
        EXPECT_TRUE(s.mentions(t.bucket, true, "cannot be read (" + std::string(std::strerror(EIO)) + "): skipped"))
            << s.dump();
        EXPECT_TRUE(s.mentions(t.bucket, true, "512 bytes from here cannot be read")) << s.dump();
        EXPECT_EQ(s.lost(), 2) << s.dump();
        for (const auto &[k, v] : others) EXPECT_EQ(s.records.count(k), 1u) << k;
        for (const auto &[k, v] : s.records) EXPECT_EQ(t.records.at(k), v);
    }
    {
        // The header: the block size is guessed and every bucket found.
        BadSectors bad(0, 64);
        const Salvaged s = salvage(path);
        EXPECT_TRUE(s.mentions(0, true, "header cannot be read")) << s.dump();
        EXPECT_EQ(s.guessed, 1);
        EXPECT_EQ(diff(s.records, t.records), "");
    }
}

// Files no writer makes: every salvage ends, reads nothing outside the file
// or a buffer, and hands over only records whose keys have their slots' hash.
TEST(Salvage, HostileFilesEndInBoundedWork) {
    vt::TempDir dir;
    const std::string path = dir.file("h.db");
    const Target t = several_buckets(path);
    auto with = [&](std::initializer_list<std::pair<int64_t, int32_t>> fields) {
        Bytes f = t.image;
        for (const auto &[off, v] : fields) vt::put_le32(f, static_cast<size_t>(off), v);
        return f;
    };
    std::vector<Bytes> files = {
        {},
        Bytes(51, 0xff),
        with({{12, 1 << 30}, {16, 28}}),                    // a directory of 2^30 bytes
        with({{12, 4 << 20}, {16, 20}, {8, 512}}),          // of 4 MB, in a file of 40 KB
        with({{t.dir, 512}, {t.dir + 4, 1024}}),            // entries naming the header and the directory
        with({{40, 20000}}),                                // the avail chain in the middle of a bucket
        with({{t.bucket + 56, INT32_MIN}, {t.bucket, INT32_MAX}}),
        with({{4, 1 << 28}, {20, 1 << 28}}),                // a block size larger than the file
        with({{4, 1 << 28}, {20, 1 << 28}, {24, vesk_bucket_elems_for(1 << 28)}, {32, vesk_avail_size_for(1 << 28)}}),
    };
    // Whole directories of one bucket, and random words over the sound file.
    Bytes one = t.image;
    for (int e = 0; e < t.entries; e++) vt::put_le32(one, static_cast<size_t>(t.dir + 4 * e), t.bucket);
    files.push_back(one);
    uint32_t r = 99;
    auto next = [&r] { return r = r * 1664525u + 1013904223u; };
    for (int n = 0; n < 300; n++) {
        Bytes f = t.image;
        for (int w = 1 + static_cast<int>(next() % 12); w > 0; w--) {
            const size_t off = (next() % (f.size() / 4)) * 4;
            const int32_t values[] = {-1, 0, 1, INT32_MAX, INT32_MIN, static_cast<int32_t>(next()),
                                      static_cast<int32_t>(f.size()), 512};
            vt::put_le32(f, off, values[next() % 8]);
        }
        files.push_back(std::move(f));
    }
    for (int n = 0; n < 20; n++) {
        Bytes f(512 * (1 + next() % 40));
        for (auto &b : f) b = static_cast<unsigned char>(next() >> 24);
        files.push_back(std::move(f));
    }
    // Words that pass the first look at a bucket at every fourth offset, after
    // a database of 64 KB blocks: the scan falls back to block-aligned
    // offsets instead of a block's work per offset.
    {
        const std::string big = dir.file("big.db");
        vesk_file_info *db = vesk_open(big.c_str(), 65536, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        vesk_close(db);
        Bytes f = vt::read_file(big);
        f.resize(4 * 65536);
        for (int w = 0; w < (4 << 20) / 4; w++) f.insert(f.end(), {1, 0, 0, 0});
        vt::write_file(big, f);
        const Salvaged s = salvage(big);
        EXPECT_TRUE(s.records.empty());
        EXPECT_NE(s.dump().find("only block-aligned offsets are scanned"), std::string::npos) << s.dump();
    }
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        vt::write_file(path, files[i]);
        const Salvaged s = salvage(path);
        for (const auto &[k, v] : s.records) {
            // A record handed over is one of the sound file's, or (when a
            // random word fell inside a content) one of its keys.
            EXPECT_TRUE(t.records.count(k) != 0 || k.empty()) << k;
        }
        if (testing::Test::HasFailure()) break;
    }
}

} // namespace
