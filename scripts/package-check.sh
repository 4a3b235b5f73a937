#!/usr/bin/env bash
# Builds the four Debian packages (morvel, libmorvel3, libmorvel-dev, python3-morvel) with CPack, checks
# their control data and file lists, runs lintian on them, unpacks them into a scratch root
# with dpkg -x, and there runs the packaged program on a round trip and builds and runs a
# consumer of each library: the C++ and C consumers of tests/install through the CMake
# package (shared library), and the C consumer through pkg-config (shared and static).
#
# Usage: scripts/package-check.sh [--install] [BUILD_DIR]
#   BUILD_DIR  where to configure and build (default: a fresh directory under /tmp); the
#              packages and lintian's report (lintian.txt) are left there
#   --install  as root, also install the packages with dpkg -i, run the installed program
#              and consumers built against the installed files, and remove the packages
# Needs, beside what scripts/setup.sh installs: apt-get install dpkg-dev file lintian man-db
set -euo pipefail
cd "$(dirname "$0")/.."
install=0
if [ "${1:-}" = --install ]; then
  install=1
  shift
fi
build=${1:-$(mktemp -d /tmp/morvel-package-build-XXXXXX)}
work=$(mktemp -d /tmp/morvel-package-check-XXXXXX)
trap 'rm -rf "$work"' EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}
for tool in dpkg-buildflags file lintian man pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (apt-get install dpkg-dev file lintian man-db pkg-config)"
done
version=$(sed -n 's/^project(Morvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch

step "build (Release, Debian flags) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DMORVEL_DEBIAN=ON \
  -DMORVEL_TESTS=OFF >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build"; }

step "cpack -G DEB"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
prog="$build/morvel_${version}_$arch.deb"
lib="$build/libmorvel${major}_${version}_$arch.deb"
dev="$build/libmorvel-dev_${version}_$arch.deb"
py="$build/python3-morvel_${version}_$arch.deb"
for deb in "$prog" "$lib" "$dev" "$py"; do
  [ -f "$deb" ] || fail "not built: $deb"
  echo "$(basename "$deb") ($(stat -c %s "$deb") bytes)"
done

step "control data and contents"
# expect DEB FIELD-PATTERN...: each pattern must match a line of the control data.
expect() {
  local deb=$1
  shift
  dpkg-deb --field "$deb" >"$work/control.txt"
  for pattern in "$@"; do
    grep -Eq "^$pattern\$" "$work/control.txt" || { cat "$work/control.txt"; fail "$(basename "$deb"): no '$pattern'"; }
  done
}
common=("Version: $version" "Architecture: $arch" "Maintainer: The Morvel developers <packages@morvel\.dev>")
expect "$prog" "Package: morvel" "Section: utils" "Depends: .*libc6.*" "${common[@]}"
expect "$lib" "Package: libmorvel$major" "Section: libs" "Depends: .*libstdc\+\+6.*" "${common[@]}"
expect "$dev" "Package: libmorvel-dev" "Section: libdevel" "Depends: libmorvel$major \(= $version\)" "${common[@]}"
expect "$py" "Package: python3-morvel" "Section: python" "Depends: .*python3 \(>= 3\.11~\).*" "${common[@]}"
dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./shlibs | grep -q "^libmorvel $major libmorvel$major (>= $version)$" ||
  fail "shlibs of libmorvel$major"
dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./triggers | grep -q "^activate-noawait ldconfig$" || fail "ldconfig trigger"
# contains DEB PATH...: each path must be in the package.
contains() {
  local deb=$1
  shift
  dpkg-deb --contents "$deb" >"$work/contents.txt"
  for f in "$@"; do
    grep -q " \./$f\( -> .*\)\?\$" "$work/contents.txt" || { cat "$work/contents.txt"; fail "$(basename "$deb"): no $f"; }
  done
}
contains "$prog" usr/bin/morvel32 usr/share/man/man1/morvel32.1.gz usr/share/doc/morvel/copyright \
  usr/share/doc/morvel/changelog.gz usr/bin/morvel usr/bin/unmorvel usr/bin/morvelcat \
  usr/share/man/man1/morvel.1.gz usr/share/man/man1/unmorvel.1.gz usr/share/man/man1/morvelcat.1.gz \
  usr/share/bash-completion/completions/morvel usr/share/bash-completion/completions/morvel32 \
  usr/share/bash-completion/completions/unmorvel usr/share/bash-completion/completions/morvelcat
contains "$lib" "$libdir/libmorvel.so.$major" "$libdir/libmorvel.so.$version" \
  "usr/share/doc/libmorvel$major/copyright" "usr/share/doc/libmorvel$major/changelog.gz"
contains "$dev" usr/include/morvel/morvel.h usr/include/morvel/morvel_c.h usr/include/morvel/export.h \
  "$libdir/libmorvel.a" "$libdir/libmorvel.so" "$libdir/pkgconfig/morvel.pc" \
  "$libdir/cmake/Morvel/MorvelConfig.cmake" "$libdir/cmake/Morvel/MorvelTargets.cmake" \
  usr/share/doc/libmorvel-dev/copyright usr/share/doc/libmorvel-dev/changelog.gz
pymodule=usr/lib/python3/dist-packages/morvel
contains "$py" "$pymodule/__init__.py" "$pymodule/_morvel.$(python3 -c 'import sysconfig; print(sysconfig.get_config_var("SOABI"))').so" \
  usr/share/doc/python3-morvel/copyright usr/share/doc/python3-morvel/changelog.gz
echo "fields and files OK"

step "lintian"
# Every tag, down to the informational and pedantic ones; errors fail the check.
lintian --info --display-info --pedantic --display-experimental --show-overrides "$prog" "$lib" "$dev" "$py" \
  >"$build/lintian.txt" 2>&1 || true
grep -v "^running with root privileges" "$build/lintian.txt" || true
! grep -q "^E: " "$build/lintian.txt" || fail "lintian reports errors"
echo "lintian: $(grep -c "^E: " "$build/lintian.txt") errors, $(grep -c "^W: " "$build/lintian.txt") warnings"

