#!/usr/bin/env bash
# golden-check.sh MORVEL32 CORPUS_DIR WORK_DIR [BLOCK_LIST [MORVEL]]
#
# Checks a morvel32 binary against the expected compressed files in ../shared/golden (beside
# the project): makes the inputs with make-inputs.sh, compresses every case of expected.tsv
# the way the expected files were made (in the inputs' directory, with the bare input name,
# since the header stores the path as given), and for each case compares the SHA-256 of the
# result, decompresses it and compares with the input, and compares its block list (type,
# offset, length) with blocks/NAME.OPTS.tsv.
#
# CORPUS_DIR "-" checks only the cases whose inputs are synthetic (fixed-seed data that does
# not depend on the corpus): make-inputs.sh then reads a stand-in corpus of empty sparse
# files, which changes only the corpus-derived inputs, and those are skipped.
#
# BLOCK_LIST is the morvel_block_list tool (built with the tests); by default it is looked
# for in the build tree of MORVEL32. Without it the block lists are not compared (and the
# summary says so).
#
# MORVEL, the everyday program (BLOCK_LIST may then be "" for the default), adds the level
# check: each of its levels, -0..-9 and --ultra, must write byte for byte what MORVEL32 writes
# with the options the level stands for and --check, both run in the input's directory on its
# bare name (so the stored names are equal), on every corpus file and on all of them as one
# input, whose length tells every window of the level table apart. It takes a while: the
# --ultra runs on the whole corpus are single-threaded (some minutes), the rest runs in
# parallel.
#
# With the Python module in the build tree of MORVEL32, every case is also compressed by the
# library: the one-shot call and an encoder fed 4 KB and 1 MB pieces must write the same file.
#
# Prints one line per case and a summary; exit code 0 when every case passed, 1 when one
# failed, 2 for a usage error or missing files.
set -uo pipefail

usage() {
    echo "usage: $0 MORVEL32 CORPUS_DIR|- WORK_DIR [BLOCK_LIST [MORVEL]]" >&2
    exit 2
}
if [ $# -lt 3 ] || [ $# -gt 5 ]; then usage; fi

here=$(cd "$(dirname "$0")" && pwd)
golden=$(cd "$here/../../shared/golden" 2>/dev/null && pwd) || {
    echo "no ../shared/golden beside the project" >&2
    exit 2
}
if ! program=$(realpath "$1" 2>/dev/null) || [ ! -x "$program" ]; then
    echo "not an executable: $1" >&2
    exit 2
fi
corpus=$2
work=$3
blockList=${4:-$(dirname "$program")/tests/morvel_block_list}
everyday=""
if [ -n "${5:-}" ]; then
    if ! everyday=$(realpath "$5" 2>/dev/null) || [ ! -x "$everyday" ]; then
        echo "not an executable: $5" >&2
        exit 2
    fi
fi
if [ -n "${4:-}" ] && [ ! -x "$blockList" ]; then
    echo "not an executable: $blockList" >&2
    exit 2
fi
[ -x "$blockList" ] || blockList=""

synthetic="empty one rand513 rand8193 zeros1m runs wave8"
# The library of the same build, through its Python module, when it was built: the one-shot
# call and an encoder pushed in 4 KB and in 1 MB pieces must write the program's file.
python=$(dirname "$program")/python
[ -f "$python/morvel/__init__.py" ] || python=""
libraryCheck='
import sys, morvel
name, packed, opts = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3].split()
data = open(name, "rb").read()
kw = {"level": 1, "window": 64 << 20, "analysis": "-fo" not in opts, "name": name}
for o in opts:
    if o.startswith("-m"): kw["level"] = 4 if o == "-mx" else int(o[2:])
    if o.startswith("-d"): kw["window"] = (int(o[2:]) + 1) << 25
bad = []
if morvel.compress(data, **kw) != packed: bad.append("one-shot")
for piece in (4096, 1 << 20):
    c = morvel.MorvelCompressor(size=len(data), **kw)
    got = b"".join(c.compress(data[i:i + piece]) for i in range(0, len(data), piece)) + c.flush()
    if got != packed: bad.append("pushed %d" % piece)
if morvel.decompress(packed) != data: bad.append("decoded")
print(", ".join(bad))
'

mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)
inputs=$work/inputs
out=$work/out
rm -rf "$inputs" "$out"
mkdir -p "$inputs" "$out"

if [ "$corpus" = "-" ]; then
    corpus=$work/stand-in-corpus
    rm -rf "$corpus"
    mkdir -p "$corpus"
    # Every corpus file, as zeros; sparse, so they cost no disk space.
    awk '!/^#/ && NF >= 3 {print $3}' "$golden/../corpus/MANIFEST.sha256" | while read -r f; do
        truncate -s 128M "$corpus/$f"
    done
    only=$synthetic
else
    [ -d "$corpus" ] || {
        echo "no corpus directory: $corpus" >&2
        exit 2
    }
    only=""
fi

if ! bash "$golden/make-inputs.sh" "$corpus" "$inputs" >"$work/make-inputs.log" 2>&1; then
    echo "make-inputs.sh failed:" >&2
    cat "$work/make-inputs.log" >&2
    exit 2
fi

