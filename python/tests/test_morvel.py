"""The Python module: round trips, the same scenarios run against lzma and morvel, errors,
data after a file, bounded memory through open(), threads in parallel, and the bytes of
the morvel32 program."""

import io
import lzma
import os
import random
import subprocess
import sys
import tarfile
import threading
import time

import pytest

import morvel


def sample(n, seed=1):
    """Text-like bytes with repeats, and a stretch of noise: several block kinds."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.02:
            out += rng.randbytes(rng.randint(100, 3000))
        else:
            out += rng.choice(words) + b" "
            if rng.random() < 0.1:
                out += b"\n"
    return bytes(out[:n])


@pytest.mark.parametrize("size", [0, 1, 63, 70000, 1500000])
@pytest.mark.parametrize("level", [0, 1, 4])
def test_round_trips(size, level):
    data = sample(size, size + level)
    packed = morvel.compress(data, level=level)
    assert morvel.decompress(packed) == data
    comp = morvel.MorvelCompressor(level=level)
    pieces = [comp.compress(data[i:i + 4096]) for i in range(0, len(data), 4096)]
    assert b"".join(pieces) + comp.flush() == packed
    decomp = morvel.MorvelDecompressor()
    out = b"".join(decomp.decompress(packed[i:i + 1000]) for i in range(0, len(packed), 1000))
    # No checksum in the header: whether a trailer follows shows only once the data ends.
    assert out == data and not decomp.eof and decomp.needs_input
    assert decomp.finish() == b"" and decomp.eof and decomp.unused_data == b""


# ---- The same script against lzma and morvel -------------------------------------------

MODULES = {
    "lzma": (lzma, lzma.LZMACompressor, lzma.LZMADecompressor, lzma.LZMAError),
    "morvel": (morvel, morvel.MorvelCompressor, morvel.MorvelDecompressor, morvel.MorvelError),
}


def scenario(name, tmp_path):
    """Uses a module as code written for lzma does; returns what such code observes."""
    mod, Compressor, Decompressor, Error = MODULES[name]
    seen = []
    data = sample(300000, 7)
    text = "line one\nline two ünïcode\n" * 500
    path = tmp_path / ("f-" + name)

    seen.append(mod.decompress(mod.compress(data)) == data)
    # Two members one after the other decompress as one.
    seen.append(mod.decompress(mod.compress(b"first ") + mod.compress(b"second")))

    with mod.open(path, "wb") as f:
        seen.append(f.write(data[:1000]))
        f.write(memoryview(data[1000:]))
        seen.append(f.tell())
    with mod.open(path, "ab") as f:
        f.write(b"appended")
    with mod.open(path, "rb") as f:
        seen.append(f.read(10))
        seen.append(f.seek(5000))
        seen.append(f.read(3))
        f.seek(0)
        seen.append(f.read() == data + b"appended")
        seen.append(f.tell())
        seen.append(f.seekable() and f.readable() and not f.writable())
    with mod.open(path, "wt", encoding="utf-8") as f:
        f.write(text)
    with mod.open(path, "rt", encoding="utf-8") as f:
        seen.append(f.readline())
        seen.append(sum(1 for _ in f))
    with open(path, "rb") as raw, mod.open(raw) as f:
        seen.append(len(list(iter(f))))

    # A tar archive through fileobj, as tarfile's own callers pass a compressed stream.
    buffer = io.BytesIO()
    with mod.open(buffer, "wb") as f, tarfile.open(fileobj=f, mode="w") as tar:
        info = tarfile.TarInfo("member.txt")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    buffer.seek(0)
    with mod.open(buffer, "rb") as f, tarfile.open(fileobj=f, mode="r") as tar:
        seen.append(tar.getnames())
        seen.append(tar.extractfile("member.txt").read() == data)

    # Incremental objects: max_length, needs_input, eof, unused_data.
    packed = mod.compress(data)
    comp = Compressor()
    seen.append(mod.decompress(comp.compress(data[:5000]) + comp.compress(data[5000:]) + comp.flush()) == data)
    decomp = Decompressor()
    first = decomp.decompress(packed + b"more", max_length=100)
    seen.append((len(first), decomp.needs_input, decomp.eof))
    rest = decomp.decompress(b"")
    while not decomp.eof:
        rest += decomp.decompress(b"")
    seen.append(first + rest == data)
    seen.append(decomp.unused_data)
    with pytest.raises(EOFError):
        decomp.decompress(b"x")
    with pytest.raises(ValueError):
        comp.flush()

    # Errors of the module's own type.
    for bad in (data[:2000], packed[: len(packed) // 2]):
        try:
            mod.decompress(bad)
            seen.append("no error")
        except Error:
            seen.append("error")
    try:
        with mod.open(path, "rb") as f:
            f.read()
        with open(path, "ab") as raw:
            raw.write(b"garbage that is no member")
        with mod.open(path, "rb") as f:
            seen.append(len(f.read()))  # ignored after the last member, as lzma does
    except Error:
        seen.append("error")
    with pytest.raises(ValueError):
        mod.open(path, "rz")
    return seen


def test_behaves_as_lzma(tmp_path):
    assert scenario("morvel", tmp_path) == scenario("lzma", tmp_path)


# ---- Errors and data after a file -------------------------------------------------------

def test_damaged_input_raises_morvel_error():
    data = sample(200000, 3)
    packed = morvel.compress(data)
    flipped = bytearray(packed)
    flipped[len(packed) // 2] ^= 0x10
    for bad in (packed[:-5], packed[:40], bytes(flipped), b"not compressed at all"):
        with pytest.raises(morvel.MorvelError):
            morvel.decompress(bad)
    # The message says why; a cut file is known only once the input has ended.
    with pytest.raises(morvel.MorvelError, match="damaged"):
        morvel.MorvelDecompressor().decompress(bytes(flipped))
    with pytest.raises(morvel.MorvelError, match="ended before the end"):
        morvel.decompress(packed[:-5])
    with pytest.raises(morvel.MorvelError, match="not a compressed file"):
        morvel.MorvelDecompressor().decompress(b"plain bytes")
    with pytest.raises(ValueError, match="level 7"):
        morvel.compress(b"x", level=7)


@pytest.mark.parametrize("piece", [1, 5, 100000])
def test_unused_data_after_a_member(piece):
    packed = morvel.compress(sample(50000, 4))
    joined = packed + b"NEXT MEMBER"
    decomp = morvel.MorvelDecompressor()
    out = b""
    for i in range(0, len(joined), piece):
        if decomp.eof:
            decomp.unused_data += joined[i:i + piece]
            continue
        out += decomp.decompress(joined[i:i + piece])
    assert decomp.eof
    assert out == sample(50000, 4)
    assert decomp.unused_data == b"NEXT MEMBER"


# ---- Memory and threads -----------------------------------------------------------------

MEMORY_SCRIPT = r"""
import sys, morvel
window = 4 << 20
chunk = bytes(range(256)) * 4096 + b"x"  # 1 MB and a byte, so pieces never line up
total = 0
with morvel.open(sys.argv[1], "wb", window=window, level=0, threads=1) as f:
    while total < 40 * window:
        f.write(chunk[total % 7:])
        total += len(chunk) - total % 7
