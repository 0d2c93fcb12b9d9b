#!/usr/bin/env bash
# Cross-builds vesk for s390x, a big-endian target, with Debian's cross
# compiler (the s390x preset: the libraries, the example, vesktool and the
# tests) and runs the whole test suite under qemu's user-mode emulator.
# Tests that need what the emulator does not give (an enforced address-space
# limit) skip themselves; their reasons are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh s390x
jobs=$(nproc 2>/dev/null || echo 2)

echo "=== s390x build"
start=$SECONDS
cmake --preset s390x >/dev/null
cmake --build --preset s390x -j "$jobs"
echo "built in $((SECONDS - start)) s"

echo "=== s390x tests (qemu)"
status=0
start=$SECONDS
ctest --preset s390x -j "$jobs" || status=$?
echo "tests ran in $((SECONDS - start)) s"

log=build/s390x/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo "=== skipped under qemu (s390x)"
  awk '/: Skipped$/ { getline reason; next_reason = reason }
       /^\[  SKIPPED \] [^ ]+ \(/ { print "  " $4 ": " next_reason; next_reason = "" }' "$log" | sort -u
fi
exit $status
