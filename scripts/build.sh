#!/usr/bin/env bash
# Configures and builds the whole tree into ${BUILD_DIR:-build}.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
# Tests are built unless the arguments say otherwise: a build folder that
# the main job configured without them gets them back here.
cmake -S . -B "$BUILD_DIR" -DROAM_WERROR="${ROAM_WERROR:-$werror}" -DROAM_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
