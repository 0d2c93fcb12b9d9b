#!/bin/sh
# man_pages.sh - checks the man pages (CTest test man_pages): all three
# render without a warning through groff and man-db's `man -l`, vesk(3)
# mentions every name given (the calls, data and constants of vesk.h),
# vesk_compat(3) every name of the compatibility headers, each call of them
# with a page of its own name beside it that man follows to vesk_compat(3),
# and vesktool(1) has an entry (a .TP tag) for every command that
# `vesktool --help` lists.
# Usage: man_pages.sh GROFF MAN VESKTOOL VESKTOOL.1 VESK.3 "NAMES..." VESK_COMPAT.3 "COMPAT NAMES..."
groff=$1 man=$2 tool=$3 page1=$4 page3=$5 names=$6 compat=$7 compat_names=$8
fail=0
for page in "$page1" "$page3" "$compat"; do
  out=$("$groff" -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$out" ] || { echo "groff warns on $page:"; echo "$out"; fail=1; }
  out=$(MANWIDTH=80 "$man" --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "man -l warns on $page:"; echo "$out"; fail=1; }
  MANWIDTH=80 "$man" -l "$page" 2>/dev/null | grep -q '^SYNOPSIS' || { echo "$page renders no SYNOPSIS"; fail=1; }
done
for name in $names; do
  grep -qw -- "$name" "$page3" || { echo "vesk.3 does not mention $name"; fail=1; }
done
# A manual tree of the pages beside vesk_compat.3, as the install lays it out.
mandir=$(mktemp -d)
trap 'rm -rf "$mandir"' EXIT
mkdir "$mandir/man3"
cp "$(dirname "$compat")"/*.3 "$mandir/man3/"
for name in $compat_names; do
  grep -qw -- "$name" "$compat" || { echo "vesk_compat.3 does not mention $name"; fail=1; }
  case $name in _*) continue ;; esac # the globals have no page of their own
  MANWIDTH=80 "$man" -M "$mandir" 3 "$name" 2>/dev/null | grep -q '^NAME' ||
    { echo "man 3 $name does not find vesk_compat(3)"; fail=1; }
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
