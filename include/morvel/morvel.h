// Morvel as a library: compress and decompress files and byte buffers in the Morvel
// container format (the files morvel32 writes and reads), and read a compressed file's
// header without decoding it.
//
// The free functions are self-contained: each builds its own codec state, work buffer and
// file handles and releases them before it returns. Encoder and Decoder objects keep that
// memory from one call to the next, write into a caller's buffers, and take input pushed in
// piece by piece (update ... finish) as an event loop or a binding receives it. There is no
// global state, so calls on different files, buffers or objects may run at the same time
// on different threads; one object is used by one thread at a time. Nothing is printed and
// the process is never ended; a failure is a Status plus a message text. No call throws,
// except std::bad_alloc where noted and what a caller's own callback throws.
//
// For the same input bytes, options and stored name, encodeBuffer, encodeFile, an Encoder
// (whole or pushed) and morvel32 write exactly the same bytes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/export.h"
#include "morvel/version.h"

namespace morvel {
namespace api {

// The values are those of the C interface's MORVEL_* codes, and never change.
enum class Status : int {
    ok = 0,
    openInput = 1,         // the input cannot be opened for reading (missing, a directory, no access)
    createOutput = 2,      // the output cannot be created
    readInput = 3,         // reading the input failed part way
    writeOutput = 4,       // writing the output failed (disk full, for instance)
    notCompressed = 5,     // the input does not begin with a Morvel header ("qvz", version 4)
    damaged = 6,           // the compressed data is damaged or cut short
    noMemory = 7,          // the window or the match finder's tables could not be allocated
    sameFile = 8,          // the output path names the input file
    inputChanged = 9,      // the input grew or shrank while it was compressed: the output is
                           // complete, but holds only the bytes measured before the run (or
                           // those left of them)
    cancelled = 10,        // the progress callback returned false, or the stop flag was raised
    nameTooLong = 11,      // the stored name would exceed 65535 bytes
    invalidArgument = 12,  // an option out of range (the message names it), a null pointer with
                           // a size, or a checksum asked for on an output that cannot seek
    failed = 13,           // any other failure
    tooLarge = 14,         // decoding: the data would be longer than the bound set for it, or
                           // the file would need more memory or hold than DecodeOptions allow
    tooSmall = 15,         // the caller's buffer is too small: Result::outputBytes is the size needed
    streamEnd = 16,        // push calls: the file is complete and all its output handed out
};

// A short fixed English text for a status, such as "the compressed data is damaged"; the
// same table serves morvel_status_text.
MORVEL_API const char* statusText(Status status) noexcept;

struct Result {
    Status status = Status::ok;
    // Empty on success. Otherwise the run's error lines (and the warning of
    // Status::inputChanged) as morvel32 prints them, without the leading blanks and line
    // breaks, one per line; for buffer calls, which print nothing, statusText(status).
    // The console's "Error:" and "Warning:" prefixes are left out; a failure to open or
    // create a file ends with the path and the system's reason ("Can't open the file to
    // compress: /tmp/in: No such file or directory"), an option out of range names the
    // option and its range.
    std::string message;
    // Compression: bytes of input coded, and the size of the compressed output.
    // Decompression: the compressed bytes consumed (the file alone, see trailingData), and
    // the bytes decoded (also when testing). Status::tooSmall: outputBytes is the size needed.
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
    // The system's error number (errno) when opening or creating a file failed, and the
    // path that failed; 0 and empty otherwise.
    int systemError = 0;
    std::string path;
    // Buffer decoding: bytes followed the compressed file (they were not looked at).
    bool trailingData = false;

