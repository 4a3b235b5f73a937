#!/usr/bin/env bash
# Builds Morvel four times (optimised with g++; the same with clang++; optimised with the
# portable C++ coder instead of the x86-64 assembly; with AddressSanitizer +
# UndefinedBehaviorSanitizer), every warning an error, and runs the whole test suite on each;
# then a short fuzzing pass.
#
# env: MORVEL_JOBS  parallel build and test jobs (default: the processors available)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MORVEL_JOBS:-$(nproc)}

# suite DIR [CMAKE OPTION...]: configure, build and test one build directory.
suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DMORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

suite build -DCMAKE_BUILD_TYPE=Release
# A second compiler finds what the first lets pass, and must make the same bytes.
CC=clang CXX=clang++ suite build-clang -DCMAKE_BUILD_TYPE=Release
# The portable coder must write and read the same bytes as the assembly one.
suite build-portable -DCMAKE_BUILD_TYPE=Release -DMORVEL_PORTABLE_CODER=ON
ASAN_OPTIONS=detect_leaks=1 suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_SANITIZE=ON
# A short fuzzing pass (clang, libFuzzer): the saved crash inputs, then each target for 20 s.
fuzz/run.sh 20
