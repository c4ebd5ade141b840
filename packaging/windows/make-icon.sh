#!/usr/bin/env bash
# Remakes korvex-update.ico beside this script from the icons the Linux
# packages install: the 32 px PNG as it is, the other sizes rendered from the
# SVG. The 256 px image is kept as PNG inside the .ico, as Windows expects of
# that size; the small ones as bitmaps, which every icon reader takes.
#   packaging/windows/make-icon.sh    (needs icoutils and librsvg2-bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
icons=$here/../icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 48 256; do
  rsvg-convert -w "$size" -h "$size" -o "$work/$size.png" "$icons/korvex-update.svg"
done
icotool --create --output="$here/korvex-update.ico" \
  "$work/16.png" "$icons/korvex-update-32.png" "$work/48.png" --raw="$work/256.png"
icotool --list "$here/korvex-update.ico"
