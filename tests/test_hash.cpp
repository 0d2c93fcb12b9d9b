// test_hash.cpp - the key hash (fixed values that files depend on), where a
// key lands in the directory and its bucket, the probe of _vesk_findkey and
// the record read of _vesk_read_entry, with the reads counted.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "hashkeys.h"
#include "testutil.h"

using vt::D;

namespace {

int hash_of(const std::string &s) { return _vesk_hash(D(s)); }

// Read calls and bytes read by this process so far, from /proc/self/io.  The
// read of the file itself is counted in the next sample, so a pair of samples
// subtracts one call and the bytes of the first sample.
struct IoSample {
    long long calls = -1, bytes = -1, own = 0;
};

IoSample sample_io() {
    IoSample s;
    int fd = ::open("/proc/self/io", O_RDONLY);
    if (fd < 0) return s;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return s;
    buf[n] = '\0';
    s.own = n;
    if (const char *p = std::strstr(buf, "rchar:")) s.bytes = std::atoll(p + 6);
    if (const char *p = std::strstr(buf, "syscr:")) s.calls = std::atoll(p + 6);
    return s;
}

struct IoDelta {
    long long calls, bytes;
};

IoDelta io_since(const IoSample &a) {
    IoSample b = sample_io();
    return {b.calls - a.calls - 1, b.bytes - a.bytes - a.own};
}

class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "counts read calls through /proc/self/io, which Windows lacks (under Wine it counts Wine's own)";
#endif
        if (sample_io().calls < 0) GTEST_SKIP() << "no /proc/self/io to count reads";
        path = dir.file("lookup.db");
        // Positioned I/O: the reads counted are the engine's reads of the file.
        db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW | VESK_OPEN_NOMAP, 0644, nullptr);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override { vesk_close(db); }

    void store(const std::string &k, const std::string &v) {
        ASSERT_EQ(vesk_store(db, D(k), D(v), VESK_STORE_REPLACE), 0) << vesk_errno;
    }
    // Looks a key up and reports the read calls it took.
    int find(const std::string &k, char **dptr, long long *reads, int *hash = nullptr) {
        int h = 0;
        IoSample before = sample_io();
        int loc = _vesk_findkey(db, D(k), dptr, &h);
        *reads = io_since(before).calls;
        if (hash) *hash = h;
        return loc;
    }

    vt::TempDir dir;
    std::string path;
    vesk_file_info *db = nullptr;
};

} // namespace

TEST(Hash, FixedValues) {
    struct Case {
        std::string key;
        int hash;
    } cases[] = {
        {"abc", 1109765619},
        {"", 12345},
        {"\xE9", 878031041}, // 2057575361 if the byte were read unsigned
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^", 1257264665},
        {std::string("\x80\x83\x86\x89\x8c\x8f\x92\x95\x98\x9b\x9e\xa1\xa4\xa7\xaa\xad\xb0\xb3\xb6\xb9"
                     "\xbc\xbf\xc2\xc5\xc8\xcb\xce\xd1\xd4\xd7\xda\xdd\xe0\xe3\xe6\xe9\xec\xef\xf2\xf5"),
         1577213245},
    };
    for (const Case &c : cases) EXPECT_EQ(hash_of(c.key), c.hash) << c.key.size() << "-byte key";
    EXPECT_EQ(_vesk_hash(datum{nullptr, 0}), 12345);
}

// The hash as its definition reads, byte by byte and cut to 31 bits after
// each, against the library's over random keys of every length up to 100.
TEST(Hash, MatchesItsDefinitionByteByByte) {
    auto reference = [](const std::string &k) {
        uint32_t v = static_cast<uint32_t>(k.size()) * 0x238F13AFu;
        for (size_t i = 0; i < k.size(); i++) {
            v += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(k[i]))) << ((i % 24) * 5 % 24);
            v &= 0x7FFFFFFFu;
        }
        return static_cast<int>((v * 1103515243u + 12345u) & 0x7FFFFFFFu);
    };
    uint64_t x = 88172645463325252ULL;
    for (int len = 0; len <= 100; len++) {
        for (int round = 0; round < 20; round++) {
            std::string k(static_cast<size_t>(len), '\0');
            for (char &c : k) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            ASSERT_EQ(hash_of(k), reference(k)) << len << "-byte key";
        }
    }
}

