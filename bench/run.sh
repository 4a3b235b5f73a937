#!/usr/bin/env bash
# Morvel against general-purpose compressors on the benchmark corpus and on the corpus as
# one tar, each over its range of levels. Every measurement is one process run under
# /usr/bin/time (user and system CPU seconds, peak resident memory) with the wall time
# taken around it; every output is decompressed and compared with its input. The raw
# figures go to OUT/results.tsv, one line per run; bench/report.py turns them into the
# tables and the pictures.
#
#   bench/run.sh [-c CORPUS] [-o OUT] [-b MORVEL] [-r RUNS] [-t TAR_RUNS] [-n PEER_RUNS]
#                [-j JOBS] [-p "PROGRAMS"] [-T "TAR_PROGRAMS"] [-f "FILES"] [-x "OPTIONS"]
#
#   -c  corpus directory (default $MORVEL_CORPUS_DIR); build it with the corpus fetch script
#   -o  output directory (default bench/results)
#   -b  morvel32 to measure (default build/morvel32)
#   -r  runs of Morvel per single file (default 3); -t runs of Morvel on the tar (default 3)
#   -n  runs of every peer, on single files and on the tar (default: as for Morvel)
#   -j  measurements run at the same time (default 1: one after another). Every program
#       runs single-threaded; more jobs finish sooner but share memory bandwidth and caches.
#   -p  programs on the single files, by the names below (default: all of them)
#   -T  programs on the tar (default: as -p). The full grid over the 249 MB tar takes hours
#       of CPU (brotli -q 11, zstd --ultra -22 and xz -9e take many minutes each).
#   -f  subset of files: corpus file names and/or "all.tar" (default every file and the tar)
#   -x  further options for Morvel's compression, e.g. "--threads=1" to hold it to one thread
#       like the peers
#
# Programs are NAME-LEVEL: morvel-m0 .. morvel-m3, morvel-mx (morvel-ultra, morvel-ultra1
# and morvel-ultra2 for --ultra, --ultra=1 and --ultra=2 when the
# program has --ultra), gzip-1 .. gzip-9, bzip2-9, xz-0 .. xz-9 and xz-9e, zstd-1 ..
# zstd-19 and zstd-22u (--ultra -22 --long), brotli-5 .. brotli-11, lzip-0 .. lzip-9,
# 7z-1 .. 7z-9 (7-Zip's 7zz, 7z format, LZMA2). Missing peers are installed with apt-get
# (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

CORPUS=${MORVEL_CORPUS_DIR:-}
OUT=bench/results
MORVEL=build/morvel32
RUNS=3
TAR_RUNS=3
PEER_RUNS=""
JOBS=1
PROGRAMS=""
TAR_PROGRAMS=""
FILES=""
MORVEL_OPTIONS=""
while getopts "c:o:b:r:t:n:j:p:T:f:x:h" opt; do
    case $opt in
        c) CORPUS=$OPTARG ;;
        o) OUT=$OPTARG ;;
        b) MORVEL=$OPTARG ;;
        r) RUNS=$OPTARG ;;
        t) TAR_RUNS=$OPTARG ;;
        n) PEER_RUNS=$OPTARG ;;
        j) JOBS=$OPTARG ;;
        p) PROGRAMS=$OPTARG ;;
        T) TAR_PROGRAMS=$OPTARG ;;
        f) FILES=$OPTARG ;;
        x) MORVEL_OPTIONS=$OPTARG ;;
        *) sed -n '2,30p' "$0"; exit 1 ;;
    esac
done
if [ -z "$CORPUS" ] || [ ! -d "$CORPUS" ]; then echo "no corpus directory: give -c DIR or set MORVEL_CORPUS_DIR" >&2; exit 1; fi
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
command -v lzip.lzip >/dev/null || command -v lzip >/dev/null || need+=(lzip)
command -v 7zz >/dev/null || need+=(7zip)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The lzip package installs the single-threaded lzip as lzip.lzip when plzip holds the name.
LZIP=$(command -v lzip.lzip || command -v lzip)
if [ -z "$PROGRAMS" ]; then
    PROGRAMS="morvel-m0 morvel-m1 morvel-m2 morvel-m3 morvel-mx"
    if [ -x "$MORVEL" ] && "$MORVEL" --help 2>&1 | grep -q -- --ultra; then PROGRAMS+=" morvel-ultra"; fi
    if [ -x "$MORVEL" ] && "$MORVEL" --help 2>&1 | grep -q -- --ultra=N; then PROGRAMS+=" morvel-ultra1 morvel-ultra2"; fi
    PROGRAMS+=" $(printf 'gzip-%s ' $(seq 1 9))bzip2-9 $(printf 'xz-%s ' $(seq 0 9))xz-9e"
    PROGRAMS+=" $(printf 'zstd-%s ' $(seq 1 19))zstd-22u $(printf 'brotli-%s ' $(seq 5 11))"
    PROGRAMS+=" $(printf 'lzip-%s ' $(seq 0 9))7z-1 7z-3 7z-5 7z-7 7z-9"
