// bench_common.h - the database shape both benchmark programs use: 16-byte
// keys, 100-byte contents, the default block size, and a database of n
// records built once per size.
#ifndef VESK_BENCH_COMMON_H
#define VESK_BENCH_COMMON_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vesk.h"

namespace vb {

constexpr int KEY_SIZE = 16;
constexpr int CONTENT_SIZE = 100;

// Fifteen decimal digits of i (0 <= i < 10^15), zero-padded.
inline void digits(char *out, long long i) {
    for (int p = 14; p >= 0; p--, i /= 10) out[p] = static_cast<char>('0' + i % 10);
}

// Key number i: 16 bytes, "k" and 15 digits.
inline std::string key(long long i) {
    std::string k(KEY_SIZE, 'k');
    digits(&k[1], i);
    return k;
}

inline std::string content(long long i) {
    std::string c(CONTENT_SIZE, 'c');
    digits(&c[0], i);
    return c;
}

inline datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// A multiplicative scramble of 0..n-1 (n a power of ten): keys are visited
// in an order unrelated to their numbers or their buckets.
inline long long scrambled(long long i, long long n) { return (i * 7919 + 13) % n; }

// Builds a database of n records (keys 0..n-1) at path.
inline bool build(const std::string &path, long long n) {
    vesk_file_info *db = vesk_open(path.c_str(), 0, VESK_OPEN_NEW, 0644, nullptr);
    if (db == nullptr) return false;
    for (long long i = 0; i < n; i++) {
        const std::string k = key(i), c = content(i);
        if (vesk_store(db, D(k), D(c), VESK_STORE_INSERT) != 0) {
            vesk_close(db);
            return false;
        }
    }
    vesk_close(db);
    return true;
}

// Where the benchmark databases live: $VESK_BENCH_DIR or the temporary area.
inline std::string dir() {
    const char *d = std::getenv("VESK_BENCH_DIR");
    return d ? d : "/tmp";
}

} // namespace vb

#endif
