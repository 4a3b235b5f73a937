#!/usr/bin/env bash
# golden-check.sh MORVEL32 CORPUS_DIR WORK_DIR [BLOCK_LIST]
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
# Prints one line per case and a summary; exit code 0 when every case passed, 1 when one
# failed, 2 for a usage error or missing files.
set -uo pipefail

usage() {
    echo "usage: $0 MORVEL32 CORPUS_DIR|- WORK_DIR [BLOCK_LIST]" >&2
    exit 2
}
if [ $# -lt 3 ] || [ $# -gt 4 ]; then usage; fi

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
if [ -n "${4:-}" ] && [ ! -x "$blockList" ]; then
    echo "not an executable: $blockList" >&2
    exit 2
fi
[ -x "$blockList" ] || blockList=""

synthetic="empty one rand513 rand8193 zeros1m runs wave8"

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
    fi
    if [ ${#problems[@]} -eq 0 ]; then
        echo "OK   $name $opts"
        pass=$((pass + 1))
    else
        echo "FAIL $name $opts: $(printf '%s; ' "${problems[@]}")"
        fail=$((fail + 1))
    fi
done <"$golden/expected.tsv"

summary="$((pass + fail)) cases checked: $pass passed, $fail failed"
[ $skipped -gt 0 ] && summary="$summary, $skipped skipped (their inputs come from the corpus)"
[ -n "$blockList" ] || summary="$summary; block lists NOT compared (no morvel_block_list)"
echo "$summary"
[ $fail -eq 0 ] && [ $((pass + fail)) -gt 0 ]
