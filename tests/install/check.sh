#!/usr/bin/env bash
# Installs a Morvel build into a scratch prefix, checks what was installed, builds the
# consumer project against it with find_package(Morvel), and compares the consumer's
# compressed file with the installed program's for the same input and name.
# Usage: check.sh BUILD_DIR SCRATCH_DIR [cmake arguments for the consumer ...]
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch/work"
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
for f in bin/morvel32 include/morvel/morvel.h share/man/man1/morvel32.1; do
  [ -e "$prefix/$f" ] || { echo "FAIL not installed: $f"; exit 1; }
done
ls "$prefix"/lib*/libmorvel.a "$prefix"/lib*/cmake/Morvel/MorvelConfig.cmake \
   "$prefix"/lib*/cmake/Morvel/MorvelConfigVersion.cmake >/dev/null

# A fresh configure sees nothing of the Morvel tree but the installed prefix.
cmake -S "$here" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }

# Input: the installed program and header, some text, and a stretch of repeated bytes.
cd "$scratch/work"
{ cat "$prefix/bin/morvel32" "$prefix/include/morvel/morvel.h"; seq 1 20000; head -c 70000 /dev/zero; } > sample.bin
"$scratch/build/morvel_consumer" sample.bin
"$prefix/bin/morvel32" sample.bin sample.prog.qvz >/dev/null
cmp sample.prog.qvz sample.bin.lib.qvz
"$prefix/bin/morvel32" sample.bin.lib.qvz sample.prog.out >/dev/null
cmp sample.bin sample.prog.out
echo "install check OK: $(stat -c %s sample.bin) bytes -> $(stat -c %s sample.prog.qvz) bytes"
