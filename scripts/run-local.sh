#!/usr/bin/env bash
# Runs the service locally on a fresh Debian 12 machine (as root): installs the packages, starts the
# local servers and a stand-in for the platform's services (it answers the project list the start-up
# reads and serves the sample driver group of testkit/platform/demo.json), builds and runs the service
# with configs/local.yaml. Prints once how to call it and how to run a command through a simulated
# driver (testkit/driversim's driver-sim).
#   scripts/run-local.sh [preset]      (preset: release by default; debug has ASan and UBSan)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
cd "$here"
bash scripts/install-deps.sh
bash scripts/services.sh start
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target driver driver-token driver-platform-standin driver-sim

etcd=$(awk '/Endpoints:/ {gsub(/[][ ]/, "", $2); print $2; exit}' configs/local.yaml)
"build/$preset/testkit/platform/driver-platform-standin" --etcd "$etcd" &
standin=$!
trap 'kill $standin 2>/dev/null; wait $standin 2>/dev/null' EXIT

# A fresh signing key per run, never written to a file or shown; the service gets it through the
# environment (dotted names need env(1)), the token tool through its own variable.
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
conf=configs/local.yaml
root_user=$(awk '/^  Root:/ {r=1; next} r && /UserName:/ {print $2; exit} /^  [A-Za-z]/ {r=0}' "$conf")
http=$(awk '/HTTP:/ && /Port:/ {match($0, /Host: *[^,}]+/); h=substr($0, RSTART+6, RLENGTH-6);
             match($0, /Port: *[0-9]+/); p=substr($0, RSTART+6, RLENGTH-6); gsub(/ /, "", h); gsub(/ /, "", p);
             print h ":" p; exit}' "$conf")
grpc=$(awk '/GRPC:/ && /Port:/ {match($0, /Host: *[^,}]+/); h=substr($0, RSTART+6, RLENGTH-6);
             match($0, /Port: *[0-9]+/); p=substr($0, RSTART+6, RLENGTH-6); gsub(/ /, "", h); gsub(/ /, "", p);
             print h ":" p; exit}' "$conf")
token=$(DRIVER_SIGNING_KEY=$key "build/$preset/cmd/token/driver-token" \
          --user "$root_user" --project default --type user --expire 86400)

cat <<INFO

================================================================================
driver: HTTP http://$http/driver   gRPC $grpc
a token of user "$root_user" for the project "default", valid for 24 hours (this run's key only):

  $token

  curl -s -H "Authorization: Bearer $token" http://$http/driver/driverInstance

A command to a device through a simulated driver (in another shell; the sample of
testkit/platform/demo.json, which the platform stand-in serves):

  TOKEN=$token
  build/$preset/testkit/driversim/driver-sim --token "\$TOKEN" --http $http --grpc $grpc --detach
  curl -s -H "Authorization: Bearer \$TOKEN" -d '{"table":"demo-table","tableData":"pump-1","name":"setSpeed","params":{"speed":21}}' http://$http/driver/driver/command

Documentation: http://$http/driver/swagger/index.html   Stop with Ctrl-C.
================================================================================

INFO
env "App.JWTAuth.SigningKey=$key" "build/$preset/cmd/driver/driver" -c "$conf"
