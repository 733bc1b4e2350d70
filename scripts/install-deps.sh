#!/usr/bin/env bash
# Installs everything the build, the tests and the local run need, on a Debian 12 machine, as root.
# Idempotent: a second run only checks.
#   scripts/install-deps.sh [--fuzz]     --fuzz: also clang-14 with libFuzzer, for the fuzz preset
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential cmake ninja-build pkgconf ccache mold git curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-tools etcd-server etcd-client
  postgresql-15 postgresql-client-15 mariadb-server-core mariadb-client-core
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  librestinio-dev libasio-dev libfmt-dev libhttp-parser-dev
  libpq-dev libmariadb-dev libhiredis-dev
  libyaml-cpp-dev libpugixml-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libcli11-dev libboost-dev zlib1g-dev uuid-dev libgoogle-perftools-dev
  wrk
)
case "${1:-}" in
  "") ;;
  --fuzz) pkgs+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev) ;;
  *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
esac

# npm bundles the script libraries; a machine without Node.js gets Debian's
command -v npm >/dev/null 2>&1 || pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  # package scripts must not start daemons on this machine
  [ -e /usr/sbin/policy-rc.d ] || { printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; }
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"
fi

# V8 comes from Debian's libnode; its packages conflict with the machine's own Node.js, so they are
# unpacked into a folder of ours instead of installed.
libnode=${LIBNODE_PREFIX:-/opt/driver-deps/libnode}
if [ ! -f "$libnode/usr/include/node/v8.h" ]; then
  tmp=$(mktemp -d)
  ( cd "$tmp" && apt-get download libnode-dev libnode108 >/dev/null 2>&1 || { apt-get update -qq && apt-get download libnode-dev libnode108; } )
  mkdir -p "$libnode"
  for f in "$tmp"/*.deb; do dpkg -x "$f" "$libnode"; done
  rm -rf "$tmp"
fi

# JavaScript libraries for the script VM and the API documentation pages.
if [ -f "$here/js/package-lock.json" ]; then
  if [ ! -d "$here/js/node_modules" ] || [ "$here/js/package-lock.json" -nt "$here/js/node_modules/.package-lock.json" ]; then
    ( cd "$here/js" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error )
  fi
fi
echo "install-deps: done"
