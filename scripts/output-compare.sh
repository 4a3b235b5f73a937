#!/usr/bin/env bash
# output-compare.sh hashes MORVEL32 LIST [CORPUS_DIR [TAR]]
# output-compare.sh compare LIST_A LIST_B
#
# A check that a change left every output alone, wider than the golden cases: "hashes"
# compresses every file of CORPUS_DIR (default /work/corpus) and the whole corpus as one
# tar (TAR, by default /work/tmp20/all.tar; made from the corpus the documented way when
# missing) with MORVEL32 and writes the SHA-256 of each output, one line per case, sorted,
# to LIST, and checks that each case gave the same file on every thread count. "compare"
# then reports the cases whose hash differs between two such lists, and the cases only one
# of them has.
#
# The cases, for each input: -m0, -m1, -m2, -m3 and -mx, each with -d0 and -d1 when the
# input is longer than the smaller window (below it both give the same file), -fo -m1 and
# -fo -mx; each on one thread, on the default count and on three threads (the output must
# not depend on the count). The inputs under 10 MB are also compressed with --ultra=1, on
# one thread and on the default count. On the corpus of 12 files that makes 332 outputs.
#
# Every run is made in a directory of links to the inputs, on the bare name, so that the
# name stored in the header does not depend on where the inputs lie. JOBS runs go at once
# (default 4): a run on the default count already takes every processor it may use.
# Takes about four minutes for the full corpus (15 processors, shared). Exit code 0 when the
# lists were written or are identical, 1 when they differ, 2 for a usage error or a failed run.
set -uo pipefail
export LC_ALL=C

usage() {
    echo "usage: $0 hashes MORVEL32 LIST [CORPUS_DIR [TAR]]" >&2
    echo "       $0 compare LIST_A LIST_B" >&2
    exit 2
}

compareLists() {
    local a=$1 b=$2 differ onlyA onlyB total
    for f in "$a" "$b"; do
        [ -f "$f" ] || {
            echo "no such list: $f" >&2
            exit 2
        }
    done
    # A line is "HASH<TAB>INPUT<TAB>OPTIONS"; the case is what follows the hash.
    differ=$(join -t $'\t' -1 2 -2 2 <(awk -F'\t' '{print $1 "\t" $2 " " $3}' "$a" | sort -t $'\t' -k2,2) \
        <(awk -F'\t' '{print $1 "\t" $2 " " $3}' "$b" | sort -t $'\t' -k2,2) | awk -F'\t' '$2 != $3 {print $1}')
    onlyA=$(comm -23 <(cut -f2,3 "$a" | sort) <(cut -f2,3 "$b" | sort))
    onlyB=$(comm -13 <(cut -f2,3 "$a" | sort) <(cut -f2,3 "$b" | sort))
    total=$(wc -l <"$a")
    [ -z "$differ" ] || printf 'DIFFERS %s\n' "$differ"
    [ -z "$onlyA" ] || printf 'ONLY IN %s: %s\n' "$a" "$onlyA"
    [ -z "$onlyB" ] || printf 'ONLY IN %s: %s\n' "$b" "$onlyB"
    if [ -z "$differ$onlyA$onlyB" ]; then
        echo "$total outputs compared: all identical"
        exit 0
    fi
    echo "$total outputs in $a: $(printf '%s' "$differ" | grep -c .) differ" \
        "($(printf '%s' "$onlyA" | grep -c .) only in $a, $(printf '%s' "$onlyB" | grep -c .) only in $b)"
    exit 1
}

# One case: compresses INPUT with OPTIONS in the links' directory and prints its line.
hashCase() {
    local name=$1 opts=$2 tag packed sum
    tag=$(printf '%s %s' "$name" "$opts" | tr -c 'A-Za-z0-9.\n-' '_')
    packed=$outDir/$tag.qvz
    # shellcheck disable=SC2086  # the options are separate words
    if ! (cd "$linkDir" && "$program" $opts "$name" "$packed") >"$outDir/$tag.log" 2>&1; then
        echo "FAILED	$name	$opts"
        return
    fi
    sum=$(sha256sum "$packed" | cut -d' ' -f1)
    rm -f "$packed" "$outDir/$tag.log"
    printf '%s\t%s\t%s\n' "$sum" "$name" "$opts"
}

