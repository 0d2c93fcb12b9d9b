#!/usr/bin/env bash
# Installs what the benchmarks need and a fresh machine may lack: the build
# tools, Google Benchmark, strace and valgrind, and the Debian packages of the
# peer stores they are compared with (Kyoto Cabinet, tkrzw, LMDB, SQLite).
# Usage: bench/install-deps.sh
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake g++ pkg-config libbenchmark-dev strace valgrind \
         libkyotocabinet-dev libtkrzw-dev liblmdb-dev libsqlite3-dev; do
  have_pkg "$p" || need+=("$p")
done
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
