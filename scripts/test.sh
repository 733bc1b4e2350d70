#!/usr/bin/env bash
# Everything the tests need, on a fresh machine: packages, build, local servers, then every test.
#   scripts/test.sh            all tests
#   scripts/test.sh -L jsvm    one label (any ctest arguments)
# DRIVER_JOBS sets the jobs of the build and of ctest (default: every processor), for a machine that
# others share; DRIVER_PRESET the preset (default ci).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${DRIVER_PRESET:-ci}
jobs=${DRIVER_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: DRIVER_JOBS=$jobs is not a number of jobs" >&2; exit 2; }

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

# A set of servers of this run's own, on ports nobody listens on, stopped when the run ends: the run
# neither meets nor disturbs the development servers of `scripts/services.sh start` (nor another run),
# and never depends on what they hold. Its state is always a fresh one, so the stop at the end cannot
# reach a set that someone else started. When every test chosen needs no server (label unit), none
# is started.
needs_servers() {
  ! ctest --test-dir "build/$preset" -N "$@" -LE '^unit$' | grep -q '^Total Tests: 0$'
}
if needs_servers "$@"; then
  state=$(mktemp -d /tmp/driver-test-state.XXXXXX)
  export DRIVER_SERVICES_STATE=$state
  trap 'bash scripts/services.sh stop >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
  bash scripts/services.sh start --free-ports
  eval "$(bash scripts/services.sh env)"
fi

ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300 "$@"
