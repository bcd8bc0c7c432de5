#!/usr/bin/env bash
# Throw-away PostgreSQL clusters for tests and benchmarks, each in a folder
# of its own: the data in DIR/data, the socket in DIR/sock (no TCP port),
# the server's log in DIR/log.
#
#   scripts/pg-cluster.sh start DIR           make (initdb) and start a cluster
#   scripts/pg-cluster.sh standby DIR SDIR    copy DIR's cluster to SDIR as its
#                                             synchronous standby and start it
#   scripts/pg-cluster.sh promote SDIR        the standby becomes a primary
#   scripts/pg-cluster.sh rebuild DIR SDIR    DIR (an old primary, stopped or
#                                             killed) made again as a standby
#                                             of SDIR (the new primary)
#   scripts/pg-cluster.sh kill DIR            SIGKILL to the server and its
#                                             processes (a crash)
#   scripts/pg-cluster.sh stop DIR            fast shutdown
#   scripts/pg-cluster.sh restart DIR         start again after a stop or kill
#   scripts/pg-cluster.sh url DIR [DIR...]    the connection string (several
#                                             folders: a multi-host string that
#                                             follows the read-write one)
#   scripts/pg-cluster.sh shared-start FILE   a cluster in a new temporary
#                                             folder, named in FILE (the test
#                                             run's shared cluster; nothing
#                                             without PostgreSQL's programs)
#   scripts/pg-cluster.sh shared-stop FILE    stops and removes it
#
# The binaries are PostgreSQL 15's (PG_BIN, default /usr/lib/postgresql/15/bin).
# initdb refuses to run as root: as root, the clusters belong to the
# postgres user, and DIR's parent folders must let that user pass (o+x).
# Authentication is "trust" on the socket alone; the socket folder is 0700,
# so only the cluster's owner and root reach it.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
db_user=postgres

# Runs a PostgreSQL program as the clusters' owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

die() {
  echo "pg-cluster: $*" >&2
  exit 1
}

make_folder() {
  local dir=$1
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    runuser -u postgres -- test -w "$dir" ||
      die "the postgres user cannot reach $dir (its parent folders need o+x)"
  fi
  chmod 0700 "$dir"
}

# The settings every cluster here runs with; fsync stays on, since the
# tests check what survives a crash.
write_settings() {
  local dir=$1
  as_owner tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = ''
unix_socket_directories = '$dir/sock'
max_connections = 300
shared_buffers = 64MB
max_wal_senders = 4
wal_keep_size = 64MB
synchronous_commit = on
log_min_messages = warning
log_connections = off
EOF
}

pg_start() {
  local dir=$1
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 -s start >/dev/null ||
    { tail -n 20 "$dir/log" >&2; die "cannot start the cluster in $dir"; }
}

psql_at() {
  local dir=$1
  shift
  as_owner "$PG_BIN/psql" -X -q -A -t -h "$dir/sock" -U "$db_user" -d postgres "$@"
}

cmd_start() {
  local dir=$1
  [ -e "$dir/data" ] && die "$dir/data exists already"
  make_folder "$dir"
  make_folder "$dir/sock"
  as_owner "$PG_BIN/initdb" -D "$dir/data" -U "$db_user" -A trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed in $dir"; }
  write_settings "$dir"
  pg_start "$dir"
}

cmd_standby() {
  local primary=$1 standby=$2
  [ -e "$standby/data" ] && die "$standby/data exists already"
  rm -f "$standby"/sock/.s.PGSQL.*
  make_folder "$standby"
  make_folder "$standby/sock"
  local name
  name=standby_$(basename "$standby" | tr -c 'a-zA-Z0-9_\n' '_')
  as_owner "$PG_BIN/pg_basebackup" -h "$primary/sock" -U "$db_user" -D "$standby/data" -R -X stream -c fast \
    --no-sync -d "application_name=$name" >"$standby/basebackup.log" 2>&1 ||
    { cat "$standby/basebackup.log" >&2; die "pg_basebackup from $primary failed"; }
  # The copy's settings point at the primary's socket; a promoted standby
  # waits for no standby of its own (also when the primary's own standby
  # setting came along in postgresql.auto.conf).
  as_owner sed -i -e "s|^unix_socket_directories = .*|unix_socket_directories = '$standby/sock'|" \
    "$standby/data/postgresql.conf"
  as_owner sed -i -e "/^synchronous_standby_names/d" "$standby/data/postgresql.auto.conf"
  as_owner tee -a "$standby/data/postgresql.conf" >/dev/null <<EOF
synchronous_standby_names = ''
hot_standby = on
EOF
  pg_start "$standby"
  # Commits on the primary now wait until the standby has them on disk.
  psql_at "$primary" -c "ALTER SYSTEM SET synchronous_standby_names = '\"$name\"'" -c "SELECT pg_reload_conf()" \
    >/dev/null
  local i
  for i in $(seq 1 300); do
    if [ "$(psql_at "$primary" -c "SELECT count(*) FROM pg_stat_replication WHERE application_name = '$name' AND sync_state = 'sync'")" = 1 ]; then
      return 0
    fi
    sleep 0.05
  done
  die "the standby in $standby did not become synchronous"
}

