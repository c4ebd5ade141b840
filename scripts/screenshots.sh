#!/usr/bin/env bash
# Renders the window under a virtual X server into docs/screenshots/: English
# and Chinese, with no pad, with an emulated boot-mode pad, and with the version
# question an update asks for a sample package (answered Cancel).
#
# usage: scripts/screenshots.sh [build-dir]        (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
window="$build_dir/src/window/korvex-update"
emulator="$build_dir/emulator/korvex-pad-emulator"
cli="$build_dir/src/cli/korvex-update-cli"
out="$root/docs/screenshots"
pads=$(mktemp -d)
emulator_pid=
cleanup() {
  if [[ -n $emulator_pid ]]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$pads"
}
trap cleanup EXIT

[[ -x $window ]] || { echo "screenshots: build korvex-update first ($window)" >&2; exit 2; }
mkdir -p "$out"

shoot() {  # language file [package]
  rm -f "$out/$2"
  (cd "$pads" && env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$1" KORVEX_HID_EMULATOR_DIR="$pads" \
     KORVEX_SCREENSHOT="$out/$2" KORVEX_SCREENSHOT_PACKAGE="${3:-}" \
     timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" "$window" 2>/dev/null) || true
  [[ -s $out/$2 ]] || { echo "screenshots: $2 was not written" >&2; exit 1; }
  echo "wrote docs/screenshots/$2"
}

shoot en_US.UTF-8 window-en.png
shoot zh_CN.UTF-8 window-zh.png

if [[ -x $emulator ]]; then
  "$emulator" --dir "$pads" --row 2 >/dev/null 2>&1 &
  emulator_pid=$!
  for _ in $(seq 100); do compgen -G "$pads/*.sock" >/dev/null && break; sleep 0.05; done
  compgen -G "$pads/*.sock" >/dev/null || { echo "screenshots: the pad emulator did not come up" >&2; exit 1; }
  shoot en_US.UTF-8 window-en-boot.png
  shoot zh_CN.UTF-8 window-zh-boot.png
  if [[ -x $cli ]]; then
    head -c 4096 /dev/zero >"$pads/main.bin"
    "$cli" pack "$pads/sample.dat" --image "$pads/main.bin" --version 2.00 2>/dev/null
    shoot en_US.UTF-8 window-en-question.png "$pads/sample.dat"
    shoot zh_CN.UTF-8 window-zh-question.png "$pads/sample.dat"
  else
    echo "screenshots: no korvex-update-cli in $build_dir, version-question pictures skipped" >&2
  fi
else
  echo "screenshots: no korvex-pad-emulator in $build_dir, boot-mode pictures skipped" >&2
fi
