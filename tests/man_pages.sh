#!/bin/sh
# man_pages.sh - checks the man pages (CTest test man_pages): both render
# without a warning through groff and man-db's `man -l`, vesk(3) mentions
# every name given (the calls, data and constants of vesk.h), and
# vesktool(1) has an entry (a .TP tag) for every command that
# `vesktool --help` lists.
# Usage: man_pages.sh GROFF MAN VESKTOOL VESKTOOL.1 VESK.3 "NAMES..."
groff=$1 man=$2 tool=$3 page1=$4 page3=$5 names=$6
fail=0
for page in "$page1" "$page3"; do
  out=$("$groff" -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$out" ] || { echo "groff warns on $page:"; echo "$out"; fail=1; }
  out=$(MANWIDTH=80 "$man" --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "man -l warns on $page:"; echo "$out"; fail=1; }
  MANWIDTH=80 "$man" -l "$page" 2>/dev/null | grep -q '^SYNOPSIS' || { echo "$page renders no SYNOPSIS"; fail=1; }
done
for name in $names; do
  grep -qw -- "$name" "$page3" || { echo "vesk.3 does not mention $name"; fail=1; }
done
# The first word of each .TP tag line: "\fBcreate\fR [...", ".BI count ...".
entries=$(awk 'prev == ".TP" { l = $0; sub(/^\\fB/, "", l); sub(/^\.B[IR]? +/, "", l); split(l, w, /[ \\"]/); print w[1] }
               { prev = $0 }' "$page1")
commands=$("$tool" --help | awk '/^Commands:/ { on = 1; next } on && NF == 0 { on = 0 } on { print $1 }')
[ -n "$commands" ] || { echo "vesktool --help lists no commands"; fail=1; }
for cmd in $commands; do
  printf '%s\n' "$entries" | grep -qx -- "$cmd" || { echo "vesktool.1 has no entry for the command $cmd"; fail=1; }
done
exit $fail
