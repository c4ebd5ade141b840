#!/usr/bin/env bash
# Builds and runs the whole test suite: the normal build, the main job
# (scripts/main.sh) on that build, the same suite under AddressSanitizer with
# UBSan and under ThreadSanitizer, a short run of every fuzz target, the .deb
# package test, the Windows build under wine, the page in Chromium, and the
# kernel stage (the tool through a real kernel's USB, hidraw and udev in a
# virtual machine). KORVEX_TEST_STAGES picks stages (default: "main mainjob
# asan tsan fuzz package windows web kernel"). Every stage builds in a
# directory of its own (build-test, build-asan, build-tsan, build-fuzz,
# build-windows, build-web, build-kernel), never in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
stages=${KORVEX_TEST_STAGES:-main mainjob asan tsan fuzz package windows web kernel}
jobs=$(nproc)
passed=0
failed=0
main_built=

run_ctest() {  # build-dir
  local log="$1/ctest-summary.log"
  if ctest --test-dir "$1" --output-on-failure -j"$jobs" --timeout 300 >"$log" 2>&1; then
    grep -E 'tests passed|tests failed' "$log" || true
  else
    # Keep what failed visible, without the trace chatter of passing cases.
    grep -vE '^[A-Za-z]+\([0-9]+\): ' "$log" | tail -n 200
  fi
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  local total fails
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + ${total:-0} - ${fails:-0}))
  failed=$((failed + ${fails:-1}))
}

for stage in $stages; do
  case $stage in
    main)
      echo "== main build and tests"
      bash scripts/build.sh build-test
      run_ctest build-test
      main_built=build-test
      ;;
    mainjob)
      echo "== main job"
      # On the main stage's programs when it ran; else in the job's own directory.
      if bash scripts/main.sh ${main_built:-}; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
      ;;
    asan)
      echo "== AddressSanitizer + UBSan"
      bash scripts/build.sh build-asan -DKORVEX_SANITIZE="address;undefined"
      run_ctest build-asan
      ;;
    tsan)
      echo "== ThreadSanitizer"
      bash scripts/build.sh build-tsan -DKORVEX_SANITIZE=thread
      run_ctest build-tsan
      ;;
    fuzz)
      if [ -f fuzz/CMakeLists.txt ]; then
        echo "== fuzz targets"
        if bash scripts/fuzz.sh build-fuzz "${KORVEX_FUZZ_SECONDS:-30}"; then
          passed=$((passed + 1))
        else
          failed=$((failed + 1))
        fi
      fi
      ;;
    package)
      if [ -f scripts/package-test.sh ]; then
        echo "== .deb package"
        if KORVEX_PACKAGE_STRICT=1 bash scripts/package-test.sh build-test; then
          passed=$((passed + 1))
        else
          failed=$((failed + 1))
        fi
      fi
      ;;
    windows)
      # The Windows build: its tests and two updates of emulated pads, under wine.
      if [ -f scripts/windows.sh ]; then
        echo "== Windows build under wine"
        if bash scripts/windows.sh; then
          passed=$((passed + 1))
        else
          failed=$((failed + 1))
        fi
      fi
      ;;
    web)
      # The page: the core in WebAssembly, driven in Debian's Chromium against
      # emulated pads through a stand-in for WebHID.
      echo "== web: the page in Chromium"
      if KORVEX_NATIVE_BUILD=${main_built:-build-test} bash scripts/web.sh test; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
      ;;
    kernel)
      # Debian's kernel in QEMU: pads as USB gadgets on dummy_hcd, the tool
      # through hidapi and hidraw, the package's udev rule under systemd-udevd.
      echo "== kernel: real USB, hidraw and udev in a virtual machine"
      if bash scripts/kernel.sh "${main_built:-build-test}"; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done

echo "korvex-update tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
