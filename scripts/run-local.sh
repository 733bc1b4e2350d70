#!/usr/bin/env bash
# Runs the service locally on a fresh Debian 12 machine (as root): installs the packages, starts the
# local servers of scripts/services.sh (they keep running when this script ends: `scripts/services.sh
# stop` ends them) and a stand-in for the platform's services (it answers the project list the start-up
# reads and serves the sample driver group of testkit/platform/demo.json), builds and runs the service
# with configs/local.yaml. Once the service listens it prints how to call it and how to run a command
# through a simulated driver (testkit/driversim's driver-sim), with the addresses it listens on.
#   scripts/run-local.sh [PRESET] [--http-port N] [--grpc-port N] [--no-build]
# PRESET: release by default; debug has ASan and UBSan. The ports are configs/local.yaml's (18080 and
# 19090) unless the options or the settings' own environment names give others
# (`env App.Server.HTTP.Port=28080 App.Server.GRPC.Port=29090 scripts/run-local.sh`); 0 takes any free
# port. The servers are those of DRIVER_SERVICES_STATE (see scripts/services.sh; the set on the fixed
# ports by default). --no-build runs the build as it is: no packages installed, nothing built.
# DRIVER_JOBS sets the build's jobs, as for scripts/test.sh.
# Settings the environment gives are the service's as given (the signing key by App.JWTAuth.SigningKey or
# DRIVER_SIGNING_KEY, as scripts/token.sh takes it); the script gives the rest of what the run needs (the
# servers' addresses, a random key) and says each at the start. Ctrl-C, SIGTERM, SIGHUP and SIGQUIT end
# the service and then the stand-in, then the script with 128 plus the signal's number.
# Several runs can share one set of servers: each has its own stand-in, which only its service selects.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

usage() {
  echo "usage: $0 [PRESET] [--http-port N] [--grpc-port N] [--no-build]" >&2
  exit 2
}
preset=release build=1 http_opt= grpc_opt=
preset_given= others=()  # others: the arguments besides the ports, for the example of another run
while [ $# -gt 0 ]; do
  case $1 in
    --http-port | --grpc-port)
      [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage
      if [ "$1" = --http-port ]; then http_opt=$2; else grpc_opt=$2; fi
      shift 2 ;;
    --no-build) build=; others+=("$1"); shift ;;
    -*) usage ;;
    *) [ -z "$preset_given" ] || usage; preset=$1 preset_given=1; others+=("$1"); shift ;;
  esac
done

conf=configs/local.yaml
# A setting in the environment, names compared without regard to case as the service compares them;
# empty when the environment gives none.
env_setting() {  # ENV_NAME
  env | awk -v n="$1" 'index($0, "=") { k = substr($0, 1, index($0, "=") - 1);
             if (tolower(k) == tolower(n)) v = substr($0, index($0, "=") + 1) } END { print v }'
}
# A setting as the service will see it: the environment over configs/local.yaml's `KEY: value` inside
# the section's one-line map.
#   setting ENV_NAME SECTION KEY
setting() {
  local from_env
  from_env=$(env_setting "$1")
  if [ -n "$from_env" ]; then echo "$from_env"; return; fi
  awk -v s="$2" -v k="$3" '$1 == s ":" { if (match($0, k ": *[^,}]+")) { v = substr($0, RSTART, RLENGTH);
       sub(/^[^:]*: */, "", v); gsub(/ /, "", v); print v; exit } }' "$conf"
}
http_port=${http_opt:-$(setting App.Server.HTTP.Port HTTP Port)}
grpc_port=${grpc_opt:-$(setting App.Server.GRPC.Port GRPC Port)}
http_host=$(setting App.Server.HTTP.Host HTTP Host)
grpc_host=$(setting App.Server.GRPC.Host GRPC Host)

