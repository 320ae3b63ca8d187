#!/usr/bin/env bash
# Starts or stops a throwaway PostgreSQL 15 cluster on loopback.
#   eval "$(scripts/pg-cluster.sh start)"  -> exports ORVAN_TEST_PG_DSN and ORVAN_TEST_PG_DIR
#   scripts/pg-cluster.sh start scram       the same, every login by scram-sha-256 password (the DSN carries it)
#   scripts/pg-cluster.sh stop DIR
set -euo pipefail
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then su postgres -s /bin/bash -c "$*"; else bash -c "$*"; fi
}
case "${1:-}" in
  start)
    dir=$(mktemp -d /tmp/orvan-pg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    auth="-A trust" user=postgres
    if [ "${2:-}" = scram ]; then
      password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
      echo "$password" >"$dir/pwfile"
      [ "$(id -u)" -eq 0 ] && chown postgres "$dir/pwfile"
      auth="-A scram-sha-256 --pwfile=$dir/pwfile" user="postgres:$password"
    fi
    as_pg "$PGBIN/initdb -D $dir/data $auth -U postgres --no-sync -E UTF8 --locale=C.UTF-8" >"$dir/initdb.log" 2>&1
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    as_pg "$PGBIN/pg_ctl -D $dir/data -l $dir/server.log -w -o \"-h 127.0.0.1 -p $port -k $dir -F -c max_connections=300\" start" >/dev/null
    echo "export ORVAN_TEST_PG_DSN=postgresql://$user@127.0.0.1:$port/postgres"
    echo "export ORVAN_TEST_PG_DIR=$dir"
    ;;
  stop)
    dir=${2:-${ORVAN_TEST_PG_DIR:-}}
    [ -n "$dir" ] && [ -d "$dir/data" ] || exit 0
    as_pg "$PGBIN/pg_ctl -D $dir/data -m immediate -w stop" >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *) echo "usage: $0 start|stop [DIR]" >&2; exit 2;;
esac
