// test_check.cpp - the structural check: silent on sound files and handles,
// and one report (with the right offset) for each kind of damage, without
// ending the process or writing to the file; the check of a file without a
// handle; the figures of a file's space.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hashkeys.h"
#include "testutil.h"
#include "veskcheck.h"
#include "vesksys.h"

using vt::D;

namespace {

struct Report {
    long long offset;
    std::string what;
};

void collect(void *ctx, long long offset, const char *what) {
    static_cast<std::vector<Report> *>(ctx)->push_back(Report{offset, what});
}

std::vector<Report> check(vesk_file_info *db, int read_records = 1, vesk_check_stats *stats = nullptr) {
    std::vector<Report> out;
    const int n = _vesk_check_stats(db, read_records, collect, &out, stats);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

std::string dump(const std::vector<Report> &r) {
    std::string s;
    for (auto &p : r) s += std::to_string(p.offset) + ": " + p.what + "\n";
    return s;
}

bool mentions(const std::vector<Report> &r, const std::string &word, long long offset = -2) {
    for (auto &p : r)
        if (p.what.find(word) != std::string::npos && (offset == -2 || p.offset == offset)) return true;
    return false;
}

// A database with splits, a doubled directory, deletes and replacements.
class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("c.db");
        // Positioned I/O: the tests rewrite and cut the file behind the handle,
        // which a mapped handle may not survive.
        db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW | VESK_OPEN_NOMAP, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 2400; i++) {
            std::string k = "key" + std::to_string(i), v(static_cast<size_t>(i % 37), 'v');
            ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0);
        }
        for (int i = 0; i < 2400; i += 4) ASSERT_EQ(vesk_delete(db, D("key" + std::to_string(i))), 0);
        for (int i = 1; i < 2400; i += 8) ASSERT_EQ(vesk_store(db, D("key" + std::to_string(i)), D("x"), 1), 0);
    }
    void TearDown() override {
        if (db) vesk_close(db);
    }
    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
};

} // namespace

TEST_F(CheckTest, SoundDatabaseHasNoProblemsAndCountsItsStructures) {
    vesk_check_stats st{};
    auto r = check(db, 1, &st);
    EXPECT_TRUE(r.empty()) << dump(r);
    EXPECT_EQ(st.records, 1800);
    EXPECT_GT(st.buckets, 1);
    EXPECT_GT(st.dir_bits, 7);
    EXPECT_EQ(st.dir_entries, 1 << st.dir_bits);
    EXPECT_EQ(st.file_size, vt::file_size(path));
    EXPECT_GT(st.free_bytes, 0);
    EXPECT_GE(st.unlisted_bytes, 0);
    r = check(db, 0);
    EXPECT_TRUE(r.empty()) << dump(r);
    vesk_close(db);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    r = check(db, 1);
    EXPECT_TRUE(r.empty()) << dump(r);
}

namespace {

// Byte positions in a file image of block size 512.
struct Image {
    std::vector<unsigned char> b;
    int32_t at(size_t off) const { return vt::le32(b, off); }
    int32_t dir() const { return at(8); }
    int32_t next_block() const { return at(28); }
    int elems() const { return at(24); }
    int32_t bucket(int entry) const { return at(static_cast<size_t>(dir() + 4 * entry)); }
    size_t slot(int32_t bucket, int s) const { return static_cast<size_t>(bucket + 60 + 20 * s); }
    bool used(int32_t bucket, int s) const { return at(slot(bucket, s)) != -1; }
};

} // namespace