    bool ok() const noexcept { return status == Status::ok; }
    explicit operator bool() const noexcept { return ok(); }
};

constexpr uint32_t DICTIONARY_STEP = 33554432;          // 32 MB, the step of morvel32's -d
constexpr uint32_t MAX_DICTIONARY = 10 * DICTIONARY_STEP;  // 320 MB (-d9)
constexpr uint32_t DICTIONARY_UNIT = 8192;                // the size of a piece

struct EncodeOptions {
    unsigned level = 1;  // 0 Fast, 1 Efficient, 2 Medium, 3 Strong, 4 the strongest (-mx)
    // Window size in bytes, any value: a window that wraps must hold whole 8 KB pieces (no
    // piece may straddle the ring's end), so the size is rounded down to a multiple of
    // DICTIONARY_UNIT, raised to one unit at least and lowered to MAX_DICTIONARY at most
    // (1,000,000 becomes 999,424), then lowered to the input's length when the input is
    // shorter. morvel32 offers (n + 1) * DICTIONARY_STEP for -d0 .. -d9; 64 MB is its default.
    uint32_t dictionarySize = 2 * DICTIONARY_STEP;
    bool filters = true;  // false: no analysis, every block LZ-coded (morvel32 -fo)
    // Threads to compress on (morvel32 --threads=N): 1 codes on the calling thread; 0 takes
    // as many as help, never more than the processors the process may use. The compressed
    // bytes are the same for every count; only the time and the memory change. encodeStream
    // codes on the calling thread whatever this says, since its writer is called there.
    unsigned threads = 0;
    // The smallest files: every block's coding chosen by its price, and a price-based parse
    // (morvel32 --ultra). Several times slower; the input is parsed in segments of 16 MB on
    // up to `threads` threads (fewer when the memory the system has free would not hold
    // them, about 300 MB each), with the same bytes for every count. `level` is then not
    // used. The files decode like any other, just as fast.
    bool ultra = false;
    // With `ultra`: 3 the strongest parse; 2 and 1 cheaper forms of it, about 1.7 and 3
    // times as fast, between level 4 and 3 in size (morvel32 --ultra=N).
    unsigned ultraStrength = 3;
    // Store a 64-bit XXH3 checksum of the data in the header's reserved bytes (morvel32
    // --check); only those 8 bytes differ from the file written without it. It is written
    // once the data is coded; an output that cannot seek (a pipe, a device, encodeStream's
    // writer) gets it in a 20-byte trailer after the last chunk instead, which the decoders
    // verify and readers of the format without it pass by.
    bool checksum = false;
};

struct DecodeOptions {
    bool testOnly = false;  // decode in full but create and write no output (morvel32 -t)
    // Compare a checksum the file carries with the restored data: Status::damaged when it
    // does not match (the output is then removed). Files without one are unaffected.
    bool verifyChecksum = true;
    // As EncodeOptions::threads (morvel32 --threads=N applies to both directions): 1 decodes
    // and writes on the calling thread; any other value writes each restored block on a
    // second thread while the next one decodes, when more than one processor is available.
    // decodeFile only; the restored bytes are the same.
    unsigned threads = 0;
    // The most bytes of data decodeStream or a Decoder may restore (Status::tooLarge past
    // it; a header that states more is refused before anything is decoded). decodeBuffer
    // has its own argument; decodeFile writes to a file and is not bounded.
    uint64_t maxOutput = UINT64_MAX;
    // The memory a file may need to be restored (its window and chunk buffers, and what is
    // held in memory of a stream read in order): a file that needs more is refused before
    // anything is allocated, with Status::tooLarge and the size in the message (morvel32
    // --memlimit). decodeFile, decodeStream and a Decoder (buffer and push) honour it.
    uint64_t memoryLimit = UINT64_MAX;
};

// The window that EncodeOptions::dictionarySize gives before it is lowered to the input's
// length (see there).
MORVEL_API uint32_t roundedDictionarySize(uint32_t dictionarySize) noexcept;

// The most bytes the compressed file of `size` bytes of input can take with `options` and
// a stored name of `nameLength` bytes: a buffer that large never gets Status::tooSmall.
MORVEL_API uint64_t encodeBound(uint64_t size, const EncodeOptions& options = {}, size_t nameLength = 0) noexcept;

// Hooks of a file run; all optional. They are called on the calling thread, during the call.
struct RunCallbacks {
    // After every 1 MB read (compression) or every block (decompression), with the bytes
    // done so far and the total (input length, or the header's uncompressed size). Return
    // false to stop the run: it ends with Status::cancelled and leaves the output path as it was.
    std::function<bool(uint64_t done, uint64_t total)> progress;
    // Every text the run writes, exactly as morvel32 prints it: progress lines beginning
    // with '\r' and without a line feed, the summary and time lines, error messages.
    std::function<void(std::string_view text)> messages;
    // Checked like the progress callback's answer; may be raised from a signal handler.
    const volatile std::sig_atomic_t* stop = nullptr;
};

// Compresses the file `input` into `output`. An output file is written under a temporary
// name in its directory and renamed over `output` only when the run succeeded, with the
// input's permission bits and times; a failed run leaves whatever was at `output` as it
// was. An output that is not a regular file (/dev/null, a FIFO) is written directly. Paths
// are taken literally ("-" is a file of that name). The header stores
// `input` exactly as given, as morvel32 stores its argument.
MORVEL_API Result encodeFile(const std::string& input, const std::string& output,
                             const EncodeOptions& options = {}, const RunCallbacks& callbacks = {});

// Restores the compressed file `input` into `output`; with testOnly, `output` is ignored
// (it may be empty) and nothing is written. The output is handled as by encodeFile.
MORVEL_API Result decodeFile(const std::string& input, const std::string& output,
                             const DecodeOptions& options = {}, const RunCallbacks& callbacks = {});

// Compresses `size` bytes into a complete compressed file held in `out`; `storedName` is
// the name the header records (morvel32 records its input path there).
MORVEL_API Result encodeBuffer(const void* data, size_t size, std::vector<uint8_t>& out,
                              const EncodeOptions& options = {}, std::string_view storedName = {});

// decodeBuffer's default bound on the data it returns: 256 MB. Larger data belongs in a file
// or a stream; pass a larger maxOutput (UINT64_MAX for none) to allow it in memory.
constexpr uint64_t DEFAULT_MAX_OUTPUT = uint64_t(256) << 20;

// Restores a compressed file held in memory; a checksum the file carries is verified
// (Status::damaged when it does not match). Never holds more than `maxOutput` bytes of data:
// a header that states a larger size is refused before anything is decoded, and data of an
// unknown size (written to a pipe) is stopped at the bound, both with Status::tooLarge.
MORVEL_API Result decodeBuffer(const void* data, size_t size, std::vector<uint8_t>& out,
                              uint64_t maxOutput = DEFAULT_MAX_OUTPUT);

// A caller's own input and output for the stream calls (a socket, a pipe, a decompressor's
// output, ...). The reader fills up to `size` bytes at `data` and returns how many it
// filled: fewer than asked is fine, 0 means the end of the input, a negative value a
// failure (Status::readInput). The writer takes all `size` bytes, or returns false
// (Status::writeOutput). Both are called on the calling thread, during the call; an
// exception they throw ends the run and is rethrown once the run has cleaned up.
using Reader = std::function<std::ptrdiff_t(void* data, size_t size)>;
using Writer = std::function<bool(const void* data, size_t size)>;

// Compresses everything the reader yields. The input's length is not known in advance: up
// to the window size is read before coding, so an input that ends within it gets the
// window a file of its length would get, and the chunks are exactly those of encodeBuffer
// on the same bytes. The header's uncompressed size is the real one when the input ended
// within the window, else 0xFFFFFFFFFFFFFFFF ("unknown"; the writer cannot seek back).
// Memory: the window, read ahead (at most the window), and the match finder's tables.
MORVEL_API Result encodeStream(const Reader& input, const Writer& output, const EncodeOptions& options = {},
                               std::string_view storedName = {}, const RunCallbacks& callbacks = {});

// Restores a compressed file read from the reader, writing each block as it is decoded.
// The two coder streams lie at two places of the file, which a reader cannot seek to: the
// chunks of one stream met while looking for the other's are held, at most 64 MB in memory
// and the rest in an unlinked temporary file ($TMPDIR, else /tmp). So memory stays bounded
// (the window, two chunk buffers, 64 MB) for any input, valid or damaged. After damage
// what was written stays written; the Result says that it is damaged. With testOnly the
// writer is never called.
MORVEL_API Result decodeStream(const Reader& input, const Writer& output, const DecodeOptions& options = {},
                               const RunCallbacks& callbacks = {});

// An encoder that keeps its work buffer, coder buffers, window and match-finder tables
// from one input to the next: many small inputs cost little more than their coding (and
// never start threads). A reused encoder writes exactly the bytes a new one writes.
// Movable, not copyable; used by one thread at a time. It does one thing at a time: a
// whole-buffer call, or one push stream (update ... finish); a failed call leaves it ready
// for the next input (a stream in progress is abandoned).
class MORVEL_API Encoder {
public:
    // Options out of range leave the encoder with the defaults; reset() reports them.
    explicit Encoder(const EncodeOptions& options = {});
    ~Encoder();
    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // New options for the next input (a stream in progress is abandoned); memory is kept
    // where they can use it. ok, or invalidArgument (the options stay as they were).
    Result reset(const EncodeOptions& options);
    // The name the header of the next file records (morvel32 records its input path).
    // ok or nameTooLong.
    Result setName(std::string_view storedName);
    // The next push stream's input length when it is known in advance: the header then
    // records it and the file equals encodeBuffer's whatever the length. An input that
    // turns out longer or shorter fails the stream with invalidArgument. UINT64_MAX (the
    // default, set again when a stream ends): unknown.
    Result setInputSize(uint64_t size);

