#!/usr/bin/env bash
# Configures and builds one variant of the tree with warnings as errors.
#   scripts/build.sh [build-dir] [extra cmake arguments...]   (default: build-test)
# The default stays clear of build/, the directory the README configures by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-test}
shift || true
# The window and the tests named each time: the directory may have been
# configured without them before.
cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON -DKORVEX_BUILD_WINDOW=ON -DKORVEX_BUILD_TESTS=ON \
  "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
