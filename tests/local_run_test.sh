#!/usr/bin/env bash
# The local run as a user runs it on a machine that others share, with the build of PRESET:
#   tests/local_run_test.sh PRESET
# A set of servers of its own (a state folder of its own: servers on the fixed ports and other users'
# sets are never touched) is started by scripts/run-local.sh itself, as the README writes it, with a
# fixed port held by a listener of the test's own (so the new set takes free ports), from a terminal
# job; a second run-local.sh runs beside it on other ports, and on each the banner's
# addresses and the README's demo lines (driver-sim, then the command through the service) are used. The
# first takes what the script gives (a random key, said at the start with the set's addresses); the
# second takes the user's settings as given: a signing key that scripts/token.sh mints tokens with, and
# App.DB.DBType=mysql alone for the set's MariaDB. A third run on a port in use is refused, naming what
# moves it. A run in a terminal that goes away (a pseudo-terminal whose side of the user closes) ends its
# service as a stop does, deregistered. scripts/token.sh on a terminal says what it waits for. Ctrl-C of
# the first run (SIGINT to its process group, as a terminal sends it: the stand-in outlives the service)
# and SIGTERM to the second's script alone (as a kill of a run in the background sends it) leave every
# server running: the first leaves the other run working, the second leaves no service: its port free,
# its registration gone. A new set whose start fails leaves nothing behind.
set -euo pipefail
preset=${1:?usage: $0 PRESET}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin=build/$preset

work=$(mktemp -d /tmp/driver-local-run-test.XXXXXX)
export DRIVER_SERVICES_STATE=$work/state
jobs_=() sims=() holder=
cleanup() {
  local j s
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  for j in "${jobs_[@]}"; do kill -TERM -- "-$j" 2>/dev/null || true; done
  for j in "${jobs_[@]}"; do wait "$j" 2>/dev/null || true; done
  for s in "${sims[@]}"; do kill "$s" 2>/dev/null || true; done
  bash scripts/services.sh stop >/dev/null 2>&1 || true
  # what a failed start should not have left
  DRIVER_SERVICES_STATE=$work/failing bash scripts/services.sh stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# a step that fails under set -e says which
trap '[[ $- != *e* ]] || echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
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

# The processes of a run's script with this name (ps's comm, at most 15 characters).
child() {  # SCRIPT_PID COMM
  { ps -o pid=,comm= --ppid "$1" || true; } | awk -v c="$2" '$2 == c { print $1 }'
}
# Whether a service of that id is registered in etcd.
registered() {  # ID
  local keys
  keys=$(etcdctl --endpoints="$DRIVER_TEST_ETCD" get --prefix / --keys-only) || fail "etcdctl: no answer from $DRIVER_TEST_ETCD"
  grep -qF -- "$1" <<<"$keys"
}

# A fixed port of the servers, held by the test's own listener when nobody holds it, until the set of
# the first run has started: the README's line for a set of one's own beside the shared one.
if ! (exec 3<>/dev/tcp/127.0.0.1/16379) 2>/dev/null; then
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 16379)); s.listen(8); print("held", flush=True); time.sleep(600)' \
    >"$work/holder.out" &
  holder=$!
  until grep -q held "$work/holder.out" 2>/dev/null; do kill -0 "$holder" || fail "no listener on 16379"; sleep 0.1; done
fi

set -m  # every job in a process group of its own, as a terminal runs them
# one line typed in a terminal: the servers start inside the job that Ctrl-C reaches later
(exec bash scripts/run-local.sh "$preset" --no-build --http-port 0 --grpc-port 0) >"$work/one.log" 2>&1 &
one=$!
jobs_+=("$one")
wait_line "$work/one.log" '^services: started' "$one"
if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; holder=; fi
wait_line "$work/one.log" '^driver: HTTP http://' "$one"
banner one "$work/one.log"
grep -q '^services: 127.0.0.1:[0-9]*, a fixed port, is in use; this new set' "$work/one.log" &&
  [ -s "$DRIVER_SERVICES_STATE/ports" ] || fail "the first run's new set did not take free ports"
eval "$(bash scripts/services.sh env)"
[ "$DRIVER_TEST_REDIS" != 127.0.0.1:16379 ] || fail "the first run's set is on the fixed ports"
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

# without a key, on a terminal: it says what it waits for and how to give the key, and reads it unseen;
# without a terminal it reads standard input as it did
mkfifo "$work/keyboard"
(exec script -qfec "env DRIVER_PRESET=$preset bash scripts/token.sh admin" /dev/null) <"$work/keyboard" \
  >"$work/token-tty.log" 2>&1 &
