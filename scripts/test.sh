#!/usr/bin/env bash
# Everything the tests need, on a fresh machine: packages, local servers, build, then every test.
#   scripts/test.sh            all tests
#   scripts/test.sh -L jsvm    one label (any ctest arguments)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${DRIVER_PRESET:-ci}

bash scripts/install-deps.sh
# servers of our own for this run, stopped when it ends
export DRIVER_SERVICES_STATE=${DRIVER_SERVICES_STATE:-$(mktemp -d /tmp/driver-test-state.XXXXXX)}
trap 'bash scripts/services.sh stop >/dev/null 2>&1 || true' EXIT
bash scripts/services.sh start
eval "$(bash scripts/services.sh env)"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
jobs=$(nproc)
cmake --build --preset "$preset" -j "$jobs"
ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300 "$@"
