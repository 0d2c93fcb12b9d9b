#!/usr/bin/env bash
# The benchmark command.  Installs what it needs (bench/install-deps.sh),
# builds the preset `bench`, and then, every program pinned to the same cores
# (taskset -c):
#   1. runs vesk (journal on, the default; off; in transactions of 10,000
#      updates) and its peers (Kyoto Cabinet HashDB by default, with a
#      transaction per update and with one per phase; tkrzw HashDBM by
#      default and in its crash-safe appending mode; LMDB with one commit per
#      operation and per 10,000 operations; SQLite) on one workload
#      (bench/compare.h), each several times in turn, and prints the median
#      operations per second, the ratios vesk / peer, files and peak memory;
#   2. counts the system calls per operation of every phase for every store
#      (an strace -c -f attached for the last 10,000 operations of each phase,
#      the whole walk and the whole reorganisation), with vesk's by call;
#   3. counts the instructions per operation of every phase (callgrind, only
#      inside the store's calls) for vesk with the journal, without it and in
#      transactions, and for the two hash stores, with the functions that
#      spend vesk's;
#   4. with --curve: the scale curve of vesk and the two hash stores (their
#      defaults), 10^3 to 10^6 records (10^7 with --curve-max 1e7) with
#      50-byte contents: ops/s per phase, files and peak memory per size.
#
# Usage: bench/run.sh [-n RECORDS] [-r RUNS] [--cpus LIST] [--no-compare]
#                     [--no-counts] [--curve] [--curve-max RECORDS] [--micro]
#   -n RECORDS         records of the comparison and the counts (default
#                      200000; 1e5, 1e6 and 1e7 are understood)
#   -r RUNS            runs of each store; the report takes the median (default 3;
#                      the curve too)
#   --cpus LIST        the cores every program is pinned to (taskset -c;
#                      default 2,3, or $VESK_BENCH_CPUS)
#   --no-compare       leave out the comparison (1.)
#   --no-counts        leave out the counts (2. and 3.)
#   --curve            also the scale curve (4.), 10^3 to 10^6 records
#   --curve-max N      its largest record count (1e7: about 25 minutes a run)
#   --micro            also the Google Benchmark timings of vesk alone
#                      (bench_ops.cpp) at 10^3 to 10^6 records
# Without options a run takes about 10 minutes (-n 1e6: about 50).
# Environment:
#   VESK_BENCH_DIR=dir    where the databases go (default: a fresh temporary
#                         directory, removed at the end)
#   VESK_BENCH_TRACED=10000        operations of each phase under strace
#   VESK_BENCH_CALLGRIND_N=20000   records of the callgrind runs (0: none)
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bench/run.sh [-n RECORDS] [-r RUNS] [--cpus LIST] [--no-compare] [--no-counts] [--curve] [--curve-max RECORDS] [--micro]"
records=200000 runs=3 micro=0 counts=1 compare=1 curve=0 curve_max=1000000
cpus=${VESK_BENCH_CPUS:-2,3}
while [ $# -gt 0 ]; do
    case $1 in
        -n) records=$2; shift 2 ;;
        -r) runs=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        --no-compare) compare=0; shift ;;
        --no-counts) counts=0; shift ;;
        --curve) curve=1; shift ;;
        --curve-max) curve=1; curve_max=$2; shift 2 ;;
        --micro) micro=1; shift ;;
        *) echo "$usage" >&2; exit 2 ;;
    esac
done
expand() { case $1 in 1e3) echo 1000 ;; 1e4) echo 10000 ;; 1e5) echo 100000 ;; 1e6) echo 1000000 ;; 1e7) echo 10000000 ;; *) echo "$1" ;; esac; }
records=$(expand "$records")
curve_max=$(expand "$curve_max")

bash bench/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j 6 >/dev/null

bin=$PWD/build/bench/bench
work=${VESK_BENCH_DIR:-$(mktemp -d)}
[ -n "${VESK_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
pin() { taskset -c "$cpus" "$@"; }
load() { awk '{ print $1, $2, $3 }' /proc/loadavg; }

echo "# vesk and its peers: $records records, 16-byte random keys, 100-byte contents"
echo
echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%Y-%m-%d), $(nproc) cores of" \
     "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)," \
     "files in $work ($(df -P "$work" | awk 'NR == 2 { print $1 }')), pinned to cores $cpus," \
     "load average at the start $(load)"

