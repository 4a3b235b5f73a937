#!/usr/bin/env bash
# Morvel against general-purpose compressors on the benchmark corpus and on the corpus as
# one tar. Every measurement is one process run under /usr/bin/time (elapsed seconds and
# peak resident memory); every output is decompressed and compared with its input. The
# raw figures go to OUT/results.tsv, one line per run; bench/report.py turns them into the
# markdown table and the picture.
#
#   bench/run.sh [-c CORPUS] [-o OUT] [-b MORVEL] [-r RUNS] [-t TAR_RUNS] [-j JOBS]
#                [-p "PROGRAMS"] [-f "FILES"]
#
#   -c  corpus directory (default $MORVEL_CORPUS_DIR, else ../shared/corpus's usual place
#       is not assumed: give it); build it with the corpus fetch script
#   -o  output directory (default bench/results)
#   -b  morvel32 to measure (default build/morvel32)
#   -r  runs per single file (default 3); -t runs on the tar (default 3)
#   -j  measurements run at the same time (default 1: one after another). Every program
#       is single-threaded; more jobs finish sooner but share memory bandwidth and caches.
#   -p  subset of programs, by the names below (default all)
#   -f  subset of files: corpus file names and/or "all.tar" (default every file and the tar)
#
# Programs: morvel-m0 morvel-m1 morvel-m3 morvel-mx gzip-9 bzip2-9 xz-6 xz-9 zstd-3 zstd-19
# brotli-11. Missing peers are installed with apt-get (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

CORPUS=${MORVEL_CORPUS_DIR:-}
OUT=bench/results
MORVEL=build/morvel32
RUNS=3
TAR_RUNS=3
JOBS=1
PROGRAMS="morvel-m0 morvel-m1 morvel-m3 morvel-mx gzip-9 bzip2-9 xz-6 xz-9 zstd-3 zstd-19 brotli-11"
FILES=""
while getopts "c:o:b:r:t:j:p:f:h" opt; do
    case $opt in
        c) CORPUS=$OPTARG ;;
        o) OUT=$OPTARG ;;
        b) MORVEL=$OPTARG ;;
        r) RUNS=$OPTARG ;;
        t) TAR_RUNS=$OPTARG ;;
        j) JOBS=$OPTARG ;;
        p) PROGRAMS=$OPTARG ;;
        f) FILES=$OPTARG ;;
        *) sed -n '2,22p' "$0"; exit 1 ;;
    esac
