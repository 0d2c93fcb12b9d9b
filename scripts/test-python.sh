#!/usr/bin/env bash
# Builds the Python module vesk (python/) into a fresh virtual environment of
# Debian's Python, build/pyenv, and runs its pytest suite.  The module is
# installed the way a user installs it, `pip install ./python`, with the
# system's setuptools (no build isolation: no package index is needed) and
# compiler warnings as errors.  vesktool is built first (preset default) for
# the tests that exchange files with it.  Ends with a summary line in
# CTest's words ("N% tests passed, F tests failed out of T", and one
# "(Skipped)" line per skipped test), so that scripts/test.sh counts the
# Python tests with the others; the exit status is pytest's, and a run that
# collected no tests (pytest's status 5) fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh python
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target vesktool

venv=build/pyenv
rm -rf "$venv" build/python  # a fresh environment and a build from scratch
/usr/bin/python3 -m venv --system-site-packages "$venv"
VESK_WERROR=1 "$venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps ./python

report=build/python/pytest.xml
mkdir -p build/python
rm -f "$report"
set +e
VESKTOOL="$PWD/build/default/vesktool" "$venv/bin/python" -m pytest -p no:cacheprovider -W error -ra \
  --junitxml="$report" python/tests
rc=$?
set -e

if [ ! -f "$report" ]; then
  echo "python: pytest wrote no report (exit status $rc)"
  exit $(( rc == 0 ? 1 : rc ))
fi
"$venv/bin/python" - "$report" <<'PY'
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
total = int(suite.get("tests", 0))
failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
skipped = [c for c in suite.iter("testcase") if c.find("skipped") is not None]
for n, case in enumerate(skipped, 1):
    print(f"  {n} - python: {case.get('classname')}.{case.get('name')} (Skipped)")
percent = 100 * (total - failed) // total if total else 0
print(f"{percent}% tests passed, {failed} tests failed out of {total}")
PY
if [ "$rc" -eq 5 ]; then
  echo "python: pytest collected no tests"
  exit 1
fi
exit "$rc"
