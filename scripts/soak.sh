#!/usr/bin/env bash
# Runs the soak with random seeds for SECONDS (default 600): korvex-update-cli
# flash --json against korvex-pad-emulator with random faults, packages and
# stops, the promise checked after every run. Builds build-test first if the
# three programs are missing or older than the sources. Prints each failing
# seed with what broke and the command that replays it; exits non-zero if any
# seed failed.
#   scripts/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
case $seconds in
  '' | *[!0-9]*)
    echo "usage: scripts/soak.sh [SECONDS]" >&2
    exit 2
    ;;
esac
build_dir=build-test
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON -DKORVEX_BUILD_WINDOW=ON -DKORVEX_BUILD_TESTS=ON >/dev/null
fi
# Only what the soak runs.
cmake --build "$build_dir" -j"$(nproc)" --target cli_soak_test korvex-update-cli korvex-pad-emulator
program=$(find "$build_dir" -type f -name cli_soak_test -perm -u+x | head -n 1)
echo "soak: random seeds for $seconds s with $program"
KORVEX_SOAK_SECONDS=$seconds "$program" --gtest_filter=Soak.RandomSeedsForAsLongAsAsked \
  --gtest_brief=1
