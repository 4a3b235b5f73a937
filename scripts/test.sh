#!/usr/bin/env bash
# Builds Morvel three times (optimised; with AddressSanitizer + UndefinedBehaviorSanitizer;
# optimised with the portable C++ coder instead of the x86-64 assembly) and runs the whole
# test suite on each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
# The portable coder must write and read the same bytes as the assembly one.
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DMORVEL_PORTABLE_CODER=ON >/dev/null
cmake --build build-portable -j"$jobs"
ctest --test-dir build-portable --output-on-failure -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"
# A short fuzzing pass (clang, libFuzzer): the saved crash inputs, then each target for 20 s.
fuzz/run.sh 20
