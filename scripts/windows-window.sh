# shellcheck shell=bash
# The window under wine, sourced by scripts/windows.sh once the command line's
# updates have run: its prefix, wine server, pad emulator and sample.dat are at
# hand. korvex-update.exe runs in Xvfb under openbox (without a window manager
# wine keeps the keyboard on the main window, not on its boxes) and is driven
# with xdotool as a person with a keyboard drives it: Space on the focused
# button, the package's path typed into the file dialog, Return on each box.
# Every wait polls against a deadline.

window_exe=$root/build-windows/src/winwindow/korvex-update.exe
screenshots=${KORVEX_WINDOWS_SCREENSHOTS:-$root/build-windows/screenshots}
mkdir -p "$screenshots"
screenshots=$(cd "$screenshots" && pwd)
xvfb_pid=
openbox_pid=
window_pid=
window_cleanup() {
  local pid
  for pid in $window_pid $openbox_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# fails when SECONDS have passed first.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
is_not_running() { ! kill -0 "$1" 2>/dev/null; }
# What the window running now has traced of itself, without the tags.
said() { tr -d '\r' <window.out | sed -n 's/^winDlg([0-9]*): //p'; }
window_fail() {
  echo "windows: FAILED: the window: $*" >&2
  local shown
  for shown in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "  shown: $shown $(xdotool getwindowname "$shown")" >&2
  done
  echo "  active: $(xdotool getactivewindow 2>&1)" >&2
  import -window root "$root/build-windows/window-failed.png" 2>/dev/null && echo "  the screen: build-windows/window-failed.png" >&2 || true
  echo "  main window: $main_window, last box: ${box:-none}" >&2
  grep -v "^updateDlg\|^Hid(" window.out | tail -n 15 >&2 || true
  said | grep '^message box' | tail -n 5 >&2 || true
  exit 1
}

echo "== the window under wine (Xvfb, openbox, xdotool)"
# A free display of Xvfb's own choosing.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>display.txt >xvfb.log 2>&1 &
xvfb_pid=$!
wait_until 20 test -s display.txt || window_fail "Xvfb did not start"
export DISPLAY=:$(cat display.txt)
openbox >openbox.log 2>&1 &
openbox_pid=$!
wait_until 20 xprop -root _NET_SUPPORTING_WM_CHECK || window_fail "openbox did not start"

# Wine's desktop process, which every window of the prefix draws through,
# keeps the display it was started with: the programs above ran without one,
# and a desktop they started has no driver. A new wine server, so that the
# window's desktop starts with this display.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p

# Chinese in the dialog font: the fonts wine maps the dialog font to take
# their CJK glyphs from Debian's Noto Sans CJK, which wine finds through
# fontconfig.
for font in Tahoma 'MS Shell Dlg' 'MS Shell Dlg 2'; do
  "$wine64" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v "$font" /t REG_MULTI_SZ /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f >/dev/null 2>&1
done

# The first window in a fresh prefix waits for wine's desktop process and its
# font cache: korvex-update.exe's first frame, which it reports on standard
# output when asked to and then ends, is given the longest time. Wine's errors
# go to window.out, which a failure shows.
shown_or_ended() { grep -q '^shown' first-frame.out || is_not_running "$window_pid"; }
WINEDEBUG=err+all,fixme-all KORVEX_EXIT_AFTER_SHOWN=1 "$wine64" "$window_exe" >first-frame.out 2>window.out &
window_pid=$!
wait_until 120 shown_or_ended || window_fail "no first frame, and the window did not end"
grep -q '^shown' first-frame.out || window_fail "the window ended without a first frame"
wait_until 20 is_not_running "$window_pid" || window_fail "the window did not end after its first frame"
window_pid=
echo "first frame shown"

sample_windows=$(wine_path "$work/sample.dat")
main_window=
box=

# start_window [VARIABLE=VALUE...]: korvex-update.exe in its own environment;
# waits for its window and keeps its id. The window traces every box it shows
# and each change of its button to standard error (window.out), which is how
# the checks below read them; log.txt turns the update's log on beside it.
start_window() {
  : >log.txt
  env "$@" KORVEX_HID_EMULATOR_DIR="$pads_windows" "$wine64" "$window_exe" >window.out 2>&1 &
  window_pid=$!
  main_window=
  wait_until 60 main_active || window_fail "no window took the keyboard"
}
# The window that has the keyboard is korvex-update's main window: kept in
# $main_window. Wine makes and drops short-lived windows of its own on the way.
main_active() {
  local active
  active=$(xdotool getactivewindow 2>/dev/null) && [[ -n $active ]] || return 1
  xprop -id "$active" WM_CLASS 2>/dev/null | grep -q 'korvex-update' || return 1
  main_window=$active
}
is_active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
title_of() { xdotool getwindowname "$1" 2>/dev/null || true; }
# A box or dialog over the window has the keyboard: kept in $box. The window
# manager goes on naming the box it last activated for a moment after that box
# has gone, so what it names counts only while it is on the screen, and is
# asked once: asked again, it may name the main window.
box_active() {
  local active
  active=$(xdotool getactivewindow 2>/dev/null) && [[ -n $active && $active != "$main_window" ]] || return 1
  is_gone "$active" && return 1
  box=$active
}
# wait_box SECONDS: waits for a box or dialog to take the keyboard, keeps it in $box.
wait_box() { wait_until "$1" box_active; }
# press KEY: to the box that has the keyboard, until the box has gone. A key
# that wine takes while it is still giving the box the focus is lost: it is
# pressed again, on the same box only, once the box has the keyboard back
# (a window of wine's own may hold it for a moment meanwhile).
press() {
  local attempt
  [[ $box != "$main_window" ]] || window_fail "a key meant for a box was about to go to the main window"
  for attempt in 1 2 3 4 5; do
    xdotool key "$1"
    wait_until 5 is_gone "$box" && return
    wait_until 5 active_or_gone "$box" || break
    is_gone "$box" && return
  done
  window_fail "$(title_of "$box") stayed after $1"
}
active_or_gone() { is_active "$1" || is_gone "$1"; }
is_gone() { ! xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
end_window() {
  wait_until 20 is_active "$main_window" || window_fail "a box stayed over the window"
  xdotool key Escape
  wait_until 20 is_not_running "$window_pid" || window_fail "the window did not end on Escape"
  wait "$window_pid" 2>/dev/null || true
  window_pid=
}
title_changed() { [[ $(title_of "$main_window") != "$1" ]]; }

# openbox sets a window's frame extents a moment after it maps the window.
has_frame() { xprop -id "$main_window" _NET_FRAME_EXTENTS | grep -q ' = '; }
# shot NAME: the window, frame and all, with whatever box is over it.
shot() {
  local x y width height left right top bottom
  wait_until 20 has_frame || window_fail "openbox gave the window no frame to picture"
  read -r x y width height < <(xwininfo -id "$main_window" |
    sed -n 's/^ *\(Absolute upper-left [XY]\|Width\|Height\): *//p' | paste -sd ' ')
  read -r left right top bottom < <(xprop -id "$main_window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  import -window root -crop "$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))" \
    -define png:exclude-chunks=date,time +repage "$screenshots/windows-$1.png"
}

# start_pad NAME EMULATOR-ARGUMENTS...: a pad emulator serving loopback TCP.
start_pad() {
  local name=$1
  shift
  "$emulator" --tcp --dir pads --timeout 180 "$@" >"verdict-window-$name.txt" &
  emulator_pid=$!
  wait_until 10 compgen -G 'pads/*.tcp' || window_fail "$name: the pad emulator did not come up"
}
# end_pad NAME: the emulator's verdict; fails the stage unless it is content.
end_pad() {
  kill -TERM "$emulator_pid" 2>/dev/null || true
  local status=0
  wait "$emulator_pid" || status=$?
  emulator_pid=
  cat "verdict-window-$1.txt"
  [[ $status -eq 0 ]] || window_fail "$1: the pad emulator exited with $status"
}

# The window's trace says when the button takes a key.
button_enabled() { said | grep '^button: ' | tail -n 1 | grep -q enabled; }
# choose_package: Space on the focused button once it is enabled, the path
# typed into the file dialog and Return; leaves the box that follows in $box.
# The button's first "enabled" is only a sign: the version query that follows a
# pad's arrival disables it again for a moment, and a Space that lands then is
# dropped. Space goes again, each time the button is enabled, until a dialog
# takes the keyboard; a dialog that came late is found before the next key.
choose_package() {
  local attempt found=
  for attempt in 1 2 3 4 5 6; do
    box_active && found=1 && break
    wait_until 30 button_enabled || window_fail "the button was never enabled"
    if ! wait_until 10 is_active "$main_window"; then
      box_active && found=1 && break
      window_fail "the window does not have the keyboard"
    fi
    xdotool key space
    wait_box 5 && found=1 && break
  done
  [[ -n $found ]] || window_fail "no file dialog after Space"
  xdotool type --delay 5 "$sample_windows"
  xdotool key Return
  wait_until 20 is_gone "$box" || window_fail "the file dialog stayed"
  wait_box 20 || window_fail "no version question after the file dialog"
}

# The pictures, in English and in Chinese: no pad; a boot-mode pad plugged in
# while the window is open (the folder watch enables the button); the version
# question, answered Cancel, which leaves the pad untouched.
for language in en:C.UTF-8 zh:zh_CN.UTF-8; do
  tag=${language%%:*}
  start_window LC_ALL="${language#*:}"
  plain_title=$(title_of "$main_window")
  shot "$tag"
  start_pad "pictures-$tag" --row 2
  wait_until 20 title_changed "$plain_title" || window_fail "$tag: the boot-mode pad's version did not reach the title"
  shot "$tag-boot"
  choose_package
  shot "$tag-question"
  press Escape
  end_window
  end_pad "pictures-$tag"
done
echo "windows: pictures in ${screenshots#"$root"/}"

# answer_boxes_until TEXT: Return on every box until one that shows TEXT has
# been answered: the window logs each box just before it opens it, and the
# main window is then alone on the screen and has the keyboard for a second.
# A box that wine is still making can take the keyboard for a moment and let
# it go, so neither the keyboard nor the log alone says it has been answered.
last_box() { said | grep '^message box: ' | tail -n 1; }
alone() {
  is_active "$main_window" &&
    ! xdotool search --onlyvisible --class korvex-update 2>/dev/null | grep -vqx "$main_window"
}
settled_alone() {
  local check
  for check in 1 2 3 4 5 6 7 8 9 10; do
    alone || return 1
    sleep 0.1
  done
}
# A box on the screen that the window manager left without the keyboard for
# 5 s is given it, as a person would by clicking it; said, so that it shows.
other_shown() {
  xdotool search --onlyvisible --class korvex-update 2>/dev/null | grep -vx "$main_window" | head -n 1
}
answer_boxes_until() {
  local deadline=$((SECONDS + 120)) unfocused_since= shown
  for (( ; ; )); do
    ((SECONDS < deadline)) || window_fail "no box said \"$1\""
    if box_active; then
      unfocused_since=
      press Return
    elif [[ $(last_box) == *"$1"* ]] && settled_alone; then
      return
    elif shown=$(other_shown) && [[ -n $shown ]] && is_active "$main_window"; then
      : "${unfocused_since:=$SECONDS}"
      if ((SECONDS - unfocused_since >= 5)); then
        echo "  a box without the keyboard for 5 s: activated it"
        xdotool windowactivate "$shown" 2>/dev/null || true
        unfocused_since=
      fi
      sleep 0.1
    else
      unfocused_since=
      sleep 0.1
    fi
  done
}

# update_through_window NAME TEXT EMULATOR-ARGUMENTS...: the window opens with
# no pad; the pad comes (the folder watch tells the window, whose title then
# shows the pad's version); Space, the package, Return on the version question
# and on every box after it until one that shows TEXT has been answered.
update_through_window() {
  local name=$1 text=$2
  shift 2
  echo "== korvex-update.exe: $name"
  start_window LC_ALL=C.UTF-8
  local plain_title
  plain_title=$(title_of "$main_window")
  start_pad "$name" "$@"
  wait_until 20 title_changed "$plain_title" || window_fail "$name: the pad's version did not reach the title"
  choose_package
  press Return
  answer_boxes_until "$text"
  said | sed -n 's/^message box: /  box: /p'
  end_window
}

update_through_window boot-mode 'Firmware upgraded!' \
  --row 2 --come-back-after-reset 300 --verify-package sample.dat
end_pad boot-mode
update_through_window application-mode 'Firmware upgraded!' \
  --row 0 --version 150 --resend-after-polls 50 --verify-package sample.dat
end_pad application-mode

# The pad unplugged in the middle of the writes: text 7 and, under it, why.
update_through_window unplugged 'Firmware update failure' --row 2 --disconnect-after 40
kill -TERM "$emulator_pid" 2>/dev/null || true
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=
reason=$(said | sed -n 's|^message box: Firmware update failure / ||p')
[[ -n $reason ]] || window_fail "unplugged: text 7 came without its reason"
echo "  text 7 with its reason: $reason"

# Closed during an update: the pad stops listening in the middle of the
# transfer, Escape asks whether to stop, and OK ends the window.
echo "== korvex-update.exe: closed during an update"
start_window LC_ALL=C.UTF-8
plain_title=$(title_of "$main_window")
start_pad closed --row 0 --version 150 --stop-reading-after 30
wait_until 20 title_changed "$plain_title" || window_fail "closed: the pad's version did not reach the title"
choose_package
press Return
wait_until 20 is_active "$main_window" || window_fail "closed: a box stayed over the window"
xdotool key Escape
wait_box 20 || window_fail "closed: Escape during the update asked nothing"
[[ $(last_box) == *'The new firmware is updating'* ]] || window_fail "closed: Escape asked \"$(last_box)\""
echo "  $(last_box)"
xdotool key Return
wait_until 20 is_not_running "$window_pid" || window_fail "closed: the window stayed after OK"
wait "$window_pid" 2>/dev/null || true
window_pid=
kill -TERM "$emulator_pid" 2>/dev/null || true
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=
