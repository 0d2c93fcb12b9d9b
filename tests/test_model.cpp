// test_model.cpp - long seeded runs of random record operations checked
// against a std::map after every step, with the structural check silent
// after every step and again after closing and reopening.
//
// The key mix is hostile on purpose: keys whose hashes share their top
// bits (deep splits and directory doublings), keys that share their first
// four bytes and length (key_start cannot tell them apart), keys that share
// their whole hash (one probe cluster), the empty key, and contents from
// nothing to several blocks.  Stores and deletes come in waves so the
// header's free-space table fills, spills to avail blocks and reloads them;
// the run counts those events and requires each to have happened.
//
// VESK_MODEL_SEEDS=n runs n seeds per configuration instead of one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "veskcheck.h"

using vt::D;

namespace {

constexpr int WAVE = 600;

struct Config {
    const char *name;
    int block_size;
    int cache_size; // 0: the default cache
    int central_free;
    int coalesce;
    int ops;
};

std::ostream &operator<<(std::ostream &os, const Config &c) { return os << c.name; }

struct Events {
    int splits = 0;
    int doublings = 0;
    int spills = 0;
    int reloads = 0;
    int reorganizations = 0;
    int reopens = 0;
    int walks = 0;
};

void report(void *ctx, long long offset, const char *what) {
    auto *out = static_cast<std::string *>(ctx);
    *out += "  " + std::to_string(offset) + ": " + what + "\n";
}

class ModelRun {
public:
    ModelRun(const Config &c, uint64_t seed, const std::string &path) : c_(c), rng_(seed), path_(path) {
        make_keys();
        db_ = vesk_open(path_.c_str(), c_.block_size, VESK_OPEN_NEW, 0644, nullptr);
        if (db_ == nullptr) ADD_FAILURE() << "open: " << vesk_strerror(vesk_errno);
        else apply_options();
    }
    ~ModelRun() {
        if (db_) vesk_close(db_);
    }

    void run() {
        if (db_ == nullptr) return;
        ASSERT_TRUE(checked("after creation"));
        for (step_ = 0; step_ < c_.ops; step_++) {
            ASSERT_NO_FATAL_FAILURE(one_step());
            if (testing::Test::HasFailure()) return;
        }
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_NO_FATAL_FAILURE(compare_all());
        ASSERT_NO_FATAL_FAILURE(walk());
    }
    const Events &events() const { return ev_; }

private:
    // ---- the key and content mix ----------------------------------------

    void make_keys() {
        std::uniform_int_distribution<int> byte(0, 255);
        // Keys whose hashes share their top 10 bits: they crowd one corner
        // of the directory, so it has to double again and again.
        for (uint32_t i = 0; corner_.size() < 150; i++) {
            std::string k = "c" + std::to_string(i) + static_cast<char>(byte(rng_));
            if ((_vesk_hash(D(k)) >> 21) == 0x155) corner_.push_back(k);
        }
        // One length, one first four bytes.
        for (int i = 0; i < 60; i++) {
            std::string k = "SAME";
            for (int j = 0; j < 4; j++) k += static_cast<char>(byte(rng_));
            twins_.push_back(k);
        }
        // One whole hash: three bytes summing to zero at shifts 0, 5, 10.
        // Fewer than a bucket holds, or no split could ever place them.
        const int elems = vesk_bucket_elems_for(c_.block_size);
        for (int b1 = -3; b1 <= 3 && static_cast<int>(same_.size()) < elems / 2; b1++) {
            const int b0 = -32 * b1;
            same_.push_back(std::string{static_cast<char>(b0), static_cast<char>(b1), 0});
        }
        for (int b2 = 1; static_cast<int>(same_.size()) < elems / 2; b2++)
            same_.push_back(std::string{0, static_cast<char>(-32 * b2), static_cast<char>(b2)});
        same_.emplace_back(); // the empty key
    }