done
[ -n "$CORPUS" ] && [ -d "$CORPUS" ] || { echo "no corpus directory: give -c DIR or set MORVEL_CORPUS_DIR" >&2; exit 1; }
CORPUS=$(cd "$CORPUS" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
case $MORVEL in /*) ;; *) MORVEL=$ROOT/$MORVEL ;; esac

# Peers, installed when missing.
need=()
command -v gzip >/dev/null || need+=(gzip)
command -v bzip2 >/dev/null || need+=(bzip2)
command -v xz >/dev/null || need+=(xz-utils)
command -v zstd >/dev/null || need+=(zstd)
command -v brotli >/dev/null || need+=(brotli)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [[ " $PROGRAMS " == *" morvel-"* ]] && [ ! -x "$MORVEL" ]; then
    echo "no $MORVEL: build it first (cmake -S . -B build && cmake --build build)" >&2
    exit 1
fi

# The tar, made the same way every time, so that its size and bytes are fixed.
WORK=$OUT/work
mkdir -p "$WORK"
TAR=$WORK/all.tar
if [ ! -f "$TAR" ] || [ "$(stat -L -c %s "$TAR")" != 249016320 ]; then
    echo "making $TAR"
    tar -C "$CORPUS" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$TAR" $(ls "$CORPUS")
fi
if [ -z "$FILES" ]; then
    FILES="$(ls "$CORPUS") all.tar"
fi

# Compress and decompress commands; %IN, %OUT are replaced. Morvel writes files by name;
# the others write to standard output, redirected by the runner.
compress_cmd() {
    case $1 in
        morvel-m0) echo "$MORVEL -m0 %IN %OUT" ;;
        morvel-m1) echo "$MORVEL -m1 %IN %OUT" ;;
        morvel-m3) echo "$MORVEL -m3 %IN %OUT" ;;
        morvel-mx) echo "$MORVEL -mx %IN %OUT" ;;
        gzip-9) echo "gzip -9 -c %IN" ;;
        bzip2-9) echo "bzip2 -9 -c %IN" ;;
        xz-6) echo "xz -6 -T1 -c %IN" ;;
        xz-9) echo "xz -9 -T1 -c %IN" ;;
        zstd-3) echo "zstd -3 --single-thread -q -c %IN" ;;
        zstd-19) echo "zstd -19 --single-thread -q -c %IN" ;;
        brotli-11) echo "brotli -q 11 -c %IN" ;;
        *) echo "unknown program $1" >&2; exit 1 ;;
    esac
}
decompress_cmd() {
    case $1 in
        morvel-*) echo "$MORVEL %IN %OUT" ;;
        gzip-9) echo "gzip -d -c %IN" ;;
        bzip2-9) echo "bzip2 -d -c %IN" ;;
        xz-*) echo "xz -d -T1 -c %IN" ;;
        zstd-*) echo "zstd -d -q -c %IN" ;;
        brotli-11) echo "brotli -d -c %IN" ;;
    esac
}

# One timed run: prints "seconds peak_kb". The time is taken around the run in
# nanoseconds (/usr/bin/time itself counts only hundredths), the peak resident memory
# comes from /usr/bin/time. Programs that write standard output get it redirected to the
# output file.
timed() {
    local cmd=$1 in=$2 out=$3 tf t0 t1
    tf=$(mktemp)
    cmd=${cmd//%IN/$in}
    t0=$(date +%s%N)
    if [[ $cmd == *%OUT* ]]; then
        cmd=${cmd//%OUT/$out}
        /usr/bin/time -o "$tf" -f "%M" $cmd >/dev/null
    else
        /usr/bin/time -o "$tf" -f "%M" $cmd >"$out"
    fi
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000000 )) $(tail -1 "$tf")" | awk '{printf "%.3f %s\n", $1 / 1000, $2}'
    rm -f "$tf"
}

# One measurement: compress, decompress, compare; appends one line to results.tsv.
measure() {
    local prog=$1 name=$2 run=$3 in packed restored c d
    if [ "$name" = all.tar ]; then in=$TAR; else in=$CORPUS/$name; fi
    packed=$WORK/$prog.$name.$run.packed
    restored=$WORK/$prog.$name.$run.restored
    rm -f "$packed" "$restored"
    c=$(timed "$(compress_cmd "$prog")" "$in" "$packed")
    d=$(timed "$(decompress_cmd "$prog")" "$packed" "$restored")
    local ok=ok
    cmp -s "$in" "$restored" || ok=MISMATCH
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$prog" "$name" "$run" "$(stat -L -c %s "$in")" \
        "$(stat -c %s "$packed")" ${c% *} ${d% *} ${c#* } ${d#* } "$ok" >>"$OUT/results.tsv"
    rm -f "$packed" "$restored"
    [ $ok = ok ] || echo "round trip failed: $prog $name" >&2
    echo "$prog $name run $run: $c / $d"
}
export -f measure timed compress_cmd decompress_cmd
export CORPUS OUT WORK TAR MORVEL

[ -f "$OUT/results.tsv" ] || printf 'program\tfile\trun\tinput_bytes\toutput_bytes\tcompress_s\tdecompress_s\tcompress_peak_kb\tdecompress_peak_kb\tcheck\n' >"$OUT/results.tsv"
# Appended, so that a results directory filled by several invocations keeps the
# conditions of each.
{
    echo "--- run started $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "programs: $PROGRAMS"
    echo "files: $(echo $FILES)"
    echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "cores: $(nproc)"
    echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GB total, " $7 " GB available"}')"
    echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "jobs at once: $JOBS"
    echo "runs: $RUNS per single file, $TAR_RUNS on the tar"
    echo "morvel: $MORVEL"
    for p in gzip bzip2 xz zstd brotli; do echo "$p: $($p --version 2>&1 </dev/null | head -1)"; done
} >>"$OUT/machine.txt"

# The longest measurements first, so that parallel jobs end together.
list=$WORK/jobs.txt
: >"$list"
for run in $(seq "$TAR_RUNS"); do
    for prog in $PROGRAMS; do [[ " $FILES " == *" all.tar "* ]] && echo "$prog all.tar $run" >>"$list"; done
done
for run in $(seq "$RUNS"); do
    for name in $FILES; do
        [ "$name" = all.tar ] && continue
        for prog in $PROGRAMS; do echo "$prog $name $run" >>"$list"; done
    done
done
xargs -P "$JOBS" -L 1 bash -c 'measure "$0" "$1" "$2"' <"$list"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine.txt"
echo "raw figures: $OUT/results.tsv; now: python3 bench/report.py $OUT"
