#!/usr/bin/env bash
# Builds vesk and runs its main job: the native-API example
# (examples/tour.c), then a short tour of vesktool, the command-line tool,
# over a database loaded from examples/sample.dump: every command once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"

root=$(pwd)
tool="$root/build/default/vesktool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Shows a command and runs it; a non-zero exit status is shown, not fatal.
step() {
  local shown="" a
  for a in "$@"; do
    case "$a" in *[[:space:]]*) shown+=" '$a'" ;; *) shown+=" $a" ;; esac
  done
  printf '\n$ vesktool%s\n' "$shown"
  local rc=0
  "$tool" "$@" || rc=$?
  [ "$rc" -eq 0 ] || printf '[exit status %d]\n' "$rc"
}

# First the native C interface: examples/tour.c.
printf '$ vesk_tour native.db    (examples/tour.c, the native API)\n'
"$root/build/default/vesk_tour" native.db

step create -b 512 tour.db
step load tour.db "$root/examples/sample.dump"
step list tour.db
step count tour.db
step fetch tour.db poem
step fetch -x tour.db 000162696e617279206b6579
step store tour.db grape "green or black, grows in bunches"
step store --insert tour.db apple "this is refused: apple exists"
step exists tour.db grape
step delete tour.db damson
step exists tour.db damson
step fetch tour.db damson
step dump --print tour.db

# Records as lines of text, and what peers' managers call append, increment
# and fetch-and-remove.
step export -o tour.tsv tour.db
printf '\n$ cut -f1 tour.tsv | vesktool fetch tour.db -    (the keys of the export, fetched again)\n'
cut -f1 tour.tsv | "$tool" fetch tour.db -
step import copy.db tour.tsv
step export -t jsonl copy.db
step list --prefix a copy.db
step store --append copy.db grape ", sweet"
step fetch copy.db grape
step store --increment 1 copy.db visits
step store --increment 41 copy.db visits
step fetch --remove copy.db visits cherry
step clear copy.db
step count copy.db

# Room for the rebuild to win back: 3000 records loaded from standard input, then deleted.
printf '\n$ (a dump of 3000 records) | vesktool load tour.db\n'
seq 1 3000 | awk 'BEGIN { print "VERSION=3\nformat=print\ntype=hash\nHEADER=END" }
                  { printf " filler%d\n %0100d\n", $1, $1 }
                  END { print "DATA=END" }' | "$tool" load tour.db
printf '\n$ vesktool delete tour.db filler1 ... filler3000\n'
"$tool" delete tour.db $(seq -f 'filler%g' 1 3000)
step stats tour.db
step verify tour.db
step reorganize tour.db
step stats tour.db

# A damaged copy: the count of the first bucket the directory names is
# overwritten.  Record commands stop at it (exit status 4); recover reads
# every record into a new database.
cp tour.db broken.db
dir=$(od -An -t d4 -j 8 -N 4 broken.db | tr -d ' ')
bucket=$(od -An -t d4 -j "$dir" -N 4 broken.db | tr -d ' ')
printf '\n$ (the count of the bucket at offset %d of a copy, broken.db, set to 999)\n' "$bucket"
printf '\347\003\000\000' | dd of=broken.db bs=1 seek=$((bucket + 56)) conv=notrunc status=none
step count broken.db
step recover broken.db rescued.db
step count rescued.db
