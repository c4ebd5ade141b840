#!/usr/bin/env bash
# Configures and builds one variant of the tree.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
