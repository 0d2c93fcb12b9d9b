#!/usr/bin/env bash
# The benchmark command.  Installs what it needs (bench/install-deps.sh),
# builds the preset `bench`, and then:
#   1. runs vesk (journal on, the default, and off) and its peers (Kyoto
#      Cabinet HashDB, tkrzw HashDBM, LMDB with one commit per operation and
#      per 10,000 operations, SQLite) on one workload (bench/compare.h), each
#      several times in turn, and prints the median operations per second and
#      the ratios vesk / peer;
#   2. counts vesk's system calls per operation (strace -c -f), with the
#      journal and without;
#   3. counts vesk's instructions per insert and fetch (callgrind), with the
#      functions that spend them.
#
# Usage: bench/run.sh [-n RECORDS] [-r RUNS] [--micro] [--no-counts]
#   -n RECORDS   records of the comparison and the counts (default 200000;
#                1e5 and 1e6 are understood)
#   -r RUNS      runs of each store; the report takes the median (default 3)
#   --micro      also the Google Benchmark timings of vesk alone (bench_ops.cpp)
#                at 10^3 to 10^6 records
#   --no-counts  the comparison only (no strace, no callgrind)
# Environment:
#   VESK_BENCH_DIR=dir    where the databases go (default: a fresh temporary
#                         directory, removed at the end)
#   VESK_BENCH_CALLGRIND_N=20000   records of the callgrind runs
set -euo pipefail
cd "$(dirname "$0")/.."

records=200000 runs=3 micro=0 counts=1
while [ $# -gt 0 ]; do
    case $1 in
        -n) records=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        --micro) micro=1; shift ;;
        --no-counts) counts=0; shift ;;
        *) echo "usage: bench/run.sh [-n RECORDS] [-r RUNS] [--micro] [--no-counts]" >&2; exit 2 ;;
    esac
done
case $records in 1e5) records=100000 ;; 1e6) records=1000000 ;; esac

bash bench/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

bin=$PWD/build/bench/bench
work=${VESK_BENCH_DIR:-$(mktemp -d)}
[ -n "${VESK_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

echo "# vesk and its peers: $records records, 16-byte random keys, 100-byte contents"
echo
echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%Y-%m-%d), $(nproc) cores of" \
     "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)," \
     "files in $work ($(df -P "$work" | awk 'NR == 2 { print $1 }'))"
echo

