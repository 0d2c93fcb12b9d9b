// compare.h - the workload that vesk and its peers run side by side, and the
// driver of its phases.  Each cmp_*.cpp program wraps one store in a small
// adapter and hands it to run_compare(); every program then sees the same
// keys, contents and order, and prints one line per phase:
//
//   phase OPS SECONDS
//
// plus "size_insert BYTES" and "size_reorganize BYTES" (the files the store
// left, after those phases).  bench/run.sh runs each program several times
// and reports the medians (cmp_report).
//
// The workload: n records with 16 random bytes as key and 100 bytes as
// content (bytes 0-7 the record's number, byte 8 its version, then filler).
// Phases: insert every key; fetch every key (in a shuffled order); fetch n
// absent keys; replace every content with one of the same size (shuffled
// order); delete the records of even number (shuffled order); walk the rest
// with their contents; reorganise.  Every result is checked: a wrong one
// ends the program with status 1.  Before each phase, outside its time, a
// sync() writes out what the phase before left dirty in the page cache.
#ifndef VESK_BENCH_COMPARE_H
#define VESK_BENCH_COMPARE_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace cmp {

constexpr int KEY = 16;
constexpr int VALUE = 100;

// splitmix64: a fixed sequence, so every store gets the same keys.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

struct Workload {
    long long n = 0;
    std::vector<char> keys;    // n keys of KEY bytes
    std::vector<char> absent;  // n keys that are never stored
    std::vector<uint32_t> order;  // a shuffled 0..n-1

    explicit Workload(long long records) : n(records) {
        keys.resize(static_cast<size_t>(n) * KEY);
        absent.resize(static_cast<size_t>(n) * KEY);
        Rng a{20261222}, b{77777};
        fill(keys, a);
        fill(absent, b);
        order.resize(static_cast<size_t>(n));
        for (long long i = 0; i < n; i++) order[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        Rng r{4242};
        for (long long i = n - 1; i > 0; i--) std::swap(order[static_cast<size_t>(i)], order[r.next() % (i + 1)]);
    }
    const char *key(long long i) const { return &keys[static_cast<size_t>(i) * KEY]; }
    const char *absent_key(long long i) const { return &absent[static_cast<size_t>(i) * KEY]; }

    // The content of record i at a version (1 inserted, 2 replaced).
    static void content(char *out, long long i, int version) {
        for (int p = 0; p < VALUE; p++) out[p] = static_cast<char>('a' + (p + i) % 26);
        const uint64_t u = static_cast<uint64_t>(i);
        for (int p = 0; p < 8; p++) out[p] = static_cast<char>(u >> (8 * p));
        out[8] = static_cast<char>(version);
    }
    // The record number a content names, or -1 when it is not one of ours.
    long long number(const char *v, size_t len, int version) const {
        if (len != VALUE || v[8] != version) return -1;
        uint64_t u = 0;
        for (int p = 7; p >= 0; p--) u = u << 8 | static_cast<unsigned char>(v[p]);
        return u < static_cast<uint64_t>(n) ? static_cast<long long>(u) : -1;
    }

  private:
    static void fill(std::vector<char> &v, Rng &r) {
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t x = r.next();
            std::memcpy(&v[i], &x, 8);
        }
    }
};

// Sum of the sizes of the files in a directory.
inline long long dir_bytes(const std::string &dir) {
    long long sum = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) sum += static_cast<long long>(e.file_size());
    return sum;
}

struct Args {
    std::string dir;       // an empty directory of the store's own
    long long n = 200000;
    std::string phases = "insert,fetch,fetch_absent,replace,delete,walk,reorganize";
    std::vector<std::string> flags;  // store-specific switches (e.g. --nojournal)
    bool has(const char *f) const {
        for (const auto &x : flags)
            if (x == f) return true;
        return false;
    }
};

inline bool parse(int argc, char **argv, Args &a) {
    for (int i = 1; i < argc; i++) {
        const std::string s = argv[i];
        if (s == "--dir" && i + 1 < argc) a.dir = argv[++i];
        else if (s == "--records" && i + 1 < argc) a.n = std::atoll(argv[++i]);
        else if (s == "--phases" && i + 1 < argc) a.phases = argv[++i];
        else a.flags.push_back(s);
    }
    return !a.dir.empty() && a.n > 0 && a.n < (1LL << 31);
}

