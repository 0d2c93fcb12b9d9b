#!/usr/bin/env bash
# Builds the benchmarks with the preset `bench`, runs them at 10^3 to 10^6
# records, and counts system calls per operation with strace -c -f.
#
# Usage: bench/run.sh [google-benchmark options...]
#   VESK_BENCH_DIR=dir   where the databases go (default: a fresh temporary
#                        directory; the 10^6 databases take about 200 MB each)
#   VESK_BENCH_SIZES="1000 10000"   the sizes of the syscall counts
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc 2>/dev/null || echo 2)" --target vesk_bench vesk_syscalls

bin=$PWD/build/bench/bench
work=${VESK_BENCH_DIR:-$(mktemp -d)}
[ -n "${VESK_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
export VESK_BENCH_DIR=$work

echo "=== timings (16-byte keys, 100-byte contents, block size 1024)"
"$bin/vesk_bench" "$@"

# System calls of `vesk_syscalls run` with k operations, summed over all calls.
count() { # file n op k
    local out=$work/strace.txt
    cp "$1" "$work/scratch.db"
    strace -c -f -o "$out" "$bin/vesk_syscalls" run "$work/scratch.db" "$2" "$3" "$4"
    awk '$1 ~ /^[0-9.]+$/ && $NF != "total" && NF >= 5 { n += $4 } END { print n + 0 }' "$out"
}

echo
echo "=== system calls per operation (strace -c -f, k operations minus none)"
printf "%-10s %-11s %10s\n" records operation syscalls/op
for n in ${VESK_BENCH_SIZES:-1000 10000 100000 1000000}; do
    base=$work/base-$n.db
    "$bin/vesk_syscalls" build "$base" "$n"
    k=$((n < 10000 ? n : 10000))
    for op in store fetch_hit fetch_miss replace delete walk walk_fetch; do
        none=$(count "$base" "$n" "$op" 0)
        some=$(count "$base" "$n" "$op" "$k")
        awk -v n="$n" -v op="$op" -v a="$none" -v b="$some" -v k="$k" \
            'BEGIN { printf "%-10d %-11s %10.2f\n", n, op, (b - a) / k }'
    done
    rm -f "$base"
done
