#!/usr/bin/env bash
# Decodes a large incompressible file through a pipe and reports the decoder's peak memory.
# Random data are stored, so the raw stream holds nearly the whole file and the first range
# chunk comes at its very end: a decoder reading a pipe must hold all the raw chunks it
# passes on the way. The bound it must keep: the window (64 MB by default), two chunk
# buffers and at most 64 MB of held chunks, the rest going to a temporary file.
#
# usage: scripts/pipe-memory.sh [PROGRAM [MEGABYTES [LIMIT_MB]]]
#   PROGRAM defaults to build/morvel32, MEGABYTES to 200, LIMIT_MB (the failing bound) to 160.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/morvel32}
megabytes=${2:-200}
limit=${3:-160}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((megabytes * 1048576)) /dev/urandom > "$work/in"
"$program" --quiet "$work/in" "$work/in.qvz"
echo "input: $megabytes MB of random bytes, compressed to $(stat -c %s "$work/in.qvz") bytes"

python3 - "$program" "$work/in" "$work/in.qvz" "$limit" <<'PY'
import hashlib, resource, subprocess, sys, time
program, plain, packed, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
feed = subprocess.Popen(["cat", packed], stdout=subprocess.PIPE)
start = time.monotonic()
decoder = subprocess.Popen([program, "--quiet", "-", "-"], stdin=feed.stdout, stdout=subprocess.PIPE)
feed.stdout.close()
digest = hashlib.sha256()
for block in iter(lambda: decoder.stdout.read(1 << 20), b""):
    digest.update(block)
status = decoder.wait()
feed.wait()
seconds = time.monotonic() - start
# The peak of the largest child, which is the decoder (cat stays tiny).
peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
expected = hashlib.sha256()
with open(plain, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        expected.update(block)
ok = status == 0 and digest.digest() == expected.digest()
print(f"pipe decode: exit {status}, output {'identical' if ok else 'DIFFERENT'}, "
      f"{seconds:.2f} s, peak RSS {peak_mb:.1f} MB (bound {limit} MB)")
sys.exit(0 if ok and peak_mb <= limit else 1)
PY
