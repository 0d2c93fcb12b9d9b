// fuzz_keys.cpp - libFuzzer target for hostile key sets.
//
// An input is decoded into a sequence of stores, deletes, fetches and
// reorganisations on a new database, with keys crafted to share a chosen
// number of top hash bits (all 31 of them for full collisions), so that
// buckets fill with keys that split badly or not at all and the directory
// doubles again and again.  Every answer is checked against a std::map
// model; the structural check runs along the way and at the end, where a
// walk must give exactly the model's records.  A fatal exit is a failure here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "extern.h"
#include "fuzz_common.h"
#include "hashkeys.h"
#include "veskcheck.h"

namespace {

std::string g_dir, g_db;

void die(const char *what) {
    std::fprintf(stderr, "fuzz_keys: %s\n", what);
    std::abort();
}

void on_fatal(const char *message) {
    std::fprintf(stderr, "fuzz_keys: fatal exit: %s\n", message);
    std::abort();
}

// Prints each problem the structural check reports.
void print_problem(void *, long long offset, const char *what) {
    std::fprintf(stderr, "  check: offset %lld: %s\n", offset, what);
}

datum dat(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
};

using Model = std::map<std::string, std::string>;

void check_all(vesk_file_info *db, const Model &model) {
    if (_vesk_check(db, 1, print_problem, nullptr) != 0) die("the structural check failed");
    size_t seen = 0;
    datum k = vesk_firstkey(db);
    while (k.dptr != nullptr) {
        if (++seen > model.size()) die("the walk gives more keys than the model holds");
        const std::string key(k.dptr, static_cast<size_t>(k.dsize));
        auto it = model.find(key);
        if (it == model.end()) die("the walk gave a key the model lacks");
        datum c = vesk_fetch(db, k);
        if (c.dptr == nullptr || std::string(c.dptr, static_cast<size_t>(c.dsize)) != it->second)
            die("a record differs from the model");
        std::free(c.dptr);
        datum next = vesk_nextkey(db, k);
        std::free(k.dptr);
        k = next;
    }
    if (seen != model.size()) die("the walk misses keys");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = vf::scratch_dir();
    g_db = g_dir + "/db";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    const uint8_t mode = in.byte();
    uint32_t prefix = 0;
    for (int i = 0; i < 4; i++) prefix = prefix << 8 | in.byte();
    prefix &= 0x7FFFFFFFu;

    vesk_file_info *db = vesk_open(g_db.c_str(), (mode & 1) ? 1024 : 512, VESK_OPEN_NEW, 0644, on_fatal);
    if (db == nullptr) die("cannot create the database");
    int on = 1;
    if (mode & 2) vesk_setopt(db, VESK_OPT_CENTRAL_FREE, &on, sizeof on);
    if (mode & 4) vesk_setopt(db, VESK_OPT_COALESCE_BLOCKS, &on, sizeof on);
    if (mode & 8) {
        int ten = 10;
        vesk_setopt(db, VESK_OPT_CACHE_SIZE, &ten, sizeof ten);
    }

    Model model;
    int reorganisations = 0;
    for (int n = 0; n < 400 && in.n >= 4; n++) {
        const uint8_t op = in.byte();
        const uint8_t shared = in.byte();
        const uint8_t variant = in.byte();
        const uint8_t low = in.byte();

        std::string key;
        if ((op & 0x30) == 0x30) {
            key = vt::same_hash_key(variant); // one hash, one length, one key_start
        } else if ((op & 0x30) == 0x20) {
            key = std::string(variant % 5, static_cast<char>(low)); // short keys, the empty key included
        } else {
            // Top `bits` bits from the prefix, the rest from the input.
            const int bits = shared % 32;
            const uint32_t top = bits == 0 ? 0 : ~0u << (31 - bits) & 0x7FFFFFFFu;
            const uint32_t rest = (uint32_t{low} * 0x9E3779B1u ^ uint32_t{variant} << 13) & 0x7FFFFFFFu;
            const int32_t hash = static_cast<int32_t>((prefix & top) | (rest & ~top & 0x7FFFFFFFu));
            key = vt::key_with_hash(hash, variant | static_cast<uint32_t>(op & 0xC0) << 2);
        }

        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            const int len = op % 8 == 2 ? 400 + low * 5 : (variant * 13 + n) % 120;
            std::string content(static_cast<size_t>(len), static_cast<char>('a' + n % 26));
            const int flag = op % 8 == 1 ? VESK_STORE_INSERT : VESK_STORE_REPLACE;
            const bool had = model.count(key) > 0;
            const int r = vesk_store(db, dat(key), dat(content), flag);
            if (r == 0) {
                if (had && flag == VESK_STORE_INSERT) die("insert replaced an existing key");
                model[key] = content;
            } else if (r == 1) {
                if (!had || flag != VESK_STORE_INSERT) die("store answered 1 wrongly");
            } else {
                if (vesk_errno != VESK_ERR_UNSPLITTABLE) die("store refused other than as unsplittable");
                if (had) die("a replacement was refused as unsplittable");
            }
            break;
        }
        case 3:
        case 4: {
            const int r = vesk_delete(db, dat(key));
            if (r != (model.erase(key) ? 0 : -1)) die("delete disagrees with the model");
            break;
        }
        case 5: {
            datum c = vesk_fetch(db, dat(key));
            auto it = model.find(key);
            if (it == model.end() ? c.dptr != nullptr
                                  : c.dptr == nullptr || std::string(c.dptr, static_cast<size_t>(c.dsize)) != it->second)
                die("fetch disagrees with the model");
            std::free(c.dptr);
            if (vesk_exists(db, dat(key)) != (it != model.end() ? 1 : 0)) die("exists disagrees with the model");
            break;
        }
        case 6:
            if (reorganisations < 2) {
                reorganisations++;
                if (vesk_reorganize(db) != 0) die("reorganisation failed");
            }
            break;
        default:
            if (_vesk_check(db, 0, print_problem, nullptr) != 0) die("the structural check failed");
            break;
        }
    }
    check_all(db, model);
    vesk_close(db);
    return 0;
}