# ---- 1. the comparison ------------------------------------------------------
stores=(vesk vesk-nojournal vesk-batch kyoto tkrzw lmdb lmdb-batch sqlite)
command_of() {
    case $1 in
        vesk) echo cmp_vesk ;;
        vesk-nojournal) echo "cmp_vesk --nojournal" ;;
        vesk-batch) echo "cmp_vesk --batch=10000" ;;
        kyoto) echo cmp_kyoto ;;
        tkrzw) echo cmp_tkrzw ;;
        lmdb) echo cmp_lmdb ;;
        lmdb-batch) echo "cmp_lmdb --batch=10000" ;;
        sqlite) echo cmp_sqlite ;;
    esac
}
results=$work/compare.txt
: >"$results"
for ((r = 1; r <= runs; r++)); do
    # Each run starts with another store, so no store always runs first.
    for ((i = 0; i < ${#stores[@]}; i++)); do
        s=${stores[$(((i + r - 1) % ${#stores[@]}))]}
        dir=$work/$s
        rm -rf "$dir" && mkdir -p "$dir"
        sync  # the previous store's dirty pages do not go out during this one
        echo "run $r/$runs: $s" >&2
        read -r -a cmd <<<"$(command_of "$s")"
        "$bin/${cmd[0]}" --dir "$dir" --records "$records" "${cmd[@]:1}" | sed "s/^/$s $r /" >>"$results"
        [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$s failed" >&2; exit 1; }
        rm -rf "$dir"
    done
done
"$bin/cmp_report" "$results"

[ "$counts" -eq 1 ] || exit 0

# ---- 2. system calls per operation -----------------------------------------
# strace -c over `vesk_syscalls run` with k operations minus the same run with
# none, on copies of one database of $records records.
calls() { # strace-output -> "syscall calls" lines
    awk '$1 ~ /^[0-9.]+$/ && $NF != "total" && NF >= 5 { print $NF, $4 }' "$1"
}
count() { # name op k [--nojournal]; leaves $work/strace-name.txt
    local out=$work/strace-$1.txt
    cp "$base" "$work/scratch.db"
    rm -f "$work/scratch.db-journal"
    strace -c -f -o "$out" "$bin/vesk_syscalls" run "$work/scratch.db" "$records" "$2" "$3" ${4:+"$4"}
    calls "$out" | awk '{ n += $2 } END { print n + 0 }'
}
echo
echo "### System calls per operation (strace -c -f; $records records)"
echo
base=$work/base.db
"$bin/vesk_syscalls" build "$base" "$records" --nojournal
k=$((records < 10000 ? records : 10000))
live=$records
echo "| operation | journal on | journal off |"
echo "|---|---:|---:|"
for op in insert fetch fetch_absent replace delete walk reorganize; do
    row="| $op"
    for j in "" --nojournal; do
        n=$k
        [ "$op" != reorganize ] || n=1
        none=$(count "$op-0$j" "$op" 0 $j)
        some=$(count "$op-k$j" "$op" "$n" $j)
        row+=$(awk -v a="$none" -v b="$some" -v k="$n" -v r="$live" -v op="$op" 'BEGIN {
            if (op == "reorganize") printf " | %d (%.3f per record)", b - a, (b - a) / r
            else printf " | %.2f", (b - a) / k }')
    done
    echo "$row |"
done
echo
echo "By call, per insert:"
echo
echo "| call | journal on | journal off |"
echo "|---|---:|---:|"
join -a1 -a2 -e0 -o 0,1.2,2.2 <(calls "$work/strace-insert-k.txt" | sort) <(calls "$work/strace-insert-0.txt" | sort) >"$work/on.txt"
join -a1 -a2 -e0 -o 0,1.2,2.2 <(calls "$work/strace-insert-k--nojournal.txt" | sort) \
    <(calls "$work/strace-insert-0--nojournal.txt" | sort) >"$work/off.txt"
join -a1 -a2 -e0 -o 0,1.2,1.3,2.2,2.3 "$work/on.txt" "$work/off.txt" |
    awk -v k="$k" '{ on = ($2 - $3) / k; off = ($4 - $5) / k
                     if (on > 0.005 || off > 0.005) printf "| %s | %.2f | %.2f |\n", $1, on, off }'
rm -f "$base" "$work/scratch.db" "$work/scratch.db-journal"

# ---- 3. instructions per operation -----------------------------------------
# callgrind counts only inside vesk_store / vesk_fetch (--toggle-collect), so
# the harness is left out; the total divided by the calls is Ir per operation.
cn=${VESK_BENCH_CALLGRIND_N:-20000}
profile() { # name phases function [--nojournal]
    local dir=$work/cg-$1
    rm -rf "$dir" && mkdir -p "$dir"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind-$1.out" --toggle-collect="$3" \
        "$bin/cmp_vesk" --dir "$dir" --records "$cn" --phases "$2" ${4:+"$4"} >/dev/null 2>"$work/callgrind-$1.log"
    rm -rf "$dir"
    awk -v n="$cn" '/^totals:/ { printf "%.0f", $2 / n }' "$work/callgrind-$1.out"
}
top() { # name: the functions with the most instructions (self), per operation
    callgrind_annotate "$work/callgrind-$1.out" 2>/dev/null |
        awk -v n="$cn" '/PROGRAM TOTALS/ { next }
            shown < 10 && match($0, /^ *[0-9,]+ +\( *[0-9.]+%\) +/) {
                head = substr($0, 1, RLENGTH); name = substr($0, RLENGTH + 1)
                ir = head; sub(/^ */, "", ir); sub(/ .*/, "", ir); gsub(",", "", ir)
                pct = head; sub(/^[^(]*\( */, "", pct); sub(/\).*/, "", pct)
                sub(/ \[.*\]$/, "", name); sub(/^[^:]*:/, "", name)
                sub(/^\(anonymous namespace\)::/, "", name); sub(/\(.*$/, "", name)
                printf "| %s | %.0f | %s |\n", name, ir / n, pct; shown++ }'
}
echo
echo "### Instructions per operation (callgrind, $cn records)"
echo
ins=$(profile insert insert vesk_store)
ins_off=$(profile insert-off insert vesk_store --nojournal)
fet=$(profile fetch insert,fetch vesk_fetch)
echo "| operation | Ir per operation |"
echo "|---|---:|"
echo "| insert (journal on) | $ins |"
echo "| insert (journal off) | $ins_off |"
echo "| fetch (present) | $fet |"
for p in insert insert-off fetch; do
    echo
    echo "Top functions of $p (self Ir per operation):"
    echo
    echo "| function | Ir/op | share |"
    echo "|---|---:|---:|"
    top "$p"
done

# ---- optional: the Google Benchmark timings of vesk alone ------------------
if [ "$micro" -eq 1 ]; then
    echo
    echo "### vesk alone (Google Benchmark; structured keys, block size 1024)"
    VESK_BENCH_DIR=$work "$bin/vesk_bench"
fi
