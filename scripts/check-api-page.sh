#!/usr/bin/env bash
# Checks the API documentation page in a real browser: Debian's chromium, headless, driven by
# playwright-core (scripts/browser/api-page.mjs). The page must show Authorize, and a token entered there
# once must be sent as "Authorization: Bearer <token>" by "Try it out" and be accepted. Installs chromium,
# a font with Chinese letters (the page's texts are Chinese) and playwright-core when missing, starts the
# local servers unless they answer already (those of DRIVER_SERVICES_STATE, as scripts/services.sh env
# names them), runs a platform stand-in and the service on free ports, and stops both again.
#   scripts/check-api-page.sh [preset] [screenshot.png]      (preset: release by default, as run-local's)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
shot=${2:-}
cd "$here"

packages=()
command -v chromium >/dev/null 2>&1 || packages+=(chromium)
[ -n "$(fc-list :lang=zh 2>/dev/null)" ] || packages+=(fonts-wqy-zenhei)
if [ ${#packages[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}"
fi
[ -d scripts/browser/node_modules/playwright-core ] ||
  (cd scripts/browser && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

eval "$(bash scripts/services.sh env)"
redis-cli -h "${DRIVER_TEST_REDIS%:*}" -p "${DRIVER_TEST_REDIS#*:}" ping 2>/dev/null | grep -q PONG ||
  bash scripts/services.sh start
pg_port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$DRIVER_TEST_PG")
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target driver driver-token driver-platform-standin >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# a stand-in and a service of this run's own, which other platform registrations in etcd do not reach
tag=api-page-$$
"build/$preset/testkit/platform/driver-platform-standin" --etcd "$DRIVER_TEST_ETCD" --metadata "check=$tag" \
  --id "$tag" --projects '[]' >"$tmp/standin.log" 2>&1 &
pids+=($!)
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$tmp/c.yaml" <<YAML
App:
  ServerName: $tag
  RunMode: release
  EtcdConfig: /test/$tag/none/
  Swagger: true
  LocaleDir: $here/configs/locales
  Etcd: {Endpoints: ["$DRIVER_TEST_ETCD"], DialTimeout: 5}
  Log: {Level: 4}
  DB:
    DBType: postgres
    MaxOpenConns: 5
    Postgres: {Host: 127.0.0.1, Port: $pg_port, User: test, Password: test, DBName: test, SSLMode: disable}
  Redis: {Addrs: ["$DRIVER_TEST_REDIS"]}
  Server: {HTTP: {Host: 127.0.0.1}, GRPC: {Host: 127.0.0.1}}
  Root: {UserName: admin}
  API: {type: tenant, ak: check, sk: check, metadata: {check: "$tag"}}
YAML
env "App.JWTAuth.SigningKey=$key" "build/$preset/cmd/driver/driver" -c "$tmp/c.yaml" >"$tmp/driver.log" 2>&1 &
pids+=($!)
http=
for _ in $(seq 600); do
  http=$(sed -n 's/.*HTTP服务开始监听: \([0-9.:]*\).*/\1/p' "$tmp/driver.log" | head -n1)
  [ -n "$http" ] && grep -q '服务已注册' "$tmp/driver.log" && break
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$http" ] || ! grep -q '服务已注册' "$tmp/driver.log"; then
  echo "check-api-page: the service did not start:" >&2
  cat "$tmp/standin.log" "$tmp/driver.log" >&2
  exit 1
fi
token=$(DRIVER_SIGNING_KEY=$key "build/$preset/cmd/token/driver-token" --user admin --project default --type user \
          --expire 600)
node scripts/browser/api-page.mjs "http://$http/driver/swagger/index.html" "$token" ${shot:+"$shot"}
