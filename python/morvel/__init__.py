"""Morvel compression for Python, in the shape of the standard library's lzma module.

compress() and decompress() work on whole byte strings; MorvelCompressor and
MorvelDecompressor take data piece by piece; open() and MorvelFile read and write
compressed files (or file objects) in binary and text modes. Code written for lzma works
with `import morvel as lzma`-style changes of the names. Morvel releases the interpreter
lock while it works, so threads compress and decompress in parallel.

The files are those the morvel32 program writes and reads: for the same bytes, level,
window and stored name, compress() writes exactly what morvel32 writes.
"""

import builtins
import io
import os
import sys
import _compression

from morvel._morvel import MorvelError, Encoder as _Encoder, Decoder as _Decoder, compress as _compress
from morvel._morvel import version as _version

__all__ = [
    "MorvelCompressor", "MorvelDecompressor", "MorvelFile", "MorvelError",
    "compress", "decompress", "open", "DEFAULT_WINDOW", "MAX_WINDOW", "__version__",
]

__version__ = _version()

DEFAULT_WINDOW = 64 << 20   # morvel32's default window (-d1)
MAX_WINDOW = 320 << 20      # -d9
DEFAULT_LEVEL = 1

_NO_BOUND = (1 << 64) - 1


def _level(level, preset):
    """The level from `level` (0..4) or an lzma-style `preset` (0..9)."""
    if level is not None and preset is not None:
        raise ValueError("give level or preset, not both")
    if preset is not None:
        preset = int(preset) & 0xFF  # lzma's PRESET_EXTREME flag bit is ignored
        if not 0 <= preset <= 9:
            raise ValueError("preset %d is out of range (0 to 9)" % preset)
        return (0, 1, 1, 1, 2, 2, 3, 3, 4, 4)[preset]
    return DEFAULT_LEVEL if level is None else int(level)


def _encoder_args(level, preset, check, window, analysis, threads, ultra, name):
    # lzma's check is a CHECK_* number (-1 the format's default, 0 none): a true value here
    # stores Morvel's checksum: in the header of a whole file, in a trailer after the last
    # chunk of a file written piece by piece (whose header goes out first).
    checksum = bool(check) and check != -1
    return (_level(level, preset), int(window), bool(analysis), int(threads), checksum, bool(ultra),
            name.encode() if isinstance(name, str) else bytes(name))


def compress(data, level=None, check=-1, *, preset=None, window=DEFAULT_WINDOW, analysis=True, threads=0,
             ultra=False, name=""):
    """Compress `data` into one complete compressed file and return it as bytes.

    level 0..4 (or an lzma-style preset 0..9), window the window size in bytes (rounded
    down to whole 8 KB pieces), check true to store a checksum of the data, name the name
    the header records (morvel32 records its input path).
    """
    return _compress(memoryview(data).cast("B"),
                     *_encoder_args(level, preset, check, window, analysis, threads, ultra, name))


def decompress(data, format=None, memlimit=None, filters=None):
    """Decompress `data`, one compressed file or several one after another, and return the
    bytes. Data after the last file that is not a compressed file raises MorvelError, as
    does damaged data."""
    results = []
    while True:
        decomp = MorvelDecompressor(memlimit=memlimit)
        try:
            res = decomp.decompress(data)
            if not decomp.eof:
                # All of it was taken: the data's end also ends the file, whose trailer
                # (when it has one) is then verified.
                try:
                    res += decomp.finish()
                except MorvelError as error:
                    if "checksum" in str(error):
                        raise
                    raise MorvelError("Compressed data ended before the end of the file was reached") from None
        except MorvelError:
            if results:
                break  # leftover data is not a compressed file: ignore it
            raise
        results.append(res)
        data = decomp.unused_data
        if not data:
            break
    return b"".join(results)


class MorvelCompressor:
    """Compresses data piece by piece: compress() returns what is ready, flush() the rest
    of the file. The file equals compress()'s on the same bytes; for an input longer than
    the window, only when `size` tells its length in advance (else the header records the
    size as unknown, as a pipe's does; a wrong size raises MorvelError)."""

    def __init__(self, level=None, check=-1, *, preset=None, window=DEFAULT_WINDOW, analysis=True, threads=0,
                 ultra=False, name="", size=None):
        self._encoder = _Encoder(*_encoder_args(level, preset, check, window, analysis, threads, ultra, name),
                                 _NO_BOUND if size is None else int(size))
        self._flushed = False

    def compress(self, data):
        if self._flushed:
            raise ValueError("Compressor has been flushed")
        return self._encoder.update(memoryview(data).cast("B"))

    def flush(self):
        if self._flushed:
            raise ValueError("Repeated call to flush()")
        self._flushed = True
        return self._encoder.finish()


