#!/usr/bin/env bash
# Morvel's speed on one, two and the default number of threads, and on two processors only,
# side by side with single-threaded xz, in one run. Inputs: a 28 MB sample (kjv.txt, the
# binutils tar and gdb-i386 of the corpus, concatenated) and the corpus as one tar (made
# as bench/run.sh makes it). Every figure is the median of RUNS runs under /usr/bin/time:
# elapsed seconds, CPU seconds (user + system) and peak resident memory; the commands run
# in turn, run after run, so that a change in the machine's load falls on all of them. The
# load before and after is printed: other work on the machine slows every column alike, but
# threads only help where processors are free.
#
#   bench/threads.sh [-c CORPUS] [-b MORVEL] [-r RUNS] [-w WORKDIR] [-f "sample tar"]
#
# Every Morvel output is checked: the same bytes for every thread count, and decompressed
# back to the input.
set -euo pipefail
cd "$(dirname "$0")/.."
CORPUS=${MORVEL_CORPUS_DIR:-}
MORVEL=$PWD/build/morvel32
RUNS=3
WORK=bench/results/threads
INPUTS="sample tar"
while getopts "c:b:r:w:f:h" opt; do
    case $opt in
        c) CORPUS=$OPTARG ;;
        b) MORVEL=$(realpath "$OPTARG") ;;
        r) RUNS=$OPTARG ;;
        w) WORK=$OPTARG ;;
        f) INPUTS=$OPTARG ;;
        *) sed -n '2,15p' "$0"; exit 2 ;;
    esac
done
if [ -z "$CORPUS" ] || [ ! -d "$CORPUS" ]; then echo "give the corpus directory with -c or MORVEL_CORPUS_DIR" >&2; exit 2; fi
[ -x "$MORVEL" ] || { echo "no $MORVEL: build it first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian: time)" >&2; exit 2; }
command -v xz >/dev/null || { echo "needs xz" >&2; exit 2; }
command -v taskset >/dev/null || { echo "needs taskset (util-linux)" >&2; exit 2; }
mkdir -p "$WORK"

sample=$WORK/sample
if [ ! -f "$sample" ]; then
    cat "$CORPUS/kjv.txt" "$CORPUS/binutils-2.40-binutils.tar" "$CORPUS/gdb-i386" >"$sample"
fi
tarfile=$WORK/all.tar
if [[ " $INPUTS " == *" tar "* ]] && [ ! -f "$tarfile" ]; then
    # shellcheck disable=SC2046  # every corpus file's name, one word each
    tar -C "$CORPUS" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$tarfile" \
        $(ls "$CORPUS")
fi

# Prints "elapsed cpu peak_kb" of one command run through sh.
timed() {
    local tf
    tf=$(mktemp)
    /usr/bin/time -f '%e %U %S %M' -o "$tf" sh -c "$1" >/dev/null 2>&1
    awk '{printf "%.3f %.3f %d\n", $1, $2 + $3, $4}' "$tf"
    rm -f "$tf"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) processors"
echo "xz: $(xz --version | head -1)"
echo "runs: $RUNS; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

for input in $INPUTS; do
    case $input in
        sample) in=$sample ;;
        tar) in=$tarfile ;;
        *) echo "unknown input $input" >&2; exit 2 ;;
    esac
    out=$WORK/$input
    # name | command; the decompressions read what the compressions wrote in the same run.
    cmds=(
        "xz -6 -T1|xz -6 -T1 -c $in >$out.xz6"
        "xz -9 -T1|xz -9 -T1 -c $in >$out.xz9"
        "xz -d -T1 (-6 file)|xz -d -T1 -c $out.xz6 >$out.xz.back"
        "xz -d -T1 (-9 file)|xz -d -T1 -c $out.xz9 >$out.xz.back"
        "-m1 --threads=1|$MORVEL --threads=1 -m1 $in $out.m1.t1"
        "-m1 --threads=2|$MORVEL --threads=2 -m1 $in $out.m1.t2"
        "-m1 default|$MORVEL -m1 $in $out.m1.t0"
        "-m1 default, 2 cores|taskset -c 0,1 $MORVEL -m1 $in $out.m1.c2"
        "-mx --threads=1|$MORVEL --threads=1 -mx $in $out.mx.t1"
        "-mx --threads=2|$MORVEL --threads=2 -mx $in $out.mx.t2"
        "-mx default|$MORVEL -mx $in $out.mx.t0"
        "-mx default, 2 cores|taskset -c 0,1 $MORVEL -mx $in $out.mx.c2"
        "decompress -m1 file|$MORVEL $out.m1.t1 $out.m1.back"
        "decompress -mx file|$MORVEL $out.mx.t1 $out.mx.back"
    )
    results=$(mktemp)
    for _ in $(seq "$RUNS"); do
        for i in "${!cmds[@]}"; do
            rm -f "$out".*.back "$out.xz.back"
            cmd=${cmds[$i]#*|}
            case $cmd in *"$MORVEL "*) rm -f "${cmd##* }" ;; esac
            echo "$i $(timed "$cmd")" >>"$results"
            target=${cmd##* }
            target=${target#>}
            case $target in *.back) cmp -s "$in" "$target" || { echo "round trip failed: ${cmds[$i]%%|*}" >&2; exit 1; } ;; esac
        done
        for f in "$out.m1.t2" "$out.m1.t0" "$out.m1.c2"; do cmp -s "$out.m1.t1" "$f" || { echo "$f differs" >&2; exit 1; }; done
        for f in "$out.mx.t2" "$out.mx.t0" "$out.mx.c2"; do cmp -s "$out.mx.t1" "$f" || { echo "$f differs" >&2; exit 1; }; done
    done
    echo
    echo "## $input: $(stat -L -c %s "$in") bytes; -m1 $(stat -c %s "$out.m1.t1"), -mx $(stat -c %s "$out.mx.t1"), xz -6 $(stat -c %s "$out.xz6"), xz -9 $(stat -c %s "$out.xz9") bytes"
    echo
    printf '| %s | %s | %s | %s | %s |\n' "command" "wall s" "CPU s" "peak MB" "wall / peer"
    echo "|---|---:|---:|---:|---:|"
    declare -A wall
    for i in "${!cmds[@]}"; do
        w=$(awk -v i="$i" '$1 == i {print $2}' "$results" | median)
        c=$(awk -v i="$i" '$1 == i {print $3}' "$results" | median)
        m=$(awk -v i="$i" '$1 == i {print $4}' "$results" | median)
        wall[$i]=$w
        name=${cmds[$i]%%|*}
        # The peer of every compression is xz at the matching level, of every decompression
        # xz -d of the matching xz file (-m1: xz -6, -mx: xz -9).
        case $name in
            -m1*) peer=${wall[0]} ;;
            -mx*) peer=${wall[1]} ;;
            "decompress -m1"*) peer=${wall[2]} ;;
            "decompress -mx"*) peer=${wall[3]} ;;
            *) peer="" ;;
        esac
        ratio=$([ -n "$peer" ] && awk -v a="$w" -v b="$peer" 'BEGIN {printf "%.3f", a / b}' || echo "")
        printf '| %s | %s | %s | %.1f | %s |\n' "$name" "$w" "$c" "$(awk -v k="$m" 'BEGIN {print k / 1024}')" "$ratio"
    done
    unset wall
    rm -f "$results" "$out".*.back "$out.xz.back"
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
