// bench_ops.cpp - the record operations timed at 10^3 to 10^6 records
// (16-byte keys, 100-byte contents, block size 1024, default cache):
// insert, fetch of a present and of an absent key, replacement of the
// content, delete, and a full walk.  Every benchmark leaves the database
// with the records it found, so they can share one file per size.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench_common.h"

namespace {

struct Db {
    std::string path;
    vesk_file_info *handle = nullptr;
    long long n = 0;
    ~Db() {
        if (handle) vesk_close(handle);
        std::remove(path.c_str());
    }
};

// One database per size, built on first use.
vesk_file_info *database(benchmark::State &state, long long n) {
    static std::map<long long, std::unique_ptr<Db>> dbs;
    auto &slot = dbs[n];
    if (!slot) {
        slot = std::make_unique<Db>();
        slot->path = vb::dir() + "/vesk-bench-" + std::to_string(n) + ".db";
        slot->n = n;
        if (!vb::build(slot->path, n) ||
            (slot->handle = vesk_open(slot->path.c_str(), 0, VESK_OPEN_WRITE, 0, nullptr)) == nullptr) {
            state.SkipWithError("cannot build the database");
            return nullptr;
        }
    }
    return slot->handle;
}

// Runs `op` on keys first, first + 1, ...; every `batch` operations the
// timer stops while `restore` undoes them, so the database keeps its size.
template <typename Op, typename Restore>
void batched(benchmark::State &state, long long first, long long batch, Op op, Restore restore) {
    long long done = 0;
    for (auto _ : state) {
        op(first + done);
        if (++done == batch) {
            state.PauseTiming();
            for (long long i = 0; i < done; i++) restore(first + i);
            done = 0;
            state.ResumeTiming();
        }
    }
    for (long long i = 0; i < done; i++) restore(first + i); // the timer has stopped
    state.SetItemsProcessed(state.iterations());
}

long long batch_for(long long n) { return n / 10 < 1000 ? 1000 : n / 10; }

void BM_Store(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    const std::string c = vb::content(0);
    batched(
        state, n, batch_for(n),
        [&](long long i) {
            const std::string k = vb::key(i);
            if (vesk_store(db, vb::D(k), vb::D(c), VESK_STORE_INSERT) != 0) state.SkipWithError("store failed");
        },
        [&](long long i) { vesk_delete(db, vb::D(vb::key(i))); });
}

void BM_FetchHit(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    long long i = 0;
    for (auto _ : state) {
        const std::string k = vb::key(vb::scrambled(i++ % n, n));
        datum d = vesk_fetch(db, vb::D(k));
        if (d.dptr == nullptr) state.SkipWithError("fetch missed");
        benchmark::DoNotOptimize(d.dptr);
        std::free(d.dptr);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FetchMiss(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    long long i = 0;
    for (auto _ : state) {
        const std::string k = vb::key(n + vb::scrambled(i++ % n, n));
        datum d = vesk_fetch(db, vb::D(k));
        if (d.dptr != nullptr) state.SkipWithError("fetch hit an absent key");
        benchmark::DoNotOptimize(d.dptr);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Replace(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    long long i = 0;
    for (auto _ : state) {
        const long long j = vb::scrambled(i++ % n, n);
        const std::string k = vb::key(j), c = vb::content(j + 1);
        if (vesk_store(db, vb::D(k), vb::D(c), VESK_STORE_REPLACE) != 0) state.SkipWithError("replace failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Delete(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    // Each batch deletes the same scattered keys; the pause puts them back.
    batched(
        state, 0, n / 2 < batch_for(n) ? n / 2 : batch_for(n),
        [&](long long i) {
            const std::string k = vb::key(vb::scrambled(i, n));
            if (vesk_delete(db, vb::D(k)) != 0) state.SkipWithError("delete failed");
        },
        [&](long long i) {
            const long long j = vb::scrambled(i, n);
            vesk_store(db, vb::D(vb::key(j)), vb::D(vb::content(j)), VESK_STORE_INSERT);
        });
}

void BM_Walk(benchmark::State &state) {
    const long long n = state.range(0);
    vesk_file_info *db = database(state, n);
    if (!db) return;
    long long keys = 0;
    for (auto _ : state) {
        for (datum k = vesk_firstkey(db); k.dptr != nullptr;) {
            datum next = vesk_nextkey(db, k);
            std::free(k.dptr);
            k = next;
            keys++;
        }
    }
    if (keys != n * static_cast<long long>(state.iterations())) state.SkipWithError("walk missed keys");
    state.SetItemsProcessed(keys);
}

} // namespace

#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_Store)->SIZES;
BENCHMARK(BM_FetchHit)->SIZES;
BENCHMARK(BM_FetchMiss)->SIZES;
BENCHMARK(BM_Replace)->SIZES;
BENCHMARK(BM_Delete)->SIZES;
BENCHMARK(BM_Walk)->SIZES->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
