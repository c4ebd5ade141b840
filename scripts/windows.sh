#!/usr/bin/env bash
# The Windows build, tested under wine: cross-compiles the core, the command
# line and the Windows tests with mingw-w64 into build-windows/, runs the tests
# under wine64 in a fresh prefix with no display, then lets a Linux pad
# emulator serving loopback TCP drive korvex-update-cli.exe through a boot-mode
# and an application-mode update and say whether it received every byte; then
# the same through the window, korvex-update.exe, driven with keys in a
# virtual X server (scripts/windows-window.sh); last, the installer is
# installed, run and uninstalled in a fresh prefix of its own.
#   scripts/windows.sh [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The window's stage: a virtual X server, a window manager, keys, window
# geometry and pictures, and the font wine links the dialog font to for Chinese;
# NSIS for the installer.
packages=(g++-mingw-w64-x86-64-posix wine64 googletest cmake
  xvfb openbox xdotool x11-utils imagemagick fonts-noto-cjk nsis)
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
# The installer; the cache says where it lands.
setup_exe=$(sed -n 's/^KORVEX_SETUP_EXE:INTERNAL=//p' build-windows/CMakeCache.txt)
if [[ -z $setup_exe ]]; then
  echo "windows: FAILED: build-windows defines no installer (see cmake's 'no installer' note)" >&2
  exit 1
fi
cmake --build build-windows -j"$jobs" --target korvex-update-setup
ls "$setup_exe"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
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
  [[ -n ${setup_prefix:-} ]] && WINEPREFIX=$setup_prefix "$wineserver" -k 2>/dev/null || true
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

setup_fail() {
  echo "windows: FAILED: installer: $*" >&2
}

