// syscalls.cpp - a plain driver for counting system calls (strace -c) and
// instructions (callgrind) per operation: it opens a database of n records
// of the comparison's workload (compare.h: 16 random bytes of key, 100 of
// content), runs k operations of one kind and closes it.  bench/run.sh runs
// it with k = 0 and with a large k on copies of one file; the difference
// divided by k is the cost of one operation.
//
//   vesk_syscalls build PATH N [--nojournal]
//   vesk_syscalls run PATH N OP K [--nojournal]
//     OP: insert fetch fetch_absent replace delete walk reorganize
//     (insert adds keys n to n+k-1; walk takes k steps, fetching each
//     content; reorganize runs once when k > 0)
#include <cstdlib>
#include <cstring>
#include <string>

#include "compare.h"
#include "vesk.h"

namespace {

datum D(const char *p, int n) { return datum{const_cast<char *>(p), n}; }

int usage() {
    std::fprintf(stderr, "usage: vesk_syscalls build PATH N [--nojournal] | run PATH N OP K [--nojournal]\n");
    return 2;
}

vesk_file_info *open_db(const char *path, int mode, bool journal) {
    vesk_file_info *db = vesk_open(path, 0, mode | (journal ? 0 : VESK_OPEN_NOJOURNAL), 0644, nullptr);
    if (db == nullptr) std::fprintf(stderr, "%s: %s\n", path, vesk_strerror(vesk_errno));
    return db;
}

int build(const char *path, long long n, bool journal) {
    const cmp::Workload w(n);
    vesk_file_info *db = open_db(path, VESK_OPEN_NEW, journal);
    if (db == nullptr) return 1;
    char v[cmp::VALUE];
    long long bad = 0;
    for (long long i = 0; i < n; i++) {
        cmp::Workload::content(v, i, 1);
        bad += vesk_store(db, D(w.key(i), cmp::KEY), D(v, cmp::VALUE), VESK_STORE_INSERT) != 0;
    }
    vesk_close(db);
    return bad ? 1 : 0;
}

int run(const char *path, long long n, const std::string &op, long long k, bool journal) {
    const cmp::Workload w(n + k);
    vesk_file_info *db = open_db(path, VESK_OPEN_WRITE, journal);
    if (db == nullptr) return 1;
    long long bad = 0;
    char v[cmp::VALUE];
    if (op == "insert") {
        for (long long i = n; i < n + k; i++) {
            cmp::Workload::content(v, i, 1);
            bad += vesk_store(db, D(w.key(i), cmp::KEY), D(v, cmp::VALUE), VESK_STORE_INSERT) != 0;
        }
    } else if (op == "fetch" || op == "fetch_absent") {
        const bool present = op == "fetch";
        for (long long i = 0; i < k; i++) {
            datum d = vesk_fetch(db, D(present ? w.key(i % n) : w.absent_key(i), cmp::KEY));
            bad += (d.dptr != nullptr) != present;
            std::free(d.dptr);
        }
    } else if (op == "replace") {
        for (long long i = 0; i < k; i++) {
            cmp::Workload::content(v, i % n, 2);
            bad += vesk_store(db, D(w.key(i % n), cmp::KEY), D(v, cmp::VALUE), VESK_STORE_REPLACE) != 0;
        }
    } else if (op == "delete") {
        for (long long i = 0; i < k && i < n; i++) bad += vesk_delete(db, D(w.key(i), cmp::KEY)) != 0;
    } else if (op == "walk") {
        long long steps = 0;
        for (datum key = k > 0 ? vesk_firstkey(db) : datum{nullptr, 0}; key.dptr != nullptr && steps < k;) {
            steps++;
            datum d = vesk_fetch(db, key);
            bad += d.dptr == nullptr;
            std::free(d.dptr);
            datum next = steps < k ? vesk_nextkey(db, key) : datum{nullptr, 0};
            std::free(key.dptr);
            key = next;
        }
        bad += steps != k;
    } else if (op == "reorganize") {
        if (k > 0) bad += vesk_reorganize(db) != 0;
    } else {
        vesk_close(db);
        return usage();
    }
    vesk_close(db);
    if (bad) std::fprintf(stderr, "%lld operations failed\n", bad);
    return bad ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    const bool journal = !(argc > 1 && std::strcmp(argv[argc - 1], "--nojournal") == 0);
    const int args = journal ? argc : argc - 1;
    if (args == 4 && std::strcmp(argv[1], "build") == 0) return build(argv[2], std::atoll(argv[3]), journal);
    if (args == 6 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], std::atoll(argv[3]), argv[4], std::atoll(argv[5]), journal);
    return usage();
}
