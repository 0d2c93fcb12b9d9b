#!/usr/bin/env bash
# Installs what building and testing vesk needs and a fresh machine may lack.
# Usage: scripts/install-deps.sh [windows]   (windows: also the MinGW-w64 cross compiler and Wine)
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake g++ clang libgtest-dev libgmock-dev libbenchmark-dev strace; do
  have_pkg "$p" || need+=("$p")
done
# The man page test and scripts/test-package.sh: man-db and groff-base render
# the man pages, dpkg-dev (dpkg-shlibdeps) and file serve CPack's dependency
# scan, pkg-config builds the programs that use the installed package.
for p in man-db groff-base dpkg-dev file pkg-config; do
  have_pkg "$p" || need+=("$p")
done
if [ "${1:-}" = windows ]; then
  # googletest: the GoogleTest sources (/usr/src/googletest), built for Windows.
  for p in g++-mingw-w64-x86-64-posix googletest wine wine64; do
    have_pkg "$p" || need+=("$p")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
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
fi