TEST(Hash, ShiftsRepeatAfter24Bytes) {
    // Byte 24 is shifted by 0 again and byte 25 by 5: raising either by one
    // moves the sum exactly as raising byte 0 or byte 1 does.
    std::string base(30, 'a');
    auto raised = [&](size_t i) {
        std::string k = base;
        k[i]++;
        return hash_of(k);
    };
    EXPECT_EQ(raised(24), raised(0));
    EXPECT_EQ(raised(25), raised(1));
    EXPECT_EQ(raised(29), raised(5));
    EXPECT_NE(raised(23), raised(0));
}

TEST(Hash, KeyLandsInItsDirectoryEntryAndHomeSlot) {
    struct Case {
        int block_size, dir_index, slot;
    } cases[] = {{1024, 132, 3}, {512, 66, 17}};
    for (const Case &c : cases) {
        vt::TempDir dir;
        std::string path = dir.file("place.db");
        vesk_file_info *db = vesk_open(path.c_str(), c.block_size, VESK_OPEN_NEW, 0644, nullptr);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(vesk_store(db, D("abc"), D("value"), VESK_STORE_REPLACE), 0);
        EXPECT_EQ(db->bucket_dir, c.dir_index);
        vesk_close(db);

        auto f = vt::read_file(path);
        const size_t slot = 2 * static_cast<size_t>(c.block_size) + 60 + 20 * static_cast<size_t>(c.slot);
        EXPECT_EQ(vt::le32(f, slot), 1109765619) << c.block_size;
        EXPECT_EQ(std::memcmp(&f[slot + 4], "abc", 3), 0);
        EXPECT_EQ(vt::le32(f, slot + 8), 3 * c.block_size); // the bucket's own free block
        EXPECT_EQ(vt::le32(f, slot + 12), 3);
        EXPECT_EQ(vt::le32(f, slot + 16), 5);
    }
}

TEST_F(Lookup, AbsentKeyLeavesItsBucketCurrent) {
    char *dptr = reinterpret_cast<char *>(&db); // must stay untouched
    char *const sentinel = dptr;
    long long reads = 0;
    int h = 0;
    EXPECT_EQ(find("abc", &dptr, &reads, &h), -1);
    EXPECT_EQ(h, 1109765619);
    EXPECT_EQ(dptr, sentinel);
    EXPECT_EQ(db->bucket_dir, 132);
    EXPECT_EQ(db->cache_entry->ca_adr, db->dir[132]);
    EXPECT_EQ(db->bucket, db->cache_entry->ca_bucket);
    EXPECT_EQ(reads, 1); // the bucket itself, no record
}

TEST_F(Lookup, CachedRecordAnswersWithoutRead) {
    store("abc", "value");
    store("abd", "other");
    char *dptr = nullptr;
    long long reads = 0;
    // A short key whose hash, size and first bytes match is still read and compared.
    int loc = find("abc", &dptr, &reads);
    ASSERT_EQ(loc, 3);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(std::string(dptr, 5), "value");
    EXPECT_EQ(db->cache_entry->ca_data.elem_loc, 3);

    char *again = nullptr;
    EXPECT_EQ(find("abc", &again, &reads), 3);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(again, dptr);

    // Another key of the bucket is not taken for the cached one.
    EXPECT_NE(find("abd", &again, &reads), 3);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(std::string(again, 5), "other");
}

TEST_F(Lookup, KeyDifferingPastItsFirstBytesCostsOneReadThenProbing) {
    const std::string a = vt::same_hash_key(0), b = vt::same_hash_key(1), c = vt::same_hash_key(2);
    ASSERT_EQ(hash_of(a), hash_of(b));
    ASSERT_EQ(hash_of(a), hash_of(c));
    store(a, "A");
    store(b, "B");
    const int home = hash_of(a) % db->header->bucket_elems;
    ASSERT_EQ(db->bucket->h_table[home].key_size, 24);

    char *dptr = nullptr;
    long long reads = 0;
    EXPECT_EQ(find(b, &dptr, &reads), (home + 1) % 48); // a is read, then b
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(std::string(dptr, 1), "B");

    db->cache_entry->ca_data.elem_loc = -1;
    EXPECT_EQ(find(c, &dptr, &reads), -1); // both read, the next slot is empty
    EXPECT_EQ(reads, 2);

    // Same hash and size but other first bytes ("Fbm:" for "fam:", byte 0
    // down 32 and byte 1 up one): rejected without a read.
    std::string d = a;
    d[0] = static_cast<char>(d[0] - 32);
    d[1] = static_cast<char>(d[1] + 1);
    ASSERT_EQ(hash_of(d), hash_of(a));
    db->cache_entry->ca_data.elem_loc = -1;
    EXPECT_EQ(find(d, &dptr, &reads), -1);
    EXPECT_EQ(reads, 0);
}

