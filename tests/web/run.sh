#!/usr/bin/env bash
# The page's tests in Chromium (the body of `scripts/web.sh test`):
#   tests/web/run.sh SITE_DIR BUILD_DIR
# SITE_DIR is the page's static folder (build-web/site); BUILD_DIR a native
# build that holds korvex-pad-emulator and korvex-update-cli (build-test).
# Installs the pinned node packages when node_modules is missing or older than
# the lock file, runs the stand-in's own tests and the page's cases with node's
# test runner, and ends with one line "web: N passed, M failed"; the status is
# non-zero on any failure. A failed case leaves its picture and the page's
# console in $KORVEX_WEB_ARTIFACTS (default: web-test-artifacts beside
# SITE_DIR). Environment: CHROMIUM (default /usr/bin/chromium),
# KORVEX_WEB_VERBOSE=1 prints the page's console as it comes.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: tests/web/run.sh SITE_DIR BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
site=$(cd "$1" 2>/dev/null && pwd) || { echo "web: FAILED: no folder $1" >&2; echo "web: 0 passed, 1 failed"; exit 1; }
build=$(cd "$2" 2>/dev/null && pwd) || { echo "web: FAILED: no folder $2" >&2; echo "web: 0 passed, 1 failed"; exit 1; }

fail_setup() {
  echo "web: FAILED: $*" >&2
  echo "web: 0 passed, 1 failed"
  exit 1
}

for file in index.html page.js page.css icon.svg korvex-web.js korvex-web.wasm; do
  [[ -f $site/$file ]] || fail_setup "$site has no $file: build the page first (scripts/web.sh build)"
done
emulator=${KORVEX_EMULATOR:-$build/emulator/korvex-pad-emulator}
cli=${KORVEX_CLI:-$build/src/cli/korvex-update-cli}
[[ -x $emulator ]] || fail_setup "no $emulator: cmake --build $build --target korvex-pad-emulator"
[[ -x $cli ]] || fail_setup "no $cli: cmake --build $build --target korvex-update-cli"
chromium=${CHROMIUM:-/usr/bin/chromium}
[[ -x $chromium ]] || fail_setup "no browser at $chromium (apt-get install chromium, or set CHROMIUM)"
{ command -v node && command -v npm; } >/dev/null || fail_setup "node and npm are needed (apt-get install nodejs npm)"

# node_modules matches the lock file when the stamp written after the last
# install holds the lock file's and package.json's hash.
cd "$here"
wanted=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
stamp=node_modules/.korvex-installed
if [[ ! -f $stamp || $(cat "$stamp") != "$wanted" ]]; then
  echo "== npm ci in tests/web"
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error >&2 ||
    fail_setup "npm ci failed (the npm registry, or its cache, is needed once)"
  echo "$wanted" >"$stamp"
fi

artifacts=${KORVEX_WEB_ARTIFACTS:-$(dirname "$site")/web-test-artifacts}
rm -rf "$artifacts"
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT

echo "== the page in Chromium: $site, pads and packages from $build"
status=0
# Every case has its own bound; this one stops a browser that hangs the run.
KORVEX_SITE_DIR=$site KORVEX_BUILD_DIR=$build KORVEX_EMULATOR=$emulator KORVEX_CLI=$cli \
  CHROMIUM=$chromium KORVEX_WEB_ARTIFACTS=$artifacts \
  timeout --kill-after=10 300 node --test --test-concurrency=1 \
  --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" \
  standin.test.js page.test.js || status=$?

count() { sed -n "s/^# $1 \([0-9]*\)$/\1/p" "$tap" | tail -n 1; }
passed=$(count pass)
failed=$(count fail)
cancelled=$(count cancelled)
passed=${passed:-0}
failed=$((${failed:-0} + ${cancelled:-0}))
if [[ $status -ne 0 && $failed -eq 0 ]]; then
  # The runner itself failed (a time-out, a crash) before it counted a failure.
  echo "web: the test runner ended with status $status" >&2
  failed=1
fi
if [[ $failed -ne 0 && -d $artifacts ]]; then
  echo "web: pictures and consoles of the failed cases in $artifacts" >&2
fi
echo "web: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