in_use() { [ "$2" != 0 ] && (exec 3<>"/dev/tcp/${1:-127.0.0.1}/$2") 2>/dev/null; }
# The first port from FROM up that nobody listens on: the example must not name a port that is held
# (28080 is the one a second run takes by the README).
free_from() {  # HOST FROM
  local p=$2
  while ((p < 65535)) && in_use "$1" "$p"; do p=$((p + 1)); done
  echo "$p"
}
# What moves a port that another program holds.
moves() {  # KIND PORT
  local opt=--http-port name=App.Server.HTTP.Port
  [ "$1" = gRPC ] && opt=--grpc-port name=App.Server.GRPC.Port
  echo "run-local: the service's $1 port $2 is in use by another program; another one: $0 $opt N" \
       "(or the setting $name=N, through env(1); 0 takes any free port), for example" \
       "$0${others[*]:+ ${others[*]}} --http-port $(free_from "$http_host" 28080)" \
       "--grpc-port $(free_from "$grpc_host" 29090)" >&2
}
# A port the service would refuse ends the run here, before any server or stand-in is started.
for p in "HTTP $http_port --http-port App.Server.HTTP.Port" "gRPC $grpc_port --grpc-port App.Server.GRPC.Port"; do
  set -- $p
  if ! [[ $2 =~ ^[0-9]{1,5}$ ]] || ((10#$2 > 65535)); then
    echo "run-local: the service's $1 port $2 is no port (0-65535); set another with $3 N (or the setting $4=N)" >&2
    exit 1
  fi
done
clash=
if in_use "$http_host" "$http_port"; then moves HTTP "$http_port"; clash=1; fi
if in_use "$grpc_host" "$grpc_port"; then moves gRPC "$grpc_port"; clash=1; fi
[ -z "$clash" ] || exit 1

[ -z "$build" ] || bash scripts/install-deps.sh
bash scripts/services.sh start
eval "$(bash scripts/services.sh env)"

# What the environment sets is the user's and goes to the service as it is; the script gives the rest of
# what a local run needs (this run's servers and stand-in) and says so, one line per key.
settings=()
supply() {  # NAME VALUE WHY
  settings+=("$1=$2")
  echo "run-local: $1=$2 ($3)"
}
servers="the servers of scripts/services.sh"
etcd=$(env_setting App.Etcd.Endpoints)
if [ -z "$etcd" ]; then etcd=$DRIVER_TEST_ETCD; supply App.Etcd.Endpoints "$etcd" "$servers"; fi
[ -n "$(env_setting App.Redis.Addrs)" ] || supply App.Redis.Addrs "$DRIVER_TEST_REDIS" "$servers"
# the store of App.DB.DBType (configs/local.yaml's PostgreSQL by default) on this set's port, unless the
# environment names its host or port
if [ "$(env_setting App.DB.DBType)" = mysql ]; then
  db=MySQL db_port=${DRIVER_TEST_MYSQL##*:}
else
  db=Postgres db_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$DRIVER_TEST_PG")
fi
if [ -z "$(env_setting "App.DB.$db.Host")$(env_setting "App.DB.$db.Port")" ]; then
  supply "App.DB.$db.Port" "$db_port" "$servers"
fi
# This run's own stand-in: its registrations carry a tag that only this run's service selects, so that
# runs beside each other on one etcd never call (or lose) each other's.
tag=$(env_setting App.API.metadata.standin)
if [ -z "$tag" ]; then tag=local-$$; supply App.API.metadata.standin "$tag" "this run's platform stand-in"; fi
[ -z "$http_opt" ] || supply App.Server.HTTP.Port "$http_opt" --http-port
[ -z "$grpc_opt" ] || supply App.Server.GRPC.Port "$grpc_opt" --grpc-port
# The signing key: the environment's, by the service's name or by scripts/token.sh's (in that order,
# as token.sh takes them), else a fresh one per run. Never written to a file or shown.
key=$(env_setting App.JWTAuth.SigningKey) chosen=1
if [ -n "$key" ]; then
  if [ -n "${DRIVER_SIGNING_KEY:-}" ] && [ "$DRIVER_SIGNING_KEY" != "$key" ]; then
    echo "run-local: App.JWTAuth.SigningKey is the environment's; DRIVER_SIGNING_KEY, another key, is not used"
  fi
elif [ -n "${DRIVER_SIGNING_KEY:-}" ]; then
  key=$DRIVER_SIGNING_KEY
  echo "run-local: App.JWTAuth.SigningKey: the key of DRIVER_SIGNING_KEY (not shown)"
else
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n') chosen=
  echo "run-local: App.JWTAuth.SigningKey: a random key of this run (not shown)"
fi

if [ -n "$build" ]; then
  if [ ! -x "build/$preset/cmd/driver/driver" ]; then
    # CPU-minutes of a first build of the four programs without ccache, measured on an 8-core machine
    case $preset in
      release) cpu=19 ;;
      debug) cpu=28 ;;
      *) cpu= ;;
    esac
    build_jobs=${DRIVER_JOBS:-$(nproc)}
    [[ $build_jobs =~ ^[1-9][0-9]*$ ]] || build_jobs=$(nproc)
    if [ -n "$cpu" ]; then
      # a build keeps every job busy for about four fifths of its time
      echo "run-local: first build of the $preset preset: about $cpu CPU-minutes, so about" \
           "$(( (cpu * 5 + build_jobs * 4 - 1) / (build_jobs * 4) )) minutes on $build_jobs jobs (a build from a warm ccache takes a fraction of it)"
    else
      echo "run-local: first build of the $preset preset: this takes a while (the release preset's takes about" \
           "19 CPU-minutes)"
    fi
  fi
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" ${DRIVER_JOBS:+-j "$DRIVER_JOBS"} \
    --target driver driver-token driver-platform-standin driver-sim
