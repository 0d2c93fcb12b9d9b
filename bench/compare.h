// compare.h - the workload that vesk and its peers run side by side, and the
// driver of its phases.  Each cmp_*.cpp program wraps one store in a small
// adapter and hands it to run_compare(); every program then sees the same
// keys, contents and order, and prints one line per phase:
//
//   phase OPS SECONDS
//
// plus "size_insert BYTES" and "size_reorganize BYTES" (the files the store
// left, after those phases) and "rss_base KB" / "rss_peak KB" (the resident
// memory before the store is opened, and the peak of the whole run), and
// "rss_anonbase KB" / "rss_anonpeak KB": the same for the process's private
// memory alone (RssAnon), without the pages of mapped files, which a store
// that maps its file counts in its resident memory; its peak is sampled
// after the opening and after each phase.
// bench/run.sh runs each program several times and reports the medians
// (cmp_report).
//
// The workload: n records with 16 random bytes as key and --value bytes as
// content (default 100; bytes 0-7 the record's number, byte 8 its version,
// then filler).  Phases: insert every key; fetch every key (in a shuffled
// order); fetch n absent keys; replace every content with one of the same
// size (shuffled order); replace every content with one 20 bytes longer
// (another shuffled order); delete the records of even number (shuffled
// order); walk the rest with their contents; reorganise.  Every result is
// checked: a wrong one ends the program with status 1.  Before each phase,
// outside its time, a sync() writes out what the phase before left dirty in
// the page cache.
//
// Counting runs (not timed runs; bench/run.sh makes them apart):
//   --strace=PREFIX  the last --traced=K operations of each phase (default
//                    10000; the whole walk and the whole reorganisation, and
//                    the commit that ends a phase) run under an `strace -c
//                    -f` attached to this process for them alone, its
//                    summary in PREFIX.PHASE (and PREFIX.none: attached with
//                    nothing done, the cost of the attaching itself); a line
//                    "traced_PHASE OPS" says how many operations it saw;
//   --callgrind      under `valgrind --tool=callgrind --collect-atstart=no`:
//                    only the store's calls are collected (not the harness
//                    that makes keys and checks results), dumped per phase.
#ifndef VESK_BENCH_COMPARE_H
#define VESK_BENCH_COMPARE_H

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT ((void)0)
#define CALLGRIND_DUMP_STATS_AT(s) ((void)(s))
#endif

namespace cmp {

constexpr int KEY = 16;
constexpr int VALUE = 100;     // the default content length
constexpr int LONGER = 20;     // what the other-size replacement adds
constexpr int MAXVALUE = 1024 + LONGER;  // room of every fetch buffer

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
    std::vector<uint32_t> order2; // another one, for the second replacement

    explicit Workload(long long records) : n(records) {
        keys.resize(static_cast<size_t>(n) * KEY);
        absent.resize(static_cast<size_t>(n) * KEY);
        Rng a{20261222}, b{77777};
        fill(keys, a);
        fill(absent, b);
        shuffled(order, 4242);
        shuffled(order2, 5353);
    }
    const char *key(long long i) const { return &keys[static_cast<size_t>(i) * KEY]; }
    const char *absent_key(long long i) const { return &absent[static_cast<size_t>(i) * KEY]; }

