#!/usr/bin/env bash
# The kernel stage: boots Debian's own kernel in QEMU, this machine's root
# read-only under a tmpfs overlay, with systemd-udevd running, and drives the
# tool through hidapi and /dev/hidrawN against emulated pads that the USB
# gadget framework presents on dummy_hcd (korvex-pad-emulator --usb-gadget).
# The kernel package is downloaded and unpacked, never installed.
#
# usage: scripts/kernel.sh [build-dir]        (default: build-test; built if missing)
#
# The steps inside the machine are this script again, run as its first
# process (--inside); their log and verdicts come back through a shared folder.
set -euo pipefail

# Modules the machine needs, loaded with their dependencies before the switch
# to the real root: the root itself over 9p and the overlay, the dummy host and
# device controllers, the gadget's HID function, and the host side's HID drivers.
modules=(virtio_pci virtio_rng 9pnet_virtio 9p overlay dummy_hcd libcomposite usb_f_hid usbhid hid_generic)
# The dummy controller pairs: one for each pad that is plugged in at once.
udc_count=3
boot_deadline=${KORVEX_KERNEL_BOOT_SECONDS:-180}
stage_deadline=${KORVEX_KERNEL_SECONDS:-900}

if [[ ${1:-} == --inside ]]; then
  shift
  # shellcheck source=scripts/kernel-inside.sh
  source "$(dirname "$0")/kernel-inside.sh"
  exit 0
fi

cd "$(dirname "$0")/.."
repo=$PWD
build_dir=$(realpath -m "${1:-build-test}")
work=$repo/build-kernel
mkdir -p "$work"

say() { echo "kernel: $*"; }
fail() {
  echo "kernel: FAIL: $*" >&2
  exit 1
}

started=$(date +%s)

# ---- the programs and the package ----------------------------------------------

if [[ ! -x $build_dir/src/cli/korvex-update-cli || ! -x $build_dir/emulator/korvex-pad-emulator ]]; then
  say "building $build_dir"
  bash scripts/build.sh "$(realpath --relative-to="$repo" "$build_dir")"
fi
rm -f "$build_dir"/korvex-update_*.deb
cmake -E chdir "$build_dir" cpack -G DEB >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack could not build the .deb"
}
debs=("$build_dir"/korvex-update_*.deb)
[[ -f ${debs[0]} ]] || fail "no .deb in $build_dir"

# ---- the Windows command line, for wine inside ---------------------------------

# The test command's Windows stage has built it by now; alone, the stage builds
# just the command line. The prefix is made here, where wine starts in seconds,
# and used inside through the overlay, where it would take minutes.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
[[ -x $wine64 && -x $wineserver ]] || fail "wine64 is missing (scripts/setup.sh installs it)"
wine_cli=$repo/build-windows/src/cli/korvex-update-cli.exe
if [[ ! -f $wine_cli ]]; then
  say "cross-building korvex-update-cli.exe in build-windows"
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKORVEX_WERROR=ON >/dev/null
  cmake --build build-windows -j"$(nproc)" --target korvex-update-cli >"$work/windows-build.log" 2>&1 || {
    tail -n 40 "$work/windows-build.log"
    fail "the Windows command line did not build"
  }
fi
# wine 8's HID bus starts its udev (hidraw) side only when its SDL side is
# switched off, even where SDL is not installed.
wine_prefix=$work/wine-prefix
if [[ ! -f $wine_prefix/.korvex-ready ]]; then
  rm -rf "$wine_prefix"
  mkdir -p "$wine_prefix"
  (
    export WINEPREFIX=$wine_prefix WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    timeout 300 "$wine64" wineboot --init >"$work/wineboot.log" 2>&1 &&
      timeout 60 "$wine64" reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v 'Enable SDL' /t REG_DWORD /d 0 /f >>"$work/wineboot.log" 2>&1 &&
      timeout 60 "$wineserver" -w &&
      touch "$wine_prefix/.korvex-ready"
  ) || {
    tail -n 20 "$work/wineboot.log"
    fail "wine could not make its prefix"
  }
fi

# ---- the kernel: Debian's package, unpacked ------------------------------------

for tool in qemu-system-x86_64 busybox modprobe cpio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[[ -x /lib/systemd/systemd-udevd ]] || fail "systemd-udevd is missing (scripts/setup.sh installs udev)"

image_package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
[[ -n $image_package ]] || fail "apt knows no linux-image-amd64 (apt-get update?)"
kernel_deb=$(ls "$work"/"${image_package}"_*.deb 2>/dev/null | head -n 1 || true)
if [[ -z $kernel_deb ]]; then
  say "downloading $image_package"
  rm -f "$work"/linux-image-*.deb
  # apt's download user cannot write into a build directory; the file is ours anyway.
  (cd "$work" && apt-get download -o APT::Sandbox::User=root "$image_package" >/dev/null) ||
    fail "apt-get download $image_package"
  kernel_deb=$(ls "$work"/"${image_package}"_*.deb | head -n 1)
