#!/usr/bin/env bash
# The local run as a user runs it on a machine that others share, with the build of PRESET:
#   tests/local_run_test.sh PRESET
# A set of servers of its own (free ports, a state folder of its own: servers on the fixed ports and
# other users' sets are never touched) is started from a terminal job that then runs
# scripts/run-local.sh, a second run-local.sh runs beside it on other ports, and on each the banner's
# addresses and the README's demo lines (driver-sim, then the command through the service) are used. The
# first takes what the script gives (a random key, said at the start with the set's addresses); the
# second takes the user's settings as given: a signing key that scripts/token.sh mints tokens with, and
# App.DB.DBType=mysql alone for the set's MariaDB. A third run on a port in use is refused, naming what
# moves it. Ctrl-C of the first run (SIGINT to its process group, as a terminal sends it) and SIGTERM to
# the second's script alone (as a kill of a run in the background sends it) leave every server running:
# the first leaves the other run working, the second leaves no service: its port free, its registration
# gone.
set -euo pipefail
preset=${1:?usage: $0 PRESET}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin=build/$preset

work=$(mktemp -d /tmp/driver-local-run-test.XXXXXX)
export DRIVER_SERVICES_STATE=$work/state
jobs_=() sims=()
cleanup() {
  local j s
  for j in "${jobs_[@]}"; do kill -TERM -- "-$j" 2>/dev/null || true; done
  for j in "${jobs_[@]}"; do wait "$j" 2>/dev/null || true; done
  for s in "${sims[@]}"; do kill "$s" 2>/dev/null || true; done
  bash scripts/services.sh stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- $f" >&2; tail -n 60 "$f" >&2; }; done
  exit 1
}

# Waits until FILE holds a line matching PATTERN while the job JOB runs (two minutes at most).
wait_line() {  # FILE PATTERN JOB
  local end=$(($(date +%s) + 120))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || fail "$1 ended before \"$2\""
    (($(date +%s) < end)) || fail "no \"$2\" in $1 within two minutes"
    sleep 0.2
  done
}

# Waits until the job JOB ends (two minutes at most); its exit status in `status`.
wait_end() {  # JOB WHAT
  local end=$(($(date +%s) + 120))
  while kill -0 "$1" 2>/dev/null; do
    (($(date +%s) < end)) || fail "$2 did not end within two minutes"
    sleep 0.2
  done
  set +e; wait "$1"; status=$?; set -e
}