back = 0
with morvel.open(sys.argv[1], "rb") as f:
    while True:
        block = f.read(1 << 16)
        if not block:
            break
        back += len(block)
assert back == total, (back, total)
# VmHWM is this program's own peak (ru_maxrss would count the parent's before exec).
peak = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1]
print(total, int(peak) * 1024)
"""


def test_open_streams_many_windows_in_bounded_memory(tmp_path):
    # 160 MB of data through a 4 MB window, written and read back: the peak is the
    # interpreter, the window, its tables and the stream's buffers (about 30 MB), whatever
    # the data's size. (One thread: the pipeline's own buffers would add their share.)
    result = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(tmp_path / "big.mv")], capture_output=True,
                            text=True, env=dict(os.environ), check=True)
    total, peak = map(int, result.stdout.split())
    print("stream of %d bytes, peak resident %d bytes" % (total, peak))
    assert total >= 160 << 20
    assert peak < 64 << 20


def test_threads_run_in_parallel():
    data = [sample(3 << 20, seed) for seed in range(4)]
    expected = [morvel.compress(d, threads=1) for d in data]
    results = [None] * 4
    gaps = []

    def work(i):
        results[i] = morvel.compress(data[i], threads=1)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    # While the workers compress, this thread keeps running: the lock is released.
    last = time.monotonic()
    while any(w.is_alive() for w in workers):
        now = time.monotonic()
        gaps.append(now - last)
        last = now
        time.sleep(0.001)
    for w in workers:
        w.join()
    assert results == expected
    assert [morvel.decompress(r) for r in results] == data
    assert len(gaps) > 20 and max(gaps) < 0.25


# ---- The program's bytes ----------------------------------------------------------------

@pytest.mark.skipif(not os.environ.get("MORVEL_PROGRAM"), reason="MORVEL_PROGRAM names the morvel32 to compare with")
@pytest.mark.parametrize("args,kwargs", [
    ([], {}),
    (["-m0", "-d0"], {"level": 0, "window": 32 << 20}),
    (["-mx", "-fo"], {"level": 4, "analysis": False}),
])
def test_same_bytes_as_the_program(tmp_path, args, kwargs):
    data = sample(400000, 9)
    (tmp_path / "in.bin").write_bytes(data)
    subprocess.run([os.environ["MORVEL_PROGRAM"], *args, "in.bin", "out.qvz"], cwd=tmp_path, check=True,
                   capture_output=True)
    expected = (tmp_path / "out.qvz").read_bytes()
    assert morvel.compress(data, name="in.bin", **kwargs) == expected
    comp = morvel.MorvelCompressor(name="in.bin", **kwargs)
    assert comp.compress(data) + comp.flush() == expected
    assert morvel.decompress(expected) == data


@pytest.mark.skipif(not os.environ.get("MORVEL_PROGRAM"), reason="MORVEL_PROGRAM names the morvel32 to compare with")
def test_checksum_of_a_file_written_in_pieces(tmp_path):
    # Written piece by piece, a file carries its checksum in the trailer, as the program
    # writes it through a pipe; every way of reading verifies it.
    data = sample(300000, 5)
    (tmp_path / "in.bin").write_bytes(data)
    piped = subprocess.run('cat in.bin | "$MORVEL_PROGRAM" --quiet --check - - | cat', shell=True, cwd=tmp_path,
                           capture_output=True, check=True).stdout
    comp = morvel.MorvelCompressor(check=True)
    assert comp.compress(data[:1000]) + comp.compress(data[1000:]) + comp.flush() == piped
    with morvel.open(tmp_path / "out.qvz", "wb", check=True) as f:
        f.write(data)
    assert (tmp_path / "out.qvz").read_bytes() == piped

    def pushed(file, **kwargs):
        decomp = morvel.MorvelDecompressor(**kwargs)
        out = b"".join(decomp.decompress(file[i:i + 777]) for i in range(0, len(file), 777))
        out += decomp.finish()
        assert decomp.eof and decomp.unused_data == b""
        return out

    def opened(file):
        with morvel.open(io.BytesIO(file)) as f:
            return f.read()

    for read in (morvel.decompress, pushed, opened):
        assert read(piped) == data
        damaged = bytearray(piped)
        damaged[-1] ^= 1
        with pytest.raises(morvel.MorvelError):
            read(bytes(damaged))
    assert pushed(bytes(damaged), check=False) == data
    for read in (morvel.decompress, opened):
        assert read(piped + piped) == data + data

    # finish() with max_length: the rest comes out in pieces, also with input held back.
    plain = morvel.compress(data)
    decomp = morvel.MorvelDecompressor()
    out = decomp.decompress(plain, max_length=1000)
    piece = decomp.finish(max_length=100000)
    assert len(piece) == 100000 and not decomp.eof
    out += piece
    while not decomp.eof:
        out += decomp.decompress(b"", max_length=100000)
    assert out == data
