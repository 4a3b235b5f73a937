#!/usr/bin/env bash
# Round trip of an input far larger than a 32 MB window, with repeats that lie across the
# ring's end, inside the window and beyond it.
#
#   scripts/ring-wrap-test.sh MORVEL32 SCRATCH_DIR [CORPUS_DIR]
#
# Builds nothing: MORVEL32 is the program to test. SCRATCH_DIR receives the 80 MB input and
# the compressed and restored files (removed again on success). CORPUS_DIR (default
# $MORVEL_CORPUS_DIR) supplies real text, code, database and audio bytes; without it, text
# is synthesised. The input, in 8 MB stretches:
#
#    0-16  corpus pieces (or text)         16-24  random bytes
#   24-40  copy of 0-16 (24 MB back: crosses the ring's end at 32 MB)
#   40-48  copy of 16-24 (random again, 24 MB back: stored pieces found redundant)
#   48-56  more corpus (or text)           56-72  copy of 40-56 (16 MB back, across 64 MB)
#   72-80  copy of 0-8 (72 MB back: no longer in the window)
#
# Each of -m1 and -mx compresses with -d0 (32 MB window), decompresses, and compares with
# cmp; sizes and times are printed. Exit status 0 only if every round trip is exact.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 MORVEL32 SCRATCH_DIR [CORPUS_DIR]" >&2
    exit 1
fi
prog=$(realpath "$1")
scratch=$2
corpus=${3:-${MORVEL_CORPUS_DIR:-}}
mkdir -p "$scratch"
cd "$scratch"

MB=1048576
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# n bytes of words and line breaks, from a fixed vocabulary.
synth_text() {
    awk -v n="$1" -v seed="$2" 'BEGIN {
        srand(seed);
        split("the of and unto window ring match piece shall LORD said byte distance repeat he that", w, " ");
        out = 0; line = "";
        while (out < n) {
            line = line w[int(rand() * 16) + 1] (rand() < 0.1 ? "\n" : " ");
            if (length(line) > 4000) { printf "%s", line; out += length(line); line = "" }
        }
    }' | head -c "$1" || true
}

# len bytes of a corpus file from offset off.
piece() {
    tail -c +$(($2 + 1)) "$1" | head -c "$3" || true
}

echo "Building the input in $scratch ..."
if [ -n "$corpus" ] && [ -f "$corpus/kjv.txt" ]; then
    {
        piece "$corpus/kjv.txt" 0 $((4 * MB))
        piece "$corpus/gdb-i386" 0 $((5 * MB))
        piece "$corpus/tuxi-44k-stereo.wav" $((2 * MB)) $((3 * MB))
        piece "$corpus/proj.db" 0 $((4 * MB))
    } > part-a.bin
    {
        piece "$corpus/binutils-2.40-binutils.tar" $((3 * MB)) $((5 * MB))
        piece "$corpus/EveningGlow-2560x1600.ppm" $((1 * MB)) $((3 * MB))
    } > part-c.bin
    source_note="corpus pieces from $corpus"
else
    synth_text $((16 * MB)) 1 > part-a.bin
    synth_text $((8 * MB)) 2 > part-c.bin
    source_note="synthesised text (no corpus given)"
fi
head -c $((8 * MB)) /dev/urandom > part-b.bin
{
    cat part-a.bin part-b.bin     #  0-24
    cat part-a.bin                # 24-40
    cat part-b.bin                # 40-48
    cat part-c.bin                # 48-56
    cat part-b.bin part-c.bin     # 56-72
    head -c $((8 * MB)) part-a.bin # 72-80
} > input.bin
rm -f part-a.bin part-b.bin part-c.bin
size=$(stat -c %s input.bin)
echo "Input: $size bytes ($source_note)"

status=0
for level in 1 x; do
    rm -f packed.qvz restored.bin
    t0=$(now)
    "$prog" -d0 -m$level input.bin packed.qvz > compress.log
    t1=$(now)
    "$prog" packed.qvz restored.bin > decompress.log
    t2=$(now)
    packed=$(stat -c %s packed.qvz)
    if cmp -s input.bin restored.bin; then verdict=OK; else verdict=MISMATCH; status=1; fi
    ctime=$(elapsed "$t0" "$t1")
    dtime=$(elapsed "$t1" "$t2")
    awk -v l="$level" -v s="$size" -v p="$packed" -v c="$ctime" -v d="$dtime" -v v="$verdict" 'BEGIN {
        printf "-m%s -d0: %d -> %d bytes (%.2f%%), compress %s s (%.1f MB/s), decompress %s s (%.1f MB/s): %s\n",
               l, s, p, 100 * p / s, c, s / 1048576 / c, d, s / 1048576 / d, v }'
    if [ "$verdict" != OK ]; then
        cmp input.bin restored.bin | head -1 || true
        mv packed.qvz "packed-m$level.qvz"
        mv restored.bin "restored-m$level.bin"
    fi
done
if [ $status -eq 0 ]; then
    rm -f input.bin packed.qvz restored.bin compress.log decompress.log
else
    echo "Kept the files of the failed round trip in $scratch"
fi
exit $status
