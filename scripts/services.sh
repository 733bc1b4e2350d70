#!/usr/bin/env bash
# Local servers for development and tests: Redis, etcd, PostgreSQL and MariaDB on loopback, on fixed
# non-default ports, data under one temporary folder.
#   scripts/services.sh start [--free-ports]|stop|status|env
# `env` prints the addresses as variables: eval "$(scripts/services.sh env)"
# DRIVER_SERVICES_STATE names the folder that remembers a set (default /tmp/driver-services), so several
# sets can run side by side: `start --free-ports` gives a new set ports nobody listens on (instead of the
# fixed ones), which the state keeps for `env`, `status` and `stop`; so does a plain `start` of a new set
# in a folder of its own when a fixed port is in use (another set runs there). A server that does not
# come up ends the start with the end of its log, and a new set whose start fails leaves nothing behind.
# The servers run in a session of their own: a Ctrl-C or hang-up of the terminal that started them (or
# of scripts/run-local.sh) does not reach them; only `stop` ends them.
set -euo pipefail

DEFAULT_STATE=/tmp/driver-services
STATE=${DRIVER_SERVICES_STATE:-$DEFAULT_STATE}   # remembers the data folder between calls
PORT_NAMES=(REDIS_PORT ETCD_PORT ETCD_PEER PG_PORT MY_PORT)
fixed_ports() { REDIS_PORT=16379 ETCD_PORT=12379 ETCD_PEER=12380 PG_PORT=15432 MY_PORT=13306; }
fixed_ports

dir() { [ -f "$STATE/dir" ] && cat "$STATE/dir"; }

# the ports a start with --free-ports chose, as NAME=NUMBER lines (only those names, only digits)
if [ -f "$STATE/ports" ]; then
  while IFS='=' read -r name value; do
    case " ${PORT_NAMES[*]} " in *" $name "*) [[ $value =~ ^[0-9]+$ ]] && printf -v "$name" %s "$value" ;; esac
  done < "$STATE/ports"
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports for a new set: below the kernel's range for outgoing connections (32768 up), above the ports
# the tests' own servers use (17001-17010), and not listened on now.
pick_free_ports() {
  local used=" " p name
  for name in "${PORT_NAMES[@]}"; do
    for _ in $(seq 200); do
      p=$(( 20000 + RANDOM % 12000 ))
      [[ $used == *" $p "* ]] || listening "$p" || break
    done
    used+="$p "
    printf -v "$name" %s "$p"
    echo "$name=$p"
  done > "$STATE/ports"
}

# Before a server of this set starts: a port that answers belongs to someone else (another set's
# server would answer the readiness checks in place of ours).
need_port() {  # NAME PORT
  if listening "$2"; then
    echo "services: $1 cannot start: 127.0.0.1:$2 is in use by another program (a second set of servers" \
         "runs beside one on the fixed ports with its own DRIVER_SERVICES_STATE and start --free-ports)" >&2
    return 1
  fi
}

show_log() {  # NAME FILE: why a server did not come up
  echo "services: $1 did not start; the end of its log $2:" >&2
  tail -n 40 "$2" 2>/dev/null | sed 's/^/  | /' >&2 || true
}