fi
[ -n "$TAR_PROGRAMS" ] || TAR_PROGRAMS=$PROGRAMS
if [[ " $PROGRAMS $TAR_PROGRAMS " == *" morvel-"* ]] && [ ! -x "$MORVEL" ]; then
    echo "no $MORVEL: build it first (cmake -S . -B build && cmake --build build)" >&2
    exit 1
fi

# The tar, made the same way every time, so that its size and bytes are fixed.
WORK=$OUT/work
mkdir -p "$WORK"
TAR=$WORK/all.tar
if [ -z "$FILES" ]; then
    FILES="$(ls "$CORPUS") all.tar"
fi
if [[ " $FILES " == *" all.tar "* ]] && { [ ! -f "$TAR" ] || [ "$(stat -L -c %s "$TAR")" != 249016320 ]; }; then
    echo "making $TAR"
    # shellcheck disable=SC2046  # every corpus file's name, one word each
    tar -C "$CORPUS" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$TAR" $(ls "$CORPUS")
fi

# Compress and decompress commands; %IN, %OUT are replaced. Morvel and 7zz write files by
# name; the others write to standard output, redirected by the runner. Every peer is held
# to one thread.
compress_cmd() {
    local level=${1#*-}
    case $1 in
        morvel-ultra) echo "$MORVEL --ultra $MORVEL_OPTIONS %IN %OUT" ;;
        morvel-ultra[12]) echo "$MORVEL --ultra=${level#ultra} $MORVEL_OPTIONS %IN %OUT" ;;
        morvel-*) echo "$MORVEL -$level $MORVEL_OPTIONS %IN %OUT" ;;
        gzip-*) echo "gzip -$level -c %IN" ;;
        bzip2-*) echo "bzip2 -$level -c %IN" ;;
        xz-*) echo "xz -$level -T1 -c %IN" ;;
        zstd-22u) echo "zstd --ultra -22 --long --single-thread -q -c %IN" ;;
        zstd-*) echo "zstd -$level --single-thread -q -c %IN" ;;
        brotli-*) echo "brotli -q $level -c %IN" ;;
        lzip-*) echo "$LZIP -$level -c %IN" ;;
        7z-*) echo "7zz a -t7z -mx=$level -mmt=1 -bd -bso0 -bsp0 %OUT %IN" ;;
        *) echo "unknown program $1" >&2; exit 1 ;;
    esac
}
decompress_cmd() {
    case $1 in
        morvel-*) echo "$MORVEL %IN %OUT" ;;
        gzip-*) echo "gzip -d -c %IN" ;;
        bzip2-*) echo "bzip2 -d -c %IN" ;;
        xz-*) echo "xz -d -T1 -c %IN" ;;
        zstd-22u) echo "zstd -d --long=27 -q -c %IN" ;;
        zstd-*) echo "zstd -d -q -c %IN" ;;
        brotli-*) echo "brotli -d -c %IN" ;;
        lzip-*) echo "$LZIP -d -c %IN" ;;
        7z-*) echo "7zz e -so -mmt=1 -bd %IN" ;;
    esac
}

# A rough cost of one measurement (compression seconds per MB on this kind of machine), so
# that the longest ones start first and parallel jobs end together.
cost() {
    case $1 in
        brotli-11) echo 4000 ;; brotli-10) echo 2500 ;; zstd-22u) echo 2000 ;;
        xz-9e) echo 1500 ;; xz-[6-9]|lzip-[6-9]|7z-[7-9]|zstd-19|zstd-18) echo 900 ;;
        zstd-1[4-7]|xz-[4-5]|lzip-[3-5]|7z-5|brotli-9) echo 400 ;;
        *) echo 100 ;;
    esac
}

# One timed run: prints "wall_seconds user_seconds system_seconds peak_kb". The wall time
# is taken around the run in milliseconds (/usr/bin/time itself counts only hundredths);
# CPU times (hundredths) and the peak resident memory come from /usr/bin/time. Programs
# that write standard output get it redirected to the output file.
timed() {
    local cmd=$1 in=$2 out=$3 tf t0 t1
    tf=$(mktemp)
    cmd=${cmd//%IN/$in}
    t0=$(date +%s%N)
    if [[ $cmd == *%OUT* ]]; then
        cmd=${cmd//%OUT/$out}
        # shellcheck disable=SC2086  # the command and its arguments, as words
        /usr/bin/time -o "$tf" -f "%U %S %M" $cmd >/dev/null
    else
        # shellcheck disable=SC2086  # the command and its arguments, as words
        /usr/bin/time -o "$tf" -f "%U %S %M" $cmd >"$out"
    fi
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000000 )) $(tail -1 "$tf")" | awk '{printf "%.3f %s %s %s\n", $1 / 1000, $2, $3, $4}'
    rm -f "$tf"
}