    // A complete compressed file of `size` bytes, into `out` (resized to it) or into the
    // caller's `capacity` bytes at `out` (Status::tooSmall: outputBytes is the size
    // needed; encodeBound always suffices). ok, invalidArgument (null data with a size),
    // noMemory, nameTooLong.
    Result encode(const void* data, size_t size, std::vector<uint8_t>& out);
    Result encode(const void* data, size_t size, void* out, size_t capacity);

    // Push streaming: update() takes input (`consumed` bytes of `in`) and hands out
    // compressed bytes as they are ready (`produced` bytes into `out`); it takes all of
    // `in` unless `out` fills up, so call it again with the rest after making room. Then
    // finish(), again while it returns ok (more output waits), until it returns streamEnd.
    // The file equals encode()'s on the same bytes (for an input longer than the window,
    // see setInputSize). Memory: the encoder's own plus 2 MB, at most a window of input
    // read ahead; the coding runs on a thread of the encoder's once the stream passes 1 MB.
    // A checksum (EncodeOptions::checksum) follows the last chunk in a 20-byte trailer, as
    // in a file written to a pipe: the header is handed out before the data is known.
    // Statuses: ok, streamEnd (finish), invalidArgument (a wrong input size), noMemory;
    // result() has the message.
    Status update(const void* in, size_t inSize, void* out, size_t outCapacity, size_t& consumed, size_t& produced);
    Status finish(void* out, size_t outCapacity, size_t& produced);
    // The last call's Result (its message on failure; sizes once a stream has ended).
    const Result& result() const noexcept;

private:
    struct State;
    State* state_;
};

// A decoder that restores one compressed file after another, whole or pushed in pieces of
// any size (a byte at a time as well). Movable, not copyable; used by one thread at a time.
class MORVEL_API Decoder {
public:
    explicit Decoder(const DecodeOptions& options = {});
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // New options for the next file; a push stream in progress is abandoned. Always ok.
    Result reset(const DecodeOptions& options);

