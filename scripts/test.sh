#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test; then the same suite under ASan+UBSan and the threaded tests
# under TSan (scripts/sanitize.sh), the fuzz targets when scripts/fuzz.sh is
# there, and at the end a summary of the reliability figures and of the time
# each stage took. Fails at the first stage that fails, and when the figures
# count lost or corrupted data.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BUILD_DIR=${BUILD_DIR:-build}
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
      show("rfsd_kills", "rfsd kills")
      show("load_operations", "load operations")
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
  local i total=0
  echo "=== stage times"
  for i in "${!stage_names[@]}"; do
    printf '%-12s %4d s\n' "${stage_names[$i]}" "${stage_secs[$i]}"
    total=$((total + stage_secs[i]))
  done
  printf '%-12s %4d s\n' total "$total"
}

# A build folder made here is a Ninja one; an existing one keeps its
# generator.
generator=()
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then generator=(-G Ninja); fi
stage build scripts/build.sh "${generator[@]}"

# The tests append their figures to one fresh file per run.
figures=$root/$BUILD_DIR/reliability-figures.txt
: >"$figures"
stage tests env ROAM_FIGURES_FILE="$figures" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 300

stage asan-ubsan scripts/sanitize.sh address
stage tsan scripts/sanitize.sh thread

if [ -f scripts/fuzz.sh ]; then
  stage fuzz env ROAM_FIGURES_FILE="$figures" bash scripts/fuzz.sh
fi

print_times
print_figures "$figures"