    std::string any_key() {
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
        if (pick < 25) return pick_of(corner_);
        if (pick < 40) return pick_of(twins_);
        if (pick < 45) return pick_of(same_);
        std::uniform_int_distribution<int> len(1, 24), byte(0, 255);
        std::string k(static_cast<size_t>(len(rng_)), '\0');
        for (char &ch : k) ch = static_cast<char>(byte(rng_));
        // Draw from a bounded space so that keys come back.
        return "r" + std::to_string(std::uniform_int_distribution<int>(0, 700)(rng_)) + k.substr(0, k.size() % 3);
    }
    const std::string &pick_of(const std::vector<std::string> &v) {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    }
    // A key of the database (when it has one) or any key.
    std::string key(int percent_present) {
        if (!model_.empty() && std::uniform_int_distribution<int>(0, 99)(rng_) < percent_present) {
            auto it = model_.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng_));
            return it->first;
        }
        return any_key();
    }
    std::string content() {
        const int bs = c_.block_size;
        if (uniform_) return std::string(static_cast<size_t>(bs + bs / 2), static_cast<char>('A' + step_ % 26));
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
        int hi = pick < 40 ? 20 : pick < 70 ? 200 : pick < 90 ? bs : 3 * bs + 17;
        int lo = pick < 40 ? 0 : pick < 70 ? 20 : pick < 90 ? 200 : bs;
        std::string v(static_cast<size_t>(std::uniform_int_distribution<int>(lo, hi)(rng_)), '\0');
        const char fill = static_cast<char>('a' + step_ % 26);
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<char>(fill + i % 7);
        return v;
    }

    // ---- one step --------------------------------------------------------

    void one_step() {
        // Waves of 600 steps: a stretch that grows the database, then one
        // that empties most of it.  The middle waves store contents of one
        // size only (larger than a block, so their space always passes
        // through the header's table): a shrinking wave fills that table
        // and spills it, the growing wave after it drains the table and
        // reloads avail blocks.
        static constexpr struct {
            bool grow, uniform;
        } schedule[] = {{true, false}, {false, false}, {true, true}, {false, true}, {true, true}, {false, false}};
        const int wave = step_ / WAVE % 6;
        const bool growing = schedule[wave].grow;
        uniform_ = schedule[wave].uniform;
        const int pick = std::uniform_int_distribution<int>(0, 999)(rng_);
        const int store_share = growing ? 650 : 150;
        const int delete_share = growing ? 100 : 600;
        std::string what;
        if (step_ % WAVE == WAVE / 2 && wave == 0) {
            // In the first wave only: a rebuild empties the avail chain,
            // which the later waves are there to exercise.
            what = "reorganize";
            ASSERT_EQ(vesk_reorganize(db_), 0) << vesk_strerror(vesk_errno);
            ev_.reorganizations++;
        } else if (pick < store_share) {
            const std::string k = key(30), v = content();
            const int flags = pick % 5 == 0 ? VESK_STORE_INSERT : pick % 7 == 0 ? 2 : VESK_STORE_REPLACE;
            const bool present = model_.count(k) != 0;
            what = "store " + std::to_string(flags) + " of " + std::to_string(v.size()) + " bytes";
            const int r = vesk_store(db_, D(k), D(v), flags);
            if (present && flags != VESK_STORE_REPLACE) {
                ASSERT_EQ(r, 1) << what;
                ASSERT_EQ(vesk_errno, VESK_ERR_CANNOT_REPLACE);
            } else {
                ASSERT_EQ(r, 0) << what << ": " << vesk_strerror(vesk_errno);
                ASSERT_EQ(vesk_errno, VESK_NO_ERROR);
                model_[k] = v;
            }
        } else if (pick < store_share + delete_share) {
            const std::string k = key(growing ? 60 : 90);
            const bool present = model_.count(k) != 0;
            what = "delete";
            const int r = vesk_delete(db_, D(k));
            ASSERT_EQ(r, present ? 0 : -1) << what;
            ASSERT_EQ(vesk_errno, present ? VESK_NO_ERROR : VESK_ERR_ITEM_NOT_FOUND);
            model_.erase(k);
        } else if (pick < 880) {
            const std::string k = key(60);
            what = "fetch";
            datum got = vesk_fetch(db_, D(k));
            auto it = model_.find(k);
            if (it == model_.end()) {
                ASSERT_EQ(got.dptr, nullptr) << what;
                ASSERT_EQ(vesk_errno, VESK_ERR_ITEM_NOT_FOUND);
            } else {
                ASSERT_NE(got.dptr, nullptr) << what;
                ASSERT_EQ(vt::take(got), it->second) << what;
            }
        } else if (pick < 960) {
            const std::string k = key(50);
            what = "exists";
            ASSERT_EQ(vesk_exists(db_, D(k)), model_.count(k) ? 1 : 0);
        } else if (pick < 978) {
            what = "walk";
            ASSERT_NO_FATAL_FAILURE(walk());
        } else if (pick < 981) {
            what = "reopen";
            ASSERT_NO_FATAL_FAILURE(reopen());
        } else {
            what = "fetch of a present key";
            if (!model_.empty()) {
                const std::string k = key(100);
                ASSERT_EQ(vt::take(vesk_fetch(db_, D(k))), model_[k]);
            }
        }
        ASSERT_TRUE(checked(what));
    }

    void walk() {
        ev_.walks++;
        size_t n = 0;
        for (datum k = vesk_firstkey(db_); k.dptr;) {
            auto it = model_.find(vt::S(k));
            ASSERT_NE(it, model_.end()) << "walk returned a key the database does not hold";
            // The walk left the key's record cached; the fetch reads it from there.
            ASSERT_EQ(vt::take(vesk_fetch(db_, k)), it->second);
            n++;
            datum next = vesk_nextkey(db_, k);
            free(k.dptr);
            k = next;
        }
        ASSERT_EQ(n, model_.size()) << "walk missed or repeated keys";
    }

    void compare_all() {
        for (auto &[k, v] : model_) ASSERT_EQ(vt::take(vesk_fetch(db_, D(k))), v);
    }

    void apply_options() {
        if (c_.cache_size) {
            ASSERT_EQ(vesk_setopt(db_, VESK_OPT_CACHE_SIZE, &cache_, sizeof(int)), 0);
        }
        int cf = c_.central_free, co = c_.coalesce;
        ASSERT_EQ(vesk_setopt(db_, VESK_OPT_CENTRAL_FREE, &cf, sizeof cf), 0);
        ASSERT_EQ(vesk_setopt(db_, VESK_OPT_COALESCE_BLOCKS, &co, sizeof co), 0);
    }

    void reopen() {
        vesk_close(db_);
        db_ = vesk_open(path_.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr);
        ASSERT_NE(db_, nullptr) << vesk_strerror(vesk_errno);
        ev_.reopens++;
        ASSERT_NO_FATAL_FAILURE(apply_options());
        ASSERT_TRUE(checked("reopen"));
    }

    // The structural check must be silent; records are read back on every
    // fourth step.  Also counts what the step did to the file's structures.
    bool checked(const std::string &what) {
        std::string problems;
        vesk_check_stats st{};
        const int n = _vesk_check_stats(db_, step_ % 4 == 0, report, &problems, &st);
        EXPECT_EQ(n, 0) << "step " << step_ << " (" << what << "), " << model_.size() << " keys:\n" << problems;
        EXPECT_EQ(st.records, static_cast<long long>(model_.size()));
        if (st.buckets > buckets_) ev_.splits += st.buckets - buckets_;
        if (st.dir_bits > dir_bits_) ev_.doublings += st.dir_bits - dir_bits_;
        // A reload that refills the header's table spills again at once:
        // the chain keeps its length but gets a new head block.
        const std::string head = head_block();
        if (what != "reorganize" && what != "reopen") {
            if (st.avail_blocks > chain_) ev_.spills += st.avail_blocks - chain_;
            if (st.avail_blocks < chain_) ev_.reloads += chain_ - st.avail_blocks;
            if (st.avail_blocks == chain_ && chain_ > 0 && head != head_) {
                ev_.reloads++;
                ev_.spills++;
            }
        }
        buckets_ = st.buckets;
        dir_bits_ = st.dir_bits;
        chain_ = st.avail_blocks;
        head_ = head;
        return n == 0;
    }

    // The address and bytes of the avail chain's head block, as the file has them.
    std::string head_block() const {
        const int fd = vesk_fdesc(db_);
        int32_t adr = 0;
        if (vt::read_at(fd, &adr, 4, 40) != 4 || adr == 0) return {};
        std::string b(static_cast<size_t>(vesk_avail_block_len(vesk_avail_size_for(c_.block_size))), '\0');
        if (vt::read_at(fd, b.data(), b.size(), adr) != static_cast<long long>(b.size())) return {};
        return std::to_string(adr) + ":" + b;
    }

    Config c_;
    int cache_ = c_.cache_size;
    std::mt19937_64 rng_;
    std::string path_;
    vesk_file_info *db_ = nullptr;
    std::map<std::string, std::string> model_;
    std::vector<std::string> corner_, twins_, same_;
    Events ev_;
    int step_ = 0;
    int buckets_ = 1;
    int dir_bits_ = 0;
    int chain_ = 0;
    std::string head_;
    bool uniform_ = false;
};

