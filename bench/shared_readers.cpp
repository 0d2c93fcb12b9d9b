// shared_readers.cpp - the shared mode's figures: fetches per second of 1,
// 2 and 4 reader processes beside a writer inserting at full speed, the
// same readers with no writer (and classic readers, for the protocol's
// cost), and the writer's inserts per second with and without the readers.
// Usage: shared_readers [-n RECORDS] [-s SECONDS] [DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using clock_type = std::chrono::steady_clock;

long long g_records = 100000;
double g_seconds = 2;

// Fetches of random present keys for the run's time; the count.
long long reader(const std::string &path, int flags, unsigned seed) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_READ | flags, 0, nullptr);
    if (db == nullptr) {
        std::fprintf(stderr, "reader: open: %s\n", vesk_strerror(vesk_errno));
        _exit(1);
    }
    const auto end = clock_type::now() + std::chrono::duration<double>(g_seconds);
    long long n = 0;
    unsigned x = seed * 2654435761u + 1;
    while (clock_type::now() < end) {
        for (int i = 0; i < 256; i++, n++) {
            x = x * 1103515245u + 12345u;
            datum d = vesk_fetch(db, vb::D(vb::key(static_cast<long long>(x % static_cast<unsigned>(g_records)))));
            if (d.dptr == nullptr) {
                std::fprintf(stderr, "reader: a present key is missing\n");
                _exit(1);
            }
            std::free(d.dptr);
        }
    }
    vesk_close(db);
    return n;
}

// Inserts of new keys (one update each) for the run's time; the count.
long long writer(const std::string &path) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_WRITE | VESK_OPEN_SHARED, 0, nullptr);
    if (db == nullptr) {
        std::fprintf(stderr, "writer: open: %s\n", vesk_strerror(vesk_errno));
        _exit(1);
    }
    const auto end = clock_type::now() + std::chrono::duration<double>(g_seconds);
    long long n = 0;
    while (clock_type::now() < end)
        for (int i = 0; i < 64; i++, n++) {
            const long long k = g_records + n;
            if (vesk_store(db, vb::D(vb::key(k)), vb::D(vb::content(k)), VESK_STORE_INSERT) != 0) {
                std::fprintf(stderr, "writer: store: %s\n", vesk_strerror(vesk_errno));
                _exit(1);
            }
        }
    vesk_close(db);
    return n;
}

struct Child {
    pid_t pid;
    int result; // read end: the count
};

// Starts body in a child that waits for the go byte on `go`.
Child spawn(int go, long long (*body)(const std::string &, int, unsigned), const std::string &path, int flags,
            unsigned seed) {
    int p[2];
    if (pipe(p) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        char c;
        if (read(go, &c, 1) != 1) _exit(1);
        const long long n = body(path, flags, seed);
        if (write(p[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(1);
        _exit(0);
    }
    close(p[1]);
    return {pid, p[0]};
}

long long collect(const Child &c) {
    long long n = 0;
    if (read(c.result, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = -1;
    close(c.result);
    waitpid(c.pid, nullptr, 0);
    return n;
}

long long writer_body(const std::string &path, int, unsigned) { return writer(path); }

struct Run {
    double reads, writes; // per second
};

// One measurement on a fresh copy of the base database: `readers` reader
// processes (flags), with or without the writer.
Run measure(const std::string &base, const std::string &work, int readers, int flags, bool with_writer) {
    std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
    int go[2];
    if (pipe(go) != 0) std::exit(1);
    std::vector<Child> kids;
    for (int i = 0; i < readers; i++) kids.push_back(spawn(go[0], reader, work, flags, static_cast<unsigned>(i + 1)));
    if (with_writer) kids.push_back(spawn(go[0], writer_body, work, 0, 0));
    usleep(200000); // every child has opened its pipe end; opens happen after go
    for (size_t i = 0; i < kids.size(); i++)
        if (write(go[1], "g", 1) != 1) std::exit(1);
    close(go[0]);
    close(go[1]);
    Run r{0, 0};
    for (size_t i = 0; i < kids.size(); i++) {
        const long long n = collect(kids[i]);
        if (n < 0) std::exit(1);
        if (with_writer && i + 1 == kids.size()) r.writes = static_cast<double>(n) / g_seconds;
        else r.reads += static_cast<double>(n) / g_seconds;
    }
    std::filesystem::remove(work);
    return r;
}

std::string k(double v) {
    char buf[32];
    if (v >= 1e6) std::snprintf(buf, sizeof buf, "%.2f M", v / 1e6);
    else std::snprintf(buf, sizeof buf, "%.0f k", v / 1e3);
    return buf;
}

} // namespace

int main(int argc, char **argv) {
    std::string dir = "/tmp";
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) g_records = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) g_seconds = std::atof(argv[++i]);
        else dir = argv[i];
    }
    const std::string base = dir + "/shared_bench_base.db", work = dir + "/shared_bench.db";
    {
        vesk_file_info *db = vesk_open(base.c_str(), 0, VESK_OPEN_NEW, 0644, nullptr);
        if (db == nullptr) return 1;
        vesk_begin(db);
        for (long long i = 0; i < g_records; i++)
            vesk_store(db, vb::D(vb::key(i)), vb::D(vb::content(i)), VESK_STORE_REPLACE);
        vesk_commit(db);
        vesk_close(db);
    }
    std::printf("%lld records of %d + %d bytes, %.1f s per run\n\n", g_records, vb::KEY_SIZE, vb::CONTENT_SIZE,
                g_seconds);
    std::printf("| readers | fetches/s, classic readers alone | fetches/s, shared readers alone | fetches/s beside the writer | "
                "writer's inserts/s beside them |\n|---:|---:|---:|---:|---:|\n");
    const Run alone = measure(base, work, 0, 0, true);
    std::printf("| 0 | | | | %s |\n", k(alone.writes).c_str());
    for (int r : {1, 2, 4}) {
        const Run classic = measure(base, work, r, 0, false);
        const Run shared = measure(base, work, r, VESK_OPEN_SHARED, false);
        const Run beside = measure(base, work, r, VESK_OPEN_SHARED, true);
        std::printf("| %d | %s | %s | %s | %s |\n", r, k(classic.reads).c_str(), k(shared.reads).c_str(),
                    k(beside.reads).c_str(), k(beside.writes).c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove(base);
    return 0;
}
