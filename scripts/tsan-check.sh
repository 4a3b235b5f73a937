#!/usr/bin/env bash
# tsan-check.sh [BUILD_DIR]
#
# Builds the tests with ThreadSanitizer and runs the ones that use several threads (the
# pipeline's own tests, the decompression writer's, and the fixed-output and round-trip
# tests, which compress with as many threads as help, and the library calls and objects
# (whose pushed streams run on a thread of their own), and two of the ultra mode's segment
# tests, whose segments are parsed on a pool of threads (20 s; all of them take 5 min); not those
# that compare with the program, which is far too slow under the sanitizer at --ultra).
# Any data race fails the run. About
# six minutes on a loaded 15-processor machine, a third of it the pipeline test.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$dir" -j"$jobs" --target morvel_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$dir/tests/morvel_tests" --gtest_filter='Pipeline.*:*/PipelineThreads.*:DecodeWriter.*:OutputHash*:Inputs/RoundTripTest.*:ApiTest.*:ContextsTest.*:UltraSegments.MatchesReachBack*:UltraSegments.Dropped*-ApiTest.*ProgramOutput:ApiTest.MessagesAreTheProgramsOutput'
