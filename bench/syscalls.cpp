// syscalls.cpp - a plain driver for counting system calls per operation
// with strace -c: it opens a database of n records, runs k operations of
// one kind and closes it.  bench/run.sh runs it with k = 0 and with a
// large k on copies of one file; the difference divided by k is the cost
// of one operation.
//
//   vesk_syscalls build PATH N
//   vesk_syscalls run PATH N OP K     OP: store fetch_hit fetch_miss replace delete walk walk_fetch
#include <cstring>
#include <string>

#include "bench_common.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: vesk_syscalls build PATH N | run PATH N OP K\n");
    return 2;
}

int run(const char *path, long long n, const std::string &op, long long k) {
    vesk_file_info *db = vesk_open(path, 0, VESK_OPEN_WRITE, 0, nullptr);
    if (db == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path, vesk_strerror(vesk_errno));
        return 1;
    }
    long long bad = 0;
    if (op == "store") {
        const std::string c = vb::content(0);
        for (long long i = 0; i < k; i++) bad += vesk_store(db, vb::D(vb::key(n + i)), vb::D(c), VESK_STORE_INSERT) != 0;
    } else if (op == "fetch_hit" || op == "fetch_miss") {
        const long long base = op == "fetch_hit" ? 0 : n;
        for (long long i = 0; i < k; i++) {
            datum d = vesk_fetch(db, vb::D(vb::key(base + vb::scrambled(i % n, n))));
            bad += (d.dptr != nullptr) != (base == 0);
            std::free(d.dptr);
        }
    } else if (op == "replace") {
        for (long long i = 0; i < k; i++) {
            const long long j = vb::scrambled(i % n, n);
            bad += vesk_store(db, vb::D(vb::key(j)), vb::D(vb::content(j + 1)), VESK_STORE_REPLACE) != 0;
        }
    } else if (op == "delete") {
        for (long long i = 0; i < k && i < n; i++) bad += vesk_delete(db, vb::D(vb::key(vb::scrambled(i, n)))) != 0;
    } else if (op == "walk" || op == "walk_fetch") {
        long long steps = 0;
        for (datum key = k > 0 ? vesk_firstkey(db) : datum{nullptr, 0}; key.dptr != nullptr && steps < k;) {
            steps++;
            if (op == "walk_fetch") {
                datum d = vesk_fetch(db, key);
                bad += d.dptr == nullptr;
                std::free(d.dptr);
            }
            datum next = steps < k ? vesk_nextkey(db, key) : datum{nullptr, 0};
            std::free(key.dptr);
            key = next;
        }
        bad += steps != k;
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
    if (argc == 4 && std::strcmp(argv[1], "build") == 0) return vb::build(argv[2], std::atoll(argv[3])) ? 0 : 1;
    if (argc == 6 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], std::atoll(argv[3]), argv[4], std::atoll(argv[5]));
    return usage();
}