fi
bin=build/$preset
for tool in cmd/driver/driver cmd/token/driver-token testkit/platform/driver-platform-standin \
            testkit/driversim/driver-sim; do
  [ -x "$bin/$tool" ] || { echo "run-local: $bin/$tool is missing (build the $preset preset)" >&2; exit 1; }
done

# From here on every process the script starts ends with it: on its own end, and on SIGINT, SIGTERM or
# SIGHUP alike (a Ctrl-C, a kill of a run in the background, a service manager's stop, a hang-up).
tmp=$(mktemp -d /tmp/driver-run-local.XXXXXX)
standin= service= follower= stopping= pending=
# bash's own record: a process it has reaped no longer runs, whoever has its id now
running() { [[ " $(jobs -rp | tr '\n' ' ') " == *" $1 "* ]]; }
await() {  # PID: waits for it ten seconds at most, then kills it
  local end=$((SECONDS + 10))
  while running "$1" && ((SECONDS < end)); do sleep 0.1; done
  if running "$1"; then kill -s KILL "$1" 2>/dev/null; fi
  wait "$1" 2>/dev/null || true
}
# The service first (it deregisters on SIGINT and SIGTERM), with its last lines, then the stand-in. Both
# run in sessions of their own: a terminal's signals (Ctrl-C, Ctrl-\, a hang-up) reach the script alone,
# which passes on one stop to each, in this order. (The service's queue of signals holds one: a
# hang-up's SIGHUP could push the script's stop out of it; and a stand-in that took the Ctrl-C itself
# would end before the operation logs of the service's stop reached it.)
cleanup() {
  set +e
  if [ -n "$service" ]; then kill -s "${1:-TERM}" "$service" 2>/dev/null; await "$service"; service=; fi
  if [ -n "$follower" ]; then await "$follower"; follower=; fi
  if [ -n "$standin" ]; then kill -s TERM "$standin" 2>/dev/null; await "$standin"; standin=; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
stop() {  # SIGNAL
  [ -z "$stopping" ] || return 0
  stopping=1
  if [ "$1" = INT ]; then cleanup INT; else cleanup TERM; fi
  exit $((128 + $(kill -l "$1")))
}
on_signals() { local s; for s in INT TERM HUP QUIT; do trap "$1 $s" "$s"; done; }
# A process is stopped by its id: a signal between its start and the id's assignment waits for that.
defer() { pending=${pending:-$1}; }
started() { on_signals stop; [ -z "$pending" ] || stop "$pending"; }

on_signals defer
setsid "$bin/testkit/platform/driver-platform-standin" --etcd "${etcd%%,*}" --metadata "standin=$tag" \
  >"$tmp/standin.log" 2>&1 &
standin=$!
started
until grep -q 'registered in etcd' "$tmp/standin.log"; do
  if ! running "$standin"; then
    echo "run-local: the platform stand-in did not start:" >&2
    cat "$tmp/standin.log" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$tmp/standin.log"

root_user=$(awk '/^  Root:/ {r=1; next} r && /UserName:/ {print $2; exit} /^  [A-Za-z]/ {r=0}' "$conf")
token=$(DRIVER_SIGNING_KEY=$key "$bin/cmd/token/driver-token" \
          --user "$root_user" --project default --type user --expire 86400)
if [ -n "$chosen" ]; then
  more="More tokens: scripts/token.sh USER [PROJECT [TYPE [SECONDS]]], with this run's key in DRIVER_SIGNING_KEY
(or App.JWTAuth.SigningKey)."
else
  more="The key is this run's own: set DRIVER_SIGNING_KEY (or App.JWTAuth.SigningKey) before run-local
to mint more tokens with scripts/token.sh."
fi

banner() {  # HTTP GRPC: the addresses the service listens on
  cat <<INFO

================================================================================
driver: HTTP http://$1/driver   gRPC $2
a token of user "$root_user" for the project "default", valid for 24 hours (signed with this run's key):

  $token

  curl -s -H "Authorization: Bearer $token" http://$1/driver/driverInstance

$more

A command to a device through a simulated driver (in another shell; the sample of
testkit/platform/demo.json, which this run's platform stand-in serves):

  export DRIVER_TOKEN=$token
  $bin/testkit/driversim/driver-sim --http $1 --grpc $2 --detach
  curl -s -H "Authorization: Bearer \$DRIVER_TOKEN" -d '{"table":"demo-table","tableData":"pump-1","name":"setSpeed","params":{"speed":21}}' http://$1/driver/driver/command

Documentation: http://$1/driver/swagger/index.html
Stop with Ctrl-C or kill $$ (the servers of scripts/services.sh keep running; scripts/services.sh stop
ends them).
================================================================================

INFO
}

# The service's log as it comes; the banner once the service listens and is registered, with the
# addresses it logged. It ends when the service does, signals or not, so that the service's last lines
# (and the service itself, which would lose its standard output) are not cut off.
follow() {
  trap '' INT TERM HUP QUIT
  # a terminal that went away (a hang-up) fails the writes: the service's output keeps its reader all
  # the same, or the service's next line would meet a pipe without one
  set +e
  local line http= grpc= at='服务开始监听: ([^ "]+)'
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line =~ HTTP$at ]]; then http=${BASH_REMATCH[1]}; fi
    if [[ $line =~ gRPC$at ]]; then grpc=${BASH_REMATCH[1]}; fi
    if [[ $line == *服务已注册* ]] && [ ! -e "$tmp/listening" ] && [ -n "$http" ] && [ -n "$grpc" ]; then
      touch "$tmp/listening"
      banner "${http/#0.0.0.0:/127.0.0.1:}" "${grpc/#0.0.0.0:/127.0.0.1:}"
    fi
    if [[ $line == *"Address already in use"* ]]; then
      if [[ $line == *":$http_port:"* ]]; then moves HTTP "$http_port"; else moves gRPC "$grpc_port"; fi
    fi
  done
}
# The service in the background, so that a signal to the script is taken at once (bash runs a trap only
# after the command in the foreground ends), its output through a pipe of the script's own to follow.
# The key reaches it in its environment: bash cannot export a name with dots and env(1)'s arguments
# show in ps, so perl sets it. A command in the background starts with SIGINT ignored: perl restores it.
mkfifo "$tmp/log"
on_signals defer
DRIVER_RUN_KEY=$key setsid perl -e '$ENV{"App.JWTAuth.SigningKey"} = delete $ENV{DRIVER_RUN_KEY};
    $SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec { $ARGV[0] } @ARGV or die "run-local: $ARGV[0]: $!\n"' \
  env "${settings[@]}" "$bin/cmd/driver/driver" -c "$conf" >"$tmp/log" 2>&1 &
service=$!
follow <"$tmp/log" &
follower=$!
started
set +e
wait "$service"
status=$?
service=
set -e
await "$follower"
follower=
if [ "$status" != 0 ] && [ ! -e "$tmp/listening" ]; then
  echo "run-local: the service ended with status $status before it listened (its log is above)" >&2
fi
exit "$status"
