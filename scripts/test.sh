#!/usr/bin/env bash
# Builds vesk and runs the whole test suite: the normal build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# Windows cross build with the tests run under Wine (scripts/test-windows.sh),
# then the packaging: the Debian packages and an install tree, tried by
# outside programs (scripts/test-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

for preset in default sanitize; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done

bash scripts/test-windows.sh

echo "=== package"
bash scripts/test-package.sh
