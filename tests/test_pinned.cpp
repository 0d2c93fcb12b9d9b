// test_pinned.cpp - the exact bytes that seeded workloads leave in the file,
// pinned by SHA-256 at every block size.  Any change to how the engine reads,
// caches or writes must leave these digests as they are: the file format is
// fixed to the byte, on every host.
//
// Each workload stores, replaces (same and other sizes), deletes in waves
// (the header's free table spills to avail blocks and reloads them), closes
// and reopens, reorganises (record by record, and in a second run of each
// workload compactly) and goes on; the run requires that splits,
// directory doublings, spills and reloads all happened.  The random numbers
// come from a fixed generator of the test's own, so the workload is the same
// on every platform and compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sha256.h"
#include "testutil.h"
#include "veskcheck.h"

using vt::D;

namespace {

// One row of the table at the end of the file: the settings of a run and the digests it must give.
// block_size goes into the random seed and the content lengths, and ops into the range of keys as
// well as the loop counts, so changing either makes a different workload that needs new digests.
struct Workload {
    const char *name;
    int block_size;
    int cache_size; // 0: the default
    int central_free;
    int coalesce;
    // The full count applies to the stores and to the deletes after them; later loops run a half
    // or a quarter of it. With 2400 the loops make 2400, 2400, 1200, 1200 and 600 operations.
    int ops;                        // operations of each phase
    bool spills;                    // the header's table must overflow (not at 65536: it holds 8186 chunks)
    // The order must be that in which run() pushes its digests, since the tests compare by index.
    std::vector<std::string> sha;   // after: stores, churn, reopen+churn, reorganisation, final close
    // Only two digests are needed, because both runs do the same up to the rebuild and share the
    // first three entries of sha.
    std::vector<std::string> compact_sha = {}; // the same run with the compact rebuild: reorganisation, final close
};

// GoogleTest finds this by argument-dependent lookup and prints the workload's name in its
// messages instead of a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const Workload &w) { return os << w.name; }

// Drives one database file through all phases of a workload and owns its handle. All choices are
// drawn from rng_ in a fixed order, and no draw depends on what the database returns, so one more
// or one fewer draw anywhere shifts everything after it and changes the digests. The counters and
// the generator are not reset, so each object serves for one run().
class Runner {
public:
    // reorg_flags: those of the rebuild in the middle of the run.
    Runner(const Workload &w, const std::string &path, int reorg_flags)
        : w_(w), path_(path), rng_{0x5eed0000ULL + w.block_size}, reorg_flags_(reorg_flags) {}

