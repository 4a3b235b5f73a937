#!/usr/bin/env bash
# cross-test.sh [WORK_DIR]
#
# Builds Morvel for s390x, a big-endian machine, with the portable C++ coder (the x86-64
# assembly has no place there), and runs its test suite under qemu-user: the files it writes
# and reads must be the very bytes of a little-endian build (the output hash, golden and
# fixture tests check them). GoogleTest is built for s390x from the sources Debian ships in
# /usr/src/googletest. Needs g++-s390x-linux-gnu, libc6-dev-s390x-cross and qemu-user
# (scripts/setup.sh --cross installs them). Under emulation the suite takes far longer than
# natively; ctest's arguments may be given in MORVEL_CROSS_CTEST (e.g. "-R OutputHash").
#
# env: MORVEL_JOBS  parallel build and test jobs (default: the processors available)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-s390x}
jobs=${MORVEL_JOBS:-$(nproc)}
for tool in s390x-linux-gnu-g++ qemu-s390x; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup.sh --cross installs it" >&2; exit 2; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
extra=$work/extra
export MORVEL_CROSS_EXTRA=$extra
# No host library may be found through pkg-config: only what the cross prefixes hold.
export PKG_CONFIG_LIBDIR=$extra/lib/pkgconfig
toolchain=$root/cmake/s390x-toolchain.cmake

if [ ! -f "$extra/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for s390x"
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$extra" >/dev/null
  cmake --build "$work/googletest" -j"$jobs" >/dev/null
  cmake --install "$work/googletest" >/dev/null
fi
# The checksum uses xxhash through its header alone, which is the same on every machine.
mkdir -p "$extra/include"
cp /usr/include/xxhash.h "$extra/include/"

echo "== Morvel for s390x"
build=$work/morvel
# No Python module: it would need an s390x interpreter and its headers, and it adds nothing
# about byte order that the library's own tests do not show.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DMORVEL_PORTABLE_CODER=ON -DMORVEL_WERROR=ON -DMORVEL_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$jobs"
# The tests start the programs and the block lister themselves; on this host they run
# through the emulator, so each is put behind a two-line script of the same name.
for program in "$build/morvel32" "$build/morvel" "$build/tests/morvel_block_list"; do
  if ! grep -q '^#!' "$program"; then
    mv "$program" "$program.s390x"
    printf '#!/bin/sh\nexec qemu-s390x -L /usr/s390x-linux-gnu "%s" "$@"\n' "$program.s390x" >"$program"
    chmod +x "$program"
  fi
done
# The install check and the README examples build consumers with the host's tools, and the
# scripts' lint does not depend on the machine: those stay with the native builds. Some
# tests look at the process rather than the bytes, and under the emulator see the emulator's:
# an address-space limit (qemu reserves its own), pages resident after prefaulting (mincore
# as qemu answers it) and the count of the process's threads (qemu's own threads come and go).
skip='install_consumer|readme_.*|shellcheck|Faults.TooLittleMemoryIsReported'
skip+='|LzEngine.PrefaultingInSharesMapsEveryPageAndChangesNoByte'
skip+='|Pipeline.DroppedMidRunEndsItsThreadsAndTheContextIsUsableAgain|Pipeline.StoppedFileRunsLeaveNoThread'
skip+='|Pipeline.StopsWhenTheOutputFailsAndLeavesNoThread|DecodeWriter.FailingOutputStopsTheRun'
skip+='|DecodeWriter.SameOutcomeAsOneThread'
# Tests that bound a run's time allow for the emulator's pace.
export MORVEL_TEST_SLOWDOWN=10
# shellcheck disable=SC2086  # ctest's own arguments, as words
ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "^($skip)\$" ${MORVEL_CROSS_CTEST:-}
