#!/usr/bin/env bash
# Configures and builds the whole tree into ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B "$BUILD_DIR" -DROAM_WERROR="${ROAM_WERROR:-$werror}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
