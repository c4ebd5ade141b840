#!/usr/bin/env bash
# Builds the .deb from a configured and built tree, installs it on this
# machine, checks what it put where and that the programs start, validates
# the desktop entry and the AppStream metadata, then removes it again. Debian's
# own checker, lintian, must find no error and no warning in the .deb.
#
# usage: scripts/package-test.sh [build-dir]        (default: build)
#
# KORVEX_PACKAGE_STRICT=1 turns a program missing from the package into a
# failure instead of a skip; use it once all three programs are built.
set -euo pipefail

build_dir=${1:-build}
strict=${KORVEX_PACKAGE_STRICT:-0}
package=korvex-update
app_id=io.github.korvex.update
programs=(korvex-update korvex-update-cli korvex-pad-emulator)

passed=0
failed=0
skipped=0
failed_names=()
work=$(mktemp -d)
installed_by_us=0

if [[ $EUID -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "package test: needs root or sudo to install the package" >&2
  exit 2
fi
export DEBIAN_FRONTEND=noninteractive

cleanup() {
  # A failed run must not leave the package behind on the machine.
  if [[ $installed_by_us -eq 1 ]]; then
    "${sudo[@]}" apt-get purge -y "$package" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# check NAME COMMAND...: runs COMMAND, counts the result, shows its output on failure.
check() {
  local name=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "FAIL  $name"
    sed 's/^/      /' "$work/out"
  fi
}

# require NAME COMMAND...: as check, but nothing after it makes sense without it.
require() {
  local failed_before=$failed
  check "$@"
  if [[ $failed -ne $failed_before ]]; then
    summary
    exit 1
  fi
}

skip() {
  skipped=$((skipped + 1))
  echo "skip  $1"
}

summary() {
  local name
  for name in "${failed_names[@]}"; do
    echo "failed: $name"
  done
  if [[ $skipped -gt 0 ]]; then
    echo "skipped checks: $skipped"
  fi
  echo "package test: $passed passed, $failed failed"
}

# ---- build the package -------------------------------------------------------

build_dir=$(cd "$build_dir" && pwd)
rm -f "$build_dir"/"$package"_*.deb
require "cpack builds the .deb" cmake -E chdir "$build_dir" cpack -G DEB
debs=("$build_dir"/"$package"_*.deb)
deb=${debs[0]}
echo "      $deb"

# Paths in the package, without the leading "./" and without directories.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./||; /[^/]$/p' | sort >"$work/contents"

files_belong() {
  local stray
  stray=$(grep -v -E '^usr/(bin/[^/]+|lib/udev/rules\.d/[^/]+\.rules|share/(applications|metainfo|doc/'"$package"'|'"$package"')/.+|share/man/man1/[^/]+\.1\.gz|share/icons/hicolor/(scalable|32x32)/apps/'"$package"'\.(svg|png))$' \
    "$work/contents" || true)
  if [[ -n $stray ]]; then
    echo "files outside the expected places:"
    echo "$stray"
    return 1
  fi
}
check "every packaged file is in an expected directory" files_belong

in_package() { grep -qxF "$1" "$work/contents"; }

# Errors and warnings fail; the informational tags (hardening hints) do not.
lintian_accepts() {
  local out status=0
  out=$(lintian --fail-on error,warning --no-tag-display-limit "$deb" 2>&1) || status=$?
  echo "$out" | grep -v 'running with root privileges is not recommended'
  return $status
}
if command -v lintian >/dev/null; then
  check "lintian finds no error and no warning" lintian_accepts
elif [[ $strict == 1 ]]; then
  check "lintian is installed (scripts/setup.sh installs it)" command -v lintian
else
  skip "lintian is not installed"
fi
for doc in copyright changelog.gz; do
  check "package holds /usr/share/doc/$package/$doc" in_package "usr/share/doc/$package/$doc"
done

shipped_programs=()
for program in "${programs[@]}"; do
  if in_package "usr/bin/$program"; then
    shipped_programs+=("$program")
    check "package holds the manual page of $program" \
      in_package "usr/share/man/man1/$program.1.gz"
  elif [[ $strict == 1 ]]; then
    check "package holds /usr/bin/$program" in_package "usr/bin/$program"
  else
    skip "/usr/bin/$program is not in the package yet"
  fi
done

if [[ ${#shipped_programs[@]} -gt 0 ]]; then
  # dpkg-shlibdeps writes the Depends field from the libraries the programs link.
  has_depends() { [[ -n $(dpkg-deb -f "$deb" Depends) ]]; }
  check "package Depends come from the linked libraries" has_depends
fi

# ---- install -------------------------------------------------------------------

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
  echo "note  $package was installed before this test; it is replaced and then removed"
fi
require "apt-get installs the .deb" "${sudo[@]}" apt-get install -y --allow-downgrades "$deb"
installed_by_us=1

data_files=(
  /usr/lib/udev/rules.d/70-korvex-update.rules
  /usr/share/applications/korvex-update.desktop
  "/usr/share/metainfo/$app_id.metainfo.xml"
  /usr/share/icons/hicolor/scalable/apps/korvex-update.svg
  /usr/share/icons/hicolor/32x32/apps/korvex-update.png
)
for file in "${data_files[@]}"; do
  check "installed $file" test -s "$file"
done
shows_window() {
  local out
  out=$(in_empty_dir "$@" 2>/dev/null) || return 1
  [[ $out == *shown* ]] || {
    echo "the window did not report its first frame: $out"
    return 1
  }
}
for program in "${shipped_programs[@]}"; do
  check "installed /usr/bin/$program" test -x "/usr/bin/$program"
done

# The rules must open exactly the supported pads, and only to the seat's user.
rules_grant_exactly_the_pads() {
  local rules=/usr/lib/udev/rules.d/70-korvex-update.rules granted
  if grep -v '^[[:space:]]*#' "$rules" | grep -q 'MODE'; then
    echo "rules set a MODE; access must come from TAG+=\"uaccess\" only"
    return 1
  fi
  granted=$(grep -v '^[[:space:]]*#' "$rules" | grep 'TAG+="uaccess"' |
    sed -n 's/.*ATTRS{idVendor}=="\([0-9a-f]*\)".*ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' | sort)
  local expected
  expected=$(printf '%s\n' 4f7d:1a30 6b3e:1a01 6b3e:1a02 6b3e:1a30)
  if [[ $granted != "$expected" ]]; then
    printf 'granted:\n%s\nexpected:\n%s\n' "$granted" "$expected"
    return 1
  fi
  grep -q '^SUBSYSTEM!="hidraw", GOTO=' "$rules" || {
    echo "rules are not limited to hidraw nodes"
    return 1
  }
}
check "udev rules grant uaccess to exactly the four pads" rules_grant_exactly_the_pads

icon_is_32x32() {
  local size
  size=$(identify -format '%wx%h' /usr/share/icons/hicolor/32x32/apps/korvex-update.png)
  [[ $size == 32x32 ]] || {
    echo "icon is $size"
    return 1
  }
}
if command -v identify >/dev/null; then
  check "32x32 icon is 32x32" icon_is_32x32
else
  skip "32x32 icon size (identify is not installed)"
fi

# The validators look at one file each; a launcher whose icon or desktop id
# does not match an installed file still passes them.
names_match() {
  local icon launchable
  icon=$(sed -n 's/^Icon=//p' /usr/share/applications/korvex-update.desktop)
  launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' \
    "/usr/share/metainfo/$app_id.metainfo.xml")
  local ok=0
  [[ -f /usr/share/icons/hicolor/scalable/apps/$icon.svg && -f /usr/share/icons/hicolor/32x32/apps/$icon.png ]] || {
    echo "desktop entry names icon '$icon', which is not installed"
    ok=1
  }
  [[ -f /usr/share/applications/$launchable ]] || {
    echo "metainfo launches '$launchable', which is not installed"
    ok=1
  }
  return $ok
}
check "desktop entry and metainfo name the installed icon and launcher" names_match
check "desktop-file-validate accepts the desktop entry" \
  desktop-file-validate /usr/share/applications/korvex-update.desktop
check "appstreamcli validates the metainfo" \
  appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml"

# ---- the programs start --------------------------------------------------------

version=$(dpkg-deb -f "$deb" Version)
# An empty working directory, so that no stray log.txt switches on a log.
in_empty_dir() { (cd "$work" && timeout 30 "$@"); }
prints_version() {
  local out
  out=$(in_empty_dir "$@" 2>&1) || {
    echo "$out"
    return 1
  }
  [[ $out == *"$version"* ]] || {
    echo "output does not name version $version:"
    echo "$out"
    return 1
  }
}
for program in "${shipped_programs[@]}"; do
  case $program in
    korvex-update-cli)
      check "korvex-update-cli --version" prints_version /usr/bin/korvex-update-cli --version
      ;;
    korvex-pad-emulator)
      check "korvex-pad-emulator --help" in_empty_dir /usr/bin/korvex-pad-emulator --help
      ;;
    korvex-update)
      check "korvex-update --version on the offscreen platform" \
        prints_version env QT_QPA_PLATFORM=offscreen /usr/bin/korvex-update --version
      # The window itself: shown (no pad in an empty emulator directory), then closed.
      check "korvex-update shows its window on the offscreen platform" \
        shows_window env QT_QPA_PLATFORM=offscreen KORVEX_HID_EMULATOR_DIR="$work" \
        KORVEX_EXIT_AFTER_SHOWN=1 /usr/bin/korvex-update
      ;;
  esac
done

# ---- remove --------------------------------------------------------------------

# purge rather than remove: the package has maintainer scripts, so a plain
# remove would leave it in dpkg's database as "config-files".
require "apt-get removes the package" "${sudo[@]}" apt-get purge -y "$package"
installed_by_us=0

files_are_gone() {
  local left=0 path
  while read -r path; do
    if [[ -e /$path ]]; then
      echo "still there: /$path"
      left=1
    fi
  done <"$work/contents"
  return $left
}
check "removal leaves none of the package's files" files_are_gone
not_known() { ! dpkg-query -W "$package" >/dev/null 2>&1; }
check "dpkg no longer knows the package" not_known

summary
[[ $failed -eq 0 ]]
