#!/usr/bin/env bash
# Installs what building and testing vesk needs and a fresh machine may lack.
# Usage: scripts/install-deps.sh [windows] [s390x] [python] [fuzz]
#   windows: also the MinGW-w64 cross compiler and Wine
#   s390x:   also the s390x cross compiler and qemu's user-mode emulator
#   python:  also what building and testing the Python module needs
#   fuzz:    also clang's runtime libraries (libFuzzer and the sanitizers),
#            which Debian 12's clang does not pull in
# Everything is checked first (a command on the PATH, else the installed
# package); only when something is missing are the package lists updated and
# the missing packages installed.
set -euo pipefail

# Each entry is PACKAGE or PACKAGE:COMMAND; with a command, that command on
# the PATH is enough.
wanted=(cmake:cmake g++:g++ clang:clang++ libgtest-dev libgmock-dev libbenchmark-dev strace:strace)
# The man page test and scripts/test-package.sh: man-db and groff-base render
# the man pages, dpkg-dev (dpkg-shlibdeps) and file serve CPack's dependency
# scan, pkg-config builds the programs that use the installed package.
wanted+=(man-db:man groff-base:groff dpkg-dev:dpkg-shlibdeps file:file pkg-config:pkg-config)
for stage in "$@"; do
  case "$stage" in
    # googletest: the GoogleTest sources (/usr/src/googletest), compiled by the cross builds.
    windows) wanted+=(g++-mingw-w64-x86-64-posix:x86_64-w64-mingw32-g++-posix googletest wine:wine wine64) ;;
    s390x) wanted+=(g++-s390x-linux-gnu:s390x-linux-gnu-g++ qemu-user:qemu-s390x googletest) ;;
    # Debian's own Python (/usr/bin/python3), not whatever python3 is first on the PATH.
    python) wanted+=(python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pytest) ;;
    fuzz) wanted+=(libclang-rt-14-dev) ;;
    *) echo "install-deps.sh: unknown stage '$stage' (windows, s390x, python, fuzz)" >&2; exit 2 ;;
  esac
done

have_pkg() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
for w in "${wanted[@]}"; do
  pkg=${w%%:*}
  cmd=${w#*:}
  if [ "$cmd" != "$w" ] && command -v "$cmd" >/dev/null 2>&1; then continue; fi
  have_pkg "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

echo "installing: ${need[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# A registry that does not answer at once gets two more tries.
for try in 1 2 3; do
  if $SUDO apt-get update -qq &&
     DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"; then
    exit 0
  fi
  echo "install failed (try $try of 3)" >&2
  sleep $((try * 10))
done
exit 1