    // The content of record i at a version (1 inserted, 2 and 3 replaced), len bytes.
    static void content(char *out, long long i, int version, int len = VALUE) {
        for (int p = 0; p < len; p++) out[p] = static_cast<char>('a' + (p + i) % 26);
        const uint64_t u = static_cast<uint64_t>(i);
        for (int p = 0; p < 8; p++) out[p] = static_cast<char>(u >> (8 * p));
        out[8] = static_cast<char>(version);
    }
    // The record number a content of length want names, or -1 when it is not one of ours.
    long long number(const char *v, size_t len, int version, int want = VALUE) const {
        if (len != static_cast<size_t>(want) || v[8] != version) return -1;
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
    void shuffled(std::vector<uint32_t> &o, uint64_t seed) const {
        o.resize(static_cast<size_t>(n));
        for (long long i = 0; i < n; i++) o[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        Rng r{seed};
        for (long long i = n - 1; i > 0; i--) std::swap(o[static_cast<size_t>(i)], o[r.next() % (i + 1)]);
    }
};

// Sum of the sizes of the files in a directory.
inline long long dir_bytes(const std::string &dir) {
    long long sum = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) sum += static_cast<long long>(e.file_size());
    return sum;
}

// The resident memory of this process now, in KB.
// RssAnon of /proc/self/status: the resident private memory, in KB.
inline long long anon_now_kb() {
    std::ifstream f("/proc/self/status");
    std::string word;
    while (f >> word)
        if (word == "RssAnon:") {
            long long kb = 0;
            f >> kb;
            return kb;
        }
    return 0;
}

inline long long rss_now_kb() {
    std::ifstream f("/proc/self/statm");
    long long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Args {
    std::string dir;       // an empty directory of the store's own
    long long n = 200000;
    int value = VALUE;     // content length
    std::string phases = "insert,fetch,fetch_absent,replace,replace_other,delete,walk,reorganize";
    std::string strace;    // --strace=PREFIX: count each phase's system calls
    long long traced = 10000;  // --traced=K: of the last K operations of a phase
    bool callgrind = false;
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
        else if (s == "--value" && i + 1 < argc) a.value = std::atoi(argv[++i]);
        else if (s == "--phases" && i + 1 < argc) a.phases = argv[++i];
        else if (s.rfind("--strace=", 0) == 0) a.strace = s.substr(9);
        else if (s.rfind("--traced=", 0) == 0) a.traced = std::atoll(s.c_str() + 9);
        else if (s == "--callgrind") a.callgrind = true;
        else a.flags.push_back(s);
    }
    return !a.dir.empty() && a.n > 0 && a.n < (1LL << 31) && a.value >= 9 && a.value + LONGER <= MAXVALUE;
}

// An strace -c -f attached to this process from start() to stop(): its
// summary goes to a file.  The process lets any tracer attach (a parent
// may otherwise not be traced by its child).
class Tracer {
  public:
    explicit Tracer(const std::string &out) {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string self = std::to_string(getpid());
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("strace", "strace", "-c", "-f", "-o", out.c_str(), "-p", self.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        while (pid_ > 0 && !traced()) usleep(1000);
    }
    ~Tracer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

  private:
    pid_t pid_ = -1;
    static bool traced() {
        std::ifstream f("/proc/self/status");
        for (std::string l; std::getline(f, l);)
            if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10) != 0;
        return false;
    }
};

// Runs the phases on a store adapter S, which has:
//   bool open(const Args &), void close(),
//   bool insert(const char *k, const char *v, int vlen), bool replace(k, v, vlen),
//   bool fetch(const char *k, char *out, size_t *len)  (out has room for MAXVALUE bytes),
//   bool remove(const char *k), void end_phase()  (commits what a phase left pending),
//   template <class F> bool walk(F f)  (f(key, klen, value, vlen) per record),
//   bool reorganize(), long long reorganized_bytes()  (-1: the directory's files).
template <class S>
int run_compare(int argc, char **argv, const char *name) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: %s --dir EMPTY_DIR [--records N] [--value BYTES] [--phases a,b,...] "
                     "[--strace=PREFIX | --callgrind] [store switches]\n",
                     name);
        return 2;
    }
    const Workload w(a.n);
    const int vlen = a.value, longer = a.value + LONGER;
    std::printf("rss_base %lld\n", rss_now_kb());
    std::printf("rss_anonbase %lld\n", anon_now_kb());
    long long anon_peak = 0;
    S s;
    if (!s.open(a)) {
        std::fprintf(stderr, "%s: cannot open the store in %s\n", name, a.dir.c_str());
        return 1;
    }
    long long bad = 0;
    char v[MAXVALUE], out[MAXVALUE];
    std::vector<std::string> phases;
    for (size_t at = 0; at <= a.phases.size();) {
        const size_t comma = std::min(a.phases.find(',', at), a.phases.size());
        phases.push_back(a.phases.substr(at, comma - at));
        at = comma + 1;
    }
    const auto want = [&](const char *p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); };
    // One call of the store; under callgrind only these are collected.
    const bool cg = a.callgrind;
    const auto call = [cg](auto f) {
        if (cg) CALLGRIND_TOGGLE_COLLECT;
        const bool ok = f();
        if (cg) CALLGRIND_TOGGLE_COLLECT;
        return ok;
    };
    // Times one phase of ops operations.  The body calls step() before each
    // of its steps operations (once for the walk and the reorganisation);
    // with --strace the tracer attaches before the K-th last.
    const auto timed = [&](const char *phase, long long ops, long long steps, auto body) {
        // The dirty pages of the phase before go to the disk first, so that
        // their write-back does not run during this phase.
        ::sync();
        {
            std::unique_ptr<Tracer> tr;
            long long done = 0;
            const long long from = a.strace.empty() ? -1 : std::max(0LL, steps - a.traced);
            const auto step = [&] {
                if (done++ == from) tr = std::make_unique<Tracer>(a.strace + "." + phase);
            };
            const auto t0 = std::chrono::steady_clock::now();
            body(step);
            call([&] { return s.end_phase(), true; });
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            tr.reset();
            anon_peak = std::max(anon_peak, anon_now_kb());
            if (cg) CALLGRIND_DUMP_STATS_AT(phase);
            std::printf("%s %lld %.6f\n", phase, ops, secs);
            if (from >= 0) std::printf("traced_%s %lld\n", phase, steps == 1 ? ops : steps - from);
        }
        std::fflush(stdout);
    };
    if (!a.strace.empty()) Tracer(a.strace + ".none");

    timed("insert", a.n, a.n, [&](auto step) {
        for (long long i = 0; i < a.n; i++) {
            step();
            Workload::content(v, i, 1, vlen);
            bad += !call([&] { return s.insert(w.key(i), v, vlen); });
        }
    });
    std::printf("size_insert %lld\n", dir_bytes(a.dir));
    if (want("fetch"))
        timed("fetch", a.n, a.n, [&](auto step) {
            for (long long j = 0; j < a.n; j++) {
                step();
                const long long i = w.order[static_cast<size_t>(j)];
                size_t len = 0;
                bad += !call([&] { return s.fetch(w.key(i), out, &len); }) || w.number(out, len, 1, vlen) != i;
            }
        });
    if (want("fetch_absent"))
        timed("fetch_absent", a.n, a.n, [&](auto step) {
            for (long long j = 0; j < a.n; j++) {
                step();
                size_t len = 0;
                bad += call([&] { return s.fetch(w.absent_key(j), out, &len); });
            }
        });
    int live_version = 1, live_len = vlen;
    if (want("replace")) {
        timed("replace", a.n, a.n, [&](auto step) {
            for (long long j = 0; j < a.n; j++) {
                step();
                const long long i = w.order[static_cast<size_t>(j)];
                Workload::content(v, i, 2, vlen);
                bad += !call([&] { return s.replace(w.key(i), v, vlen); });
            }
        });
        live_version = 2;
    }
    if (want("replace_other")) {
        timed("replace_other", a.n, a.n, [&](auto step) {
            for (long long j = 0; j < a.n; j++) {
                step();
                const long long i = w.order2[static_cast<size_t>(j)];
                Workload::content(v, i, 3, longer);
                bad += !call([&] { return s.replace(w.key(i), v, longer); });
            }
        });
        live_version = 3, live_len = longer;
    }
    long long live = a.n;
    if (want("delete")) {
        const long long gone = (a.n + 1) / 2;
        timed("delete", gone, gone, [&](auto step) {
            for (long long j = 0; j < a.n; j++) {
                const long long i = w.order[static_cast<size_t>(j)];
                if (i % 2 != 0) continue;
                step();
                bad += !call([&] { return s.remove(w.key(i)); });
            }
        });
        live -= gone;
    }
    if (want("walk")) {
        long long seen = 0;
        timed("walk", live, 1, [&](auto step) {
            step();
            bad += !call([&] {
                return s.walk([&](const char *k, size_t klen, const char *val, size_t len) {
                    // The checks are the harness's: left out of the collection.
                    if (cg) CALLGRIND_TOGGLE_COLLECT;
                    const long long i = w.number(val, len, live_version, live_len);
                    bad += i < 0 || klen != KEY || std::memcmp(k, w.key(i), KEY) != 0 ||
                           (want("delete") && i % 2 == 0);
                    seen++;
                    if (cg) CALLGRIND_TOGGLE_COLLECT;
                });
            });
        });
        bad += seen != live;
    }
    if (want("reorganize")) {
        timed("reorganize", live, 1, [&](auto step) {
            step();
            bad += !call([&] { return s.reorganize(); });
        });
        const long long r = s.reorganized_bytes();
        std::printf("size_reorganize %lld\n", r >= 0 ? r : dir_bytes(a.dir));
    }
    s.close();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("rss_peak %ld\n", ru.ru_maxrss);
    std::printf("rss_anonpeak %lld\n", anon_peak);
    if (bad) std::fprintf(stderr, "%s: %lld wrong results\n", name, bad);
    return bad ? 1 : 0;
}

} // namespace cmp

#endif