class MorvelDecompressor:
    """Decompresses one compressed file piece by piece, as lzma.LZMADecompressor does:
    decompress(data, max_length=-1), and the attributes eof, unused_data and needs_input.
    A checksum the file carries is verified (check=False: not), also one in the trailer
    after the chunks of a file written piece by piece: for a file without one in its header,
    eof needs 4 bytes past the chunks (what follows, if anything) or finish(), which says
    that the data has ended."""

    def __init__(self, format=None, memlimit=None, filters=None, *, check=True, max_output=None):
        # memlimit is taken for lzma's sake and not needed: the decoder's memory is the
        # file's window and 66 MB at most, for any input. max_output bounds the data.
        self._decoder = _Decoder(_NO_BOUND if max_output is None else int(max_output), bool(check))
        self._pending = b""
        self._ready = b""  # data finish() restored that max_length held back
        self._finished = False
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def decompress(self, data, max_length=-1):
        if self.eof:
            raise EOFError("Already at end of stream")
        if self._finished:
            return self._hand_out(max_length)
        data = self._pending + bytes(data) if self._pending else bytes(data)
        out, consumed, ended = self._decoder.update(data, max_length)
        rest = data[consumed:]
        if ended:
            self.eof = True
            self.needs_input = False
            self.unused_data = self._decoder.trailing() + rest
            self._pending = b""
        else:
            self._pending = rest
            self.needs_input = not rest and (max_length < 0 or len(out) < max_length)
        return out

    def finish(self, max_length=-1):
        """The compressed data has ended: returns the rest of the data (at most max_length
        bytes when that is not negative; decompress(b"") returns the remainder) and sets eof.
        Raises MorvelError when the file was cut short or its checksum does not match."""
        if self.eof:
            return b""
        if not self._finished:
            # Input that max_length held back goes in first.
            out, consumed, ended = self._decoder.update(self._pending, -1) if self._pending else (b"", 0, False)
            rest = self._pending[consumed:]
            self._ready = out + self._decoder.finish()
            self._finished = True
            self._pending = b""
            self.unused_data = self._decoder.trailing() + rest
        return self._hand_out(max_length)

    def _hand_out(self, max_length):
        if max_length < 0 or len(self._ready) <= max_length:
            out, self._ready = self._ready, b""
        else:
            out, self._ready = self._ready[:max_length], self._ready[max_length:]
        self.eof = not self._ready
        self.needs_input = False
        return out

    @property
    def check(self):
        return 0


class _Reader(_compression.DecompressReader):
    """The standard reader, which ends a file only once the decompressor says so: when the
    underlying file ends first, the decompressor is told (finish()), since a file with no
    checksum in its header is known complete only from what follows its chunks."""

    def read(self, size=-1):
        try:
            return super().read(size)
        except EOFError:
            if self._decompressor.eof or not self._decompressor.needs_input:
                raise
        # finish() raises MorvelError for a file cut short; what it restored is handed out
        # now and by the reads after it.
        data = self._decompressor.finish(size)
        if not data:
            return super().read(size)
        self._pos += len(data)
        return data


_MODE_CLOSED = 0
_MODE_READ = 1
_MODE_WRITE = 3


class MorvelFile(_compression.BaseStream):
    """A compressed file opened for reading ("r", "rb") or writing ("w", "wb", "a", "ab",
    "x", "xb"), by name or over a file object; reading goes on through several compressed
    files one after another, seeking is emulated by reading again from the start."""

    def __init__(self, filename=None, mode="r", *, level=None, check=-1, preset=None, window=DEFAULT_WINDOW,
                 analysis=True, threads=0, memlimit=None, name=""):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("r", "rb"):
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode_code = _MODE_WRITE
            self._compressor = MorvelCompressor(level, check, preset=preset, window=window, analysis=analysis,
                                                threads=threads, name=name)
            self._pos = 0
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))
        if isinstance(filename, (str, bytes, os.PathLike)):
            if "b" not in mode:
                mode += "b"
            self._fp = builtins.open(filename, mode)
            self._closefp = True
            self._mode = mode_code
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
            self._mode = mode_code
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        if self._mode == _MODE_READ:
            raw = _Reader(self._fp, MorvelDecompressor, trailing_error=MorvelError, memlimit=memlimit)
            self._buffer = io.BufferedReader(raw)

    def close(self):
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
                self._buffer = None
            elif self._mode == _MODE_WRITE:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def peek(self, size=-1):
        self._check_can_read()
        return self._buffer.peek(size)

    def read(self, size=-1):
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readline(self, size=-1):
        self._check_can_read()
        return self._buffer.readline(size)

    def write(self, data):
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_can_seek()
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", *, level=None, check=-1, preset=None, window=DEFAULT_WINDOW, analysis=True,
         threads=0, memlimit=None, name="", encoding=None, errors=None, newline=None):
    """Open a compressed file, by name or over a file object, in binary ("rb", "wb", "ab",
    "xb") or text ("rt", "wt", "at", "xt") mode, as lzma.open does."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary_file = MorvelFile(filename, mode.replace("t", ""), level=level, check=check, preset=preset,
                             window=window, analysis=analysis, threads=threads, memlimit=memlimit, name=name)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