mode=${1:-}
case $mode in
    compare)
        [ $# -eq 3 ] || usage
        compareLists "$2" "$3"
        ;;
    hashes) if [ $# -lt 3 ] || [ $# -gt 5 ]; then usage; fi ;;
    *) usage ;;
esac

if ! program=$(realpath "$2" 2>/dev/null) || [ ! -x "$program" ]; then
    echo "not an executable: $2" >&2
    exit 2
fi
list=$3
corpus=${4:-/work/corpus}
tarball=${5:-/work/tmp20/all.tar}
[ -d "$corpus" ] || {
    echo "no corpus directory: $corpus" >&2
    exit 2
}
jobs=${JOBS:-4}

work=$(mktemp -d "${TMPDIR:-/tmp}/output-compare.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
linkDir=$work/in
outDir=$work/out
mkdir -p "$linkDir" "$outDir"
names=()
for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    ln -s "$(realpath "$f")" "$linkDir/$(basename "$f")"
    names+=("$(basename "$f")")
done
[ ${#names[@]} -gt 0 ] || {
    echo "the corpus directory is empty: $corpus" >&2
    exit 2
}
if [ ! -f "$tarball" ]; then
    tarball=$work/all.tar
    (cd "$corpus" && tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$tarball" \
        "${names[@]}") || exit 2
fi
ln -s "$(realpath "$tarball")" "$linkDir/all.tar"
names+=(all.tar)

smallWindow=$((32 << 20))
ultraBelow=$((10 << 20))
# One job a line, "NAME<TAB>OPTIONS", the largest inputs first so that they do not end last.
makeJobs() {
    local name size level windows window threads
    for name in "${names[@]}"; do
        printf '%s\t%s\n' "$(stat -L -c %s "$linkDir/$name")" "$name"
    done | sort -rn | while IFS=$'\t' read -r size name; do
        windows=("")
        [ "$size" -gt "$smallWindow" ] && windows=(-d0 -d1)
        for threads in --threads=1 "" --threads=3; do
            for level in -m0 -m1 -m2 -m3 -mx; do
                for window in "${windows[@]}"; do
                    printf '%s\t%s\n' "$name" "$(echo "$level $window $threads" | xargs)"
                done
            done
            for level in "-fo -m1" "-fo -mx"; do
                printf '%s\t%s\n' "$name" "$(echo "$level $threads" | xargs)"
            done
        done
        if [ "$size" -lt "$ultraBelow" ]; then
            printf '%s\t%s\n' "$name" "--ultra=1 --threads=1"
            printf '%s\t%s\n' "$name" "--ultra=1"
        fi
    done
}

export -f hashCase
export program linkDir outDir
# shellcheck disable=SC2016  # the job's words are the inner shell's to expand
makeJobs | xargs -d '\n' -P "$jobs" -n 1 bash -c 'IFS=$(printf "\t") read -r n o <<<"$1"; hashCase "$n" "$o"' _ |
    sort -t $'\t' -k2,3 >"$work/list" || exit 2
cp "$work/list" "$list" || exit 2
failedRuns=$(grep -c '^FAILED' "$list")
if [ "$failedRuns" -gt 0 ]; then
    grep '^FAILED' "$list" >&2
    echo "$failedRuns runs failed" >&2
    exit 2
fi
# The thread count changes the speed, never the bytes: one hash per case whatever the count.
threadDiffers=$(sed 's/ --threads=[0-9]*//' "$list" | sort -u | cut -f2,3 | sort | uniq -d)
if [ -n "$threadDiffers" ]; then
    printf 'DIFFERS WITH THE THREAD COUNT %s\n' "$threadDiffers"
    exit 1
fi
echo "$(wc -l <"$list") outputs hashed into $list, each the same on every thread count"