    // Returns five digests, or fewer if an open fails, which is why callers check the size before
    // they index the result.
    std::vector<std::string> run() {
        std::vector<std::string> out;
        db_ = vesk_open(path_.c_str(), w_.block_size, VESK_OPEN_NEW, 0644, nullptr);
        if (db_ == nullptr) {
            ADD_FAILURE() << "open: " << vesk_strerror(vesk_errno);
            return out;
        }
        options();
        first_bits_ = bits();
        for (int i = 0; i < w_.ops; i++) op(850, 60, 90); // mostly new keys: splits and doublings
        // Taken while the database is still open, so this pins what has reached the file by this
        // point, not just what a close leaves there.
        out.push_back(digest());
        for (int i = 0; i < w_.ops; i++) op(200, 250, 550); // deletes in waves: spills
        for (int i = 0; i < w_.ops / 2; i++) op(700, 150, 150); // stores again: reloads
        out.push_back(digest());
        vesk_close(db_);
        // The old handle is already closed here. If this open fails, db_ becomes null and the
        // destructor does not close it a second time.
        db_ = vesk_open(path_.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        if (db_ == nullptr) {
            ADD_FAILURE() << "reopen: " << vesk_strerror(vesk_errno);
            return out;
        }
        // The options were set on the previous handle, so the new one gets them again before its
        // first operation.
        options();
        for (int i = 0; i < w_.ops / 2; i++) op(300, 300, 400);
        out.push_back(digest());
        // The rebuild draws nothing from rng_, so the operations after it are the same whichever
        // flags are used. A failure is recorded without leaving run(), and the remaining digests
        // are still collected.
        EXPECT_EQ(vesk_reorganize_with(db_, 0, reorg_flags_), 0) << vesk_strerror(vesk_errno);
        out.push_back(digest());
        for (int i = 0; i < w_.ops / 4; i++) op(400, 300, 300);
        vesk_close(db_);
        // Cleared so that the destructor does not close the handle again. The last digest is taken
        // after the close and so covers anything the close itself writes.
        db_ = nullptr;
        out.push_back(vt::sha256_hex(vt::read_file(path_)));
        EXPECT_GT(bits(), first_bits_) << "no directory doubling";
        if (w_.spills) {
            EXPECT_GT(spills_, 0) << "no avail block spilled";
            EXPECT_GT(reloads_, 0) << "no avail block reloaded";
        }
        return out;
    }
    // Closes the handle when run() is left early with the database still open.
    ~Runner() {
        if (db_) vesk_close(db_);
    }

private:
    // Needed after each open, before any operation. A cache size of 0 skips its call and keeps the
    // library's default, while the other two settings are passed on even when they are 0.
    void options() {
        int v = w_.cache_size;
        if (v) {
            EXPECT_EQ(vesk_setopt(db_, VESK_OPT_CACHE_SIZE, &v, sizeof v), 0);
        }
        v = w_.central_free;
        EXPECT_EQ(vesk_setopt(db_, VESK_OPT_CENTRAL_FREE, &v, sizeof v), 0);
        v = w_.coalesce;
        EXPECT_EQ(vesk_setopt(db_, VESK_OPT_COALESCE_BLOCKS, &v, sizeof v), 0);
    }
    int bits() const { return last_bits_; }

    // The number drawn from rng_ is only the seed of a second generator, which makes the length
    // and the bytes. The same number therefore gives the same key again, and that is how later
    // operations hit stored records. With 2400 operations there are 5400 possible numbers; those
    // whose length comes out as 0 all share the empty key.
    std::string key() {
        // A few thousand distinct keys, lengths 0 to 40, raw bytes.
        vt::SplitMix k{static_cast<uint64_t>(rng_.below(3000 + w_.ops))};
        std::string s(static_cast<size_t>(k.below(41)), '\0');
        for (char &c : s) c = static_cast<char>(k.next());
        return s;
    }
    // Of 100 picks, 70 give fewer than 120 bytes, 25 fewer than a block and 5 fewer than three
    // blocks. At block size 512 a pick of 96 allows up to 1535 bytes, so some records are larger
    // than a block.
    std::string content() {
        const int pick = rng_.below(100);
        const int len = pick < 70 ? rng_.below(120) : pick < 95 ? rng_.below(w_.block_size) : rng_.below(3 * w_.block_size);
        std::string s(static_cast<size_t>(len), '\0');
        for (char &c : s) c = static_cast<char>(rng_.next());
        return s;
    }
    // One store (new or replacing), same-size replacement or delete, in the given shares of 1000.
    void op(int store, int same_size, int del) {
        // A failed ASSERT in here leaves only this function: the test is marked as failed, the
        // operation is not counted, and run() goes on with the next one.
        const std::string k = key();
        // The shares are laid end to end. With 850, 60 and 90, picks 0 to 849 store, 850 to 909
        // replace at the same size and 910 to 999 delete.
        const int pick = rng_.below(store + same_size + del);
        if (pick < store) {
            const std::string c = content();
            ASSERT_EQ(vesk_store(db_, D(k), D(c), VESK_STORE_REPLACE), 0) << vesk_strerror(vesk_errno);
        } else if (pick < store + same_size) {
            datum old = vesk_fetch(db_, D(k));
            // A null dptr means there is no such record, and the operation then does nothing.
            if (old.dptr) {
                // The filler is constant rather than random, so that rng_ advances equally whether
                // or not the key was found.
                std::string c(static_cast<size_t>(old.dsize), 'r');
                // The fetched data belongs to the caller and has to be freed here; its size has
                // already been used.
                std::free(old.dptr);
                ASSERT_EQ(vesk_store(db_, D(k), D(c), VESK_STORE_REPLACE), 0);
            }
        } else {
            // The result is ignored because the key may well be absent, which is a normal case
            // here.
            vesk_delete(db_, D(k));
        }
        // count_ runs on across the phases. A first phase of 2400 operations is observed 96 times.
        if (++count_ % 25 == 0) observe();
    }
    // Has the library check the database, then compares the number of avail blocks with the
    // previous sample. A change counts once whatever its size: going from 2 to 4 adds one to
    // spills_. Moves that cancel out between two samples are not seen.
    void observe() {
        vesk_check_stats st{};
        EXPECT_EQ(_vesk_check_stats(db_, 0, nullptr, nullptr, &st), 0) << "after op " << count_;
        if (st.avail_blocks > chain_) spills_++;
        if (st.avail_blocks < chain_) reloads_++;
        chain_ = st.avail_blocks;
        last_bits_ = st.dir_bits;
    }
    std::string digest() { return vt::sha256_hex(vt::read_file(path_)); }

    // Held by reference, so the workload must outlive the runner.
    const Workload &w_;
    std::string path_;
    vt::SplitMix rng_;
    int reorg_flags_;
    // Null whenever no database is open; the destructor relies on this.
    vesk_file_info *db_ = nullptr;
    int count_ = 0, chain_ = 0, spills_ = 0, reloads_ = 0, first_bits_ = 0, last_bits_ = 0;
};

// The digest itself: the standard test vectors.
TEST(Sha256, StandardVectors) {
    EXPECT_EQ(vt::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(vt::sha256_hex({abc.begin(), abc.end()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; // 56 bytes: two final blocks
    EXPECT_EQ(vt::sha256_hex({two.begin(), two.end()}),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

class PinnedBytes : public testing::TestWithParam<Workload> {};

TEST_P(PinnedBytes, FilesKeepTheirDigests) {
    // Declared before the runner and so destroyed after it: the database is closed before the
    // directory object goes.
    vt::TempDir dir;
    const Workload &w = GetParam();
    Runner r(w, dir.file("pinned.db"), VESK_REORG_RECORD_BY_RECORD);
    const std::vector<std::string> got = r.run();
    // Fatal, because the loop below indexes phase[] with the positions in got.
    ASSERT_EQ(got.size(), 5u);
    const char *phase[] = {"stores", "churn", "reopen", "reorganisation", "final"};
    // Not fatal, so every phase is reported. The first mismatch shows where the bytes began to
    // differ, and a missing expected digest compares as an empty string and fails.
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], i < w.sha.size() ? w.sha[i] : "") << w.name << " after " << phase[i];
}

// The same runs with the compact rebuild, and the stores after it, on its file.
TEST_P(PinnedBytes, CompactRebuildKeepsItsDigests) {
    vt::TempDir dir;
    const Workload &w = GetParam();
    Runner r(w, dir.file("pinned.db"), 0);
    const std::vector<std::string> got = r.run();
    ASSERT_EQ(got.size(), 5u);
    const char *phase[] = {"stores", "churn", "reopen", "compact rebuild", "final"};
    for (size_t i = 0; i < got.size(); i++) {
        // The first three phases come before the rebuild and use sha. After that the index starts
        // again: i = 3 reads compact_sha[0] and i = 4 reads compact_sha[1].
        const std::vector<std::string> &want = i < 3 ? w.sha : w.compact_sha;
        const size_t at = i < 3 ? i : i - 3;
        EXPECT_EQ(got[i], at < want.size() ? want[at] : "") << w.name << " after " << phase[i];
    }
}

// Rows with equal block size and ops perform the same operations and differ only in their options.
// The two rows for 512 share their digests right after the rebuild, as do the two for 1024, though
// their other digests differ. The name field becomes part of the test name, so it must be unique
// and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Workloads, PinnedBytes,
    testing::Values(Workload{"b512", 512, 0, 0, 0, 2400, true,
                             {"60b9d93bd7efd922559f2f7b262a58a7eb0e2767426222db69b1fa628de44001",
                              "54b49a18acac33b67c45416d13828d8b15fe9b5620b0694db55a4037e843cd5d",
                              "30f91d5147f4e320d8e1b9befc50e5658eb155a935a25d30a5e471a3349f7beb",
                              "5da0e3b51bcdf7ffc540f804c7cec6099ac9874cc1a867984a8a8673e620ca31",
                              "5b86a75efa5280a94e2b7f1a79e657b94a3d2e65a98218ba831d1e7bf4dbd891"},
                             {"9c01861d330c2c4ad0e6d512b32de77771cd90853f57821e759b470b3df62d73",
                              "7aa7c2c1f865eca049f1a4bd10cf5aa9b644459d0c0fc0e810a84a89bf87ee14"}},
                    Workload{"b512_central_coalesce", 512, 10, 1, 1, 2400, true,
                             {"834f87e862ca6e73c033342375ee184ea866d6f3877ddcaf4a786a2439cd1e45",
                              "2dcb3a7b1b7187441ece6bfbaae1baecb6e540a36f40bcd180f2f4aca1eccdf1",
                              "b02ae4ff1be23e0daa221f8912c24333f382c316f1d2968655ff20f01202fdcf",
                              "5da0e3b51bcdf7ffc540f804c7cec6099ac9874cc1a867984a8a8673e620ca31",
                              "b14722ee13744fa72e027e8cb0985bf950ef1e30591e3d2be2e138bd26cf3bbf"},
                             {"9c01861d330c2c4ad0e6d512b32de77771cd90853f57821e759b470b3df62d73",
                              "d2d05f8be1c2a65d8cfd1969ee94c8dcee02801205f04e68fc887e4335b95ab3"}},
                    Workload{"b1024", 1024, 0, 0, 0, 3000, true,
                             {"09e125bc72614f7c7816b53a134d1fd310afffc37822e230667315880fb51bef",
                              "49d517aea8332edf2f854a2f77477be9c14f73bde84f9d63b0e2c134fecd4da9",
                              "fe946da6818829c95db0e42f60e868a2cc871d8bc9787374a4e09a3977282533",
                              "c09230c7cbb5b68dc9f81e02c2614329edcaac7aee83e301a3d38b3c86c03dc5",
                              "b258895e0a8e548f812f618617a05b61de35dd2274bf682b514d246bb1818eae"},
                             {"897568d0f67801858d425386a330a62dcd313e94392266e4458bedcf09ba67ac",
                              "92677911406e93e69a288cd376405b310af2c8c3d541717c9841623de046e956"}},
                    Workload{"b1024_small_cache", 1024, 10, 0, 1, 3000, true,
                             {"4bf1d456811aabd0b3543b3d0c12b90983765aa40d1ea1f273359589fb014be4",
                              "136683ee37d660632f72bbb7962d059af0b4d95926d31e1a4c604e6a5d6eb248",
                              "45b3ad715ce8a736562a1b527305f0173d2f9b5d169d2cd34604d60b089ebcc8",
                              "c09230c7cbb5b68dc9f81e02c2614329edcaac7aee83e301a3d38b3c86c03dc5",
                              "ef7c385bb0375527ff1ade8124799ace804879ba288636bef8a020580a1fda4c"},
                             {"897568d0f67801858d425386a330a62dcd313e94392266e4458bedcf09ba67ac",
                              "c673b8d19230bb9fbcb8a20724f717ff27727a30650c46f787c8d29d887eb764"}},
                    Workload{"b2048_central", 2048, 0, 1, 0, 3000, true,
                             {"e6854371422acb2f99d933a8a8457844695b92a2bf52be9dc0883a00cc78445b",
                              "ffa720d1cd884f0f1bf13f7c941580670c9093c9f5fcaa604231c8d82cee13fc",
                              "1a1618551709ed584a0e4c6d47f0581a71f6384b3ad8d445ef8afe738f9855e1",
                              "870018a06e7f51321826e8eda15c8f8cd43278141a658e184eaa20f397b196b7",
                              "01f7d54b7d81d329d2571e0a61baceae7c9fbce3ad3ebda4652ab63c17382642"},
                             {"af9d78804da1e294f1aa0b1046a49be0d0dc710a9e77e26e147aa7a991362d67",
                              "6e19012bd82649a32c5b4a3a892ff5f18ca282cef5dae3fc28dab186bcdc009f"}},
                    Workload{"b4096", 4096, 12, 0, 0, 4000, true,
                             {"7b58f9046fe45e64175844e9bb2340ee7b4d4411332e0558bd4f0d10abc6099c",
                              "e6cd60b7f2e9dac948f2d3e56279b809f09bd1c096070516a6f2d93ac83d1b19",
                              "d3f6529505c191b592ab236b3850022ca6fb4b2536983b4f9fc94679f5375b1f",
                              "1f7b176898796755bb32b25764d1e8a323a7df6845171578106ba3755cdf8928",
                              "143453502b803ec83b78900d4bbd7e1b95e4c504f08ef9e5e393195a259ec5b1"},
                             {"d02725538ece36013989bde5a1dc16d423b332c81822e6af6fb73dc3c7bc2937",
                              "852870446bed1f4a326c352c028b49775a02cdc96a8f8f7b7e0cc112ada71fb3"}},
                    Workload{"b8192", 8192, 0, 1, 1, 4000, true,
                             {"8924fbec9d4a60d0b4a03a82f71556170fdd105f58d579fcddcb345b1e24e9e1",
                              "53e602667c67953bffefeea106f4c9dbcba033f4d5c13e7defb23f2fc0ace8ba",
                              "d93b297fbf76457a089cbd236cfebe53cdd2f6f3ed889b6ffd907baa8c32efcd",
                              "44bc9a64c96c776ab1c5d98fc50b556312f367ab7409d0c1f87cb3bca2ba163a",
                              "065d3d98c6c7bb5b395c238d3a5db54c539899a02c59ef8e6045a9fca7cf67f5"},
                             {"9c09afc5da008c1d83a8074e5a22a3ce8e6e999c44ef43676622ee3f09e494b2",
                              "9ed4c80c28b6fd54f9e4b93ac3f2057a92c8d48264edb3720538decb930e0263"}},
                    Workload{"b65536", 65536, 10, 1, 0, 3000, false,
                             {"c0749ee0400c2fde40baae4894fbab9669b06cf2584996020047a0667bd93e0c",
                              "895041dcc3c079fe1ca226adaaa62aad993d0e121c28873143ed52f98b3cde9b",
                              "b4d72561ec2b39f29211ca3af09d067944218b66f7d65315d417741d5a3a0512",
                              "d750c595895275937c1663bb7006a35ee7bd575443ee4c9f594a801631664c39",
                              "552460103a59b2de0ad0c5475316325a9ad7b208d6f56144260f47dd5e84d8f3"},
                             {"96876d392c4ca03904d8c636af35bcdd6c8cf2e050ed29db4b3334b3f16c2a66",
                              "253a437b02fa3a7a1c626b078bd9ff679c46a4b41b068fa8d87ac0a92999ec52"}}),
    [](const testing::TestParamInfo<Workload> &i) { return std::string(i.param.name); });

} // namespace
