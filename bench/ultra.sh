#!/usr/bin/env bash
# ultra.sh MORVEL32 CORPUS_DIR WORK_DIR
#
# Sizes, times and peak memory of Morvel --ultra -d9 beside Morvel -mx -d9, xz -9e and
# lzip -9 (both single-threaded) on every corpus file and on the corpus as one tar made as
# bench/run.sh makes it. The four compressors of one input run side by side, each on one
# thread, so that their times are taken under the same load; every --ultra output is then
# decompressed and compared with the input, and the -mx output decompressed, one after the
# other. Prints a markdown table (bytes; seconds and peak resident megabytes from
# /usr/bin/time -v) and exits 1 if a round trip failed.
set -uo pipefail

[ $# -eq 3 ] || {
    echo "usage: $0 MORVEL32 CORPUS_DIR WORK_DIR" >&2
    exit 2
}
program=$(realpath "$1") && [ -x "$program" ] || exit 2
corpus=$(cd "$2" && pwd) || exit 2
mkdir -p "$3" && work=$(cd "$3" && pwd) || exit 2
for tool in xz lzip tar cmp /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        echo "$tool not found" >&2
        exit 2
    }
done

files=$(ls "$corpus")
tarball=$work/all.tar
# shellcheck disable=SC2086  # the corpus names have no blanks
tar -C "$corpus" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$tarball" $files || exit 2

# run NAME OUTPUT COMMAND...: the command's standard output goes to OUTPUT; its elapsed
# seconds and peak resident kilobytes land in WORK/NAME.time.
run() {
    local name=$1 output=$2
    shift 2
    /usr/bin/time -v -o "$work/$name.time" "$@" >"$output" 2>/dev/null
}
seconds() { awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.1f", s }' "$1"; }
megabytes() { awk -F': ' '/Maximum resident/ { printf "%.0f", $2 / 1024 }' "$1"; }

echo "| file | bytes | --ultra -d9 | -mx -d9 | xz -9e | lzip -9 | --ultra s | -mx s | xz s | lzip s | --ultra MB | xz MB | decode --ultra / -mx s |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
failed=0
for path in $(for f in $files; do echo "$corpus/$f"; done) "$tarball"; do
    name=$(basename "$path")
    rm -f "$work"/out.*
    run ultra "$work/out.ultra.log" "$program" --quiet --ultra -d9 "$path" "$work/out.ultra" &
    run mx "$work/out.mx.log" "$program" --quiet --threads=1 -mx -d9 "$path" "$work/out.mx" &
    run xz "$work/out.xz" xz -9e -T1 -c "$path" &
    run lzip "$work/out.lz" lzip -9 -c "$path" &
    wait
    status=""
    if ! run unultra "$work/out.unultra.log" "$program" --quiet "$work/out.ultra" "$work/out.back" ||
        ! cmp -s "$path" "$work/out.back"; then
        status=" **ROUND TRIP FAILED**"
        failed=1
    fi
    rm -f "$work/out.back"
    run unmx "$work/out.unmx.log" "$program" --quiet "$work/out.mx" "$work/out.back"
    size() { stat -c %s "$1" 2>/dev/null || echo 0; }
    echo "| $name$status | $(size "$path") | $(size "$work/out.ultra") | $(size "$work/out.mx") | $(size "$work/out.xz") |" \
        "$(size "$work/out.lz") | $(seconds "$work/ultra.time") | $(seconds "$work/mx.time") |" \
        "$(seconds "$work/xz.time") | $(seconds "$work/lzip.time") | $(megabytes "$work/ultra.time") |" \
        "$(megabytes "$work/xz.time") | $(seconds "$work/unultra.time") / $(seconds "$work/unmx.time") |"
done
rm -f "$work"/out.* "$work"/*.time "$tarball"
exit $failed
