#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its control data and file list, unpacks it
# into a scratch root with dpkg -x, runs the packaged morvel32 on a round trip, builds the
# consumer project of tests/install against the unpacked library, and checks the packaged
# manual page.
#
# Usage: scripts/package-check.sh [BUILD_DIR]
#   BUILD_DIR  where to configure and build (default: a fresh directory under /tmp)
#   MORVEL_PACKAGE_INSTALL=1  as root, also install the package with dpkg -i, run the
#              installed program and remove the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=${1:-$(mktemp -d /tmp/morvel-package-build-XXXXXX)}
work=$(mktemp -d /tmp/morvel-package-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}

step "build (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF >"$work/configure.log"
cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }

step "cpack -G DEB"
rm -f "$build"/morvel_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/morvel_*.deb)
echo "$deb ($(stat -c %s "$deb") bytes)"

step "control data and contents"
dpkg-deb --info "$deb" | tee "$work/info.txt"
version=$(sed -n 's/^project(Morvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
grep -q "^ Package: morvel$" "$work/info.txt" || fail "package name"
grep -q "^ Version: $version$" "$work/info.txt" || fail "version $version"
grep -q "^ Architecture: $(dpkg --print-architecture)$" "$work/info.txt" || fail "architecture"
grep -q "^ Depends: .*libc6" "$work/info.txt" || fail "dependencies"
dpkg-deb --contents "$deb" | tee "$work/contents.txt"
for f in ./usr/bin/morvel32 ./usr/share/man/man1/morvel32.1 ./usr/include/morvel/morvel.h \
         ./usr/lib/libmorvel.a ./usr/lib/cmake/Morvel/MorvelConfig.cmake \
         ./usr/lib/cmake/Morvel/MorvelConfigVersion.cmake ./usr/lib/cmake/Morvel/MorvelTargets.cmake; do
  grep -q " $f\$" "$work/contents.txt" || fail "missing from the package: $f"
done
grep -q "rwxr-xr-x root/root .* ./usr/bin/morvel32$" "$work/contents.txt" || fail "morvel32 mode or owner"

step "dpkg -x into a scratch root"
root="$work/root"
dpkg -x "$deb" "$root"
sample="$work/sample"
mkdir -p "$sample"
cp README.md "$sample/notes.txt"
cat "$root/usr/bin/morvel32" >>"$sample/notes.txt"
(
  cd "$sample"
  "$root/usr/bin/morvel32" -m2 notes.txt notes.qvz | tail -c 300
  echo
  "$root/usr/bin/morvel32" notes.qvz notes.out | tail -c 300
  echo
  cmp notes.txt notes.out || fail "packaged morvel32: round trip differs"
  # Same bytes as the program of the build tree.
  "$build/morvel32" -m2 notes.txt build.qvz >/dev/null
  cmp notes.qvz build.qvz || fail "packaged and built morvel32 differ"
  set +e
  "$root/usr/bin/morvel32" -q >/dev/null
  [ $? -eq 1 ] || fail "exit status of an unknown option"
  set -e
)
echo "round trip OK: $(stat -c %s "$sample/notes.txt") -> $(stat -c %s "$sample/notes.qvz") bytes"

step "consumer project against the unpacked library"
cmake -S tests/install -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "consumer configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
(cd "$sample" && "$work/consumer/morvel_consumer" notes.txt) || fail "consumer run"
(cd "$sample" && "$root/usr/bin/morvel32" notes.txt default.qvz >/dev/null)
cmp "$sample/notes.txt.lib.qvz" "$sample/default.qvz" || fail "library and program outputs differ"

step "manual page"
command -v man >/dev/null || fail "man is not installed (apt-get install man-db)"
warnings=$(man --warnings -l "$root/usr/share/man/man1/morvel32.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warnings: $warnings"
echo "no warnings"

if [ "${MORVEL_PACKAGE_INSTALL:-0}" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "MORVEL_PACKAGE_INSTALL=1 needs root"
  step "dpkg -i, run, dpkg -r"
  dpkg -i "$deb"
  (
    cd "$sample"
    /usr/bin/morvel32 -t notes.qvz | tail -c 120
    echo
  )
  man -w morvel32
  dpkg -r morvel
fi
echo "package check OK"
