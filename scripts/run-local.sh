#!/usr/bin/env bash
# Starts the local servers, builds the service and runs it against them with configs/local.yaml.
#   scripts/run-local.sh [preset]      (preset: debug by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-debug}
cd "$here"
scripts/services.sh start
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target driver
# a fresh signing key per run, never written to a file; dotted names need env(1)
key=$(openssl rand -hex 32)
exec env "App.JWTAuth.SigningKey=$key" "build/$preset/cmd/driver/driver" -c configs/local.yaml
