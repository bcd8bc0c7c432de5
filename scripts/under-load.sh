#!/usr/bin/env bash
# Runs a command while every core is kept busy by a CPU burner at normal
# priority, to show that the tests wait on events and not on time. The
# burner is bounded: it stops with the command, and at the latest after
# ROAM_BURN_SECONDS (default 3600).
#
#   scripts/under-load.sh ctest --test-dir build --output-on-failure -j4
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
limit=${ROAM_BURN_SECONDS:-3600}
burners=()
for _ in $(seq "$(nproc)"); do
  timeout "$limit" sh -c 'while :; do :; done' &
  burners+=($!)
done
trap 'kill "${burners[@]}" 2>/dev/null || true' EXIT
echo "under-load: $(nproc) burners for at most ${limit} s" >&2
rc=0
"$@" || rc=$?
exit $rc