# The installer's round trip in a fresh prefix of its own, as on a machine that
# never had korvex-update: a silent install, the installed command line and
# window, a silent uninstall, and nothing left behind. Says what is wrong and
# returns non-zero at the first fault.
setup_round_trip() {
  echo "== $(basename "$setup_exe"): silent install, run, silent uninstall"
  setup_prefix=$work/setup-prefix
  local -x WINEPREFIX=$setup_prefix
  local folder='C:\Program Files\korvex-update'
  local folder_unix="$setup_prefix/drive_c/Program Files/korvex-update"
  local shortcut="$setup_prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvex Update.lnk"
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\korvex-update'
  local status=0
  timeout 180 "$wine64" "$(wine_path "$setup_exe")" /S || status=$?
  [[ $status -eq 0 ]] || { setup_fail "the silent install exited with $status"; return 1; }
  local file
  for file in korvex-update.exe korvex-update-cli.exe README.md LICENSE uninstall.exe; do
    [[ -f $folder_unix/$file ]] || { setup_fail "$folder\\$file was not installed"; return 1; }
  done
  grep -qaF "$folder\\korvex-update.exe" "$shortcut" 2>/dev/null || {
    setup_fail "no Start-menu shortcut to $folder\\korvex-update.exe"
    return 1
  }

  local entry
  entry=$("$wine64" reg query "$key" 2>/dev/null | tr -d '\r') || {
    setup_fail "no $key"
    return 1
  }
  # reg_value NAME: the data of one value of the Add/Remove Programs entry.
  reg_value() { sed -n "s/^ *$1 \{2,\}REG_[A-Z_]* \{2,\}//p" <<<"$entry"; }
  local name
  for name in DisplayName Publisher UninstallString EstimatedSize DisplayIcon NoModify NoRepair; do
    [[ -n $(reg_value "$name") ]] || { setup_fail "$key has no $name"; return 1; }
  done
  [[ $(reg_value DisplayVersion) == "$version" ]] || {
    setup_fail "DisplayVersion is '$(reg_value DisplayVersion)', not $version"
    return 1
  }
  local quiet="\"$folder\\uninstall.exe\" /S"
  [[ $(reg_value QuietUninstallString) == "$quiet" ]] || {
    setup_fail "QuietUninstallString is '$(reg_value QuietUninstallString)', not '$quiet'"
    return 1
  }
  [[ $(reg_value EstimatedSize) != 0x0 ]] || { setup_fail "EstimatedSize is 0"; return 1; }

  local said
  said=$(timeout 60 "$wine64" "$folder\\korvex-update-cli.exe" --version | tr -d '\r') || true
  echo "$said"
  [[ $said == "korvex-update-cli $version" ]] || {
    setup_fail "the installed korvex-update-cli.exe --version said '$said'"
    return 1
  }

  setup_window_first_frame "$folder\\korvex-update.exe" || return 1

  # The uninstaller copies itself to a temporary folder, starts the copy and
  # returns at once; the copy removes the files, the shortcut and the key.
  status=0
  timeout 60 "$wine64" "$folder\\uninstall.exe" /S || status=$?
  [[ $status -eq 0 ]] || { setup_fail "the silent uninstall exited with $status"; return 1; }
  local left=() deadline=$((SECONDS + 60))
  while :; do
    left=()
    [[ ! -e $folder_unix ]] || left+=("$folder: $(find "$folder_unix" -mindepth 1 -printf '%P ' 2>/dev/null)")
    [[ ! -e $shortcut ]] || left+=("the Start-menu shortcut")
    ! "$wine64" reg query "$key" >/dev/null 2>&1 || left+=("$key")
    [[ ${#left[@]} -gt 0 && $SECONDS -lt $deadline ]] || break
    sleep 0.2
  done
  [[ ${#left[@]} -eq 0 ]] || { setup_fail "left after uninstalling: ${left[*]}"; return 1; }
  "$wineserver" -k 2>/dev/null || true
  echo "installer: installed, ran and uninstalled without a trace"
}

# setup_window_first_frame EXE: starts the window and waits for its first frame
# to be mapped, then closes it as a user would and expects it to end cleanly.
# wine shows no dialog without a display, so without one (or with one that does
# not answer) the check brings up an Xvfb of its own for the while.
setup_window_first_frame() {
  local -x DISPLAY=${DISPLAY:-}
  local xvfb_pid='' window_pid status=0
  if [[ -z $DISPLAY ]] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/setup-display.txt" \
      >"$work/setup-xvfb.log" 2>&1 &
    xvfb_pid=$!
    local deadline=$((SECONDS + 20))
    until [[ -s $work/setup-display.txt ]] || ((SECONDS >= deadline)); do
      sleep 0.1
    done
    DISPLAY=:$(cat "$work/setup-display.txt")
  fi
  # The first window in a fresh prefix starts wine's desktop process, which
  # builds its font cache first; the window may give up waiting for it and end
  # without a frame, so it gets three starts.
  local shown='' deadline attempt
  for attempt in 1 2 3; do
    "$wine64" "$1" >"$work/setup-window.log" 2>&1 &
    window_pid=$!
    deadline=$((SECONDS + 60))
    while [[ -z $shown ]] && ((SECONDS < deadline)) && kill -0 "$window_pid" 2>/dev/null; do
      shown=$(xdotool search --onlyvisible --classname 'korvex-update.exe' 2>/dev/null | head -n 1) || true
      [[ -n $shown ]] || sleep 0.1
    done
    [[ -z $shown ]] && ! kill -0 "$window_pid" 2>/dev/null || break
    wait "$window_pid" || true
    echo "installed window: ended before its first frame (start $attempt)"
  done
  if [[ -n $shown ]]; then
    echo "installed window: $(xdotool getwindowname "$shown")"
    "$wine64" taskkill /im korvex-update.exe >/dev/null 2>&1 || true
    deadline=$((SECONDS + 15))
    while kill -0 "$window_pid" 2>/dev/null && ((SECONDS < deadline)); do
      sleep 0.1
    done
  fi
  local running=0
  if kill -0 "$window_pid" 2>/dev/null; then
    running=1
    kill -TERM "$window_pid" 2>/dev/null || true
  fi
  wait "$window_pid" || status=$?
  if [[ -n $xvfb_pid ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [[ -z $shown ]]; then
    tr -d '\r' <"$work/setup-window.log" | tail -n 5
    setup_fail "the installed window showed no frame on $DISPLAY (exit $status)"
    return 1
  fi
  [[ $running -eq 0 ]] || { setup_fail "the installed window did not close when asked to"; return 1; }
  [[ $status -eq 0 ]] || { setup_fail "the installed window exited with $status on closing"; return 1; }
}

setup_round_trip || failed=1

if [[ $failed -ne 0 ]]; then
  exit 1
fi
echo "windows: OK"