stores=(vesk vesk-nojournal vesk-batch kyoto kyoto-tran kyoto-phase tkrzw tkrzw-append lmdb lmdb-batch sqlite)
command_of() {
    case $1 in
        vesk) echo cmp_vesk ;;
        vesk-nojournal) echo "cmp_vesk --nojournal" ;;
        vesk-batch) echo "cmp_vesk --batch=10000" ;;
        kyoto) echo cmp_kyoto ;;
        kyoto-tran) echo "cmp_kyoto --batch=1" ;;
        kyoto-phase) echo "cmp_kyoto --batch=phase" ;;
        tkrzw) echo cmp_tkrzw ;;
        tkrzw-append) echo "cmp_tkrzw --appending" ;;
        lmdb) echo cmp_lmdb ;;
        lmdb-batch) echo "cmp_lmdb --batch=10000" ;;
        sqlite) echo cmp_sqlite ;;
    esac
}
# run_store STORE LABEL RUN OUT ARGS...: one run of a store in a fresh
# directory, its lines prefixed "LABEL RUN" and added to OUT.
run_store() {
    local s=$1 label=$2 r=$3 out=$4 dir=$work/$1
    shift 4
    rm -rf "$dir" && mkdir -p "$dir"
    sync  # the previous store's dirty pages do not go out during this one
    read -r -a cmd <<<"$(command_of "$s")"
    pin "$bin/${cmd[0]}" --dir "$dir" "${cmd[@]:1}" "$@" | sed "s/^/$label $r /" >>"$out"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$s failed" >&2; exit 1; }
    rm -rf "$dir"
}