typing=$!
jobs_+=("$typing")
exec 7>"$work/keyboard"
wait_line "$work/token-tty.log" 'no signing key in DRIVER_SIGNING_KEY or App.JWTAuth.SigningKey' "$typing"
printf '%s\n' "$key" >&7
exec 7>&-
wait_end "$typing" "token.sh on a terminal"
[ $status = 0 ] || fail "token.sh on a terminal ended with $status: $(cat "$work/token-tty.log")"
grep -q 'standard input' "$work/token-tty.log" || fail "token.sh on a terminal does not say how to give the key"
! grep -qF -- "$key" "$work/token-tty.log" || fail "token.sh shows the key typed on the terminal"
mine=$(tr -d '\r' <"$work/token-tty.log" | grep -E '^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$') ||
  fail "no token from token.sh on a terminal: $(cat "$work/token-tty.log")"
[[ $(curl -s -H "Authorization: Bearer $mine" "http://$two_http/driver/driverInstance") == *'"demo-sim"'* ]] ||
  fail "the token typed for on a terminal is not taken"
mine=$(printf '%s\n' "$key" | DRIVER_PRESET=$preset bash scripts/token.sh admin 2>"$work/token-pipe.log") &&
  [ -n "$mine" ] && [ ! -s "$work/token-pipe.log" ] || fail "token.sh with the key on a pipe: $(cat "$work/token-pipe.log")"

# A run in a terminal that goes away: the hang-up ends the service as a stop does (deregistered) while
# its output goes nowhere, then the script; nothing has to be killed.
(exec script -qfec "bash scripts/run-local.sh $preset --no-build --http-port 0 --grpc-port 0" /dev/null) \
  </dev/null >"$work/hang.log" 2>&1 &
hang=$!
jobs_+=("$hang")
wait_line "$work/hang.log" '^driver: HTTP http://' "$hang"
script_pid=$(sed -n 's/.*or kill \([0-9]*\) .*/\1/p' "$work/hang.log" | head -n1)
id=$(sed -n 's/.*服务已注册: [^ ]* \([^ ]*\) .*/\1/p' "$work/hang.log" | head -n1)
service=$(child "$script_pid" driver) follower=$(child "$script_pid" bash | head -n1)
[ -n "$script_pid" ] && [ -n "$id" ] && [ -n "$service" ] && [ -n "$follower" ] ||
  fail "the run in a terminal: no script, registration, service or reader of its output"
registered "$id" || fail "the run in a terminal is not registered"
kill -KILL "$hang" || fail "the terminal of the run in a terminal ended by itself"  # its side of the pty closes
wait "$hang" 2>/dev/null || true
# the reader of the service's output stays while the service stops, whatever its own writes meet
end=$(($(date +%s) + 60))
while kill -0 "$service" 2>/dev/null; do
  kill -0 "$follower" 2>/dev/null || fail "the service's output lost its reader when the terminal went away"
  (($(date +%s) < end)) || fail "the service of a run whose terminal went away still runs"
  sleep 0.02
done
# its registration went with its stop, not with its lease
! registered "$id" || fail "the service of a run whose terminal went away ended without deregistering"
while kill -0 "$script_pid" 2>/dev/null; do
  (($(date +%s) < end)) || fail "the script of a run whose terminal went away still runs"
  sleep 0.1
done

# Ctrl-C of the first run: the servers it started stay, the second run goes on; the stand-in outlives
# the service's stop, and goes with the run
service=$(child "$one" driver) standin=$(child "$one" driver-platform)
[ -n "$service" ] && [ -n "$standin" ] || fail "no service or stand-in among the processes of the first run"
kill -INT -- "-$one"
while kill -0 "$service" 2>/dev/null; do
  kill -0 "$standin" 2>/dev/null || fail "the first run's stand-in ended before its service at the Ctrl-C"
  sleep 0.02
done
wait "$one" || true
! kill -0 "$standin" 2>/dev/null || fail "the first run's stand-in outlived the run"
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
! registered "$id" || fail "the second run's service is still registered in etcd"
all_running "SIGTERM of the second run"

# A new set whose start fails (here its etcd) takes back what it started: nothing of it runs or stays,
# so the next start of that state begins afresh
mkdir "$work/bin"
cat >"$work/bin/etcd" <<'ETCD'
#!/bin/sh
cp "$DRIVER_SERVICES_STATE/ports" "$DRIVER_SERVICES_STATE.ports"
echo "etcd: not this time" >&2
exit 1
ETCD
chmod +x "$work/bin/etcd"
set +e; PATH=$work/bin:$PATH DRIVER_SERVICES_STATE=$work/failing bash scripts/services.sh start --free-ports \
  >"$work/failing.log" 2>&1
status=$? && set -e
[ $status != 0 ] && grep -q 'not this time' "$work/failing.log" || fail "a start whose etcd fails ended with $status"
[ ! -e "$work/failing" ] || fail "a failed start left its state: $(ls -A "$work/failing")"
redis_port=$(sed -n 's/^REDIS_PORT=//p' "$work/failing.ports")
[ -n "$redis_port" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null ||
  fail "a failed start left its Redis on port $redis_port"
DRIVER_SERVICES_STATE=$work/failing bash scripts/services.sh status | grep -q '^data: none' ||
  fail "a failed start left a set behind"
echo "local run: both runs served the demo; the servers outlived a Ctrl-C and a SIGTERM"
