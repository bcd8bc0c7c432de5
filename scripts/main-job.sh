#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and runs the
# module smoke run (load the module, start it with the host platform object,
# list its entry points, clean up).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
ROAM_BUILD_TESTS=OFF scripts/build.sh -DROAM_BUILD_TESTS=OFF
exec build/bin/zelto-smoke build/bin/libappdataroam.so