# The banner of a run: HTTP and gRPC addresses and the token, as NAME_http, NAME_grpc, NAME_token.
banner() {  # NAME LOG
  local line
  line=$(grep -m1 '^driver: HTTP http://' "$2") || fail "no banner in $2"
  [[ $line =~ ^driver:\ HTTP\ http://([0-9.]+:[0-9]+)/driver\ +gRPC\ ([0-9.]+:[0-9]+)$ ]] || fail "banner: $line"
  printf -v "$1_http" %s "${BASH_REMATCH[1]}"
  printf -v "$1_grpc" %s "${BASH_REMATCH[2]}"
  printf -v "$1_token" %s "$(sed -n 's/^  export DRIVER_TOKEN=//p' "$2" | head -n1)"
  # printed after the service said it listens there
  local listens banner_at
  listens=$(grep -n "HTTP服务开始监听: ${BASH_REMATCH[1]}" "$2" | head -n1 | cut -d: -f1)
  banner_at=$(grep -n '^driver: HTTP http://' "$2" | head -n1 | cut -d: -f1)
  [ -n "$listens" ] && ((listens < banner_at)) || fail "$2: the banner does not follow the service's listen line"
}

# The README's demo lines against one run: driver-sim in the background, then the command.
demo() {  # HTTP GRPC TOKEN
  # into a file: the driver that goes on in the background keeps the command's output open
  local log=$work/sim-${1##*:}.log
  DRIVER_TOKEN=$3 "$bin/testkit/driversim/driver-sim" --http "$1" --grpc "$2" --detach >"$log" 2>&1 ||
    fail "driver-sim on $1"
  [[ $(cat "$log") =~ running\ in\ the\ background\ as\ process\ ([0-9]+) ]] || fail "driver-sim on $1"
  sims+=("${BASH_REMATCH[1]}")
  # what ps shows every user of the machine holds no token
  ! tr '\0' ' ' <"/proc/${BASH_REMATCH[1]}/cmdline" | grep -qF -- "$3" || fail "driver-sim shows its token on its command line"
  command_on "$1" "$3"
}
command_on() {  # HTTP TOKEN
  local answer
  answer=$(curl -s -H "Authorization: Bearer $2" \
    -d '{"table":"demo-table","tableData":"pump-1","name":"setSpeed","params":{"speed":21}}' \
    "http://$1/driver/driver/command")
  [ "$answer" = '{"command":"setSpeed","device":"pump-1","params":{"speed":42}}' ] || fail "command on $1: $answer"
}

all_running() {
  local status
  status=$(bash scripts/services.sh status)
  for s in redis etcd pg mariadb; do
    grep -q "^$s: running on 127.0.0.1:[0-9]* " <<<"$status" || fail "after $1: $status"
  done
  grep -q "^data: /" <<<"$status" || fail "status names no data folder: $status"
}

set -m  # every job in a process group of its own, as a terminal runs them
# one line typed in a terminal: the servers start inside the job that Ctrl-C reaches later
(bash scripts/services.sh start --free-ports && exec bash scripts/run-local.sh "$preset" --no-build \
  --http-port 0 --grpc-port 0) >"$work/one.log" 2>&1 &
one=$!
jobs_+=("$one")
wait_line "$work/one.log" '^driver: HTTP http://' "$one"
banner one "$work/one.log"
eval "$(bash scripts/services.sh env)"
# what the script gives the service is said, the key without its value
pg_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$DRIVER_TEST_PG")
for said in "App.Etcd.Endpoints=$DRIVER_TEST_ETCD (" "App.Redis.Addrs=$DRIVER_TEST_REDIS (" "App.DB.Postgres.Port=$pg_port (" \
            "App.JWTAuth.SigningKey: a random key of this run (not shown)"; do
  grep -qF "run-local: $said" "$work/one.log" || fail "the first run does not say $said"
done
grep -qF 'set DRIVER_SIGNING_KEY (or App.JWTAuth.SigningKey) before run-local' "$work/one.log" ||
  fail "the first run's banner does not say how to mint more tokens"
my_sid=$(ps -o sid= -p $$ | tr -d ' ')
for s in redis etcd pg mariadb; do
  pid=$(cat "$(cat "$DRIVER_SERVICES_STATE/dir")/$s.pid")
  [ "$(ps -o sid= -p "$pid" | tr -d ' ')" != "$my_sid" ] || fail "$s runs in the terminal's session"
done

# a second run beside it, by the settings' environment names, with a key of the user's and MariaDB
key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
(exec env App.Server.HTTP.Port=0 App.Server.GRPC.Port=0 App.JWTAuth.SigningKey="$key" App.DB.DBType=mysql \
  bash scripts/run-local.sh "$preset" --no-build) >"$work/two.log" 2>&1 &
two=$!
jobs_+=("$two")
wait_line "$work/two.log" '^driver: HTTP http://' "$two"
banner two "$work/two.log"
[ "$one_http" != "$two_http" ] || fail "both runs on $one_http"
grep -qF "run-local: App.DB.MySQL.Port=${DRIVER_TEST_MYSQL##*:} (" "$work/two.log" || fail "the second run does not say its MariaDB"
! grep -q 'run-local: App.JWTAuth.SigningKey' "$work/two.log" || fail "the second run replaced the user's key"
! grep -qF -- "$key" "$work/two.log" || fail "the second run shows the signing key"
demo "$one_http" "$one_grpc" "$one_token"
demo "$two_http" "$two_grpc" "$two_token"
# the user's key is the run's: a token of scripts/token.sh with it, by either name, is taken by a route
# of the store
for name in DRIVER_SIGNING_KEY App.JWTAuth.SigningKey; do
  mine=$(env DRIVER_PRESET="$preset" "$name=$key" bash scripts/token.sh admin </dev/null) || fail "token.sh with $name"
  answer=$(curl -s -H "Authorization: Bearer $mine" "http://$two_http/driver/driverInstance")
  [[ $answer == *'"demo-sim"'* ]] || fail "the instances of the MariaDB run with a token of token.sh ($name): $answer"
done

# a port in use: refused before anything starts, with what moves it
for how in option env; do
  if [ $how = option ]; then
    set +e; bash scripts/run-local.sh "$preset" --no-build --http-port "${two_http##*:}" >"$work/three.log" 2>&1
  else
    set +e; env App.Server.HTTP.Port="${two_http##*:}" bash scripts/run-local.sh "$preset" --no-build >"$work/three.log" 2>&1
  fi
  status=$? && set -e
  [ $status = 1 ] || fail "a run on a port in use ($how) ended with $status"
  grep -q -- "--http-port N (or the setting App.Server.HTTP.Port=N" "$work/three.log" || fail "no hint ($how)"
  # the example is a line to run as it stands: this run's other arguments, ports nobody holds
  [[ $(cat "$work/three.log") =~ for\ example\ scripts/run-local.sh\ $preset\ --no-build\ --http-port\ ([0-9]+)\ --grpc-port\ ([0-9]+) ]] ||
    fail "no example to run ($how): $(cat "$work/three.log")"
  for p in "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"; do
    ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || fail "the example ($how) names port $p, which is in use"
  done
  ! grep -q 'driver: HTTP' "$work/three.log" || fail "a banner for a run that cannot listen ($how)"
done

# a port that is none is refused before anything starts, naming what sets it
for bad in "--grpc-port 99999" "--http-port 070000"; do
  set +e; bash scripts/run-local.sh "$preset" --no-build $bad >"$work/bad.log" 2>&1
  status=$? && set -e
  [ $status = 1 ] && grep -q "is no port (0-65535); set another with ${bad%% *} N" "$work/bad.log" ||
    fail "run-local $bad ended with $status: $(cat "$work/bad.log")"
  ! grep -q 'registered in etcd' "$work/bad.log" || fail "run-local $bad started a stand-in"
done

# a server the user names is the service's, even one that is down (nothing listens on port 1): the run
# fails, naming it; the key of DRIVER_SIGNING_KEY is the service's, not shown
(exec env App.Redis.Addrs=127.0.0.1:1 DRIVER_SIGNING_KEY="$key" bash scripts/run-local.sh "$preset" --no-build --http-port 0 --grpc-port 0) \
  >"$work/redis.log" 2>&1 &
down=$!
jobs_+=("$down")
wait_end "$down" "a run on a Redis that is down"
[ $status != 0 ] && grep -qF "dial 127.0.0.1:1:" "$work/redis.log" || fail "a run on a Redis that is down ended with $status"
! grep -q 'run-local: App.Redis.Addrs' "$work/redis.log" || fail "a run replaced the user's Redis"
grep -qF 'run-local: App.JWTAuth.SigningKey: the key of DRIVER_SIGNING_KEY (not shown)' "$work/redis.log" &&
  ! grep -qF -- "$key" "$work/redis.log" || fail "a run with DRIVER_SIGNING_KEY: $(grep 'run-local: App.JWT' "$work/redis.log")"

# a token that would be expired when minted is refused
set +e; DRIVER_PRESET=$preset DRIVER_SIGNING_KEY=k bash scripts/token.sh admin default user -5 >"$work/token.log" 2>&1
status=$? && set -e
[ $status != 0 ] && grep -q "at least a second" "$work/token.log" || fail "token.sh with -5 seconds: $status"

# Ctrl-C of the first run: the servers it started stay, the second run goes on
kill -INT -- "-$one"
wait "$one" || true
grep -q '接收到信号\[Interrupt\]' "$work/one.log" || fail "the first run's service did not get the Ctrl-C"
all_running "Ctrl-C of the first run"
command_on "$two_http" "$two_token"

# SIGTERM to the second run's script alone: it ends its service, which deregisters and frees its port
id=$(sed -n 's/.*服务已注册: [^ ]* \([^ ]*\) .*/\1/p' "$work/two.log" | head -n1)
[ -n "$id" ] || fail "the second run's service logged no registration"
service=$(ps -o pid=,comm= --ppid "$two" | awk '$2 == "driver" { print $1 }')
[ -n "$service" ] || fail "no service among the processes of the second run"
kill -TERM "$two"
wait_end "$two" "the second run on SIGTERM"
[ $status = 143 ] || fail "the second run ended with $status on SIGTERM"
left=$(ps -o stat= -p "$service" | tr -d ' ') || true
[ -z "$left" ] || [[ $left == Z* ]] || fail "the second run's service outlived its SIGTERM"
! (exec 3<>"/dev/tcp/$two_http") 2>/dev/null || fail "$two_http still listens after the second run's SIGTERM"
! etcdctl --endpoints="$DRIVER_TEST_ETCD" get --prefix / --keys-only | grep -qF -- "$id" ||
  fail "the second run's service is still registered in etcd"
all_running "SIGTERM of the second run"
echo "local run: both runs served the demo; the servers outlived a Ctrl-C and a SIGTERM"
