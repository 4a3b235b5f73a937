// Morvel as a library: compress and decompress files and byte buffers in the Morvel
// container format (the files morvel32 writes and reads), and read a compressed file's
// header without decoding it.
//
// Every call is self-contained: it builds its own codec state, work buffer and file
// handles and releases them before it returns. Files, memory buffers and a caller's own
// reader and writer (the stream calls) all go through the same two runs. There is no global state, so calls on
// different files or buffers may run at the same time on different threads. Nothing is
// printed and the process is never ended; a failure is a Status plus a message text.
//
// For the same input bytes, options and stored name, encodeBuffer and encodeFile produce
// exactly the bytes that `morvel32 [options] name output` writes.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/export.h"

namespace morvel {
namespace api {

enum class Status : int {
    ok = 0,
    openInput,        // the input cannot be opened for reading (missing, a directory, no access)
    createOutput,     // the output cannot be created
    readInput,        // reading the input failed part way
    writeOutput,      // writing the output failed (disk full, for instance)
    notCompressed,    // the input does not begin with a Morvel header ("qvz", version 4)
    damaged,          // the compressed data is damaged or cut short
    noMemory,         // the window or the match finder's tables could not be allocated
    sameFile,         // the output path names the input file
    inputChanged,     // the input grew or shrank while it was compressed: the output is
                      // complete, but holds only the bytes measured before the run (or
                      // those left of them)
    cancelled,        // the progress callback returned false, or the stop flag was raised
    nameTooLong,      // the stored name would exceed 65535 bytes
    invalidArgument,  // an option out of range (see EncodeOptions), or a checksum asked for
                      // on an output that cannot seek
    tooLarge,         // decodeBuffer: the data would be longer than its maxOutput
    failed,           // any other failure
};

// A short fixed English text for a status, such as "the compressed data is damaged".
MORVEL_API const char* statusText(Status status) noexcept;

struct Result {
    Status status = Status::ok;
    // Empty on success. Otherwise the run's error lines (and the warning of
    // Status::inputChanged) as morvel32 prints them, without the leading blanks and line
    // breaks, one per line; for buffer calls, which print nothing, statusText(status).
    std::string message;
    // Compression: bytes of input coded, and the size of the compressed output.
    // Decompression: the compressed input's size, and the bytes decoded (also when testing).
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;

    bool ok() const noexcept { return status == Status::ok; }
    explicit operator bool() const noexcept { return ok(); }
};

constexpr uint32_t DICTIONARY_STEP = 33554432;          // 32 MB, the step of morvel32's -d
constexpr uint32_t MAX_DICTIONARY = 10 * DICTIONARY_STEP;  // 320 MB (-d9)
constexpr uint32_t DICTIONARY_UNIT = 8192;                // the size of a piece

struct EncodeOptions {
    unsigned level = 1;  // 0 Fast, 1 Efficient, 2 Medium, 3 Strong, 4 the strongest (-mx)
    // Window size in bytes: a multiple of DICTIONARY_UNIT from DICTIONARY_UNIT to
    // MAX_DICTIONARY, so that no 8 KB piece straddles the end of a ring that wraps. Lowered
    // to the input's length when the input is shorter. morvel32 offers (n + 1) *
    // DICTIONARY_STEP for -d0 .. -d9; 64 MB is its default.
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
    // once the data is coded, so the output must be able to seek: Status::invalidArgument,
    // before any work, for a pipe or device and for encodeStream, whose writer cannot.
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
};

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