TEST_F(Lookup, ProbeStopsAtTheFirstEmptySlot) {
    store("abc", "value");
    hash_bucket *b = db->bucket;
    b->h_table[5] = b->h_table[3]; // behind an empty slot the key is out of reach
    b->h_table[3].hash_value = -1;
    char *dptr = nullptr;
    long long reads = 0;
    EXPECT_EQ(find("abc", &dptr, &reads), -1);
    EXPECT_EQ(reads, 0);
}

TEST_F(Lookup, FullBucketIsProbedOnceRound) {
    const int elems = db->header->bucket_elems;
    for (int v = 0; v < elems; v++) store(vt::same_hash_key(static_cast<uint32_t>(v)), "x");
    ASSERT_EQ(db->bucket->count, elems);
    ASSERT_EQ(db->bucket->bucket_bits, 0);

    char *dptr = nullptr;
    long long reads = 0;
    // Every slot matches hash, size and first bytes: each record is read once.
    db->cache_entry->ca_data.elem_loc = -1;
    EXPECT_EQ(find(vt::same_hash_key(200), &dptr, &reads), -1);
    EXPECT_EQ(reads, elems);
    // No slot matches: nothing is read, and the probe still ends.
    EXPECT_EQ(find("abc", &dptr, &reads), -1);
    EXPECT_EQ(reads, 0);
    // The last key stored sits a full round from home, in the slot before it.
    db->cache_entry->ca_data.elem_loc = -1;
    const int home = hash_of(vt::same_hash_key(0)) % elems;
    EXPECT_EQ(find(vt::same_hash_key(static_cast<uint32_t>(elems - 1)), &dptr, &reads), (home + elems - 1) % elems);
    EXPECT_EQ(reads, elems);
}

// One positioned read, which leaves the descriptor's file offset where it was.
TEST_F(Lookup, RecordIsReadWithOnePositionedRead) {
    store("key", "content");
    char *dptr = nullptr;
    long long reads = 0;
    const int loc = find("key", &dptr, &reads);
    ASSERT_GE(loc, 0);
    db->cache_entry->ca_data.elem_loc = -1;

    const bucket_element &slot = db->bucket->h_table[loc];
    ::lseek(db->desc, 0, SEEK_SET);
    IoSample before = sample_io();
    char *rec = _vesk_read_entry(db, loc);
    IoDelta d = io_since(before);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.bytes, 10);
    EXPECT_EQ(::lseek(db->desc, 0, SEEK_CUR), 0) << "the read moved the file offset";
    EXPECT_GT(slot.data_pointer, 0);
    EXPECT_EQ(std::string(rec, 10), "keycontent");
    const data_cache_elem &r = db->cache_entry->ca_data;
    EXPECT_EQ(r.elem_loc, loc);
    EXPECT_EQ(r.hash_val, hash_of("key"));
    EXPECT_EQ(r.key_size, 3);
    EXPECT_EQ(r.data_size, 7);

    before = sample_io();
    EXPECT_EQ(_vesk_read_entry(db, loc), rec); // the same slot is not read again
    EXPECT_EQ(io_since(before).calls, 0);
}

TEST_F(Lookup, EmptyKeyAndContent) {
    store("", "");
    char *dptr = nullptr;
    long long reads = 0;
    const int loc = find("", &dptr, &reads);
    EXPECT_EQ(loc, 12345 % 48);
    EXPECT_EQ(reads, 0) << "a record of no bytes needs no read";
    EXPECT_NE(db->cache_entry->ca_data.dptr, nullptr);
    EXPECT_EQ(db->cache_entry->ca_data.elem_loc, loc);
    EXPECT_EQ(find("", &dptr, &reads), loc);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(find("x", &dptr, &reads), -1);
}

TEST(ReadEntryDeath, RecordCutShortIsAReadError) {
    vt::TempDir dir;
    std::string path = dir.file("short.db");
    vesk_file_info *db = vesk_open(path.c_str(), 1024, VESK_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(vesk_store(db, D("abc"), D("hello"), VESK_STORE_REPLACE), 0);
    vesk_close(db);
    ASSERT_EQ(::truncate(path.c_str(), 3072 + 5), 0); // the record stood at 3072..3079
    EXPECT_EXIT(
        {
            vesk_file_info *r = vesk_open(path.c_str(), 0, VESK_OPEN_READ, 0, nullptr);
            if (r == nullptr) std::exit(3);
            datum got = vesk_fetch(r, D("abc"));
            std::exit(got.dptr ? 4 : 5);
        },
        ::testing::ExitedWithCode(vt::FATAL_EXIT_STATUS), "vesk fatal: read error\n");
}