pass=0
fail=0
skipped=0
while IFS=$'\t' read -r name opts _ outBytes sha file; do
    [ "$name" = "input" ] && continue  # the heading
    if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then
        skipped=$((skipped + 1))
        continue
    fi
    base=$(basename "$file" .qvz)
    packed=$out/$base.qvz
    restored=$out/$base.restored
    problems=()

    # shellcheck disable=SC2086  # the options are separate words
    if ! (cd "$inputs" && "$program" $opts "$name" "$packed") >"$out/$base.log" 2>&1; then
        problems+=("compression failed: $(tail -c 300 "$out/$base.log" | tr '\r\n' '  ')")
    elif [ ! -f "$packed" ]; then
        problems+=("no output written")
    else
        got=$(sha256sum "$packed" | cut -d' ' -f1)
        size=$(stat -c %s "$packed")
        [ "$got" = "$sha" ] || problems+=("SHA-256 differs ($size bytes, expected $outBytes)")
        if ! "$program" "$packed" "$restored" >"$out/$base.unpack.log" 2>&1; then
            problems+=("decompression failed")
        elif ! cmp -s "$restored" "$inputs/$name"; then
            problems+=("decompressed bytes differ from the input")
        fi
        if [ -n "$blockList" ]; then
            expectedBlocks=$golden/blocks/$base.tsv
            if ! "$blockList" "$packed" >"$out/$base.blocks.tsv" 2>"$out/$base.blocks.log"; then
                problems+=("block list failed: $(head -c 200 "$out/$base.blocks.log")")
            elif ! cmp -s "$out/$base.blocks.tsv" "$expectedBlocks"; then
                first=$(diff "$out/$base.blocks.tsv" "$expectedBlocks" | head -3 | tr '\t\n' ' |')
                problems+=("block list differs: $first")
            fi
        fi
        rm -f "$restored"
        if [ -n "$python" ]; then
            libraryProblems=$(cd "$inputs" && PYTHONPATH=$python /usr/bin/python3 -c "$libraryCheck" "$name" "$packed" \
                "$opts" 2>&1)
            [ -z "$libraryProblems" ] || problems+=("the library's file differs: $libraryProblems")
        fi
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        echo "OK   $name $opts"
        pass=$((pass + 1))
    else
        echo "FAIL $name $opts: $(printf '%s; ' "${problems[@]}")"
        fail=$((fail + 1))
    fi
done <"$golden/expected.tsv"

# The level table of the everyday program, written out here on its own: each level and the
# morvel32 options that must give the same bytes.
levels=("-0|-m0 -d0" "-1|-m0 -d1" "-2|-m1 -d0" "-3|-m1 -d1" "-4|-m2 -d1" "-5|-m2 -d3" "-6|-m3 -d5"
    "-7|-mx -d9" "-8|--ultra=1 -d9" "-9|--ultra=2 -d9" "--ultra|--ultra -d9")
levelsChecked=0
if [ -n "$everyday" ] && [ "$corpus" != "$work/stand-in-corpus" ]; then
    levelDir=$work/levels
    rm -rf "$levelDir"
    mkdir -p "$levelDir/in" "$levelDir/out"
    files=()
    for f in "$corpus"/*; do
        [ -f "$f" ] || continue
        ln -s "$(realpath "$f")" "$levelDir/in/$(basename "$f")"
        files+=("$(basename "$f")")
    done
    (cd "$corpus" && cat "${files[@]}") >"$levelDir/in/corpus-all"
    files+=(corpus-all)
    checkLevel() {  # FILE LEVEL MORVEL32_OPTIONS: prints OK or FAIL
        local f=$1 level=$2 opts=$3 tag
        tag=$f$level
        # shellcheck disable=SC2086  # the options are separate words
        if ! (cd "$levelDir/in" && "$everyday" -f -c $level "$f" >"$levelDir/out/$tag.new" 2>"$levelDir/out/$tag.log" &&
            "$program" $opts --check "$f" "$levelDir/out/$tag.old" >>"$levelDir/out/$tag.log" 2>&1); then
            echo "FAIL levels $f $level: a run failed: $(tail -c 200 "$levelDir/out/$tag.log" | tr '\r\n' '  ')"
        elif cmp -s "$levelDir/out/$tag.new" "$levelDir/out/$tag.old"; then
            echo "OK   levels $f $level = $opts --check"
        else
            echo "FAIL levels $f $level: differs from morvel32 $opts --check"
        fi
        rm -f "$levelDir/out/$tag.new" "$levelDir/out/$tag.old"
    }
    export -f checkLevel
    export everyday program levelDir
    jobs=$(($(nproc) / 4))
    [ "$jobs" -ge 1 ] || jobs=1
    # Tab-separated jobs, the slowest level (--ultra) first.
    levelLog=$levelDir/results
    # shellcheck disable=SC2016  # the job's words are the inner shell's to expand
    for ((i = ${#levels[@]} - 1; i >= 0; i--)); do
        for f in "${files[@]}"; do
            printf '%s\t%s\t%s\n' "$f" "${levels[i]%%|*}" "${levels[i]#*|}"
        done
    done | xargs -d '\n' -P "$jobs" -n 1 bash -c 'IFS=$(printf "\t") read -r f l o <<<"$1"; checkLevel "$f" "$l" "$o"' _ \
        >"$levelLog"
    sort "$levelLog"
    levelsChecked=$(wc -l <"$levelLog")
    levelsFailed=$(grep -c '^FAIL' "$levelLog")
    pass=$((pass + levelsChecked - levelsFailed))
    fail=$((fail + levelsFailed))
fi

summary="$((pass + fail)) cases checked: $pass passed, $fail failed"
[ "$levelsChecked" -gt 0 ] && summary="$summary (of them $levelsChecked level comparisons of morvel with morvel32)"
[ $skipped -gt 0 ] && summary="$summary, $skipped skipped (their inputs come from the corpus)"
[ -n "$blockList" ] || summary="$summary; block lists NOT compared (no morvel_block_list)"
[ -n "$python" ] || summary="$summary; the library NOT compared (no Python module in the build)"
echo "$summary"
[ $fail -eq 0 ] && [ $((pass + fail)) -gt 0 ]
