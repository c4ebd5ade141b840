#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time over a
# copy of its seed corpus (fuzz/corpus/NAME for the target fuzz_NAME).
#   scripts/fuzz.sh [build-dir] [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-fuzz}
seconds=${2:-30}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON -DKORVEX_BUILD_FUZZERS=ON \
  -DKORVEX_BUILD_WINDOW=OFF -DKORVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" >/dev/null

status=0
for target in "$build_dir"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  if [ -d "fuzz/corpus/${name#fuzz_}" ]; then cp -r "fuzz/corpus/${name#fuzz_}/." "$work/"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 \
       -artifact_prefix="$build_dir/$name-" "$work" >"$build_dir/$name.log" 2>&1; then
    echo "fuzz: $name found a fault:"
    tail -n 40 "$build_dir/$name.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