cmd_promote() {
  local dir=$1
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -w -t 60 -s promote >/dev/null || die "cannot promote $dir"
}

cmd_rebuild() {
  local old=$1 primary=$2
  cmd_stop "$old"
  as_owner rm -rf "$old/data"
  cmd_standby "$primary" "$old"
}

cmd_kill() {
  local dir=$1 pid
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  # The server's processes first, so that none of them goes on writing.
  local children
  children=$(pgrep -P "$pid" || true)
  kill -KILL "$pid" $children 2>/dev/null || true
  local i
  for i in $(seq 1 200); do
    # Gone, or ended and not reaped yet by whoever adopted it (a container's
    # first process may never reap it): its pid file and its socket's lock
    # file would then keep the next start from running, so they go.
    if ! kill -0 "$pid" 2>/dev/null || [[ "$(ps -o stat= -p "$pid" 2>/dev/null)" == Z* ]]; then
      as_owner rm -f "$dir/data/postmaster.pid" "$dir"/sock/.s.PGSQL.*
      return 0
    fi
    sleep 0.05
  done
  die "the server $pid of $dir did not end"
}

cmd_stop() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 -s stop >/dev/null || cmd_kill "$dir"
}

cmd_restart() {
  local dir=$1
  # A killed server leaves its pid file; pg_ctl finds the process gone.
  pg_start "$dir"
}

cmd_url() {
  local hosts="" dir
  for dir in "$@"; do hosts+=${hosts:+,}$dir/sock; done
  local url="host=$hosts user=$db_user dbname=${PG_DATABASE:-postgres} connect_timeout=5"
  [ $# -gt 1 ] && url+=" target_session_attrs=read-write"
  echo "$url"
}

cmd_shared_start() {
  local file=$1 root
  cmd_shared_stop "$file"
  if [ ! -x "$PG_BIN/initdb" ]; then
    echo "pg-cluster: no PostgreSQL programs in $PG_BIN; the PostgreSQL cases skip" >&2
    return 0
  fi
  root=$(mktemp -d "${TMPDIR:-/tmp}/roam-pg-shared-XXXXXX")
  chmod 0711 "$root"
  cmd_start "$root/a"
  echo "$root/a" >"$file"
}

cmd_shared_stop() {
  local file=$1 dir
  [ -f "$file" ] || return 0
  dir=$(head -n 1 "$file")
  rm -f "$file"
  [ -n "$dir" ] || return 0
  cmd_stop "$dir" || true
  case "$dir" in */roam-pg-shared-*/a) rm -rf "$(dirname "$dir")" ;; esac
}

[ $# -ge 2 ] || die "usage: pg-cluster.sh start|standby|promote|rebuild|kill|stop|restart|url|shared-start|shared-stop DIR [DIR...]"
command=$1
shift
case "$command" in
  shared-start) cmd_shared_start "$1"; exit 0 ;;
  shared-stop) cmd_shared_stop "$1"; exit 0 ;;
esac
[ -x "$PG_BIN/initdb" ] || die "no PostgreSQL programs in $PG_BIN (apt-get install postgresql-15)"
for dir in "$@"; do case "$dir" in /*) ;; *) die "$dir: give an absolute folder" ;; esac; done
case "$command" in
  start) cmd_start "$1" ;;
  standby) [ $# -eq 2 ] || die "standby needs DIR SDIR"; cmd_standby "$1" "$2" ;;
  promote) cmd_promote "$1" ;;
  rebuild) [ $# -eq 2 ] || die "rebuild needs DIR SDIR"; cmd_rebuild "$1" "$2" ;;
  kill) cmd_kill "$1" ;;
  stop) cmd_stop "$1" ;;
  restart) cmd_restart "$1" ;;
  url) cmd_url "$@" ;;
  *) die "unknown command $command" ;;
esac
