#!/bin/sh
# readme_example.sh - the README's example of the native interface (its
# first ```c block) compiles without a warning as C and as C++ (CTest test
# readme_example): its #include lines head a file, the rest is the body of
# main().
# Usage: readme_example.sh README CC CXX INCLUDE_DIR
readme=$1 cc=$2 cxx=$3 inc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```c$/ && !done { on = 1; next } on && /^```$/ { on = 0; done = 1 } on' "$readme" > "$work/block"
[ -s "$work/block" ] || { echo "no C example in $readme"; exit 1; }
{
  grep '^#include' "$work/block"
  echo 'int main(void) {'
  grep -v '^#include' "$work/block"
  echo 'return 0; }'
} > "$work/example.c"
fail=0
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I "$inc" "$work/example.c" || { echo "as C: warnings"; fail=1; }
"$cxx" -x c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I "$inc" "$work/example.c" ||
  { echo "as C++: warnings"; fail=1; }
[ $fail -eq 0 ] || cat -n "$work/example.c"
exit $fail
