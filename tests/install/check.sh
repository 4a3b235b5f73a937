#!/usr/bin/env bash
# Installs a Morvel build into a scratch prefix and uses it from outside the tree the ways a
# user would: the CMake package (shared, static, and the static library inside a shared
# object of the consumer's own), pkg-config with the shared library, and checks that the
# shared library exports the public API alone. The consumer's compressed file is compared
# with the installed program's for the same input and name.
# Usage: check.sh BUILD_DIR SCRATCH_DIR [cmake arguments for the consumer ...]
# CC, CXX and MORVEL_CONSUMER_FLAGS (compiler and linker flags, e.g. a sanitizer's) serve the
# consumers built by hand.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch/work"
prefix="$scratch/prefix"
cxx=${CXX:-c++}
cc=${CC:-cc}
read -r -a flags <<<"${MORVEL_CONSUMER_FLAGS:-}"
fail() {
  echo "FAIL $*"
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
for f in bin/morvel32 include/morvel/morvel.h include/morvel/morvel_c.h include/morvel/export.h include/morvel/version.h \
         share/man/man1/morvel32.1.gz; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
libdir=.
for lib in "$prefix"/lib*/libmorvel.a "$prefix"/lib/*/libmorvel.a; do
  if [ -e "$lib" ]; then libdir=$(dirname "$lib"); break; fi
done
for f in libmorvel.a libmorvel.so libmorvel.so.3 pkgconfig/morvel.pc cmake/Morvel/MorvelConfig.cmake \
         cmake/Morvel/MorvelConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done
so="$libdir/libmorvel.so.3"
readelf -d "$so" | grep -q "SONAME.*\[libmorvel\.so\.3\]" || fail "SONAME of $so"

# The dynamic symbol table holds the public API and nothing else: functions of
# morvel::api (C++) and morvel_ (C), with the C++ classes' type information if any.
nm -D --defined-only "$so" | c++filt >"$scratch/exports.txt"
stray=$(awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$scratch/exports.txt" |
  grep -Ev '^(morvel::api::|morvel_[a-z_]+$|(typeinfo|typeinfo name|vtable) for morvel::api::)' || true)
[ -z "$stray" ] || fail "exported beyond the API: $stray"
grep -q " morvel::api::encodeBuffer(" "$scratch/exports.txt" || fail "encodeBuffer is not exported"
grep -q " morvel_encode_buffer$" "$scratch/exports.txt" || fail "morvel_encode_buffer is not exported"
for sym in " morvel::api::Encoder::update(" " morvel::api::Decoder::update(" " morvel_encoder_update$" \
           " morvel_decoder_update$" " morvel_decoder_trailing$" " morvel_encode_bound$"; do
  grep -q "$sym" "$scratch/exports.txt" || fail "not exported: $sym"
done
echo "exports: $(wc -l <"$scratch/exports.txt") symbols, all in the API"

# A fresh configure sees nothing of the Morvel tree but the installed prefix.
cmake -S "$here" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
readelf -d "$scratch/build/morvel_consumer" | grep -q "NEEDED.*libmorvel\.so\.3" ||
  fail "Morvel::morvel does not link the shared library"
! readelf -d "$scratch/build/morvel_consumer_static" | grep -q "libmorvel" ||
  fail "Morvel::morvel_static links the shared library"
# MORVEL_USE_STATIC_LIBS turns Morvel::morvel into the static library.
cmake -S "$here" -B "$scratch/build-static" -DCMAKE_PREFIX_PATH="$prefix" -DMORVEL_USE_STATIC_LIBS=ON "$@" \
  >"$scratch/configure-static.log" || { cat "$scratch/configure-static.log"; exit 1; }
cmake --build "$scratch/build-static" --target morvel_consumer >"$scratch/build-static.log" 2>&1 ||
  { cat "$scratch/build-static.log"; exit 1; }
! readelf -d "$scratch/build-static/morvel_consumer" | grep -q "libmorvel" ||
  fail "Morvel::morvel with MORVEL_USE_STATIC_LIBS links the shared library"
! readelf -d "$scratch/build/libmorvel_plugin.so" | grep -q "NEEDED.*libmorvel" ||
  fail "the plugin links the shared library instead of carrying the static one"

# pkg-config, as a build system other than CMake would use it; -lmorvel finds the shared library.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --variable=prefix morvel)" = "$prefix" ] || fail "morvel.pc prefix"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "${flags[@]}" -DMORVEL_PACKAGE_VERSION="\"$(pkg-config --modversion morvel)\"" \
  $(pkg-config --cflags morvel) "$here/consumer.cpp" -o "$scratch/pc_consumer" $(pkg-config --libs morvel)
readelf -d "$scratch/pc_consumer" | grep -q "NEEDED.*libmorvel\.so\.3" || fail "pkg-config consumer is not linked shared"
# The C consumer as plain C99, shared; and static, where Libs.private brings the C++ runtime.
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" $(pkg-config --cflags morvel) \
  "$here/consumer.c" -o "$scratch/pc_c_consumer" $(pkg-config --libs morvel)
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" $(pkg-config --cflags morvel) \
  "$here/consumer.c" -o "$scratch/pc_c_consumer_static" "$libdir/libmorvel.a" \
  $(pkg-config --static --libs-only-l morvel | sed 's/-lmorvel//')
! readelf -d "$scratch/pc_c_consumer_static" | grep -q "libmorvel" || fail "static C consumer links the shared library"

# Input: the installed program and header, some text, and a stretch of repeated bytes.
cd "$scratch/work"
{ cat "$prefix/bin/morvel32" "$prefix/include/morvel/morvel.h"; seq 1 300000; head -c 70000 /dev/zero; } > sample.bin
"$prefix/bin/morvel32" sample.bin sample.prog.qvz >/dev/null
"$prefix/bin/morvel32" sample.prog.qvz sample.prog.out >/dev/null
cmp sample.bin sample.prog.out
for consumer in "$scratch/build/morvel_consumer" "$scratch/build/morvel_consumer_static" "$scratch/pc_consumer"; do
  rm -f sample.bin.lib.qvz sample.bin.lib.out
  LD_LIBRARY_PATH="$libdir" "$consumer" sample.bin
  cmp sample.prog.qvz sample.bin.lib.qvz
done
for consumer in "$scratch/build/morvel_c_consumer" "$scratch/pc_c_consumer" "$scratch/pc_c_consumer_static"; do
  rm -f sample.bin.c.qvz sample.bin.c.out
  LD_LIBRARY_PATH="$libdir" "$consumer" sample.bin
done
cmp sample.bin sample.bin.c.out
"$scratch/build/morvel_plugin_host"
# The Python module, when the build has one: installed beside the libraries, it writes the
# installed program's file.
if [ -d "$prefix/lib/python3/dist-packages/morvel" ]; then
  PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import morvel
data = open("sample.bin", "rb").read()
assert morvel.compress(data, name="sample.bin") == open("sample.prog.qvz", "rb").read()
assert morvel.decompress(open("sample.prog.qvz", "rb").read()) == data
' || fail "the installed Python module"
  echo "Python module OK"
fi
echo "install check OK: $(stat -c %s sample.bin) bytes -> $(stat -c %s sample.prog.qvz) bytes"