fi
kernel_root=$work/kernel-root
if [[ ! -f $kernel_root/.unpacked || $kernel_root/.unpacked -ot $kernel_deb ]]; then
  rm -rf "$kernel_root"
  dpkg-deb -x "$kernel_deb" "$kernel_root"
  touch "$kernel_root/.unpacked"
fi
release=$(ls "$kernel_root/lib/modules" | head -n 1)
vmlinuz=$kernel_root/boot/vmlinuz-$release
[[ -f $vmlinuz ]] || fail "no kernel in $kernel_deb"

# ---- the initramfs: busybox and the modules, in dependency order -------------

initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,lower,rw,newroot,modules}
cp "$(command -v busybox)" "$initramfs/bin/busybox"
[[ $kernel_root/lib/modules/$release/modules.dep -nt $kernel_root/.unpacked ]] ||
  depmod -b "$kernel_root" "$release"
: >"$initramfs/modules/order"
for module in "${modules[@]}"; do
  modprobe -d "$kernel_root" -S "$release" --show-depends "$module" |
    while read -r verb path _; do
      [[ $verb == insmod ]] || continue
      name=$(basename "$path")
      grep -qxF "$name" "$initramfs/modules/order" && continue
      cp "$path" "$initramfs/modules/"
      echo "$name" >>"$initramfs/modules/order"
    done
done
cat >"$initramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in \$(cat /modules/order); do
  case \$module in
    dummy_hcd.ko) insmod /modules/\$module num=$udc_count ;;
    *) insmod /modules/\$module ;;
  esac || echo "korvex-init: insmod \$module failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose root /lower || echo "korvex-init: no 9p root"
mount -t tmpfs -o size=2g tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot || echo "korvex-init: no overlay"
mkdir -p /newroot/korvex-out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /newroot/korvex-out || echo "korvex-init: no out folder"
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
echo "korvex-init: switching root"
exec switch_root /newroot /bin/bash $repo/scripts/kernel.sh --inside
EOF
chmod +x "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# ---- the machine ---------------------------------------------------------------

out=$work/out
rm -rf "$out"
mkdir -p "$out"
cat >"$out/settings" <<EOF
repo=$repo
build_dir=$build_dir
deb=${debs[0]}
udc_count=$udc_count
wine64=$wine64
wineserver=$wineserver
wine_cli=$wine_cli
wine_prefix=$wine_prefix
EOF

# The package database, for dpkg inside (see scripts/kernel-inside.sh).
tar --ignore-failed-read -C /var/lib -cf "$out/dpkg.tar" dpkg 2>/dev/null

accel=(-accel tcg)
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  accel=(-accel kvm -cpu host)
fi
console=$work/console.log
run_machine() {
  : >"$console"
  qemu-system-x86_64 "${accel[@]}" -m 1536 -smp 2 -nographic -no-reboot -nic none -vga none \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 rw" \
    -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=out,security_model=none" \
    -device virtio-rng-pci -monitor none -serial "file:$console" -display none &
  qemu_pid=$!
}
stop_machine() {
  if [[ -n ${qemu_pid:-} ]] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=
}
trap stop_machine EXIT

# came_up SECONDS: polls until the machine has said it is up, against a deadline.
came_up() {
  local deadline=$(($(date +%s) + $1))
  while (($(date +%s) < deadline)); do
    [[ -f $out/up ]] && return 0
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 1
  done
  return 1
}

say "initramfs ready after $(($(date +%s) - started)) s; booting $release (${accel[1]})"
run_machine
# Under KVM the kernel is up in seconds, or not at all.
if [[ ${accel[1]} == kvm ]] && ! came_up 60; then
  # A /dev/kvm that cannot boot a guest (nested virtualisation) is not a failure of ours.
  say "KVM did not boot the kernel; again under TCG"
  stop_machine
  accel=(-accel tcg)
  run_machine
fi
came_up "$boot_deadline" || true
if [[ ! -f $out/up ]]; then
  echo "kernel: the machine did not come up; its console's last lines:"
  tail -n 40 "$console"
  exit 1
fi
say "up after $(($(date +%s) - started)) s"

deadline=$((started + stage_deadline))
while [[ ! -f $out/done ]] && kill -0 "$qemu_pid" 2>/dev/null && (($(date +%s) < deadline)); do
  sleep 1
done
cat "$out/log" 2>/dev/null || true
if [[ ! -f $out/done ]]; then
  echo "kernel: the steps did not finish; the console's last lines:"
  tail -n 40 "$console"
  exit 1
fi
say "finished after $(($(date +%s) - started)) s"
grep -q '^failed 0$' "$out/done"