// Each row damages one structure of the file behind a reader handle and expects the check to name that damage at that offset.
TEST_F(CheckTest, EachKindOfDamageIsReportedWhereItIs) {
    vesk_close(db);
    db = nullptr;
    const Image sound{vt::read_file(path)};
    // b0: the first bucket holding a key that stands past its home slot
    // (whose home slot is then occupied).
    int32_t b0 = 0;
    int full = -1, empty = -1, moved = -1;
    for (int i = 0; i < (1 << sound.at(16)) && moved < 0; i++) {
        b0 = sound.bucket(i);
        full = empty = -1;
        for (int s = 0; s < sound.elems(); s++) {
            if (sound.used(b0, s) && full < 0) full = s;
            if (!sound.used(b0, s) && empty < 0) empty = s;
            if (sound.used(b0, s) && sound.at(sound.slot(b0, s)) % sound.elems() != s && moved < 0) moved = s;
        }
    }
    ASSERT_GE(full, 0);
    ASSERT_GE(empty, 0);
    ASSERT_GE(moved, 0) << "the fixture needs a key that was probed past its home slot";
    const int moved_home = sound.at(sound.slot(b0, moved)) % sound.elems();
    int other = -1; // a bucket other than b0, by its first directory entry
    for (int i = 0; i < (1 << sound.at(16)) && other < 0; i++)
        if (sound.bucket(i) != b0) other = i;
    ASSERT_GE(other, 0);
    int b0_first = 0;
    while (sound.bucket(b0_first) != b0) b0_first++;

    struct Case {
        const char *name;
        std::function<long long(Image &)> damage; // returns the offset the report must carry
        const char *word;
    };
    const std::vector<Case> cases = {
        {"count", [&](Image &m) { vt::put_le32(m.b, b0 + 56, m.at(b0 + 56) + 1); return (long long)b0 + 56; },
         "count"},
        {"av_count", [&](Image &m) { vt::put_le32(m.b, b0, 7); return (long long)b0; }, "av_count"},
        {"bucket bits", [&](Image &m) { vt::put_le32(m.b, b0 + 52, m.at(b0 + 52) + 1); return (long long)m.dir() + 4 * b0_first; },
         "aligned"},
        {"key twice",
         [&](Image &m) {
             // Copy a slot over a far empty slot: the copy stays reachable
             // only when it lands in the key's own cluster, so place it there.
             const size_t from = m.slot(b0, moved_home);
             int to = moved_home;
             while (m.used(b0, to)) to = (to + 1) % m.elems();
             std::copy(m.b.begin() + from, m.b.begin() + from + 20, m.b.begin() + m.slot(b0, to));
             vt::put_le32(m.b, b0 + 56, m.at(b0 + 56) + 1);
             return -2LL;
         },
         "twice"},
        {"unreachable key",
         [&](Image &m) {
             vt::put_le32(m.b, m.slot(b0, moved_home), -1);
             vt::put_le32(m.b, b0 + 56, m.at(b0 + 56) - 1);
             return (long long)m.slot(b0, moved);
         },
         "empty slot lies between"},
        {"key in another bucket",
         [&](Image &m) {
             // Key bytes stay; only the hash moves it to another bucket's range.
             const int32_t h = (other << (31 - m.at(16))) + m.elems();
             vt::put_le32(m.b, m.slot(b0, full), h + full - h % m.elems());
             return (long long)m.slot(b0, full);
         },
         "another bucket"},
        {"record outside",
         [&](Image &m) { vt::put_le32(m.b, m.slot(b0, full) + 8, m.next_block()); return (long long)m.slot(b0, full); },
         "outside"},
        {"records overlap",
         [&](Image &m) {
             int second = full + 1;
             while (!m.used(b0, second) || m.at(m.slot(b0, second) + 12) + m.at(m.slot(b0, second) + 16) == 0) second++;
             vt::put_le32(m.b, m.slot(b0, second) + 8, m.at(m.slot(b0, full) + 8));
             return -2;
         },
         "overlaps"},
        {"key_start",
         [&](Image &m) { m.b[m.slot(b0, full) + 4] ^= 0x40; return (long long)m.slot(b0, full); }, "key_start"},
        {"slot hash not the key's",
         [&](Image &m) {
             // The same home slot, so nothing but the record's key shows it.
             vt::put_le32(m.b, m.slot(b0, full), m.at(m.slot(b0, full)) + m.elems());
             return (long long)m.slot(b0, full);
         },
         "not the hash of the record's key"},
        {"directory entry outside",
         [&](Image &m) { vt::put_le32(m.b, static_cast<size_t>(m.dir() + 4 * 3), 0); return (long long)m.dir() + 12; },
         "outside"},
        {"bucket named twice",
         [&](Image &m) {
             // The first entry of another bucket's run, away from b0's run, names b0.
             int j = 0;
             while (m.bucket(j) == b0 || m.bucket(j + 1) != m.bucket(j) || (j > 0 && m.bucket(j - 1) == b0)) j++;
             vt::put_le32(m.b, static_cast<size_t>(m.dir() + 4 * j), b0);
             return -2LL;
         },
         "not consecutive"},
        {"directory of overlapping buckets",
         [&](Image &m) {
             // Every entry names its own bucket, 12 bytes past the last one:
             // more buckets than the file could hold; the check stops there.
             for (int i = 0; i < (1 << m.at(16)); i++)
                 vt::put_le32(m.b, static_cast<size_t>(m.dir() + 4 * i), 1024 + 12 * i);
             return -2LL;
         },
         "more buckets than the file can hold"},
        {"free chunk outside",
         [&](Image &m) {
             vt::put_le32(m.b, b0, 1);
             vt::put_le32(m.b, b0 + 4, 100);
             vt::put_le32(m.b, b0 + 8, m.next_block() - 50);
             return (long long)b0 + 4;
         },
         "outside"},
        {"file cut short",
         [&](Image &m) {
             m.b.resize(static_cast<size_t>(m.bucket(other)) + 100);
             return -2;
         },
         "past the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image m = sound;
        const long long where = c.damage(m);
        vt::write_file(path, sound.b);
        db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | VESK_OPEN_NOLOCK, 0, nullptr);
        ASSERT_NE(db, nullptr) << vesk_strerror(vesk_errno);
        vt::write_file(path, m.b);
        auto r = check(db);
        EXPECT_TRUE(mentions(r, c.word, where)) << dump(r);
        EXPECT_EQ(vt::read_file(path), m.b) << "the check wrote to the file";
        vesk_close(db);
        db = nullptr;
    }
    vt::write_file(path, sound.b);
}

