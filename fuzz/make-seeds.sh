#!/usr/bin/env bash
# Rebuilds the seed corpora in fuzz/seeds from small synthetic inputs of every block type:
#   seeds/decoder    files compressed by morvel32 (LZ, stored, x86, every delta stride the
#                    analyzer picks, the end block alone) at several options, some with
#                    --check, and literal-only
#                    files written through the library (no compressor run produces those);
#   seeds/roundtrip  an option byte (see fuzz_common.h) followed by a raw input.
# usage: fuzz/make-seeds.sh [BUILD_DIR]   (default build-fuzz; any build with morvel32 and
#        morvel_make_seeds, e.g. one configured with -DMORVEL_FUZZ=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-fuzz}" && pwd)
seeds=$root/fuzz/seeds
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rm -rf "$seeds/decoder" "$seeds/roundtrip"
mkdir -p "$seeds/decoder" "$seeds/roundtrip" "$tmp/raw"
"$build/fuzz/morvel_make_seeds" "$tmp/raw" "$seeds/roundtrip" "$seeds/decoder"

# Short relative names keep the stored name short. The mixed input holds every block type;
# it goes through all levels and -fo, the others through the default level.
cd "$tmp/raw"
for f in *; do
  "$build/morvel32" "$f" "$seeds/decoder/$f.qvz" >/dev/null
done
# Files that carry a checksum, so that the decoder target verifies one.
for f in mixed text random; do
  "$build/morvel32" --check "$f" "$seeds/decoder/$f-check.qvz" >/dev/null
done
# And written through a pipe, so that the checksum is in the trailer after the chunks.
for f in mixed text; do
  "$build/morvel32" --quiet --check - - <"$f" | cat >"$seeds/decoder/$f-trailer.qvz"
done
for opt in -m0 -m2 -m3 -mx -fo --ultra; do
  "$build/morvel32" "$opt" mixed "$seeds/decoder/mixed$opt.qvz" >/dev/null
  "$build/morvel32" "$opt" text "$seeds/decoder/text$opt.qvz" >/dev/null
done
du -sh "$seeds/decoder" "$seeds/roundtrip"

# The push decoder's seeds: each decoder seed behind two bytes that choose the piece sizes
# and the output room (see push_fuzzer.cpp), spread over the patterns.
rm -rf "$seeds/push"
mkdir -p "$seeds/push"
i=0
for f in "$seeds/decoder"/*; do
  { printf '%b%b' "\\0$(printf %03o $(( (i * 37) % 256 )))" "\\0$(printf %03o $(( (i * 53 + 7) % 256 )))"; cat "$f"; } \
    >"$seeds/push/$(basename "$f")"
  i=$((i + 1))
done