# One measurement: compress, decompress, compare; appends one line to results.tsv, with the
# one-minute load average of the machine when it started.
measure() {
    local prog=$1 name=$2 run=$3 in packed restored load
    if [ "$name" = all.tar ]; then in=$TAR; else in=$CORPUS/$name; fi
    packed=$WORK/$prog.$name.$run.packed
    restored=$WORK/$prog.$name.$run.restored
    rm -f "$packed" "$restored"
    load=$(cut -d' ' -f1 /proc/loadavg)
    read -r cw cu cs cm <<<"$(timed "$(compress_cmd "$prog")" "$in" "$packed")"
    read -r dw du ds dm <<<"$(timed "$(decompress_cmd "$prog")" "$packed" "$restored")"
    local ok=ok
    cmp -s "$in" "$restored" || ok=MISMATCH
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$prog" "$name" "$run" \
        "$(stat -L -c %s "$in")" "$(stat -c %s "$packed")" "$cw" "$dw" "$cm" "$dm" "$ok" \
        "$cu" "$cs" "$du" "$ds" "$load" >>"$OUT/results.tsv"
    rm -f "$packed" "$restored"
    [ $ok = ok ] || echo "round trip failed: $prog $name" >&2
    echo "$prog $name run $run: compress ${cw}s (cpu $cu+$cs), decompress ${dw}s (cpu $du+$ds)"
}
export -f measure timed compress_cmd decompress_cmd
export CORPUS OUT WORK TAR MORVEL LZIP MORVEL_OPTIONS

[ -f "$OUT/results.tsv" ] || printf 'program\tfile\trun\tinput_bytes\toutput_bytes\tcompress_s\tdecompress_s\tcompress_peak_kb\tdecompress_peak_kb\tcheck\tcompress_user_s\tcompress_sys_s\tdecompress_user_s\tdecompress_sys_s\tload\n' >"$OUT/results.tsv"
# Appended, so that a results directory filled by several invocations keeps the
# conditions of each.
{
    echo "--- run started $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "programs on the single files: $PROGRAMS"
    echo "programs on the tar: $TAR_PROGRAMS"
    echo "files: $(xargs <<<"$FILES")"
    echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "cores: $(nproc)"
    echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GB total, " $7 " GB available"}')"
    echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "jobs at once: $JOBS"
    echo "runs of Morvel: $RUNS per single file, $TAR_RUNS on the tar; runs of each peer: ${PEER_RUNS:-the same}"
    echo "morvel: $MORVEL, built from commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)${MORVEL_OPTIONS:+, compressing with $MORVEL_OPTIONS}"
    for p in gzip bzip2 xz zstd brotli "$LZIP"; do echo "$p: $($p --version 2>&1 </dev/null | head -1)"; done
    echo "7zz: $(7zz 2>&1 </dev/null | grep -m1 7-Zip)"
} >>"$OUT/machine.txt"

# The longest measurements first, so that parallel jobs end together.
list=$WORK/jobs.txt
runs_of() {  # program, Morvel's run count
    if [[ $1 == morvel-* ]] || [ -z "$PEER_RUNS" ]; then echo "$2"; else echo "$PEER_RUNS"; fi
}
{
    for name in $FILES; do
        if [ "$name" = all.tar ]; then progs=$TAR_PROGRAMS; size=$(stat -L -c %s "$TAR"); else progs=$PROGRAMS; size=$(stat -L -c %s "$CORPUS/$name"); fi
        for prog in $progs; do
            runs=$(runs_of "$prog" "$([ "$name" = all.tar ] && echo "$TAR_RUNS" || echo "$RUNS")")
            for run in $(seq "$runs"); do echo "$(( $(cost "$prog") * (size / 1000000 + 1) )) $prog $name $run"; done
        done
    done
} | sort -k1,1nr -k4,4n | cut -d' ' -f2- >"$list"
# shellcheck disable=SC2016  # expanded by the shell that xargs starts
xargs -P "$JOBS" -L 1 bash -c 'measure "$0" "$1" "$2"' <"$list"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT/machine.txt"
echo "raw figures: $OUT/results.tsv; now: python3 bench/report.py $OUT"
