#!/usr/bin/env bash
# The scale-out rows of bench/run: 4 KiB uploads per second from 8 and 32
# clients (a user each) through two rfsd instances on one PostgreSQL
# primary with a synchronous standby, against one rfsd on SQLite, in the
# same run. Throw-away clusters (scripts/pg-cluster.sh) and stores in a
# scratch folder, removed at the end.
#
#   bench/scale_out.sh BIN_DIR RESULTS_FILE
#
# Settings: ROAM_BENCH_LOAD_SECONDS (5 per run), ROAM_BENCH_SCALE_CLIENTS
# ("8 32"), ROAM_BENCH_DB_POOL (rfsd's pool per instance, 32),
# ROAM_BENCH_PG_STANDBY (1; 0: the primary alone, to see what the standby
# costs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$1
export ROAM_BENCH_RESULTS=$2
clients_list=${ROAM_BENCH_SCALE_CLIENTS:-8 32}
max_clients=0
for c in $clients_list; do [ "$c" -gt "$max_clients" ] && max_clients=$c; done

work=$(mktemp -d "${TMPDIR:-/tmp}/roam-bench-scale-XXXXXX")
chmod 0711 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  scripts/pg-cluster.sh stop "$work/pg-b" 2>/dev/null || true
  scripts/pg-cluster.sh stop "$work/pg-a" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ROAM_BENCH_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export ROAM_BENCH_PASSWORD
export ROAM_BENCH_UIN_BASE=5000

scripts/pg-cluster.sh start "$work/pg-a"
if [ "${ROAM_BENCH_PG_STANDBY:-1}" = 1 ]; then
  scripts/pg-cluster.sh standby "$work/pg-a" "$work/pg-b"
  RFSD_DATABASE_URL=$(scripts/pg-cluster.sh url "$work/pg-a" "$work/pg-b")
else
  RFSD_DATABASE_URL=$(scripts/pg-cluster.sh url "$work/pg-a")
fi

RFSD_DATABASE_URL=$RFSD_DATABASE_URL "$bin/rfsd" init >/dev/null
"$bin/rfsd" init --data-dir "$work/sqlite" >/dev/null
# Users 5000 and up, in both stores (PostgreSQL's in the background; the
# SQLite file takes one writer at a time).
for i in $(seq 0 $((max_clients - 1))); do
  RFSD_DATABASE_URL=$RFSD_DATABASE_URL "$bin/rfsd" user add $((ROAM_BENCH_UIN_BASE + i)) \
    --password "$ROAM_BENCH_PASSWORD" >/dev/null &
  "$bin/rfsd" user add $((ROAM_BENCH_UIN_BASE + i)) --password "$ROAM_BENCH_PASSWORD" --data-dir "$work/sqlite" >/dev/null
  wait
done

# Starts rfsd NAME with the given environment; its pid joins pids.
start_rfsd() {
  local name=$1
  shift
  env "$@" "$bin/rfsd" serve --port 0 --data-dir "$work/$name" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
}
# The address rfsd NAME listens on, once it does.
host_of() {
  local i
  for i in $(seq 100); do
    if grep -q "^listening on " "$work/$1.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  sed -n 's/^listening on //p' "$work/$1.out"
}
pool=RFSD_DB_POOL=${ROAM_BENCH_DB_POOL:-32}
start_rfsd sqlite RFSD_AUTH_BACKOFF_MS=0
start_rfsd pg1 RFSD_DATABASE_URL="$RFSD_DATABASE_URL" "$pool" RFSD_AUTH_BACKOFF_MS=0
start_rfsd pg2 RFSD_DATABASE_URL="$RFSD_DATABASE_URL" "$pool" RFSD_AUTH_BACKOFF_MS=0
sqlite_host=$(host_of sqlite)
pg_host1=$(host_of pg1)
pg_host2=$(host_of pg2)
for host in "$sqlite_host" "$pg_host1" "$pg_host2"; do
  if [ -z "$host" ]; then echo "an rfsd of the scale-out rows did not start" >&2; cat "$work"/*.log >&2; exit 1; fi
done

# CPU time (ms) of processes: utime + stime.
cpu_ms() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo $((total * 1000 / $(getconf CLK_TCK)))
}
postgres_pids() {
  local dir pid
  for dir in "$work/pg-a" "$work/pg-b"; do
    [ -f "$dir/data/postmaster.pid" ] || continue
    pid=$(head -n 1 "$dir/data/postmaster.pid")
    echo "$pid" $(pgrep -P "$pid")
  done
}
# One load run; also what the servers spent on it: CPU ms per second of
# the run, by rfsd and by PostgreSQL (where the time goes when a target is
# missed).
load() {
  local name=$1 hosts=$2 clients=$3
  shift 3
  local rfsd_before pg_before start
  rfsd_before=$(cpu_ms "$@")
  pg_before=$(cpu_ms $(postgres_pids))
  start=$(date +%s%N)
  "$bin/roam_upload_load" "$name" "$hosts" "$clients"
  local ms=$((($(date +%s%N) - start) / 1000000))
  echo "${name}_rfsd_cpu_ms_per_s $((($(cpu_ms "$@") - rfsd_before) * 1000 / ms))" >>"$ROAM_BENCH_RESULTS"
  echo "${name}_postgres_cpu_ms_per_s $((($(cpu_ms $(postgres_pids)) - pg_before) * 1000 / ms))" >>"$ROAM_BENCH_RESULTS"
}
for c in $clients_list; do
  load "sqlite_c$c" "$sqlite_host" "$c" "${pids[0]}"
  load "pg2_c$c" "$pg_host1,$pg_host2" "$c" "${pids[1]}" "${pids[2]}"
done
