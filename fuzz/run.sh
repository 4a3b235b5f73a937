#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer), replays
# the saved crash inputs in fuzz/regressions, then fuzzes each target for SECONDS seconds of
# wall time, starting from the seed corpus in fuzz/seeds. Fails on the first crash, leak,
# timeout or out-of-memory; libFuzzer then leaves the input as crash-*/timeout-*/oom-* in
# artifacts/TARGET/ under the build directory.
#
# usage: fuzz/run.sh SECONDS [PARALLEL [TARGET...]]
#   PARALLEL > 1 runs each target as that many worker processes (libFuzzer's fork mode), so
#   its CPU time is about PARALLEL x SECONDS. TARGETs: decoder roundtrip determinism ultra files push (all).
# env:   MORVEL_FUZZ_BUILD  build directory (default build-fuzz in the project)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [PARALLEL [TARGET...]]}
parallel=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder roundtrip determinism ultra files push)
build=${MORVEL_FUZZ_BUILD:-$root/build-fuzz}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -DMORVEL_FUZZ=ON -DMORVEL_TESTS=OFF -DMORVEL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

# The decoder window may be as large as 320 MB (calloc: only touched pages count), and the
# round-trip targets keep an encoder per level, whose tables take 110 MB together (64 MB of
# them at level 4); each process peaks at about 400 MB.
common=(-rss_limit_mb=2560 -timeout=10 -print_final_stats=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

for t in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$t
  case $t in
    decoder) maxLen=65536; seedDir=$root/fuzz/seeds/decoder; regDir=$root/fuzz/regressions/decoder ;;
    files) maxLen=65536; seedDir=$root/fuzz/seeds/decoder; regDir=$root/fuzz/regressions/decoder ;;
    push) maxLen=65536; seedDir=$root/fuzz/seeds/push; regDir=$root/fuzz/regressions/push ;;
    roundtrip|determinism) maxLen=262144; seedDir=$root/fuzz/seeds/roundtrip; regDir=$root/fuzz/regressions/roundtrip ;;
    # The option byte and the 32 KB the ultra target codes: longer inputs would only give
    # the mutator bytes that change nothing.
    ultra) maxLen=32769; seedDir=$root/fuzz/seeds/roundtrip; regDir=$root/fuzz/regressions/roundtrip ;;
    *) echo "unknown target $t" >&2; exit 1 ;;
  esac
  if compgen -G "$regDir/*" >/dev/null; then
    echo "== $t: replaying $(find "$regDir" -type f | wc -l) saved inputs"
    "$exe" "${common[@]}" "$regDir"/* >/dev/null 2>&1 || { echo "== $t: a saved input fails again"; "$exe" "$regDir"/*; exit 1; }
  fi
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  log=$build/fuzz-$t.log
  echo "== $t: fuzzing ${seconds}s x $parallel (log $log)"
  mode=()
  [ "$parallel" -gt 1 ] && mode=(-fork="$parallel")
  if ! "$exe" "${common[@]}" "${mode[@]}" -max_len=$maxLen -max_total_time="$seconds" \
        -artifact_prefix="$artifacts/" "$corpus" "$seedDir" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== $t: FAILED; the reproducer is in $artifacts"
    exit 1
  fi
  grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
done
