#!/usr/bin/env bash
# The Windows build, tested under wine: cross-compiles the core, the command
# line and the Windows tests with mingw-w64 into build-windows/, runs the tests
# under wine64 in a fresh prefix with no display, then lets a Linux pad
# emulator serving loopback TCP drive korvex-update-cli.exe through a boot-mode
# and an application-mode update and say whether it received every byte; then
# the same through the window, korvex-update.exe, driven with keys in a
# virtual X server (scripts/windows-window.sh).
#   scripts/windows.sh [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The window's stage: a virtual X server, a window manager, keys, window
# geometry and pictures, and the font wine links the dialog font to for Chinese.
packages=(g++-mingw-w64-x86-64-posix wine64 googletest cmake
  xvfb openbox xdotool x11-utils imagemagick fonts-noto-cjk)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "windows: installing ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
echo "== cross build (mingw-w64) in build-windows"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKORVEX_WERROR=ON "$@" >/dev/null
cmake --build build-windows -j"$jobs" --target korvex-update-cli korvex-update korvex_windows_test
cli_exe=$root/build-windows/src/cli/korvex-update-cli.exe
# check_imports EXE [DLL...]: one file and nothing beside it: no DLL but the
# system's (and the DLLs named) may be imported.
check_imports() {
  local exe=$1 dll
  shift
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  for dll in $imports; do
    case " $* " in *" $dll "*) continue ;; esac
    case $dll in
      kernel32.dll | user32.dll | setupapi.dll | cfgmgr32.dll | hid.dll | ws2_32.dll | advapi32.dll | msvcrt.dll | api-ms-win-*) ;;
      *)
        echo "windows: FAILED: $(basename "$exe") needs $dll beside it" >&2
        exit 1
        ;;
    esac
  done
}
check_imports "$cli_exe"
# The window also draws: the common controls, the file dialog, GDI.
check_imports "$root/build-windows/src/winwindow/korvex-update.exe" \
  comctl32.dll comdlg32.dll gdi32.dll
(cd build-windows && cpack -G ZIP >/dev/null && ls korvex-update-cli-*.zip)
test_exe=$root/build-windows/tests/windows/korvex_windows_test.exe

echo "== pad emulator for the host in build-windows-emulator"
cmake -S . -B build-windows-emulator -DKORVEX_WERROR=ON -DKORVEX_BUILD_TESTS=OFF \
  -DKORVEX_BUILD_WINDOW=OFF "$@" >/dev/null
cmake --build build-windows-emulator -j"$jobs" --target korvex-pad-emulator >/dev/null
emulator=$root/build-windows-emulator/emulator/korvex-pad-emulator

work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [[ -n $emulator_pid ]] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  declare -F window_cleanup >/dev/null && window_cleanup
  [[ -n ${wineserver:-} ]] && "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh prefix, no display, no prompts for the .NET and HTML runtimes, and
# one wine server kept up for all the programs below, so wine starts once.
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Debian's wine64 keeps its programs out of PATH unless the wine package is there too.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# wine shows the root of the Linux file system as drive Z:.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
wine_path() { echo "Z:${1//\//\\}"; }

echo "== Windows tests under wine"
"$wine64" "$test_exe" --gtest_brief=1 2>/dev/null | tr -d '\r'

cd "$work"
mkdir pads
pads_windows=$(wine_path "$work/pads")

# Deterministic payloads, so every run flashes the same bytes.
head -c 12000 /dev/zero | tr '\0' '\125' >main-mcu.bin
seq 1 400 | tr '\n' ' ' | head -c 1200 >atmcu.bin
"$wine64" "$cli_exe" pack sample.dat \
  --image main-mcu.bin --version 2.00 --address 0x01020000 \
  --image atmcu.bin --version 1.05 --pid 1 --address 0x8000 2>&1 | tr -d '\r'

failed=0
# flash_one NAME EMULATOR-ARGUMENTS...: serves one pad, flashes it from
# korvex-update-cli.exe and takes the emulator's verdict.
flash_one() {
  local name=$1
  shift
  echo "== korvex-update-cli.exe flash: $name"
  "$emulator" --tcp --dir pads --timeout 180 --verify-package sample.dat "$@" >"verdict-$name.txt" &
  emulator_pid=$!
  for _ in $(seq 1 100); do
    compgen -G 'pads/*.tcp' >/dev/null && break
    sleep 0.05
  done
  local status=0
  KORVEX_HID_EMULATOR_DIR=$pads_windows "$wine64" "$cli_exe" flash sample.dat --yes \
    >"flash-$name.log" 2>&1 || status=$?
  tr -d '\r' <"flash-$name.log" | grep -vE '^[A-Za-z]+\([0-9]+\): |^m_DevicePath:' | tail -n 8 || true
  kill -TERM "$emulator_pid" 2>/dev/null || true
  local emulator_status=0
  wait "$emulator_pid" || emulator_status=$?
  emulator_pid=
  cat "verdict-$name.txt"
  if [[ $status -ne 0 || $emulator_status -ne 0 ]]; then
    echo "windows: FAILED: $name: korvex-update-cli.exe exited with $status, the emulator with $emulator_status" >&2
    failed=1
  fi
}
flash_one boot-mode --row 2 --come-back-after-reset 300
flash_one application-mode --row 0 --version 150 --resend-after-polls 50

# The window: its pictures, both updates and the unplugged pad.
# shellcheck source=scripts/windows-window.sh
source "$root/scripts/windows-window.sh"

if [[ $failed -ne 0 ]]; then
  exit 1
fi
echo "windows: OK"
