#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test; then the same suite under ASan+UBSan and the threaded tests
# under TSan (scripts/sanitize.sh), the Windows target's tests under wine
# (scripts/windows.sh), the fuzz targets when scripts/fuzz.sh is there, and
# at the end a summary of the reliability figures and of the time each
# stage took. Fails at the first stage that fails, and when the figures
# count lost or corrupted data.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
script_start=$SECONDS
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$root/$BUILD_DIR ;; esac
export BUILD_DIR

# Ninja builds the sanitizer trees (and a new normal one) faster than make.
ROAM_EXTRA_PACKAGES="${ROAM_EXTRA_PACKAGES:-} ninja-build" scripts/install-deps.sh

stage_names=()
stage_secs=()
# Runs one stage and keeps its time.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  stage_names+=("$name")
  stage_secs+=($((SECONDS - start)))
}

# Adds up the "name value" lines of the figures file by name and prints
# them; fails when anything was lost or corrupted.
print_figures() {
  local file=$1
  echo "=== reliability figures"
  awk '
    $1 ~ /^[A-Za-z0-9_]+$/ && $2 ~ /^[0-9]+$/ { sum[$1] += $2; seen[$1] = 1 }
    function show(key, label) { printf "%s: %.0f\n", label, sum[key]; done[key] = 1 }
    END {
      show("faults_injected", "faults injected")
      show("network_faults", "network faults")
      show("crash_points", "crash points")
      show("power_cut_points", "power cut points")
      show("rfsd_kills", "rfsd kills")
      show("load_operations", "load operations")
      show("failovers", "failovers")
      show("acknowledged_writes_checked", "acknowledged writes checked")
      n = 0
      for (k in seen) if (!(k in done) && k != "lost" && k != "corrupted") keys[++n] = k
      # Insertion sort: the awk of a fresh machine (mawk) has no asort.
      for (i = 2; i <= n; i++) {
        v = keys[i]
        for (j = i - 1; j >= 1 && keys[j] > v; j--) keys[j + 1] = keys[j]
        keys[j + 1] = v
      }
      for (i = 1; i <= n; i++) {
        label = keys[i]
        if (label ~ /^fuzz_execs_/) label = "fuzz executions " substr(label, 12)
        else gsub(/_/, " ", label)
        show(keys[i], label)
      }
      printf "%.0f lost, %.0f corrupted\n", sum["lost"], sum["corrupted"]
      exit (sum["lost"] + sum["corrupted"] > 0) ? 1 : 0
    }' "$file" || {
    echo "FAILED: the reliability tests lost or corrupted data" >&2
    return 1
  }
}

print_times() {
  local i
  echo "=== stage times (* built in the background during the stage before)"
  for i in "${!stage_names[@]}"; do
    printf '%-12s %4d s\n' "${stage_names[$i]}" "${stage_secs[$i]}"
  done
  printf '%-12s %4d s\n' total $((SECONDS - script_start))
}

# A sanitizer tree builds in the background, at the lowest priority, while
# the tests of the stage before it run: those mostly wait on the network and
# on timers, and keep the processor when they need it. It runs in a process
# group of its own, which is ended should this script stop first.
bg_pid=""
bg_name=""
trap 'if [ -n "$bg_pid" ]; then kill -- -"$bg_pid" 2>/dev/null || true; fi' EXIT

start_background_build() {
  local mode=$1
  bg_name=$2
  bg_log=$BUILD_DIR/sanitize-$mode-build.log
  bg_time=$BUILD_DIR/sanitize-$mode-build.time
  rm -f "$bg_time"
  setsid -w bash -c 'start=$SECONDS; nice -n 19 scripts/sanitize.sh "$1" build; rc=$?; echo $((SECONDS - start)) >"$2"; exit $rc' \
    _ "$mode" "$bg_time" >"$bg_log" 2>&1 &
  bg_pid=$!
}

# Waits for the background build; prints its output when it failed.
wait_background_build() {
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=""
  if [ $rc -ne 0 ]; then
    cat "$bg_log" >&2
    echo "FAILED: $bg_name" >&2
    return $rc
  fi
  tail -n 1 "$bg_log"
  stage_names+=("$bg_name*")
  stage_secs+=("$(cat "$bg_time")")
}

# A build folder made here is a Ninja one; an existing one keeps its
# generator.
generator=()
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then generator=(-G Ninja); fi
stage build scripts/build.sh "${generator[@]}"

# The tests append their figures to one fresh file per run.
figures=$BUILD_DIR/reliability-figures.txt
: >"$figures"
# Tests at once: the cores, and at least four. On a small machine most of
# the suite's time is tests that wait (the fixed-length load, crash and
# power-cut loops, the fault cases' time-outs) rather than compute; the
# sanitizer stages take the same number (ROAM_TEST_JOBS).
cores=$(nproc)
export ROAM_TEST_JOBS=${ROAM_TEST_JOBS:-$((cores < 4 ? 4 : cores))}
start_background_build address asan-build
stage tests env ROAM_FIGURES_FILE="$figures" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$ROAM_TEST_JOBS" --timeout 300

stage asan-wait wait_background_build
start_background_build thread tsan-build
stage asan-ubsan scripts/sanitize.sh address test
stage tsan-wait wait_background_build
stage tsan scripts/sanitize.sh thread test
stage windows scripts/windows.sh

if [ -f scripts/fuzz.sh ]; then
  stage fuzz env ROAM_FIGURES_FILE="$figures" bash scripts/fuzz.sh
fi

print_times
print_figures "$figures"
