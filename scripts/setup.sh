#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the main job need, when
# any of them is missing. Root runs apt-get directly; anyone else through sudo.
set -euo pipefail

# qt6-translations-l10n: Qt's own strings (box buttons, the file dialog) in the
# interface language. libjsoncpp-dev: the tests read --json output back with a
# strict parser. lintian and help2man: the package check and the manual pages.
packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-translations-l10n libhidapi-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjsoncpp-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth fonts-noto-cjk
  desktop-file-utils appstream dpkg-dev file lintian help2man
  # The Windows build (scripts/windows.sh): the mingw-w64 cross compiler,
  # wine64 to run its tests, GoogleTest's sources to build for it; for the
  # window under wine a window manager, keys, window geometry and pictures;
  # NSIS for the installer.
  g++-mingw-w64-x86-64-posix wine64 googletest openbox xdotool x11-utils imagemagick nsis
  # strace counts the system calls per block in bench/run.sh.
  strace
  # The kernel stage (scripts/kernel.sh): QEMU boots Debian's kernel package
  # (downloaded, never installed) from an initramfs of busybox and modules
  # that kmod's modprobe picks with their dependencies (cpio packs it); inside,
  # udev's systemd-udevd applies the package's rule to the pads' hidraw nodes.
  qemu-system-x86 busybox-static kmod cpio udev
  # The page (scripts/web.sh): Emscripten compiles the core to WebAssembly;
  # its tests drive Debian's Chromium (the driver comes from npm), whose own
  # strings (the file input's button) follow the page's language with its l10n.
  emscripten chromium chromium-l10n nodejs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# npm installs the page tests' driver. A Node.js built elsewhere may bring its
# own npm, which Debian's package would fight over; only without one is it
# Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
