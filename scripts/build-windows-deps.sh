#!/usr/bin/env bash
# Cross-builds the Windows target's dependencies into a prefix inside the
# Windows build folder: json-c (static) from Debian's source package.
# GoogleTest needs no step here: the build compiles it from the googletest
# package's sources. Does nothing when the prefix is complete.
#   scripts/build-windows-deps.sh [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${WIN_BUILD_DIR:-build-win}}
case "$build" in /*) ;; *) build=$root/$build ;; esac
deps=$build/deps
prefix=$deps/prefix

if [ -f "$prefix/lib/pkgconfig/json-c.pc" ] && [ -f "$prefix/lib/libjson-c.a" ]; then
  exit 0
fi

mkdir -p "$deps/src"
cd "$deps/src"
if ! ls -d json-c-*/ >/dev/null 2>&1; then
  apt-get source -qq json-c >/dev/null 2>&1
fi
src=$(ls -d "$deps"/src/json-c-*/ | head -n 1)

cmake -S "$src" -B "$deps/json-c-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DROAM_WIN_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON -DDISABLE_EXTRA_LIBS=ON -Wno-dev >"$deps/json-c-configure.log" 2>&1
cmake --build "$deps/json-c-build" -j"${ROAM_JOBS:-6}" >"$deps/json-c-build.log" 2>&1
cmake --install "$deps/json-c-build" >/dev/null
echo "json-c for Windows in $prefix"
