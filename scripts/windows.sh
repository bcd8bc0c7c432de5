#!/usr/bin/env bash
# The Windows stage: installs the cross tools and wine when missing,
# cross-builds the dependencies, configures and builds the Windows target
# (32-bit DLLs and test programs) into its own folder and runs its tests
# under a headless wine of its own; then, when the Linux build is there
# (BUILD_DIR, default build), its cases across systems (ctest label wine: a
# Windows machine under wine and a Linux one roaming through one rfsd).
#   scripts/windows.sh [build|test|all]   (default all)
# WIN_BUILD_DIR names the folder (default build-win); extra arguments for
# ctest come from ROAM_WIN_CTEST_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-all}
build=${WIN_BUILD_DIR:-build-win}
case "$build" in /*) ;; *) build=$root/$build ;; esac
jobs=${ROAM_JOBS:-$(nproc)}

do_build() {
  scripts/install-windows-deps.sh
  scripts/build-windows-deps.sh "$build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROAM_WERROR=ON >"$build/configure.log" 2>&1 ||
      { cat "$build/configure.log" >&2; return 1; }
  fi
  cmake --build "$build" -j"$jobs"
}

do_test() {
  # shellcheck source=scripts/wine-env.sh
  . scripts/wine-env.sh "$build"
  trap wine_env_stop EXIT
  wine_env_start
  # shellcheck disable=SC2086
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 ${ROAM_WIN_CTEST_ARGS:-}
  local linux_build=${BUILD_DIR:-build}
  case "$linux_build" in /*) ;; *) linux_build=$root/$linux_build ;; esac
  if [ -f "$linux_build/CTestTestfile.cmake" ]; then
    ROAM_WINE_BIN_DIR=$build/bin ctest --test-dir "$linux_build" -L wine --output-on-failure --timeout 600
  fi
}

case "$mode" in
  build) do_build ;;
  test) do_test ;;
  all) do_build && do_test ;;
  *) echo "usage: $0 [build|test|all]" >&2; exit 2 ;;
esac
