#!/usr/bin/env bash
# Builds everything (library, tool, tests, examples) with warnings as errors
# in the build types that no test stage uses, with GCC and with clang:
# Release (-O3) and MinSizeRel (-Os), where the compilers' flow analysis
# differs and warns on code that the other builds accept.  Nothing is run.
#   bash scripts/build-types.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
status=0
for compiler in gcc clang; do
  for type in Release MinSizeRel; do
    dir=build/types/$compiler-$type
    cc=gcc cxx=g++
    [ "$compiler" = clang ] && cc=clang cxx=clang++
    echo "=== $compiler $type"
    if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVESK_WERROR=ON \
         -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null &&
       cmake --build "$dir" -j "$jobs" >"$dir.log" 2>&1; then
      echo "built"
    else
      echo "FAILED (the first errors; whole log in $dir.log):"
      grep -E 'error' "$dir.log" | head -n 20 || true
      status=1
    fi
  done
done
exit $status