// Header damage behind a live handle: the file's header is judged on its
// own, and the handle's image no longer matches it.
TEST_F(CheckTest, HeaderDamageBehindTheHandle) {
    const auto sound = vt::read_file(path);
    struct Case {
        size_t offset;
        int32_t value;
        const char *word;
    } cases[] = {
        {0, 0x12345678, "magic"},       {4, 1000, "block size"},   {24, 5, "bucket_elems"},
        {32, 7, "avail.size"},          {36, 59, "avail.count"},   {12, 4096, "dir_size"},
        {28, 12345, "next_block"},      {40, 100, "chain head"},   {8, 1 << 30, "directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        auto m = sound;
        vt::put_le32(m, c.offset, c.value);
        vt::write_file(path, m);
        auto r = check(db);
        EXPECT_TRUE(mentions(r, c.word, static_cast<long long>(c.offset))) << dump(r);
    }
    vt::write_file(path, sound);
    EXPECT_TRUE(check(db).empty());
    vt::write_file(path, std::vector<unsigned char>(sound.begin(), sound.begin() + 30));
    EXPECT_TRUE(mentions(check(db), "shorter than a header", 0));
    vt::write_file(path, sound);
}

// The handle's own state between calls.
TEST_F(CheckTest, HandleStateProblems) {
    ASSERT_TRUE(check(db).empty());
    ASSERT_NE(db->bucket_cache, nullptr);
    db->bucket_changed = 1;
    EXPECT_TRUE(mentions(check(db), "bucket_changed", -1));
    db->bucket_changed = 0;

    cache_elem *cur = db->cache_entry;
    cache_elem *other = cur == &db->bucket_cache[0] ? &db->bucket_cache[1] : &db->bucket_cache[0];
    const auto saved = *other;
    other->ca_adr = cur->ca_adr;
    EXPECT_TRUE(mentions(check(db), "same bucket"));
    other->ca_adr = 0;
    other->ca_changed = 1;
    EXPECT_TRUE(mentions(check(db), "changed but holds no bucket"));
    *other = saved;

    db->bucket = other->ca_bucket;
    EXPECT_TRUE(mentions(check(db), "current cache entry's image"));
    db->bucket = cur->ca_bucket;

    // A stale image and a stale cached record.
    ASSERT_NE(cur->ca_adr, 0);
    ASSERT_EQ(vesk_exists(db, D("key1")), 1); // key1's record is now cached
    cur = db->cache_entry;
    ASSERT_NE(cur->ca_data.elem_loc, -1);
    cur->ca_data.dptr[0] ^= 1;
    EXPECT_TRUE(mentions(check(db), "cached record differs"));
    cur->ca_data.dptr[0] ^= 1;
    cur->ca_bucket->h_table[cur->ca_data.elem_loc].data_size++;
    auto r = check(db);
    EXPECT_TRUE(mentions(r, "image differs", cur->ca_adr)) << dump(r);
    EXPECT_TRUE(mentions(r, "cached record does not match")) << dump(r);
    cur->ca_bucket->h_table[cur->ca_data.elem_loc].data_size--;

    db->dir[1] ^= 1;
    EXPECT_TRUE(mentions(check(db), "in-memory directory differs"));
    db->dir[1] ^= 1;
    db->header->avail.count++;
    EXPECT_TRUE(mentions(check(db), "in-memory header differs", 0));
    db->header->avail.count--;
    EXPECT_TRUE(check(db).empty());
}

namespace {

// A new database of block size 512 with records of many sizes, half of them
// then deleted: the released chunks overflow the header's table into avail
// blocks.  Returned open (null when it cannot be made).
vesk_file_info *make_chain_db(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) return nullptr;
    auto key = [](int i) {
        std::string k = "k";
        return k.append(std::to_string(i));
    };
    for (int i = 0; i < 400; i++)
        EXPECT_EQ(vesk_store(db, D(key(i)), D(std::string(static_cast<size_t>(30 + i * 7 % 700), 'c')), 1), 0);
    for (int i = 0; i < 400; i += 2) EXPECT_EQ(vesk_delete(db, D(key(i))), 0);
    return db;
}

} // namespace

