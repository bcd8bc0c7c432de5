#!/usr/bin/env bash
# roam through a running host (zelto-host serve) against the same work done
# without the module, on the same rfsd, in the same run:
#  - roam put of one 4 KiB file (with --wait: until the cloud's answer; and
#    without: answered once durable here) against a bare curl upload of the
#    same bytes, each a whole process, 31 times interleaved, medians;
#  - roam put -r of 2,000 files of 4 KiB (with --wait, and without) against
#    roam_curl_baseline files, libcurl multi reading and uploading the same
#    files.
# Called by bench/run: running_host.sh BIN RESULTS WORK, with ROAM_BENCH_STORE,
# ROAM_BENCH_UIN, ROAM_BENCH_PASSWORD, ROAM_BENCH_KEY and ROAM_BENCH_OPTION
# set (the store key fetched once before, for curl).
set -euo pipefail
bin=$1 results=$2 work=$3/running-host
mkdir -p "$work/home/run" "$work/tree"
chmod 700 "$work/home" "$work/home/run"
umask 077
printf '%s\n' "$ROAM_BENCH_PASSWORD" >"$work/password"
printf 'ZeltoAuthKey: %s\ncookie: %s\nContent-Type: application/octet-stream\nExpect:\n' \
  "$ROAM_BENCH_KEY" "$ROAM_BENCH_KEY" >"$work/curl-headers"
export HOME=$work/home XDG_RUNTIME_DIR=$work/home/run ZeltoUin=$ROAM_BENCH_UIN ZeltoPasswordFile=$work/password
export ZeltoStoreHost=$ROAM_BENCH_STORE ZeltoBinPath=$bin ZeltoLogFile=$work/host.log
unset ZeltoPassword

"$bin/zelto-host" serve >"$work/serve.log" 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  if grep -q "serving user" "$work/serve.log"; then break; fi
  sleep 0.1
done
# Waits for the start's status: the tree is loaded after it.
"$bin/roam" status >&2

head -c 4096 /dev/urandom >"$work/one.bin"
micros() { local t=${EPOCHREALTIME/./}; echo "${t#0}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >"$work/roam-wait.ms"; : >"$work/roam.ms"; : >"$work/curl.ms"
for i in $(seq 31); do
  t0=$(micros)
  "$bin/roam" put --wait -q --app 77 "/one/wait$i.bin" "$work/one.bin" >/dev/null
  t1=$(micros)
  "$bin/roam" put -q --app 77 "/one/local$i.bin" "$work/one.bin" >/dev/null
  t2=$(micros)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H @"$work/curl-headers" --data-binary @"$work/one.bin" \
    "http://$ROAM_BENCH_STORE/zt/store_file_overwrite_ex?uin=$ROAM_BENCH_UIN&dir_path=%2Fcurl%2F&name=one$i.bin&option=$ROAM_BENCH_OPTION")
  t3=$(micros)
  if [ "$code" != 200 ]; then echo "curl upload answered $code" >&2; exit 1; fi
  echo "$(( (t1 - t0) ))" >>"$work/roam-wait.ms"
  echo "$(( (t2 - t1) ))" >>"$work/roam.ms"
  echo "$(( (t3 - t2) ))" >>"$work/curl.ms"
done
for name in roam-wait roam curl; do
  us=$(median <"$work/$name.ms")
  case $name in
    roam-wait) key=running_host_put_wait_ms ;;
    roam) key=running_host_put_ms ;;
    curl) key=curl_put_ms ;;
  esac
  echo "$key $(awk -v u="$us" 'BEGIN { printf "%.3f", u / 1000 }')" >>"$results"
done

files=2000
for i in $(seq 0 $((files - 1))); do
  d=$work/tree/d$((i / 100))
  mkdir -p "$d"
  head -c 4096 /dev/urandom >"$d/f$i.dat"
done
echo "running_host_tree_files $files" >>"$results"
ROAM_BENCH_RESULTS=$results "$bin/roam_curl_baseline" files "$work/tree" >&2
for mode in wait local; do
  flags=(-q)
  if [ "$mode" = wait ]; then flags+=(--wait); fi
  t0=$(micros)
  "$bin/roam" put -r "${flags[@]}" --app 78 "/tree-$mode" "$work/tree" >&2
  t1=$(micros)
  key=running_host_tree_seconds
  if [ "$mode" = local ]; then key=running_host_tree_local_seconds; fi
  echo "$key $(awk -v u="$((t1 - t0))" 'BEGIN { printf "%.4f", u / 1e6 }')" >>"$results"
done
# Let the uploads of the last run finish before the host stops.
"$bin/roam" status >/dev/null 2>&1 || true
