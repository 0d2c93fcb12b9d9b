#!/usr/bin/env bash
# Builds vesk and runs its main job: a short tour of the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/default/vesk_tour "$work/tour.db"
