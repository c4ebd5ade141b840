# The kernel stage's steps inside the machine, sourced by scripts/kernel.sh
# --inside as the machine's first process, on this machine's root under a tmpfs
# overlay. Writes its log to the shared folder, then "done" with the count of
# failures, then powers the machine off. Every wait here polls against a
# deadline, and every program runs under timeout, so a hang fails a step
# rather than the machine.

# Steps count their own failures: one that fails must not end the others.
set +euo pipefail
out=/korvex-out
# shellcheck disable=SC1091
source "$out/settings"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 LANGUAGE=
unset KORVEX_HID_EMULATOR_DIR
exec >>"$out/log" 2>&1
# Each command with the seconds since boot, to the trace beside the log.
exec 5>>"$out/trace"
BASH_XTRACEFD=5
PS4='+ $SECONDS '
set -x

passed=0
failed=0
step_started=$(date +%s)

power_off() {
  echo "passed $passed" >"$out/passed"
  echo "failed $failed" >"$out/done"
  sync
  echo o >/proc/sysrq-trigger
  sleep 30
}
trap power_off EXIT

mount -t tmpfs -o mode=755 tmpfs /run
# Where the tool keeps its holds of pads without a runtime directory, as
# systemd-tmpfiles makes it on an installed system.
mkdir -m 1777 /run/lock
# A fresh /tmp for the steps, but a checkout that lives under this machine's
# /tmp (a clone made there) must stay in sight: the package, the programs and
# the wine prefix are in it.
mkdir -p /run/host-tmp
mount --bind /tmp /run/host-tmp
mount -t tmpfs tmpfs /tmp
for kept in "$repo" "$build_dir"; do
  case $kept in
    /tmp/*)
      mkdir -p "$kept"
      mount --bind "/run/host-tmp/${kept#/tmp/}" "$kept"
      ;;
  esac
done
mkdir -p /dev/pts /dev/shm /run/udev
mount -t devpts devpts /dev/pts
mount -t configfs configfs /sys/kernel/config
hostname korvex-kernel
touch "$out/up"
echo "inside: kernel $(uname -r), controllers: $(ls /sys/class/udc | tr '\n' ' ')"

# ---- udev -------------------------------------------------------------------------

/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=60

cli=/usr/bin/korvex-update-cli
emulator=/usr/bin/korvex-pad-emulator
work=/tmp/korvex
mkdir -p "$work"
cd "$work" || exit 1

# check NAME COMMAND...: runs COMMAND, counts the result, shows its output on failure.
check() {
  local name=$1
  shift
  local start=$SECONDS
  # Every step's output stays in the shared folder, not only a failing one's.
  echo "== $name" >>"$out/steps.txt"
  if "$@" >"$work/check.out" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
    sed 's/^/      /' "$work/check.out"
  fi
  cat "$work/check.out" >>"$out/steps.txt"
}

# ---- pads ---------------------------------------------------------------------------

declare -A pad_pid
# start_pad NAME VID PID EMULATOR-ARGS...: a gadget pad; waits for its hidraw node.
start_pad() {
  local name=$1 vid=$2 pid=$3
  shift 3
  "$emulator" --usb-gadget --timeout 300 --transcript "$work/$name.transcript" "$@" \
    >"$work/$name.verdict" 2>"$work/$name.err" &
  pad_pid[$name]=$!
  wait_node "$vid" "$pid" >/dev/null || {
    echo "pad $name ($vid:$pid) never showed a hidraw node"
    cat "$work/$name.err"
    return 1
  }
}

# The hidraw node of a HID device with these IDs, once udev is done with it.
hidraw_of() {
  local vid=${1^^} pid=${2^^} node
  for node in /sys/class/hidraw/hidraw*; do
    [[ -e $node ]] || continue
    if grep -q "^HID_ID=0003:0000$vid:0000$pid$" "$node/device/uevent" 2>/dev/null; then
      echo "/dev/$(basename "$node")"
      return 0
    fi
  done
  return 1
}
wait_node() {
  local deadline=$((SECONDS + 30)) node
  while ((SECONDS < deadline)); do
    if node=$(hidraw_of "$1" "$2") && [[ -c $node ]]; then
      udevadm settle --timeout=30
      echo "$node"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# stop_pad NAME: SIGTERM, as the stage ends every pad; its status.
stop_pad() {
  local pid=${pad_pid[$1]} status=0
  kill -TERM "$pid" 2>/dev/null
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" || status=$?
  return $status
}

no_gadget_left() {
  local left
  left=$(ls /sys/kernel/config/usb_gadget)
  [[ -z $left ]] || {
    echo "left in configfs: $left"
    return 1
  }
}

# ---- the package ------------------------------------------------------------------

# dpkg reads a file list per installed package, thousands of small files that
# take minutes through 9p under emulation: this machine's database comes in as
# one archive and is unpacked on the tmpfs. Triggers are deferred: man-db's
# would index every manual page of this machine, and none touches what is
# tested here.
mkdir -p /run/dpkg-db
tar -C /run/dpkg-db -xf "$out/dpkg.tar" && mount --bind /run/dpkg-db/dpkg /var/lib/dpkg
check "dpkg -i installs the package with udev running" dpkg --no-triggers -i "$deb"
# Every later step drives the installed programs: without them none can start,
# and waiting out each one's bounds would only hide the cause.
if [[ ! -x $cli || ! -x $emulator ]]; then
  echo "FAIL  the package is not installed ($deb): no further step can run"
  exit 1
fi
head -c 12000 /dev/zero | tr '\0' '\125' >main-mcu.bin
seq 1 400 | tr '\n' ' ' | head -c 1200 >atmcu.bin
"$cli" pack fw.dat \
  --image main-mcu.bin --version 2.00 --address 0x01020000 \
  --image atmcu.bin --version 1.05 --pid 1 --address 0x8000 >/dev/null

# ---- udev: uaccess on the pad's node, not on another HID device ------------------

uaccess_only_on_the_pad() {
  local pad other
  pad=$(wait_node 6b3e 1a30) && other=$(wait_node 1234 5678) || {
    echo "nodes missing"
    return 1
  }
  udevadm info "$pad" | grep -q '^E: TAGS=.*:uaccess:' || {
    echo "$pad has no uaccess tag:"
    udevadm info "$pad"
    return 1
  }
  ! udevadm info "$other" | grep -q 'uaccess' || {
    echo "$other, not a pad, has the uaccess tag"
    return 1
  }
}
start_pad boot 6b3e 1a30 --row 2
start_pad other 1234 5678 --vid 0x1234 --pid 0x5678
check "udev tags the pad's hidraw node uaccess, and not another HID device" uaccess_only_on_the_pad

# A user who is not root and has no access.
denied_with_hint() {
  local output
  output=$(setpriv --reuid=65534 --regid=65534 --clear-groups timeout 30 "$cli" list 2>&1)
  echo "$output"
  grep -q 'cannot open: Permission denied' <<<"$output" && grep -q 'udev' <<<"$output"
}
check "a user without access gets Permission denied and the hint" denied_with_hint
stop_pad other
stop_pad boot

# ---- every row: list, info, flash ------------------------------------------------------

lists() {  # vid:pid mode
  local output
  output=$(timeout 30 "$cli" list)
  echo "$output"
  grep -P "\t$1\t.*\t$2\t/dev/hidraw[0-9]+\tok$" <<<"$output"
}
infos() {  # mode
  local output
  output=$(timeout 30 "$cli" info)
  echo "$output"
  grep -qx "mode=$1" <<<"$output"
}
# judged NAME: the pad ended cleanly and its verdict is a match.
judged() {
  stop_pad "$1" || {
    echo "emulator status $?"
    cat "$work/$1.err"
    cat "$work/$1.verdict"
    return 1
  }
  cat "$work/$1.verdict"
  grep -q '^match' "$work/$1.verdict"
}

# Boot mode, coming back in application mode at the same port.
start_pad boot 6b3e 1a30 --row 2 --come-back-after-reset 300 --verify-package fw.dat
check "row 2: list shows the boot-mode pad on hidraw" lists 6b3e:1a30 boot
check "row 2: info reads the information record" infos boot
# Recorded, so that the normal test run can replay what went through the kernel.
check "row 2: flash, back in application mode at the same port" \
  timeout 120 "$cli" --record "$out/boot-mode-flash.jsonl" flash fw.dat --yes
check "row 2: the emulator's flash holds the package" judged boot

for row in 0 3; do
  ids=(6b3e 1a01)
  [[ $row == 3 ]] && ids=(4f7d 1a30)
  start_pad "app$row" "${ids[@]}" --row "$row" --verify-package fw.dat
  check "row $row: list shows the application-mode pad" lists "${ids[0]}:${ids[1]}" application
  check "row $row: info reads the version" infos application
  check "row $row: flash in application mode" \
    timeout 120 "$cli" --record "$out/application-mode-flash-row$row.jsonl" flash fw.dat --yes
  check "row $row: the emulator received the package's image" judged "app$row"
done

# The mode-switch row: asked to switch, not updated.
start_pad switch 6b3e 1a02 --row 1
check "row 1: list shows the mode-switch pad" lists 6b3e:1a02 application
refused_with_reason() {
  local status=0 output
  output=$(timeout 60 "$cli" flash fw.dat --yes 2>&1) || status=$?
  echo "$output"
  [[ $status -ne 0 ]] && grep -q 'takes no firmware in application mode' <<<"$output"
}
check "row 1: flash is refused with the reason" refused_with_reason
stop_pad switch
check "row 1: the pad received the mode switch request" grep -q 'mode switch request' "$work/switch.transcript"

# ---- unplugged mid-write -----------------------------------------------------------

unplug_fails() {
  local status=0 output
  output=$(timeout 60 "$cli" flash fw.dat --yes 2>&1) || status=$?
  echo "$output"
  echo "status $status"
  [[ $status -ne 0 && $status -ne 124 ]] && grep -q 'disconnected' <<<"$output"
}
start_pad unplug-boot 6b3e 1a30 --row 2 --disconnect-after 50
check "boot mode: unbound mid-write, the tool says why and exits non-zero" unplug_fails
stop_pad unplug-boot
start_pad unplug-app 6b3e 1a01 --row 0 --disconnect-after 50
check "application mode: unbound mid-write, the tool says why and exits non-zero" unplug_fails
stop_pad unplug-app

# ---- two pads at once --------------------------------------------------------------------

start_pad first 6b3e 1a30 --row 2 --come-back-after-reset 300 --verify-package fw.dat
# The second pad's node is found by its own IDs; both are boot pads, so wait for two.
start_pad second 4f7d 1a30 --row 3 --verify-package fw.dat
check "flash --all updates two gadget pads at once" timeout 180 "$cli" flash fw.dat --all --yes
check "flash --all: the first pad holds the package" judged first
check "flash --all: the second pad received it" judged second

# ---- two programs on one pad -------------------------------------------------------------

# The first flash is frozen as soon as it holds the pad (its hold's file in
# /run/lock names it): a second program must send the pad nothing and name the
# first, and the first, let go on, must end as if it had been alone.
two_programs() {
  local lock holder="" status=0 first_status=0 output first
  timeout 120 "$cli" flash fw.dat --yes >"$work/held-first.out" 2>&1 &
  first=$!
  local deadline=$((SECONDS + 30))
  while [[ -z $holder ]]; do
    if ((SECONDS >= deadline)); then
      echo "the first flash never held the pad"
      cat "$work/held-first.out"
      kill "$first"
      return 1
    fi
    for lock in /run/lock/korvex-update-pad-*.lock; do
      [[ -e $lock ]] && holder=$(tr -dc 0-9 <"$lock")
    done
    [[ -n $holder ]] || sleep 0.05
  done
  kill -STOP "$holder"
  output=$(timeout 30 "$cli" info 2>&1) || status=$?
  kill -CONT "$holder"
  wait "$first" || first_status=$?
  echo "$output"
  echo "info status $status (holder $holder)"
  cat "$work/held-first.out"
  echo "first flash status $first_status"
  [[ $status -eq 3 && $first_status -eq 0 ]] &&
    grep -q "the pad is in use by another program (PID $holder)" <<<"$output"
}
start_pad held 6b3e 1a30 --row 2 --come-back-after-reset 300 --answer-delay 20 --verify-package fw.dat
check "two programs on one pad: the second sends nothing and names the first" two_programs
check "two programs on one pad: the first's update holds the package" judged held

# ---- the Windows command line under wine ---------------------------------------------

# wine's HID bus takes a hidraw device whose report descriptor is not a game
# controller's, so the Windows build reaches the same gadget through SetupAPI
# and hid.dll as it would on Windows, and its come-back through wine's udev
# watch.
wine_run() {
  env -u DISPLAY WINEPREFIX="$wine_prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" timeout "$@"
}
wine_lists() {  # vid:pid mode
  local output
  output=$(wine_run 240 "$wine64" "$wine_cli" list 2>&1 | tr -d '\r')
  echo "$output"
  grep -P "\t$1\t.*\t$2\t.*\tok$" <<<"$output"
}
wine_flashes() {
  local status=0
  wine_run 240 "$wine64" "$wine_cli" flash fw.dat --yes >"$work/wine-flash.log" 2>&1 || status=$?
  tr -d '\r' <"$work/wine-flash.log" | grep -vE '^[A-Za-z]+\([0-9]+\): |^m_DevicePath:' | tail -n 12
  echo "status $status"
  ((status == 0))
}
# wine's device services start with its first program and find the gadget only
# after a while, later than a short program's enumeration: one wine program
# stays up for the whole step, and the list is asked until the pad is in it.
wine_run 30 "$wineserver" -p
mkfifo "$work/wine-keep"
wine_run 900 "$wine64" cmd /c pause <"$work/wine-keep" >/dev/null 2>&1 &
wine_keeper=$!
exec 7>"$work/wine-keep"
start_pad wine 6b3e 1a30 --row 2 --come-back-after-reset 300 --verify-package fw.dat
wine_sees_pad() {
  local deadline=$((SECONDS + 180))
  until wine_lists 6b3e:1a30 boot >"$work/wine-list.out" 2>&1; do
    ((SECONDS < deadline)) || { cat "$work/wine-list.out"; return 1; }
    sleep 2
  done
  cat "$work/wine-list.out"
}
check "wine: korvex-update-cli.exe lists the boot-mode pad through wine's HID bus" wine_sees_pad
check "wine: korvex-update-cli.exe flashes it, back in application mode at the same port" wine_flashes
check "wine: the emulator's flash holds the package" judged wine
wine_run 30 "$wineserver" -k
exec 7>&-
kill "$wine_keeper" 2>/dev/null
wait "$wine_keeper" 2>/dev/null

# ---- the window ---------------------------------------------------------------------

# korvex-update, the installed one, under Xvfb and openbox, driven with keys
# only (xdotool) as a person with a keyboard drives it. It starts with no pad;
# udev's events bring the pad in and take it away. The window traces each
# change of its button and every box it shows to standard error.
window_err=$work/window.err
said() { sed -n 's/^qtDlg([0-9]*): //p' "$window_err" | tr -d '\000'; }
last_button() { said | grep '^button: ' | tail -n 1; }
button_is() { [[ $(last_button) == "button: $1" ]]; }
boxes() { said | grep -c '^message box: '; }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s against a deadline.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
main_window=
# A window mapped before the window manager had taken over the screen is not
# given the keyboard: it is activated, as a person would click it.
main_active() {
  local active shown
  active=$(xdotool getactivewindow 2>/dev/null)
  if [[ -n $active ]] && xprop -id "$active" WM_CLASS 2>/dev/null | grep -q 'korvex-update'; then
    main_window=$active
    return 0
  fi
  shown=$(xdotool search --onlyvisible --class korvex-update 2>/dev/null | head -n 1)
  [[ -n $shown ]] && xdotool windowactivate "$shown" 2>/dev/null
  return 1
}
box_active() {
  local active
  active=$(xdotool getactivewindow 2>/dev/null) && [[ -n $active && $active != "$main_window" ]]
}
window_active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$main_window" ]]; }
more_boxes_than() { (($(boxes) > $1)); }
window_or_more_boxes() { window_active || more_boxes_than "$1"; }
window_says() {
  echo "the window's last words:"
  said | tail -n 10
  grep -av '^qtDlg\|^updateDlg\|^Hid(' "$window_err" | tail -n 10
}

window_started() {
  wait_for 60 main_active || { echo "no window of korvex-update took the keyboard"; return 1; }
  wait_for 60 button_is disabled || { echo "with no pad, the button was not disabled"; window_says; return 1; }
}
pad_enables_button() {
  start_pad window 6b3e 1a30 --row 2 --come-back-after-reset 300 --verify-package fw.dat || return 1
  wait_for 60 button_is enabled || { echo "the pad's arrival did not enable the button"; window_says; return 1; }
}
# The button by Space, the package's path typed into the file dialog, then
# Return on every box (the version question first) until "Firmware upgraded!".
updated_by_keys() {
  wait_for 20 window_active || { echo "the window does not have the keyboard"; return 1; }
  local seen
  seen=$(boxes)
  xdotool key space
  wait_for 30 box_active || { echo "no file dialog after Space"; window_says; return 1; }
  sleep 0.5
  xdotool type --delay 5 "$work/fw.dat"
  # Return may first only take the completion that the typing offered.
  local attempt
  for attempt in 1 2 3; do
    xdotool key Return
    wait_for 5 more_boxes_than "$seen" && break
  done
  local deadline=$((SECONDS + 240)) answered=$seen last
  while ((SECONDS < deadline)); do
    if (($(boxes) > answered)) && box_active; then
      last=$(said | grep '^message box: ' | tail -n 1)
      echo "  ${last}"
      sleep 0.3
      xdotool key Return
      answered=$((answered + 1))
      wait_for 20 window_or_more_boxes "$answered" || { echo "a box stayed after Return"; window_says; return 1; }
      [[ $last == *'Firmware upgraded!'* ]] && return 0
    fi
    sleep 0.2
  done
  echo "no box said \"Firmware upgraded!\""
  window_says
  return 1
}
# Unbound while the window is idle, after the pad's come-back has enabled the
# button again: udev's removal disables it.
unbind_disables_button() {
  wait_for 60 button_is enabled || { echo "the pad that came back did not enable the button"; window_says; return 1; }
  judged window || return 1
  wait_for 60 button_is disabled || { echo "the unbound pad left the button enabled"; window_says; return 1; }
}

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display.txt" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 60 test -s "$work/display.txt"
export DISPLAY=:$(cat "$work/display.txt")
openbox >"$work/openbox.log" 2>&1 &
openbox_pid=$!
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for 60 wm_up
# Qt's own file dialog, whatever desktop this machine's root was set up for.
(cd "$work" && exec env -u QT_QPA_PLATFORMTHEME LC_ALL=C.UTF-8 timeout 480 /usr/bin/korvex-update \
  >"$work/window.out" 2>"$window_err") &
window_pid=$!
check "window: started with no pad, the button disabled" window_started
check "window: a pad bound while it runs enables the button" pad_enables_button
check "window: the update by keys only ends in \"Firmware upgraded!\"" updated_by_keys
check "window: the pad unbound while it is idle disables the button" unbind_disables_button
xdotool key Escape
wait_for 20 eval '! kill -0 $window_pid'
kill -TERM "$window_pid" "$openbox_pid" "$xvfb_pid" 2>/dev/null
wait "$window_pid" "$openbox_pid" "$xvfb_pid" 2>/dev/null
cp "$window_err" "$out/window.err" 2>/dev/null

check "the emulators removed their gadgets" no_gadget_left
# What the pads said and the package they were given, for a look after the run.
mkdir -p "$out/pads"
cp "$work"/*.err "$work"/*.verdict "$work"/fw.dat "$out/pads/" 2>/dev/null
echo "inside: steps took $(($(date +%s) - step_started)) s"