    // Restores the compressed file at the start of `data`, into `out` or into the caller's
    // `capacity` bytes at `out` (Status::tooSmall: outputBytes is the size needed).
    // inputBytes is the file's length; trailingData says that bytes followed it. ok,
    // notCompressed, damaged, tooLarge (DecodeOptions::maxOutput), tooSmall,
    // invalidArgument, noMemory.
    Result decode(const void* data, size_t size, std::vector<uint8_t>& out);
    Result decode(const void* data, size_t size, void* out, size_t capacity);

    // Push decoding, shaped as the encoder's. update(): ok while the file goes on;
    // streamEnd once it is complete and all its data handed out (input past the file's
    // end is not taken: consumed < inSize, and trailing() holds what of it the decoder had
    // already taken in); notCompressed, damaged (a checksum that does not match too),
    // tooLarge, writeOutput (the temporary file that holds chunks met out of order), noMemory,
    // after which the stream is over. A file whose header carries no checksum may have it
    // in a trailer after its chunks: to tell that from what else may follow, the decoder
    // needs up to 4 bytes past the chunks (or finish()) before it reports streamEnd; a
    // trailer found is verified (unless verifyChecksum is off) and counts as part of the
    // file. finish(): the input has ended; streamEnd, ok (more output waits) or damaged
    // (the file, or its trailer, was cut short). Memory: the file's window, two
    // chunk buffers, 2 MB, at most 64 MB of chunks held and the rest in an unlinked
    // temporary file, for any input.
    Status update(const void* in, size_t inSize, void* out, size_t outCapacity, size_t& consumed, size_t& produced);
    Status finish(void* out, size_t outCapacity, size_t& produced);
    // After streamEnd: the bytes after the file that the decoder had taken in before it knew
    // where the file ended; they come before any input update() did not take.
    const std::vector<uint8_t>& trailing() const noexcept;
    const Result& result() const noexcept;

private:
    struct State;
    Status step(const void* in, size_t inSize, bool end, void* out, size_t outCapacity, size_t& consumed,
                size_t& produced);
    State* state_;
};

struct HeaderInfo {
    uint64_t uncompressedSize = 0;
    uint32_t dictionarySize = 0;  // window size in bytes
    uint32_t chunkUnit = 0;       // full chunk size in units of 1024 bytes
    std::string name;             // the stored name (the compressor's input path)
    uint64_t headerBytes = 0;     // offset of the first chunk: 29 + the name's length
    // The stored checksum field: 0 when the file carries none; otherwise XXH3-64 of the data,
    // except that a hash of 0 is stored as 1 (0 means "none").
    bool hasChecksum = false;
    uint64_t checksum = 0;
};

// Read the header alone. Status::ok, Status::openInput, Status::notCompressed (the input
// is no Morvel file: morvel32 would compress it), or Status::damaged (the magic and version
// are right but the rest is cut short or holds values no compressor writes; morvel32 would
// try to decompress it and report the damage). `info` is filled only on ok.
MORVEL_API Status readFileHeader(const std::string& path, HeaderInfo& info);
MORVEL_API Status readBufferHeader(const void* data, size_t size, HeaderInfo& info);

// The library's version, "major.minor.patch".
MORVEL_API const char* versionString() noexcept;

}  // namespace api
}  // namespace morvel
