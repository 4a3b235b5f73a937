#!/usr/bin/env bash
# The long damaged-file sweep: the DamagedSweep tests with every cut length of every file and
# thousands of single-byte and single-bit changes, each decoded by the real program (also of
# files written with --check, which must never restore other bytes with exit 0), the
# tests running side by side. Prints the outcomes by kind for each file. About 48,000 runs:
# some 4 minutes in a Release build, some 40 with the sanitizers.
# usage: scripts/damaged-sweep.sh [BUILD_DIR]   (default: build, configured as Release if
#        absent; give a -DMORVEL_SANITIZE=ON build directory to sweep the sanitizer program)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target morvel_tests >/dev/null
tests=$("$build/tests/morvel_tests" --gtest_list_tests --gtest_filter='DamagedSweep.*' | sed -n 's/^  //p')
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)
pids=()
for t in $tests; do
  MORVEL_DAMAGED_SWEEP=full ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    "$build/tests/morvel_tests" --gtest_filter="DamagedSweep.$t" >"$logs/$t" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in $tests; do
  grep -v -E '^\[ +(RUN|OK) +\]|^Running main|^Note: Google Test filter|^\[-+\]|^\[=+\]|^$' "$logs/$t" || true
done
echo "sweep took $(( $(date +%s) - start )) s; $([ $status -eq 0 ] && echo "all runs passed" || echo FAILED)"
exit $status
