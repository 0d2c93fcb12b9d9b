#!/usr/bin/env bash
# run.sh - builds the libFuzzer targets with clang in build/fuzz and runs each
# for SECONDS (default 60) with JOBS parallel workers (default 3); with
# target names, only those.  A target's kept seeds in tests/fuzz/corpus/TARGET
# are read as a second corpus; what the run finds, and its crash files, stay
# under build/fuzz, outside version control.  Ends with the line
# "fuzz: P passed, F failed" (targets without crash or failure, and with).
#   bash tests/fuzz/run.sh [SECONDS] [JOBS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
jobs=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_file fuzz_keys fuzz_journal)
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_FUZZ=ON -DVESK_WERROR=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]}" -j "$(nproc)" >/dev/null
passed=0 failed=0
for target in "${targets[@]}"; do
  work=build/fuzz/run/$target
  mkdir -p "$work/corpus" "$work/crashes"
  seeds=()
  [ -d "tests/fuzz/corpus/$target" ] && seeds=("$PWD/tests/fuzz/corpus/$target")
  echo "== $target: $seconds s, $jobs workers (logs in $work)"
  # A fatal exit of the library is a clean end in fuzz_file: the jump out
  # skips destructors and reorganisation's inner handle, so leaks are not
  # reported there (not even at exit).
  leaks=1
  [ "$target" = fuzz_file ] && leaks=0
  status=0
  (cd "$work" && ASAN_OPTIONS=detect_leaks=$leaks "../../tests/fuzz/$target" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
      -detect_leaks=0 -timeout=20 -rss_limit_mb=4096 -artifact_prefix=crashes/ corpus "${seeds[@]}" >/dev/null 2>&1) || status=1
  tail -n 3 "$work"/fuzz-0.log || true
  if ls "$work"/crashes/* >/dev/null 2>&1; then echo "crash files:"; ls "$work"/crashes; status=1; fi
  if [ $status -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "== $target: FAILED"; fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
