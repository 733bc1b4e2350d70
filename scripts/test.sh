#!/usr/bin/env bash
# Everything the tests need, on a fresh machine: packages, local servers, build, then every test.
#   scripts/test.sh            all tests
#   scripts/test.sh -L jsvm    one label (any ctest arguments)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${DRIVER_PRESET:-ci}

bash scripts/install-deps.sh
# A set of servers of this run's own, on ports nobody listens on, stopped when the run ends: the run
# neither meets nor disturbs the development servers of `scripts/services.sh start` (nor another run),
# and never depends on what they hold. Its state is always a fresh one, so the stop at the end cannot
# reach a set that someone else started.
state=$(mktemp -d /tmp/driver-test-state.XXXXXX)
export DRIVER_SERVICES_STATE=$state
trap 'bash scripts/services.sh stop >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
bash scripts/services.sh start --free-ports
eval "$(bash scripts/services.sh env)"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
jobs=$(nproc)
cmake --build --preset "$preset" -j "$jobs"
ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300 "$@"
