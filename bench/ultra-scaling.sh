#!/usr/bin/env bash
# ultra-scaling.sh MORVEL32 INPUT WORK_DIR [OTHER_MORVEL32]
#
# Morvel --ultra -d9 on INPUT pinned with taskset to the first 1, 2, 4, 8 and all cores of
# the machine (COUNTS="1 2 4 8 15" to choose others), one run at a time, each at its default
# thread count, so that it takes as many threads as it is given cores; every output must be
# byte for byte that of the run on one core. Then, on all of those cores, xz -6 -T0, and on
# one core --ultra=1, --ultra=2 and -mx --threads=1 (and OTHER_MORVEL32 --ultra -d9, an
# earlier build, when given). Prints a markdown table: wall seconds and peak resident MB
# from /usr/bin/time -v, the speed-up over one core (for the one-core rows, how many times
# as fast as --ultra on one core), the size; the last --ultra output is
# decompressed and compared with the input. Exits 1 if bytes differ or the round trip fails.
# With TOGETHER=1 the counts whose cores add up to the machine's run at once, each on cores
# of its own (1 on core 0, 2 on the next two, ...), so that a machine whose speed drifts
# from minute to minute (a shared host) gives them all the same conditions.
set -uo pipefail

[ $# -ge 3 ] || {
    echo "usage: $0 MORVEL32 INPUT WORK_DIR [OTHER_MORVEL32]" >&2
    exit 2
}
program=$(realpath "$1") && [ -x "$program" ] || exit 2
input=$(realpath "$2") && [ -f "$input" ] || exit 2
mkdir -p "$3" && work=$(cd "$3" && pwd) || exit 2
other=${4:-}
for tool in xz taskset cmp /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found" >&2
        exit 2
    }
done
cores=$(nproc)
counts=${COUNTS:-"1 2 4 8 $cores"}

# run NAME CPUS COMMAND...: standard output to WORK/NAME.out, figures to WORK/NAME.time.
run() {
    local name=$1 cpus=$2
    shift 2
    taskset -c "$cpus" /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>/dev/null
}
seconds() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.1f", s }' "$1"; }
megabytes() { awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$1"; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }

rm -f "$work"/*.time
failed=0
echo "| program | cores | seconds | speed-up | peak MB | bytes | same bytes as on one core |"
echo "|---|---:|---:|---:|---:|---:|---|"
one=""
largest=1
if [ "${TOGETHER:-0}" = 1 ]; then
    first=0
    for n in $counts; do
        [ $((first + n)) -le "$cores" ] || continue
        run "ultra$n" "$first-$((first + n - 1))" "$program" --quiet --ultra -d9 "$input" "$work/ultra$n.mvl" &
        first=$((first + n))
    done
    wait
fi
for n in $counts; do
    [ "$n" -le "$cores" ] || continue
    largest=$n
    [ -f "$work/ultra$n.time" ] || run "ultra$n" "0-$((n - 1))" "$program" --quiet --ultra -d9 "$input" "$work/ultra$n.mvl"
    t=$(seconds "$work/ultra$n.time")
    [ -n "$one" ] || one=$t
    same=yes
    if ! cmp -s "$work/ultra$n.mvl" "$work/ultra${counts%% *}.mvl"; then
        same="**NO**"
        failed=1
    fi
    echo "| --ultra -d9 | $n | $t | $(awk -v a="$one" -v b="$t" 'BEGIN { printf "%.2f", a / b }') |" \
        "$(megabytes "$work/ultra$n.time") | $(size "$work/ultra$n.mvl") | $same |"
done
run xz "0-$((largest - 1))" xz -6 -T0 -c "$input"
mv "$work/xz.out" "$work/xz.xz"
echo "| xz -6 -T0 | $largest | $(seconds "$work/xz.time") | | $(megabytes "$work/xz.time") | $(size "$work/xz.xz") | |"
# The one-core runs; with TOGETHER=1 all at once, each on a core of its own, beside a second
# one-core --ultra that they are measured against ("speed-up" is then its time over theirs).
if [ "${TOGETHER:-0}" = 1 ]; then
    run again 0 "$program" --quiet --ultra -d9 "$input" "$work/again.mvl" &
    run form1 1 "$program" --quiet --ultra=1 -d9 "$input" "$work/form1.mvl" &
    run form2 2 "$program" --quiet --ultra=2 -d9 "$input" "$work/form2.mvl" &
    run mx 3 "$program" --quiet --threads=1 -mx -d9 "$input" "$work/mx.mvl" &
    [ -z "$other" ] || run other 4 "$other" --quiet --ultra -d9 "$input" "$work/other.mvl" &
    wait
    one=$(seconds "$work/again.time")
    echo "| --ultra -d9, beside the next | 1 | $one | 1.00 | $(megabytes "$work/again.time") | $(size "$work/again.mvl") | |"
else
    run form1 0 "$program" --quiet --ultra=1 -d9 "$input" "$work/form1.mvl"
    run form2 0 "$program" --quiet --ultra=2 -d9 "$input" "$work/form2.mvl"
    run mx 0 "$program" --quiet --threads=1 -mx -d9 "$input" "$work/mx.mvl"
    [ -z "$other" ] || run other 0 "$other" --quiet --ultra -d9 "$input" "$work/other.mvl"
fi
row() {
    local t
    t=$(seconds "$work/$2.time")
    echo "| $1 | 1 | $t | $(awk -v a="$one" -v b="$t" 'BEGIN { printf "%.2f", a / b }') |" \
        "$(megabytes "$work/$2.time") | $(size "$work/$2.mvl") | |"
}
row "--ultra=1 -d9" form1
row "--ultra=2 -d9" form2
row "-mx -d9 --threads=1" mx
[ -z "$other" ] || row "other build --ultra -d9" other
if ! "$program" --quiet "$work/ultra$largest.mvl" "$work/back" || ! cmp -s "$input" "$work/back"; then
    echo "**ROUND TRIP FAILED**"
    failed=1
fi
rm -f "$work"/*.mvl "$work"/*.out "$work"/*.time "$work/xz.xz" "$work/back"
exit $failed
