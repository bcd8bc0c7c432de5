#!/usr/bin/env bash
# The one-shot row of bench/run: `roam put` of one 4 KiB file with no
# running host (the command starts a host of its own: key fetch, tree,
# upload, stop), timed as a whole process, against a libcurl program that
# does the same work without the module as a whole process (a key fetch and
# one upload of 4 KiB: roam_curl_baseline index with one file), each run
# ROAM_BENCH_ONESHOT_RUNS times (11) in turns; the medians. A user of its
# own, so that its tree holds only these files.
#
#   bench/oneshot_put.sh BIN_DIR RESULTS_FILE
#
# Needs ROAM_BENCH_STORE and ROAM_BENCH_PASSWORD (bench/run's rfsd and its
# password) and the rfsd data folder as ROAM_BENCH_RFSD_DIR.
set -euo pipefail
bin=$1
results=$2
runs=${ROAM_BENCH_ONESHOT_RUNS:-11}
uin=1237
work=$(mktemp -d "${TMPDIR:-/tmp}/roam-bench-oneshot-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/rfsd" user add "$uin" --password "$ROAM_BENCH_PASSWORD" --data-dir "$ROAM_BENCH_RFSD_DIR" >/dev/null
mkdir -p "$work/home"
head -c 4096 /dev/urandom >"$work/file"
now_ns() { date +%s%N; }
module_ms=()
baseline_ms=()
for i in $(seq "$runs"); do
  t0=$(now_ns)
  env -u XDG_DOCUMENTS_DIR HOME=$work/home ZeltoUin=$uin ZeltoPassword=$ROAM_BENCH_PASSWORD ZeltoStoreHost=$ROAM_BENCH_STORE \
    ZeltoLogFile=$work/roam.log "$bin/roam" put -q --app 1001 "/oneshot/f$i.dat" "$work/file" >/dev/null
  t1=$(now_ns)
  ROAM_BENCH_UIN=$uin ROAM_BENCH_FILES=1 "$bin/roam_curl_baseline" index >/dev/null
  t2=$(now_ns)
  module_ms+=("$(( (t1 - t0) / 1000 ))")
  baseline_ms+=("$(( (t2 - t1) / 1000 ))")
done
median_ms() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1000 }'; }
echo "one-shot roam put (us): ${module_ms[*]}" >&2
echo "one-shot libcurl key fetch + upload (us): ${baseline_ms[*]}" >&2
echo "module_oneshot_put_ms $(median_ms "${module_ms[@]}")" >>"$results"
echo "baseline_oneshot_put_ms $(median_ms "${baseline_ms[@]}")" >>"$results"
