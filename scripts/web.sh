#!/usr/bin/env bash
# The page (docs/web.md): the core in WebAssembly with its static files.
#   scripts/web.sh [build]        builds build-web/site/
#   scripts/web.sh test           builds it and runs the Chromium tests against
#                                 emulated pads (needs the native build-test)
#   scripts/web.sh serve [PORT]   builds it and serves it on 127.0.0.1
set -euo pipefail
cd "$(dirname "$0")/.."
command=${1:-build}
build_dir=build-web

# Debian's Emscripten finds its JavaScript tools (acorn) among Debian's Node
# modules, which a Node.js from elsewhere does not look in.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

build() {
  emcmake cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=MinSizeRel -DKORVEX_WERROR=ON >/dev/null
  cmake --build "$build_dir" -j"$(nproc)"
  local site=$build_dir/site
  local size
  size=$(tar -C "$site" -cf - . | gzip -9 | wc -c)
  echo "web: $site, $(du -sk "$site" | cut -f1) KiB, ${size} bytes gzip-compressed"
}

case $command in
  build)
    build
    ;;
  test)
    build
    native=${KORVEX_NATIVE_BUILD:-build-test}
    if [ ! -x "$native/emulator/korvex-pad-emulator" ]; then
      bash scripts/build.sh "$native"
    fi
    bash tests/web/run.sh "$build_dir/site" "$native"
    ;;
  serve)
    build
    exec node tests/web/serve.js "$build_dir/site" "${2:-8080}"
    ;;
  *)
    echo "usage: scripts/web.sh [build|test|serve [PORT]]" >&2
    exit 2
    ;;
esac
