#!/usr/bin/env bash
# Runs one fuzz target under the fuzz preset (clang-14, libFuzzer, ASan and UBSan).
#   scripts/fuzz.sh TARGET [SECONDS]     e.g. scripts/fuzz.sh fuzz_json_value 600
#   scripts/fuzz.sh --list               the targets there are
# The committed corpus of the target seeds the run; what the run adds stays in build/fuzz/work/TARGET,
# inputs that fail are written to build/fuzz/artifacts/TARGET/ (copy them into the committed corpus once
# fixed). A run ends at the first crash, leak or input slower than FUZZ_TIMEOUT seconds (default 1).
# FUZZ_JOBS (default 1) parallel runs; the machine is shared, so keep it small. Extra libFuzzer flags
# go after the seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

corpus_of() {
  find "$root" -path "$root/build" -prune -o -type d -path "*/fuzz/corpus/$1" -print | head -n 1
}

if [ "${1:-}" = "--list" ]; then
  find "$root" -path "$root/build" -prune -o -type d -path '*/fuzz/corpus/*' -print | sed 's|.*/||' | sort
  exit 0
fi
if [ $# -lt 1 ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))

# the fuzzing tools are not part of the ordinary build, so they are installed here when missing
need=()
for p in clang-14 libfuzzer-14-dev libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages ${need[*]}; install them as root (scripts/install-deps.sh --fuzz)" >&2
    exit 1
  fi
  bash scripts/install-deps.sh --fuzz
fi

seeds=$(corpus_of "$target")
if [ -z "$seeds" ]; then
  echo "fuzz: no target $target (see scripts/fuzz.sh --list)" >&2
  exit 2
fi
dict=$(dirname "$(dirname "$seeds")")/$target.dict

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target" -j "${FUZZ_BUILD_JOBS:-3}"

work=build/fuzz/work/$target
artifacts=build/fuzz/artifacts/$target
mkdir -p "$work" "$artifacts"
args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-1}" -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$artifacts/")
[ -f "$dict" ] && args+=(-dict="$dict")
jobs=${FUZZ_JOBS:-1}
if [ "$jobs" -gt 1 ]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
# freed memory stays with the process: giving it back to the system stalls a loaded machine for seconds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:allocator_release_to_os_interval_ms=-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz: $target for ${seconds}s, seeds $seeds${dict:+, dictionary $(basename "$dict")}"
exec "build/fuzz/$(dirname "${seeds#"$root"/}" | sed 's|/fuzz/corpus$||')/$target" "${args[@]}" "$@" "$work" "$seeds"