# Waits until CHECK passes while the process of PIDFILE lives; a process that ended, or a server that
# is not up in time, fails with its log. A server that cannot listen because another one holds its
# port ends, so an answer from that other one is never taken for ours.
#   wait_up NAME PIDFILE LOG SECONDS CHECK...
wait_up() {
  local name=$1 pidfile=$2 log=$3 end=$(( $(date +%s) + $4 )); shift 4
  until "$@" >/dev/null 2>&1 && alive "$pidfile"; do
    if ! alive "$pidfile"; then show_log "$name" "$log"; return 1; fi
    if (( $(date +%s) >= end )); then
      echo "services: timed out waiting for: $*" >&2
      show_log "$name" "$log"
      return 1
    fi
    sleep 0.1
  done
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Runs a server in the background in a new session (outside the caller's process group, so the
# terminal's SIGINT and SIGHUP miss it); the server's own process id goes to PIDFILE.
#   detach PIDFILE COMMAND...
detach() {
  local pidfile=$1; shift
  setsid sh -c 'echo $$ > "$0" && exec "$@"' "$pidfile" "$@" &
  # the file is written before the exec: wait for it, so that the next step reads this server's id
  local p=$!
  until [ -s "$pidfile" ] || ! kill -0 "$p" 2>/dev/null; do sleep 0.01; done
}

# The login role and database of the tests, made on every start when missing: a start interrupted
# between initdb and this step, or two starts at once, must not leave them out for good. The names and
# the password are this script's own (plain identifiers), never outside input.
#   ensure_pg_login SOCKET_DIR PORT ROLE PASSWORD DATABASE
ensure_pg_login() {
  local sock=$1 port=$2 role=$3 pass=$4 db=$5
  local q=(psql -h "$sock" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qtA)
  # a concurrent start may create the role between the check and the create: that is no error
  "${q[@]}" >/dev/null <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$role') THEN
    CREATE ROLE "$role" LOGIN SUPERUSER PASSWORD '$pass';
  END IF;
EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
END \$\$;
SQL
  has_db() { [ -n "$("${q[@]}" -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; }
  has_db || "${q[@]}" -c "CREATE DATABASE \"$db\" OWNER \"$role\"" >/dev/null 2>&1 || has_db
}

# A new set's start that fails (or is interrupted) takes back what it made: its servers, its data, its
# state, so that the next start begins afresh.
fresh= made_state=
undo_fresh() {
  local status=$?
  [ -n "$fresh" ] && [ "$status" != 0 ] || return 0
  fresh=
  stop >/dev/null 2>&1 || true
  rm -f "$STATE/dir" "$STATE/ports"
  [ -z "$made_state" ] || rmdir "$STATE" 2>/dev/null || true
  echo "services: the new set did not start; nothing of it is left (state $STATE)" >&2
}

start() {
  local D free=${1:-} p
  D=$(dir || true)
  if [ -z "$D" ] || [ ! -d "$D" ]; then
    [ -d "$STATE" ] || made_state=1
    fresh=1
    trap undo_fresh EXIT
    mkdir -p "$STATE"; D=$(mktemp -d /tmp/driver-data.XXXXXX); echo "$D" > "$STATE/dir"
    # a set of its own beside one on the fixed ports (or another program there) takes free ports
    if [ "$free" != --free-ports ] && [ "$STATE" != "$DEFAULT_STATE" ]; then
      for p in $REDIS_PORT $ETCD_PORT $ETCD_PEER $PG_PORT $MY_PORT; do
        if listening "$p"; then
          echo "services: 127.0.0.1:$p, a fixed port, is in use; this new set (state $STATE) takes free ports" >&2
          free=--free-ports
          break
        fi
      done
    fi
    if [ "$free" = --free-ports ]; then pick_free_ports; else rm -f "$STATE/ports"; fixed_ports; fi
  elif [ "$free" = --free-ports ] && [ ! -f "$STATE/ports" ]; then
    echo "services: this set (state $STATE) already has the fixed ports; --free-ports applies to a new set" >&2
  fi
  mkdir -p "$D"/{redis,etcd,pg,pgsock,my,log}; chmod 755 "$D"

  if ! alive "$D/redis.pid"; then
    need_port Redis $REDIS_PORT
    rm -f "$D/redis.pid"
    detach "$D/redis.pid" redis-server --bind 127.0.0.1 --port $REDIS_PORT --daemonize no --save '' --appendonly no \
      --dir "$D/redis" --logfile "$D/log/redis.log" </dev/null >/dev/null 2>&1
  fi
  wait_up redis "$D/redis.pid" "$D/log/redis.log" 20 sh -c "redis-cli -h 127.0.0.1 -p $REDIS_PORT ping | grep -q PONG"

  if ! alive "$D/etcd.pid"; then
    need_port etcd $ETCD_PORT; need_port etcd $ETCD_PEER
    rm -f "$D/etcd.pid"
    detach "$D/etcd.pid" etcd --name driver --data-dir "$D/etcd" \
      --listen-client-urls http://127.0.0.1:$ETCD_PORT --advertise-client-urls http://127.0.0.1:$ETCD_PORT \
      --listen-peer-urls http://127.0.0.1:$ETCD_PEER --initial-advertise-peer-urls http://127.0.0.1:$ETCD_PEER \
      --initial-cluster driver=http://127.0.0.1:$ETCD_PEER --initial-cluster-state new \
      --logger=zap --log-outputs=stderr </dev/null >/dev/null 2>"$D/log/etcd.log"
  fi
  wait_up etcd "$D/etcd.pid" "$D/log/etcd.log" 30 etcdctl --endpoints=127.0.0.1:$ETCD_PORT endpoint health

  local PGBIN; PGBIN=$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)
  [ -x "$PGBIN/initdb" ] || PGBIN=/usr/lib/postgresql/15/bin
  if ! alive "$D/pg.pid"; then
    need_port PostgreSQL $PG_PORT
    touch "$D/log/pg.log"; chown postgres:postgres "$D/pg" "$D/pgsock" "$D/log/pg.log"
    if [ ! -f "$D/pg/PG_VERSION" ]; then
      runuser -u postgres -- "$PGBIN/initdb" -D "$D/pg" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 --no-sync > "$D/log/initdb.log" 2>&1 || { show_log "PostgreSQL's initdb" "$D/log/initdb.log"; return 1; }
    fi
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$D/pg" -l "$D/log/pg.log" -w -t 60 \
      -o "-p $PG_PORT -k $D/pgsock -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      start >/dev/null || { show_log PostgreSQL "$D/log/pg.log"; return 1; }
    head -1 "$D/pg/postmaster.pid" > "$D/pg.pid"
  fi
  wait_up PostgreSQL "$D/pg.pid" "$D/log/pg.log" 30 "$PGBIN/pg_isready" -h 127.0.0.1 -p $PG_PORT
  ensure_pg_login "$D/pgsock" $PG_PORT test test test

  if ! alive "$D/mariadb.pid"; then
    need_port MariaDB $MY_PORT
    if [ ! -d "$D/my/mysql" ]; then
      mariadb-install-db --no-defaults --user=root --datadir="$D/my" --auth-root-authentication-method=socket \
        --skip-test-db --skip-name-resolve > "$D/log/mariadb-install-db.log" 2>&1 ||
        { show_log mariadb-install-db "$D/log/mariadb-install-db.log"; return 1; }
    fi
    rm -f "$D/mariadb.pid"
    detach "$D/mariadb.pid" mariadbd --no-defaults --user=root --datadir="$D/my" --socket="$D/my/mysqld.sock" \
      --port=$MY_PORT --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$D/my/mariadbd.pid" \
      --log-error="$D/log/mariadb.err" --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 \
      --innodb-doublewrite=0 --skip-log-bin --max-connections=300 </dev/null >/dev/null 2>&1
  fi
  wait_up MariaDB "$D/mariadb.pid" "$D/log/mariadb.err" 60 \
    mariadb --no-defaults --socket="$D/my/mysqld.sock" -uroot -e "SELECT 1"
  # on every start, like the PostgreSQL role; the store creates one database per project, so the test
  # user may create databases
  mariadb --no-defaults --socket="$D/my/mysqld.sock" -uroot -e \
    "CREATE DATABASE IF NOT EXISTS test; CREATE USER IF NOT EXISTS 'test'@'127.0.0.1' IDENTIFIED BY 'test';
     GRANT ALL ON *.* TO 'test'@'127.0.0.1';"
  fresh=
  echo "services: started (data in $D)"
}

stop() {
  local D; D=$(dir || true)
  [ -n "$D" ] && [ -d "$D" ] || { echo "services: not running"; return 0; }
  for s in redis etcd mariadb; do alive "$D/$s.pid" && kill "$(cat "$D/$s.pid")" 2>/dev/null || true; done
  if alive "$D/pg.pid"; then
    local PGBIN; PGBIN=$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)
    [ -x "$PGBIN/pg_ctl" ] || PGBIN=/usr/lib/postgresql/15/bin
    runuser -u postgres -- "$PGBIN/pg_ctl" -D "$D/pg" -m fast -w stop >/dev/null 2>&1 || kill "$(cat "$D/pg.pid")" || true
  fi
  for s in redis etcd mariadb pg; do
    [ -f "$D/$s.pid" ] || continue
    local p; p=$(cat "$D/$s.pid")
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$D" "$STATE/dir" "$STATE/ports"
  echo "services: stopped"
}

status() {
  local D s port; D=$(dir || true)
  for s in redis etcd pg mariadb; do
    case $s in redis) port=$REDIS_PORT ;; etcd) port=$ETCD_PORT ;; pg) port=$PG_PORT ;; mariadb) port=$MY_PORT ;; esac
    if [ -n "$D" ] && alive "$D/$s.pid"; then
      echo "$s: running on 127.0.0.1:$port (process $(cat "$D/$s.pid"))"
    else
      echo "$s: stopped"
    fi
  done
  if [ -n "$D" ] && [ -d "$D" ]; then echo "data: $D (state $STATE)"; else echo "data: none (state $STATE)"; fi
}

env_() {
  cat <<ENV
export DRIVER_TEST_REDIS=127.0.0.1:$REDIS_PORT
export DRIVER_TEST_ETCD=127.0.0.1:$ETCD_PORT
export DRIVER_TEST_PG='host=127.0.0.1 port=$PG_PORT dbname=test user=test password=test'
export DRIVER_TEST_MYSQL=127.0.0.1:$MY_PORT
ENV
}

case "${1:-}" in
  start)
    [ -z "${2:-}" ] || [ "$2" = --free-ports ] || { echo "usage: $0 start [--free-ports]" >&2; exit 2; }
    start "${2:-}" ;;
  stop) stop ;;
  status) status ;;
  env) env_ ;;
  *) echo "usage: $0 start [--free-ports]|stop|status|env" >&2; exit 2 ;;
esac
