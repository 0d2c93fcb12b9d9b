#!/usr/bin/env bash
# Builds vesk and runs the whole test suite in every stage: the normal build
# (default), the clang build, the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (sanitize), the tests under ThreadSanitizer
# (tsan: every suite, test_threads among them, with no suppression), the
# Release and MinSizeRel builds of both compilers, built only
# (scripts/build-types.sh), the
# Windows cross build with the tests under Wine (scripts/test-windows.sh)
# and the big-endian s390x cross
# build with the tests under qemu (scripts/test-s390x.sh), then the
# packaging: the Debian packages and an install tree, tried by outside
# programs (scripts/test-package.sh), the Python module, and a short run of
# the journal's fuzz target (tests/fuzz/run.sh).  A stage that
# fails does not stop the next one.  The run ends with the test counts of
# all stages together and one verdict line naming the stages that failed;
# the exit status is non-zero when any stage failed.  Each stage's output
# also goes to build/test-logs/STAGE.log.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! bash scripts/install-deps.sh windows s390x fuzz; then
  echo "vesk: stages failed: install (what the stages need could not be installed; nothing was built)"
  exit 1
fi
jobs=$(nproc 2>/dev/null || echo 2)
logs=build/test-logs
mkdir -p "$logs"

# A native stage: configure, build and test one preset.
native='cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$2" && ctest --preset "$1" -j "$2"'

passed_stages=() failed_stages=()
run_stage() { # NAME COMMAND...
  local name=$1 start=$SECONDS rc
  shift
  echo "##### stage $name"
  set +e
  "$@" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -eq 0 ]; then
    passed_stages+=("$name")
    echo "##### stage $name: passed in $((SECONDS - start)) s"
  else
    failed_stages+=("$name")
    echo "##### stage $name: FAILED (exit status $rc) in $((SECONDS - start)) s"
  fi
}

run_stage default bash -euo pipefail -c "$native" _ default "$jobs"
run_stage clang bash -euo pipefail -c "$native" _ clang "$jobs"
run_stage sanitize bash -euo pipefail -c "$native" _ sanitize "$jobs"
run_stage tsan bash -euo pipefail -c "$native" _ tsan "$jobs"
run_stage build-types bash scripts/build-types.sh
run_stage windows bash scripts/test-windows.sh
run_stage s390x bash scripts/test-s390x.sh
run_stage package bash scripts/test-package.sh
run_stage python bash scripts/test-python.sh
# A short run of the journal's fuzz target from its kept seeds.
run_stage fuzz bash tests/fuzz/run.sh 30 2 fuzz_journal

# The counts of every stage's ctest summary ("N% tests passed, F tests
# failed out of T"; skipped tests are listed as "(Skipped)" and counted
# there among the passed ones), the packaging stage's closing line
# ("test-package: P passed, F failed, S skipped") and the fuzz stage's
# ("fuzz: P passed, F failed", one per target).
read -r total failed skipped < <(cat "$logs"/*.log | awk '
  /tests passed, [0-9]+ tests? failed out of [0-9]+/ { failed += $4; total += $NF }
  /^test-package: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$/ { total += $2 + $4 + $6; failed += $4; skipped += $6 }
  /^fuzz: [0-9]+ passed, [0-9]+ failed$/ { total += $2 + $4; failed += $4 }
  /^[ \t]+[0-9]+ - .*\(Skipped\)$/ { skipped++ }
  END { print total + 0, failed + 0, skipped + 0 }')
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"

join() { # the names, comma-separated; "none" for none
  if [ $# -eq 0 ]; then printf none; else local IFS=,; printf '%s' "$*" | sed 's/,/, /g'; fi
}
if [ ${#failed_stages[@]} -eq 0 ]; then
  echo "vesk: all stages passed: $(join "${passed_stages[@]}")"
else
  echo "vesk: stages failed: $(join "${failed_stages[@]}"); passed: $(join "${passed_stages[@]}")"
  exit 1
fi