step "dpkg -x into a scratch root"
root="$work/root"
for deb in "$prog" "$lib" "$dev" "$py"; do dpkg -x "$deb" "$root"; done
sample="$work/sample"
mkdir -p "$sample"
{
  cat README.md
  cat "$root/usr/bin/morvel32"
  seq 1 300000
} >"$sample/notes.txt"
(
  cd "$sample"
  "$root/usr/bin/morvel32" -m2 notes.txt notes.qvz >/dev/null
  "$root/usr/bin/morvel32" notes.qvz notes.out >/dev/null
  cmp notes.txt notes.out || fail "packaged morvel32: round trip differs"
  "$build/morvel32" -m2 notes.txt build.qvz >/dev/null
  cmp notes.qvz build.qvz || fail "packaged and built morvel32 differ"
  # The everyday program and its links: the same bytes as morvel32 with the level's options.
  "$root/usr/bin/morvel" -k -4 notes.txt
  "$build/morvel32" -m2 --check notes.txt check.qvz >/dev/null
  cmp notes.txt.qvz check.qvz || fail "packaged morvel -4 and morvel32 -m2 --check differ"
  "$root/usr/bin/morvelcat" notes.txt.qvz | cmp - notes.txt || fail "packaged morvelcat differs"
  rm notes.txt
  "$root/usr/bin/unmorvel" notes.txt.qvz || fail "packaged unmorvel failed"
  cmp notes.txt notes.out || fail "packaged unmorvel differs"
)
echo "program round trip OK: $(stat -c %s "$sample/notes.txt") -> $(stat -c %s "$sample/notes.qvz") bytes"
# The packaged module writes the packaged program's file and reads it back.
(cd "$sample" && PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c '
import morvel, sys
data = open("notes.txt", "rb").read()
assert morvel.compress(data, level=2, name="notes.txt") == open("notes.qvz", "rb").read()
assert morvel.decompress(open("notes.qvz", "rb").read()) == data
') || fail "packaged Python module"
echo "Python module OK"
for page in morvel32 morvel; do
  warnings=$(man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warnings in $page.1: $warnings"
done
echo "manual pages OK"

# consumers PREFIX PKG_CONFIG_ENV...: builds the consumer project of tests/install against
# the Morvel under PREFIX, and the C consumer with pkg-config (shared and static), and runs
# the ones that use the shared library, libmorvel.so.3, and the static one.
consumers() {
  local prefix=$1 out=$2
  shift 2
  cmake -S tests/install -B "$out" -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" ||
    { cat "$work/consumer.log"; fail "consumer configure"; }
  cmake --build "$out" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
  # The inner shell expands the pkg-config calls, unquoted so that their flags are words.
  # shellcheck disable=SC2016,SC2046
  env "$@" sh -c 'cc -std=c99 -pedantic-errors -Wall -Wextra -Werror $(pkg-config --cflags morvel) "$1" -o "$2" \
      $(pkg-config --libs morvel) &&
    cc -std=c99 -pedantic-errors $(pkg-config --cflags morvel) "$1" -o "$3" -Wl,-Bstatic -lmorvel -Wl,-Bdynamic \
      $(pkg-config --static --libs-only-L --libs-only-l morvel | sed "s/-lmorvel\b//")' \
    sh "$PWD/tests/install/consumer.c" "$out/pc_c_consumer" "$out/pc_c_consumer_static" ||
    fail "pkg-config C consumers"
  readelf -d "$out/pc_c_consumer" | grep -q "NEEDED.*libmorvel\.so\.$major" || fail "pkg-config consumer not shared"
  ! readelf -d "$out/pc_c_consumer_static" | grep -q "libmorvel" || fail "static pkg-config consumer links libmorvel.so"
  (
    cd "$sample"
    export LD_LIBRARY_PATH=${CONSUMER_LIBRARY_PATH:-}
    "$out/morvel_consumer" notes.txt
    "$out/morvel_c_consumer" notes.txt
    "$out/pc_c_consumer" notes.txt
    "$out/pc_c_consumer_static" notes.txt
    "$out/morvel_plugin_host"
  ) || fail "consumer run"
  cmp "$sample/notes.txt.lib.qvz" "$sample/build.default.qvz" || fail "library and program outputs differ"
}
(cd "$sample" && "$build/morvel32" notes.txt build.default.qvz >/dev/null)

step "consumers against the scratch root"
CONSUMER_LIBRARY_PATH="$root/$libdir" consumers "$root/usr" "$work/consumer" \
  PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig"

if [ "$install" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "--install needs root"
  step "dpkg -i, run, dpkg -r"
  dpkg -i "$prog" "$lib" "$dev" "$py"
  (cd "$sample" && /usr/bin/morvel32 -t notes.qvz >/dev/null) || fail "installed morvel32 -t"
  man -w morvel32
  man -w morvel
  man -w unmorvel
  (cd "$sample" && /usr/bin/unmorvel -t notes.txt.qvz) || fail "installed unmorvel -t"
  ldconfig -p | grep -q "libmorvel\.so\.$major " || fail "libmorvel.so.$major is not in the loader's cache"
  rm -f "$sample"/notes.txt.*
  consumers /usr "$work/consumer-installed"
  python3 -c 'import morvel; assert morvel.decompress(morvel.compress(b"x" * 1000)) == b"x" * 1000' ||
    fail "installed Python module"
  dpkg -r python3-morvel libmorvel-dev "libmorvel$major" morvel
fi
echo "package check OK"