// A cyclic avail chain and an over-full avail block are reported, and the
// walk stops.
TEST(Check, AvailChainDamage) {
    vt::TempDir dir;
    const std::string path = dir.file("chain.db");
    vesk_file_info *db = make_chain_db(path);
    ASSERT_NE(db, nullptr);
    vesk_check_stats st{};
    auto r = check(db, 1, &st);
    ASSERT_TRUE(r.empty()) << dump(r);
    ASSERT_GE(st.avail_blocks, 1);
    vesk_close(db);

    const auto sound = vt::read_file(path);
    const int32_t head = vt::le32(sound, 40);
    for (int variant = 0; variant < 2; variant++) {
        auto m = sound;
        if (variant == 0) vt::put_le32(m, static_cast<size_t>(head) + 8, head); // the head links to itself
        else vt::put_le32(m, static_cast<size_t>(head) + 4, 58 / 2 + 2);       // one entry more than it holds
        vt::write_file(path, m);
        db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        ASSERT_NE(db, nullptr);
        r = check(db);
        if (variant == 0) EXPECT_TRUE(mentions(r, "returns to the block", head + 8)) << dump(r);
        else EXPECT_TRUE(mentions(r, "avail block count", head + 4)) << dump(r);
        vesk_close(db);
    }
}

// Distinct keys may share their hash, length and first four bytes: only their
// full keys tell them apart, in the quick check as in the full one.  A slot
// copied into the same cluster is still a key stored twice in both.
TEST(Check, KeysSharingEveryProbeFieldAreNotDuplicates) {
    vt::TempDir dir;
    const std::string path = dir.file("same.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (uint32_t v = 0; v < 5; v++) ASSERT_EQ(vesk_store(db, D(vt::same_hash_key(v)), D("c"), 1), 0);
    for (int read_records : {0, 1}) {
        auto r = check(db, read_records);
        EXPECT_TRUE(r.empty()) << "read_records " << read_records << "\n" << dump(r);
    }
    vesk_close(db);

    // The five keys stand in one cluster of the only bucket (at 1024); the
    // slot after it receives a copy of the cluster's first slot.
    auto m = vt::read_file(path);
    const int elems = vt::le32(m, 24);
    const size_t bucket = 1024;
    int first = _vesk_hash(D(vt::same_hash_key(0))) % elems;
    size_t from = bucket + 60 + 20 * static_cast<size_t>(first);
    size_t to = bucket + 60 + 20 * static_cast<size_t>((first + 5) % elems);
    ASSERT_EQ(vt::le32(m, to), -1);
    std::copy(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(from) + 20,
              m.begin() + static_cast<long>(to));
    vt::put_le32(m, bucket + 56, 6);
    vt::write_file(path, m);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    for (int read_records : {0, 1}) {
        auto r = check(db, read_records);
        EXPECT_TRUE(mentions(r, "twice", static_cast<long long>(std::max(from, to)))) << "read_records " << read_records << "\n" << dump(r);
    }
    vesk_close(db);
}

// An empty record (empty key, empty content) takes no space, so its slot may
// point past the physical end of the file, where space was handed out but
// never written: there is nothing to read and nothing wrong.
TEST(Check, AnEmptyRecordPastTheFileEndIsSound) {
    vt::TempDir dir;
    const std::string path = dir.file("empty.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D(""), D(""), 1), 0);
    vesk_close(db);
    auto m = vt::read_file(path);
    ASSERT_EQ(m.size(), 3072u);
    const size_t bucket = 2048;
    const size_t slot = bucket + 60 + 20 * static_cast<size_t>(_vesk_hash(D("")) % 48);
    ASSERT_EQ(vt::le32(m, slot + 12), 0);
    vt::put_le32(m, slot + 8, 3500); // inside next_block (4096), past the end of the file
    vt::write_file(path, m);
    db = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    for (int read_records : {0, 1}) {
        auto r = check(db, read_records);
        EXPECT_TRUE(r.empty()) << "read_records " << read_records << "\n" << dump(r);
    }
    EXPECT_EQ(vt::take(vesk_fetch(db, D(""))), "");
    vesk_close(db);
}

namespace {

// The checks of a file alone, through a read-only descriptor of their own.
std::vector<Report> check_file(const std::string &path, vesk_check_stats *stats = nullptr) {
    std::vector<Report> out;
    const int fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    const int n = _vesk_check_file(fd, 1, collect, &out, stats);
    vesk_sys::close_file(fd);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

int figures_of(const std::string &path, vesk_check_figures &f, std::vector<Report> &notes) {
    const int fd = vesk_sys::open_file(path.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    const int n = _vesk_check_figures(fd, &f, collect, &notes);
    vesk_sys::close_file(fd);
    return n;
}

} // namespace

// Without a handle the check sees in a sound file what it sees behind one,
// and checks a file whose header vesk_open refuses structure by structure.
TEST_F(CheckTest, AFileIsCheckedWithoutAHandle) {
    vesk_check_stats behind{}, alone{};
    ASSERT_TRUE(check(db, 1, &behind).empty());
    vesk_close(db);
    db = nullptr;
    auto r = check_file(path, &alone);
    EXPECT_TRUE(r.empty()) << dump(r);
    EXPECT_EQ(alone.file_size, behind.file_size);
    EXPECT_EQ(alone.buckets, behind.buckets);
    EXPECT_EQ(alone.records, behind.records);
    EXPECT_EQ(alone.record_bytes, behind.record_bytes);
    EXPECT_EQ(alone.free_bytes, behind.free_bytes);
    EXPECT_EQ(alone.unlisted_bytes, behind.unlisted_bytes);

    const auto sound = vt::read_file(path);
    const int32_t dir = vt::le32(sound, 8);
    struct Case {
        size_t offset;
        int32_t value;
        long long where; // offset of the report
        const char *word;
    } cases[] = {
        {0, 0x12345678, 0, "magic"},
        {24, 5, 24, "bucket_elems"},
        {16, 3, 12, "dir_size"},
        {28, 512, 28, "next_block"},
        // The header is sound; the directory names a bucket outside the file's space.
        {static_cast<size_t>(dir) + 12, 0, dir + 12, "outside"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        auto m = sound;
        vt::put_le32(m, c.offset, c.value);
        vt::write_file(path, m);
        vesk_file_info *refused = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
        EXPECT_EQ(refused, nullptr);
        if (refused != nullptr) vesk_close(refused);
        r = check_file(path);
        EXPECT_TRUE(mentions(r, c.word, c.where)) << dump(r);
        EXPECT_FALSE(mentions(r, "handle")) << dump(r);
        EXPECT_EQ(vt::read_file(path), m) << "the check wrote to the file";
    }
    vt::write_file(path, std::vector<unsigned char>(sound.begin(), sound.begin() + 30));
    EXPECT_TRUE(mentions(check_file(path), "shorter than a header", 0));
    std::vector<Report> none;
    EXPECT_EQ(_vesk_check_file(-1, 1, collect, &none, nullptr), 1);
    EXPECT_TRUE(mentions(none, "no file", -1));
}

// The figures of one bucket of known records, to the byte and the row.
TEST(CheckFigures, ASmallDatabaseOfKnownRecords) {
    vt::TempDir dir;
    const std::string path = dir.file("known.db");
    vesk_file_info *db = vesk_open(path.c_str(), 512, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    // Records of 0, 1, 2, 3, 4, 7 and 8 bytes (key + content).
    const std::pair<std::string, std::string> records[] = {{"", ""},     {"a", ""},      {"b", "c"},     {"d", "ef"},
                                                           {"gh", "ij"}, {"klm", "nopq"}, {"rstu", "vwxy"}};
    for (const auto &[k, v] : records) ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_INSERT), 0);
    vesk_check_stats st{};
    ASSERT_TRUE(check(db, 1, &st).empty());
    vesk_close(db);

    vesk_check_figures f{};
    std::vector<Report> notes;
    EXPECT_EQ(figures_of(path, f, notes), 0);
    EXPECT_TRUE(notes.empty()) << dump(notes);
    const auto img = vt::read_file(path);
    EXPECT_EQ(f.file_size, static_cast<long long>(img.size()));
    EXPECT_EQ(f.block_size, 512);
    EXPECT_EQ(f.dir_adr, vt::le32(img, 8));
    EXPECT_EQ(f.dir_size, vt::le32(img, 12));
    EXPECT_EQ(f.dir_bits, vt::le32(img, 16));
    EXPECT_EQ(f.dir_entries, f.dir_size / 4);
    EXPECT_EQ(f.bucket_size, 512);
    EXPECT_EQ(f.bucket_elems, 22);
    EXPECT_EQ(f.next_block, vt::le32(img, 28));
    EXPECT_EQ(f.header_capacity, 58);
    EXPECT_EQ(f.avail_block_len, 252);
    EXPECT_EQ(f.buckets, 1);
    EXPECT_EQ(f.records, 7);
    EXPECT_EQ(f.key_bytes, 12);
    EXPECT_EQ(f.content_bytes, 13);
    const std::vector<long long> fill(f.fill, f.fill + VESK_CHECK_FILL_ROWS);
    EXPECT_EQ(fill, (std::vector<long long>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})); // 7 of 22 slots
    std::vector<long long> sizes(f.record_sizes, f.record_sizes + VESK_CHECK_SIZE_ROWS);
    std::vector<long long> want(VESK_CHECK_SIZE_ROWS, 0);
    want[0] = 1; // 0
    want[1] = 1; // 1
    want[2] = 2; // 2-3
    want[3] = 2; // 4-7
    want[4] = 1; // 8-15
    EXPECT_EQ(sizes, want);
    // The free space agrees with the check's own count of it, and what is
    // left of next_block with the check's sweep of the regions.
    EXPECT_EQ(f.bucket_chunks + f.header_chunks + f.chain_chunks, st.bucket_free + st.header_free + st.chain_free);
    EXPECT_EQ(f.bucket_free + f.header_free + f.chain_free, st.free_bytes);
    EXPECT_EQ(f.chain_blocks, st.avail_blocks);
    EXPECT_EQ(f.next_block - f.block_size - f.dir_size - f.buckets * f.bucket_size - f.key_bytes - f.content_bytes -
                  f.chain_blocks * f.avail_block_len - f.bucket_free - f.header_free - f.chain_free,
              st.unlisted_bytes);
}

// A damaged structure the figures cannot count is left out and noted where
// it is; a bucket whose count is wrong is counted by its slots and noted.
// vesk_open takes a next_block that is no whole number of blocks, and the
// figures of such a file are whole.
TEST(CheckFigures, WhatTheyCannotCountIsLeftOutAndNoted) {
    vt::TempDir dir;
    const std::string path = dir.file("figures.db");
    vesk_file_info *db = make_chain_db(path);
    ASSERT_NE(db, nullptr);
    vesk_close(db);

    const auto sound = vt::read_file(path);
    vesk_check_figures whole{};
    std::vector<Report> notes;
    ASSERT_EQ(figures_of(path, whole, notes), 0);
    ASSERT_TRUE(notes.empty()) << dump(notes);
    ASSERT_GE(whole.chain_blocks, 1);
    const int32_t head = vt::le32(sound, 40);
    const int32_t b0 = vt::le32(sound, static_cast<size_t>(vt::le32(sound, 8)));
    const int b0_records = vt::le32(sound, static_cast<size_t>(b0) + 56);
    ASSERT_GT(b0_records, 0);

    struct Case {
        const char *name;
        size_t offset;
        int32_t value;
        long long note_at; // -1: no note
        const char *word;
        std::function<void(const vesk_check_figures &)> expect;
    };
    const std::vector<Case> cases = {
        {"impossible bucket counts", static_cast<size_t>(b0), 7, b0, "impossible counts",
         [&](const vesk_check_figures &f) {
             EXPECT_EQ(f.buckets, whole.buckets);
             EXPECT_EQ(f.records, whole.records - b0_records);
         }},
        {"bucket count", static_cast<size_t>(b0) + 56, b0_records + 1, b0 + 56, "bucket count",
         [&](const vesk_check_figures &f) { EXPECT_EQ(f.records, whole.records); }},
        {"impossible avail block count", static_cast<size_t>(head) + 4, 58 / 2 + 2, head, "impossible count",
         [&](const vesk_check_figures &f) {
             EXPECT_EQ(f.chain_blocks, 1);
             EXPECT_EQ(f.chain_chunks, 0);
         }},
        {"avail chain loop", static_cast<size_t>(head) + 8, head, head + 8, "loops back",
         [&](const vesk_check_figures &f) {
             EXPECT_EQ(f.chain_blocks, 1);
             EXPECT_EQ(f.chain_chunks, vt::le32(sound, static_cast<size_t>(head) + 4));
         }},
        {"next_block", 28, vt::le32(sound, 28) + 7, -1, "",
         [&](const vesk_check_figures &f) {
             EXPECT_EQ(f.buckets, whole.buckets);
             EXPECT_EQ(f.records, whole.records);
             EXPECT_EQ(f.chain_chunks, whole.chain_chunks);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sound;
        vt::put_le32(m, c.offset, c.value);
        vt::write_file(path, m);
        vesk_check_figures f{};
        notes.clear();
        EXPECT_GT(figures_of(path, f, notes), 0);
        if (c.note_at < 0) {
            EXPECT_TRUE(notes.empty()) << dump(notes);
        } else {
            EXPECT_EQ(notes.size(), 1u) << dump(notes);
            EXPECT_TRUE(mentions(notes, c.word, c.note_at)) << dump(notes);
        }
        c.expect(f);
        EXPECT_EQ(vt::read_file(path), m) << "the check wrote to the file";
    }
}
