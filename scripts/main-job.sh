#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and runs
# `roam demo`: an embedded rfsd on a free loopback port, machine A writing
# files for two applications, machine B reading every one of them back from
# the cloud. Exits non-zero if any byte did not roam.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DROAM_BUILD_TESTS=OFF
exec build/bin/roam demo "$@"