// Runs the phases on a store adapter S, which has:
//   bool open(const Args &), void close(),
//   bool insert(const char *k, const char *v), bool replace(k, v),
//   bool fetch(const char *k, char *out, size_t *len)  (out has room for VALUE bytes),
//   bool remove(const char *k), void end_phase()  (commits what a phase left pending),
//   template <class F> bool walk(F f)  (f(key, klen, value, vlen) per record),
//   bool reorganize(), long long reorganized_bytes()  (-1: the directory's files).
template <class S>
int run_compare(int argc, char **argv, const char *name) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "usage: %s --dir EMPTY_DIR [--records N] [--phases a,b,...] [store switches]\n", name);
        return 2;
    }
    const Workload w(a.n);
    S s;
    if (!s.open(a)) {
        std::fprintf(stderr, "%s: cannot open the store in %s\n", name, a.dir.c_str());
        return 1;
    }
    long long bad = 0;
    char v[VALUE], out[VALUE];
    std::vector<std::string> phases;
    for (size_t at = 0; at <= a.phases.size();) {
        const size_t comma = std::min(a.phases.find(',', at), a.phases.size());
        phases.push_back(a.phases.substr(at, comma - at));
        at = comma + 1;
    }
    const auto want = [&](const char *p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); };
    const auto timed = [&](const char *phase, long long ops, auto body) {
        // The dirty pages of the phase before go to the disk first, so that
        // their write-back does not run during this phase.
        ::sync();
        const auto t0 = std::chrono::steady_clock::now();
        body();
        s.end_phase();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s %lld %.6f\n", phase, ops, secs);
        std::fflush(stdout);
    };

    timed("insert", a.n, [&] {
        for (long long i = 0; i < a.n; i++) {
            Workload::content(v, i, 1);
            bad += !s.insert(w.key(i), v);
        }
    });
    std::printf("size_insert %lld\n", dir_bytes(a.dir));
    if (want("fetch"))
        timed("fetch", a.n, [&] {
            for (long long j = 0; j < a.n; j++) {
                const long long i = w.order[static_cast<size_t>(j)];
                size_t len = 0;
                bad += !s.fetch(w.key(i), out, &len) || w.number(out, len, 1) != i;
            }
        });
    if (want("fetch_absent"))
        timed("fetch_absent", a.n, [&] {
            for (long long j = 0; j < a.n; j++) {
                size_t len = 0;
                bad += s.fetch(w.absent_key(j), out, &len);
            }
        });
    if (want("replace"))
        timed("replace", a.n, [&] {
            for (long long j = 0; j < a.n; j++) {
                const long long i = w.order[static_cast<size_t>(j)];
                Workload::content(v, i, 2);
                bad += !s.replace(w.key(i), v);
            }
        });
    const int live_version = want("replace") ? 2 : 1;
    long long live = a.n;
    if (want("delete")) {
        const long long gone = (a.n + 1) / 2;
        timed("delete", gone, [&] {
            for (long long j = 0; j < a.n; j++) {
                const long long i = w.order[static_cast<size_t>(j)];
                if (i % 2 == 0) bad += !s.remove(w.key(i));
            }
        });
        live -= gone;
    }
    if (want("walk")) {
        long long seen = 0;
        timed("walk", live, [&] {
            bad += !s.walk([&](const char *k, size_t klen, const char *val, size_t vlen) {
                const long long i = w.number(val, vlen, live_version);
                bad += i < 0 || klen != KEY || std::memcmp(k, w.key(i), KEY) != 0 || (want("delete") && i % 2 == 0);
                seen++;
            });
        });
        bad += seen != live;
    }
    if (want("reorganize")) {
        timed("reorganize", live, [&] { bad += !s.reorganize(); });
        const long long r = s.reorganized_bytes();
        std::printf("size_reorganize %lld\n", r >= 0 ? r : dir_bytes(a.dir));
    }
    s.close();
    if (bad) std::fprintf(stderr, "%s: %lld wrong results\n", name, bad);
    return bad ? 1 : 0;
}

} // namespace cmp

#endif
