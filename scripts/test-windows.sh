#!/usr/bin/env bash
# Cross-builds vesk for Windows with MinGW-w64 (the windows preset: vesk.dll,
# the static library, the example and the tests) and runs the test suite
# under Wine, in a Wine prefix of its own that is removed afterwards.
# Tests that need what Windows lacks skip themselves; their reasons are
# listed at the end.  JOBS sets the number of parallel compilations and
# tests (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "=== windows build"
start=$SECONDS
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "built in $((SECONDS - start)) s"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vesk-wine.XXXXXX")
# Wine's own error lines stay on: a program that Wine fails to start or that
# dies before it prints has nothing else to say why.  Its other messages are
# noise here.
export WINEPREFIX WINEDEBUG=-all,err+all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "=== wine prefix"
start=$SECONDS
wine wineboot --init >/dev/null 2>&1 || true
echo "ready in $((SECONDS - start)) s"

echo "=== windows tests (Wine)"
status=0
start=$SECONDS
ctest --preset windows -j "$jobs" || status=$?
echo "tests ran in $((SECONDS - start)) s"

log=build/windows/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo "=== skipped under Windows"
  awk '/: Skipped$/ { getline reason; next_reason = reason }
       /^\[  SKIPPED \] [^ ]+ \(/ { print "  " $4 ": " next_reason; next_reason = "" }' "$log" | sort -u
fi
exit $status
