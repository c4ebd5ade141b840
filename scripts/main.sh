#!/usr/bin/env bash
# The main job with no hardware: build, start an emulated pad in boot mode,
# pack a sample package, flash it with korvex-update-cli and let the emulator
# say whether its flash now holds the package's images.
#   scripts/main.sh [build-dir]   (default: build-main)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-main}

echo "== building korvex-update-cli and korvex-pad-emulator in $build_dir"
# A new build directory gets neither the tests nor the window, so a machine
# without Qt or GoogleTest can run this; one that is configured already (the
# test script hands over its own) keeps what it builds and only gets the
# warnings-as-errors switch again, which lasts one configure run.
if [[ -f $build_dir/CMakeCache.txt ]]; then
  cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON >/dev/null
else
  cmake -S . -B "$build_dir" -DKORVEX_WERROR=ON -DKORVEX_BUILD_TESTS=OFF \
    -DKORVEX_BUILD_WINDOW=OFF >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)" --target korvex-update-cli korvex-pad-emulator >/dev/null
cli=$build_dir/src/cli/korvex-update-cli
emulator=$build_dir/emulator/korvex-pad-emulator
cli=$(realpath "$cli")
emulator=$(realpath "$emulator")

work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [[ -n $emulator_pid ]] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir pads
export KORVEX_HID_EMULATOR_DIR=$work/pads

echo "== sample payloads and package"
# Deterministic payloads, so every run flashes the same bytes.
head -c 12000 /dev/zero | tr '\0' '\125' >main-mcu.bin
seq 1 400 | tr '\n' ' ' | head -c 1200 >atmcu.bin
# The ATmcu image sits above the ATmcu's version word (written at its address 0).
"$cli" pack sample.dat \
  --image main-mcu.bin --version 2.00 --address 0x01020000 \
  --image atmcu.bin --version 1.05 --pid 1 --address 0x8000
"$cli" inspect sample.dat

echo "== emulated pad in boot mode (comes back in application mode after its reset)"
"$emulator" --dir pads --row 2 --come-back-after-reset 300 --timeout 120 \
  --verify-package sample.dat >verdict.txt &
emulator_pid=$!
for _ in $(seq 1 100); do
  [[ -S pads/6b3e-1a30.sock ]] && break
  sleep 0.05
done
"$cli" list
"$cli" info

echo "== flash"
status=0
"$cli" flash sample.dat --yes || status=$?

echo "== emulator's verdict"
kill -TERM "$emulator_pid"
emulator_status=0
wait "$emulator_pid" || emulator_status=$?
emulator_pid=
cat verdict.txt
if [[ $status -ne 0 ]]; then
  echo "main job: FAILED: korvex-update-cli flash exited with $status" >&2
  exit 1
fi
if [[ $emulator_status -ne 0 ]]; then
  echo "main job: FAILED: the emulator's flash does not hold the package (status $emulator_status)" >&2
  exit 1
fi
echo "main job: OK"