int seeds() {
    const char *env = std::getenv("VESK_MODEL_SEEDS");
    const int n = env ? std::atoi(env) : 1;
    return n < 1 ? 1 : n;
}

class Model : public ::testing::TestWithParam<Config> {};

} // namespace

TEST_P(Model, AgreesWithAMapAndStaysSound) {
    const Config &c = GetParam();
    Events total;
    for (int s = 1; s <= seeds(); s++) {
        SCOPED_TRACE("seed " + std::to_string(s));
        vt::TempDir dir;
        ModelRun run(c, static_cast<uint64_t>(s) * 7919 + static_cast<uint64_t>(c.block_size), dir.file("m.db"));
        run.run();
        if (HasFailure()) return;
        const Events &e = run.events();
        total.splits += e.splits;
        total.doublings += e.doublings;
        total.spills += e.spills;
        total.reloads += e.reloads;
        total.reorganizations += e.reorganizations;
        total.reopens += e.reopens;
        total.walks += e.walks;
        // Every seed must reach every structure, or the run proves little.
        EXPECT_GE(e.splits, c.block_size == 512 ? 15 : 6);
        EXPECT_GE(e.doublings, 2);
        EXPECT_GE(e.spills, 2);
        EXPECT_GE(e.reloads, 1);
        EXPECT_GE(e.reorganizations, 1);
        EXPECT_GE(e.reopens, 1);
    }
    std::printf("%s, %d seed(s): %d splits, %d doublings, %d spills, %d reloads, %d reorganizations, "
                "%d reopens, %d walks\n",
                c.name, seeds(), total.splits, total.doublings, total.spills, total.reloads, total.reorganizations,
                total.reopens, total.walks);
}

INSTANTIATE_TEST_SUITE_P(Configs, Model,
                         ::testing::Values(Config{"block512_cache10", 512, 10, 0, 0, 6 * WAVE},
                                           Config{"block1024_cache10_coalesce", 1024, 10, 0, 1, 6 * WAVE},
                                           Config{"block512_central_free", 512, 0, 1, 0, 6 * WAVE},
                                           Config{"block1024_default", 1024, 0, 0, 0, 6 * WAVE}),
                         [](const ::testing::TestParamInfo<Config> &i) { return std::string(i.param.name); });
