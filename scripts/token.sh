#!/usr/bin/env bash
# Mints an access token with the service's own token code (the driver-token tool):
#   scripts/token.sh USER [PROJECT [TYPE [SECONDS]]]     defaults: default, user, 86400
# The signing key comes from DRIVER_SIGNING_KEY or, when unset, from the first line of standard input
# (so that it never shows on a command line). DRIVER_PRESET chooses the build (ci by default); the tool
# is built when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 USER [PROJECT [TYPE [SECONDS]]]" >&2; exit 2; }
preset=${DRIVER_PRESET:-ci}
tool="$here/build/$preset/cmd/token/driver-token"
if [ ! -x "$tool" ]; then
  ( cd "$here" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target driver-token >&2 )
fi
exec "$tool" --user "$1" --project "${2:-default}" --type "${3:-user}" --expire "${4:-86400}"
