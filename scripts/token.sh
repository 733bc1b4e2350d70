#!/usr/bin/env bash
# Mints an access token with the service's own token code (the driver-token tool):
#   scripts/token.sh USER [PROJECT [TYPE [SECONDS]]]     defaults: default, user, 86400 (at least 1)
# The signing key comes from the environment, by the service's setting App.JWTAuth.SigningKey (names
# compared without regard to case, as the service compares them) or DRIVER_SIGNING_KEY, in that order as
# scripts/run-local.sh takes them, or, when neither is set, from the first line of standard input (so
# that it never shows on a command line; on a terminal it is asked for and not echoed). The tool of a
# build that exists is used (release, ci, debug, tsan, in that order); DRIVER_PRESET names one instead.
# Only when none has it is the tool built, alone, in the first build folder there is (the ci preset on a
# fresh clone).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 USER [PROJECT [TYPE [SECONDS]]]" >&2; exit 2; }
if [ -n "${DRIVER_PRESET:-}" ]; then presets=("$DRIVER_PRESET"); else presets=(release ci debug tsan); fi
tool_of() { echo "$here/build/$1/cmd/token/driver-token"; }

tool=
for p in "${presets[@]}"; do
  [ -x "$(tool_of "$p")" ] && { tool=$(tool_of "$p"); break; }
done
if [ -z "$tool" ]; then
  preset=${presets[0]}
  [ -n "${DRIVER_PRESET:-}" ] || preset=ci
  for p in "${presets[@]}"; do
    [ -f "$here/build/$p/build.ninja" ] && { preset=$p; break; }
  done
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
  ( cd "$here" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target driver-token >&2 )
  tool=$(tool_of "$preset")
fi
# a name with dots is no shell variable: the tool reads the key by the other name
key=$(env | awk 'index($0, "=") && tolower(substr($0, 1, index($0, "=") - 1)) == "app.jwtauth.signingkey" {
                   v = substr($0, index($0, "=") + 1) } END { print v }')
[ -z "$key" ] || export DRIVER_SIGNING_KEY="$key"
args=(--user "$1" --project "${2:-default}" --type "${3:-user}" --expire "${4:-86400}")
# A terminal would wait without a word for a user who forgot the variable: say what is read, and read
# it without echo. Without a terminal the tool reads the line itself.
if [ -z "${DRIVER_SIGNING_KEY:-}" ] && [ -t 0 ]; then
  # read's own prompt comes once the echo is off
  IFS= read -rs -p "token.sh: no signing key in DRIVER_SIGNING_KEY or App.JWTAuth.SigningKey (set one, or give\
 the key on standard input); type it here (not shown), then Enter: " key || true
  echo >&2
  # an empty line: the tool says what it needs
  [ -n "$key" ] || exec "$tool" "${args[@]}" </dev/null
  export DRIVER_SIGNING_KEY="$key"
fi
exec "$tool" "${args[@]}"
