#!/usr/bin/env bash
# Round trip of a 5 GB input, run by hand (not part of ctest): the input is made of sparse
# zeros, then real files, then incompressible bytes, so that the compressed file itself
# passes 4 GB and its chunk offsets need 64 bits. Reports time and peak memory (RSS) of
# compression and decompression, the sizes, and whether the round trip is exact. Peak
# memory must not grow with the input: it stays at window + match finder tables + a few MB.
#
# Usage: scripts/scale-test.sh [program] [corpus-dir]
#   program     the morvel32 to test (default: build/morvel32)
#   corpus-dir  real files to put after the zeros (default: $MORVEL_CORPUS_DIR, else none)
# Environment:
#   SCALE_DIR       where the three big files go (default: $TMPDIR or /tmp); ~15 GB free needed
#   SCALE_ZERO_MB   sparse zeros at the start (default 256)
#   SCALE_REAL_MB   how much of the corpus to use at most (default 256)
#   SCALE_NOISE_MB  incompressible bytes at the end (default 4608, i.e. 4.5 GB)
#   SCALE_OPTIONS   compression options (default: none, i.e. -m1 and a 64 MB window)
#
# Measured (Release, 5,349,273,949-byte input, compressed file 4.9 GB):
#   default   compression 1:42, 87 MB peak; decompression 0:38, 70 MB peak
#   -d9 -m2   compression 2:38, 423 MB peak; decompression 0:32, 326 MB peak
# i.e. window + tables (16 MB or 96 MB bucket table, 1 MB direct table) + about 5 MB; a
# 61 MB input at default options peaks at 85 MB.
set -euo pipefail
cd "$(dirname "$0")/.."

program=$(realpath "${1:-build/morvel32}")
corpus=${2:-${MORVEL_CORPUS_DIR:-}}
zeroMb=${SCALE_ZERO_MB:-256}
realMb=${SCALE_REAL_MB:-256}
noiseMb=${SCALE_NOISE_MB:-4608}
read -r -a options <<<"${SCALE_OPTIONS:-}"

[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time) for peak memory" >&2; exit 1; }

work=$(mktemp -d "${SCALE_DIR:-${TMPDIR:-/tmp}}/morvel-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$work/input
packed=$work/input.mv
restored=$work/restored

needMb=$(( (zeroMb + realMb + noiseMb) * 3 + 512 ))
freeMb=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
if [ "$freeMb" -lt "$needMb" ]; then
  echo "needs about $needMb MB free in $work, has $freeMb MB" >&2
  exit 1
fi

echo "== building the input in $work"
truncate -s "$((zeroMb * 1048576))" "$input"
if [ -n "$corpus" ] && [ -d "$corpus" ]; then
  budget=$((realMb * 1048576))
  for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    size=$(stat -c %s "$f")
    [ "$size" -le "$budget" ] || continue
    cat "$f" >>"$input"
    budget=$((budget - size))
  done
fi
head -c "$((noiseMb * 1048576))" /dev/urandom >>"$input"
inputSize=$(stat -c %s "$input")
echo "input: $inputSize bytes"

# Runs the program under GNU time; prints its last output lines and keeps the figures.
timed() {
  local label=$1
  shift
  local log=$work/$label.time
  local status=0
  /usr/bin/time -v -o "$log" "$program" "$@" >"$work/$label.out" || status=$?
  tr '\r' '\n' <"$work/$label.out" | grep -v '^$' | tail -n 3
  local rss elapsed
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log")
  elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$log")
  printf '%s: exit %s, %s wall clock, peak RSS %s KB (%.1f MB)\n' "$label" "$status" "$elapsed" "$rss" \
    "$(echo "$rss / 1024" | bc -l)"
  eval "${label}Rss=$rss ${label}Status=$status ${label}Elapsed=$elapsed"
}

# Set by timed, for each label.
compressRss=0 compressStatus=1 compressElapsed=- decompressRss=0 decompressStatus=1 decompressElapsed=-
echo "== compression ${options[*]:-(default options)}"
timed compress "${options[@]}" "$input" "$packed"
packedSize=$(stat -c %s "$packed")
echo "compressed: $packedSize bytes ($(echo "scale=4; $packedSize * 100 / $inputSize" | bc)%)"

echo "== decompression"
timed decompress "$packed" "$restored"
restoredSize=$(stat -c %s "$restored")

echo "== check"
if cmp "$input" "$restored"; then same=identical; else same=DIFFERENT; fi
headerSize=$(od -An -t u8 -j 12 -N 8 "$packed" | tr -d ' ')
echo "restored: $restoredSize bytes, $same; header uncompressedSize $headerSize"

result=0
[ "$compressStatus" -eq 0 ] && [ "$decompressStatus" -eq 0 ] || result=1
[ "$same" = identical ] || result=1
[ "$headerSize" -eq "$inputSize" ] || result=1
if [ "$packedSize" -le 4294967296 ]; then
  echo "note: the compressed file is under 4 GB, so 64-bit chunk offsets were not needed"
fi

echo
echo "summary"
printf '  input            %14d bytes\n' "$inputSize"
printf '  compressed       %14d bytes\n' "$packedSize"
printf '  restored         %14d bytes (%s)\n' "$restoredSize" "$same"
printf '  compression      %s, peak RSS %d MB\n' "$compressElapsed" "$((compressRss / 1024))"
printf '  decompression    %s, peak RSS %d MB\n' "$decompressElapsed" "$((decompressRss / 1024))"
[ "$result" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$result"
