#!/usr/bin/env bash
# compact_rebuild.sh - the sizes and times of vesk's two rebuilds at 10^6
# records (16-byte random keys, 100-byte contents, imported with vesktool),
# loaded and again after half of them are deleted: the file size after the
# import, after the compact rebuild and after the record-by-record one, the
# free space that `vesktool stats` lists in each, the records' own bytes,
# and the time and peak memory (/usr/bin/time -v) of each rebuild.
#
# Usage: bench/compact_rebuild.sh [RECORDS]   (default 1000000)
# Environment: VESK_BENCH_DIR=dir  where the files go (default: a fresh
# temporary directory, removed at the end).  Builds the preset `bench`.
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}

cmake --preset bench >/dev/null
cmake --build --preset bench -j 6 >/dev/null
tool=$PWD/build/bench/vesktool
work=${VESK_BENCH_DIR:-$(mktemp -d)}
[ -n "${VESK_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

# The records, from a fixed seed: 16 hexadecimal digits, a tab, 100 letters.
python3 - "$records" >"$work/records.tsv" <<'PY'
import random, string, sys
r = random.Random(20270102)
letters = string.ascii_letters
out = sys.stdout
for _ in range(int(sys.argv[1])):
    out.write("%016x\t%s\n" % (r.getrandbits(64), "".join(r.choices(letters, k=100))))
PY

free_of() { "$tool" stats "$1" | awk '/^free space listed/ { print $4 }'; }
records_of() { "$tool" stats "$1" | awk '/^records/ { k = $4; c = $7; print k + c }'; }
# Wall-clock seconds and peak resident kilobytes of a command.
timed() {
    /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; e = s }
                /Maximum resident set size/ { m = $2 } END { printf "%.2f s, %d MB peak", e, m / 1024 }' "$work/time.txt"
}

report() {
    local db=$1 what=$2
    echo "### $what"
    echo
    echo "| file | bytes | free space listed | records' own bytes | rebuild |"
    echo "|---|---:|---:|---:|---|"
    echo "| imported | $(stat -c %s "$db") | $(free_of "$db") | $(records_of "$db") | |"
    cp "$db" "$work/compact.db"
    cp "$db" "$work/byrecord.db"
    local tc tr
    tc=$(timed "$tool" reorganize -q "$work/compact.db")
    tr=$(timed "$tool" reorganize -q --record-by-record "$work/byrecord.db")
    echo "| compact rebuild | $(stat -c %s "$work/compact.db") | $(free_of "$work/compact.db") | $(records_of "$work/compact.db") | $tc |"
    echo "| record by record | $(stat -c %s "$work/byrecord.db") | $(free_of "$work/byrecord.db") | $(records_of "$work/byrecord.db") | $tr |"
    "$tool" verify -q "$work/compact.db"
    echo
}

"$tool" import -q "$work/loaded.db" "$work/records.tsv"
report "$work/loaded.db" "$records records, imported"
# Every other key deleted, in batches of 10,000 keys per call.
awk -F'\t' 'NR % 2 == 0 { print $1 }' "$work/records.tsv" | xargs -n 10000 "$tool" delete -q "$work/loaded.db"
report "$work/loaded.db" "after deleting half of them"
