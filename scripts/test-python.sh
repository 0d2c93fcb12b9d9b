#!/usr/bin/env bash
# Builds the Python module vesk (python/) into a fresh virtual environment of
# Debian's Python, build/pyenv, and runs its pytest suite.  The module is
# installed with the README's command, `pip install --no-build-isolation
# ./python` (pyproject.toml: setuptools' build backend, served by Debian's
# python3-setuptools and python3-wheel, so no package index is needed), in a
# virtual environment made as the README makes it, with compiler warnings
# as errors (VESK_WERROR=1); the install must print no deprecation.  Then
# `pip wheel` of the same command must give a wheel holding the module and
# its stubs.  vesktool is built first (preset default) for the tests that
# exchange files with it.  JOBS sets the number of parallel compilations.  Ends with a summary line in
# CTest's words ("N% tests passed, F tests failed out of T", and one
# "(Skipped)" line per skipped test), so that scripts/test.sh counts the
# Python tests with the others; the exit status is pytest's, and a run that
# collected no tests (pytest's status 5) fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh python
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS=$jobs
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target vesktool

venv=build/pyenv
rm -rf "$venv" build/python  # a fresh environment and a build from scratch
make_venv=(-m venv --system-site-packages)
install=(install --no-build-isolation ./python)
# The README gives these very commands.
for words in "python3 ${make_venv[*]}" "pip ${install[*]}"; do
  grep -qF -- "$words" README.md || { echo "python: README.md does not give the command '$words'"; exit 1; }
done
/usr/bin/python3 "${make_venv[@]}" "$venv"
mkdir -p build/python
log=build/python/install.log
if ! VESK_WERROR=1 "$venv/bin/pip" "${install[@]}" >"$log" 2>&1; then
  cat "$log"
  echo "python: pip ${install[*]} failed"
  exit 1
fi
if grep -i "deprecat" "$log"; then
  echo "python: pip ${install[*]} printed a deprecation"
  exit 1
fi
wheels=build/python/wheel
rm -rf "$wheels"
"$venv/bin/pip" wheel --quiet --no-build-isolation --wheel-dir "$wheels" ./python
"$venv/bin/python" - "$wheels" <<'PY'
import pathlib, sys, zipfile

found = list(pathlib.Path(sys.argv[1]).glob("vesk-*.whl"))
names = zipfile.ZipFile(found[0]).namelist() if len(found) == 1 else []
if not any(n.startswith("vesk.") and n.endswith((".so", ".pyd")) for n in names) or "vesk-stubs/__init__.pyi" not in names:
    sys.exit(f"python: pip wheel gave {[f.name for f in found]} holding {names}, not the module and its stubs")
PY

report=build/python/pytest.xml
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