# ---- 1. the comparison ------------------------------------------------------
if [ "$compare" -eq 1 ]; then
    echo
    echo "### Side by side, $records records"
    echo
    results=$work/compare.txt
    : >"$results"
    for ((r = 1; r <= runs; r++)); do
        # Each run starts with another store, so no store always runs first.
        for ((i = 0; i < ${#stores[@]}; i++)); do
            s=${stores[$(((i + r - 1) % ${#stores[@]}))]}
            echo "run $r/$runs: $s" >&2
            run_store "$s" "$s" "$r" "$results" --records "$records"
        done
    done
    "$bin/cmp_report" "$results"
    echo
    echo "Load average at the end of the comparison: $(load)"
fi

if [ "$counts" -eq 1 ]; then
    # ---- 2. system calls per operation -------------------------------------
    traced=${VESK_BENCH_TRACED:-10000}
    calls() { # strace-output -> "syscall calls" lines
        awk '$1 ~ /^[0-9.]+$/ && $NF != "total" && NF >= 5 { print $NF, $4 }' "$1"
    }
    sys=$work/sys.txt
    : >"$sys"
    for s in "${stores[@]}"; do
        echo "strace: $s" >&2
        rm -rf "$work/st-$s"* && mkdir -p "$work/st-$s"
        run_store "$s" "$s" 1 "$sys" --records "$records" --strace="$work/st-$s/p" --traced="$traced"
        for f in "$work/st-$s"/p.*; do
            echo "$s 1 sys_${f##*/p.} $(calls "$f" | awk '{ n += $2 } END { print n + 0 }')" >>"$sys"
        done
    done
    echo
    echo "### Counts, $records records: the last $traced operations of each phase"
    echo
    "$bin/cmp_report" --counts "$sys"
    echo
    echo "vesk's system calls by call, per operation (journal on / off):"
    echo
    echo "| phase | journal on | journal off |"
    echo "|---|---|---|"
    bycall() { # store phase -> "call n.nn, ..." per traced operation
        local n
        n=$(awk -v s="$1" -v p="traced_$2" '$1 == s && $3 == p { print $4 }' "$sys")
        calls "$work/st-$1/p.$2" | sort -k2,2nr |
            awk -v n="$n" '{ if ($2 / n >= 0.005) { printf "%s%s %.2f", sep, $1, $2 / n; sep = ", " } }'
    }
    for p in insert fetch fetch_absent replace replace_other delete walk reorganize; do
        echo "| $p | $(bycall vesk $p) | $(bycall vesk-nojournal $p) |"
    done
fi

# ---- 3. instructions per operation -----------------------------------------
# Only the store's calls are collected (compare.h --callgrind), one dump per
# phase; a dump's total over the phase's operations is Ir per operation.
cn=${VESK_BENCH_CALLGRIND_N:-20000}
if [ "$counts" -eq 1 ] && [ "$cn" -gt 0 ]; then
    ir=$work/ir.txt
    : >"$ir"
    for s in vesk vesk-nojournal vesk-batch kyoto tkrzw; do
        echo "callgrind: $s" >&2
        dir=$work/cg-$s
        rm -rf "$dir" "$work/callgrind-$s.out"* && mkdir -p "$dir"
        read -r -a cmd <<<"$(command_of "$s")"
        pin valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --callgrind-out-file="$work/callgrind-$s.out" \
            "$bin/${cmd[0]}" --dir "$dir" --records "$cn" --callgrind "${cmd[@]:1}" 2>"$work/callgrind-$s.log" |
            sed "s/^/$s 1 /" >>"$ir"
        rm -rf "$dir"
        for f in "$work/callgrind-$s.out".*; do
            awk -v s="$s" '/^desc: Trigger: Client Request: / { p = $NF } /^totals:/ { t = $2 }
                           END { if (p != "") print s, 1, "ir_" p, t }' "$f" >>"$ir"
        done
    done
    echo
    echo "### Instructions, $cn records (callgrind)"
    echo
    "$bin/cmp_report" --counts "$ir"
    dump_of() { # store phase -> the callgrind dump of that phase
        grep -l "^desc: Trigger: Client Request: $2\$" "$work/callgrind-$1.out".* | head -1
    }
    top() { # store phase: the functions with the most instructions (self), per operation
        local n
        n=$(awk -v s="$1" -v p="$2" '$1 == s && $3 == p { print $4; exit }' "$ir")
        # A dump taken inside a call lists the callers still running (main
        # and below) as if they cost everything: they are left out.
        callgrind_annotate --threshold=100 "$(dump_of "$1" "$2")" 2>/dev/null |
            awk -v n="$n" '/PROGRAM TOTALS|\(below main\)|__libc_start_main|:main |:0x[0-9a-f]+ |run_compare/ { next }
                shown < 10 && match($0, /^ *[0-9,]+ +\( *[0-9.]+%\) +/) {
                    head = substr($0, 1, RLENGTH); name = substr($0, RLENGTH + 1)
                    ir = head; sub(/^ */, "", ir); sub(/ .*/, "", ir); gsub(",", "", ir)
                    pct = head; sub(/^[^(]*\( */, "", pct); sub(/\).*/, "", pct)
                    sub(/ \[.*\]$/, "", name); sub(/^[^:]*:/, "", name)
                    sub(/^\(anonymous namespace\)::/, "", name); sub(/\(.*$/, "", name)
                    printf "| %s | %.0f | %s |\n", name, ir / n, pct; shown++ }'
    }
    for sp in "vesk insert" "vesk-nojournal insert" "vesk fetch" "vesk delete"; do
        read -r s p <<<"$sp"
        echo
        echo "Top functions of $s, $p (self Ir per operation):"
        echo
        echo "| function | Ir/op | share |"
        echo "|---|---:|---:|"
        top "$s" "$p"
    done
fi

# ---- 4. the scale curve ----------------------------------------------------
if [ "$curve" -eq 1 ]; then
    cv=$work/curve.txt
    : >"$cv"
    for ((n = 1000; n <= curve_max; n *= 10)); do
        for ((r = 1; r <= runs; r++)); do
            for s in vesk kyoto tkrzw; do
                echo "curve $n, run $r/$runs: $s" >&2
                run_store "$s" "$s@$n" "$r" "$cv" --records "$n" --value 50
            done
        done
    done
    echo
    echo "### The scale curve: 10^3 to $curve_max records, 50-byte contents"
    "$bin/cmp_report" --curve "$cv"
    echo
    echo "Load average at the end of the curve: $(load)"
fi

# ---- optional: the Google Benchmark timings of vesk alone ------------------
if [ "$micro" -eq 1 ]; then
    echo
    echo "### vesk alone (Google Benchmark; structured keys, block size 1024)"
    VESK_BENCH_DIR=$work pin "$bin/vesk_bench"
fi
