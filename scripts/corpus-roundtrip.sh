#!/usr/bin/env bash
# corpus-roundtrip.sh [--ultra] MORVEL32 CORPUS_DIR WORK_DIR [BLOCK_LIST]
#
# Compresses every file of the corpus (../shared/corpus/README.md says how to fetch it), and
# the whole corpus as one tar made the documented way, with the real program at -m1 (with
# --ultra: in the ultra mode with the largest window, --ultra -d9), decompresses each result
# and compares it with the original. Prints a markdown table with
# the sizes from Morvel -m1, gzip -9 and xz -6 (single-threaded, so the size does not depend
# on the machine), the Morvel times, and the counts of block types in the Morvel stream
# (type:count; the one end block is left out).
#
# BLOCK_LIST is the morvel_block_list tool built with the tests; by default it is looked for
# in the build tree of MORVEL32. Without it the block column stays empty.
#
# Takes a few minutes (xz is the slow part; with --ultra, Morvel is, for a quarter of an
# hour) and about twice the largest file in WORK_DIR.
# Exit code 0 when every round trip gave the original bytes back, 1 otherwise, 2 for a
# usage error.
set -uo pipefail

options=(-m1)
if [ "${1:-}" = --ultra ]; then
    options=(--ultra -d9)
    shift
fi
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
    echo "usage: $0 [--ultra] MORVEL32 CORPUS_DIR WORK_DIR [BLOCK_LIST]" >&2
    exit 2
fi
if ! program=$(realpath "$1" 2>/dev/null) || [ ! -x "$program" ]; then
    echo "not an executable: $1" >&2
    exit 2
fi
corpus=$(cd "$2" 2>/dev/null && pwd) || {
    echo "no corpus directory: $2" >&2
    exit 2
}
mkdir -p "$3" || exit 2
work=$(cd "$3" && pwd)
blockList=${4:-$(dirname "$program")/tests/morvel_block_list}
[ -x "$blockList" ] || blockList=""
for tool in gzip xz tar cmp; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found" >&2
        exit 2
    }
done

files=$(ls "$corpus")
[ -n "$files" ] || {
    echo "the corpus directory is empty" >&2
    exit 2
}
tarball=$work/all.tar
# shellcheck disable=SC2086  # one word per file name; the corpus names have no blanks
tar -C "$corpus" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$tarball" $files || exit 2

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

echo "| file | bytes | Morvel ${options[*]} | gzip -9 | xz -6 | Morvel compress / decompress s | Morvel blocks (type:count) |"
echo "|---|---:|---:|---:|---:|---:|---|"
failed=0
total=(0 0 0 0)
for path in $(for f in $files; do echo "$corpus/$f"; done) "$tarball"; do
    name=$(basename "$path")
    [ "$path" = "$tarball" ] && name="all.tar (the whole corpus)"
    packed=$work/current.qvz
    restored=$work/current.restored
    rm -f "$packed" "$restored"

    # The peers run beside Morvel; each measures its own output only.
    gzip -9 -c "$path" | wc -c >"$work/gzip.size" &
    gzipJob=$!
    xz -6 -T1 -c "$path" | wc -c >"$work/xz.size" &
    xzJob=$!

    t0=$(seconds)
    "$program" "${options[@]}" "$path" "$packed" >"$work/compress.log" 2>&1
    rc=$?
    t1=$(seconds)
    status=""
    if [ $rc -ne 0 ] || [ ! -f "$packed" ]; then
        status="compression failed (exit $rc)"
    else
        "$program" "$packed" "$restored" >"$work/decompress.log" 2>&1
        rc=$?
        t2=$(seconds)
        if [ $rc -ne 0 ]; then
            status="decompression failed (exit $rc)"
        elif ! cmp -s "$path" "$restored"; then
            status="ROUND TRIP DIFFERS"
        fi
    fi
    wait $gzipJob $xzJob

    size=$(stat -c %s "$path")
    morvel=$(stat -c %s "$packed" 2>/dev/null || echo 0)
    gz=$(tr -d ' ' <"$work/gzip.size")
    x=$(tr -d ' ' <"$work/xz.size")
    blocks=""
    if [ -z "$status" ] && [ -n "$blockList" ]; then
        blocks=$("$blockList" "$packed" | awk '$1 != 9 { n[$1]++ } END { for (t in n) print t ":" n[t] }' |
            sort -n | tr '\n' ' ')
    fi
    if [ -n "$status" ]; then
        failed=1
        echo "| $name | $size | **$status** | $gz | $x | | |"
    else
        echo "| $name | $size | $morvel | $gz | $x | $(elapsed "$t0" "$t1") / $(elapsed "$t1" "$t2") | ${blocks% } |"
    fi
    if [ "$path" != "$tarball" ]; then
        total=($((total[0] + size)) $((total[1] + morvel)) $((total[2] + gz)) $((total[3] + x)))
    fi
    rm -f "$packed" "$restored"
done
echo "| **sum of the $(echo "$files" | wc -w) files** | ${total[0]} | ${total[1]} | ${total[2]} | ${total[3]} | | |"
rm -f "$tarball" "$work/gzip.size" "$work/xz.size"
[ $failed -eq 0 ] && echo "Every round trip gave the original bytes back." || echo "Some round trips FAILED."
exit $failed
