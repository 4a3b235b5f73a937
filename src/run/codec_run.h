// The one compression run and the one decompression run, over a ByteSource and a ByteSink.
// Files, memory buffers, pipes and a library caller's reader and writer are all served by
// these two loops; what differs (opening, the same-file check, temporary outputs, metadata,
// summaries) is done by the callers around them.
//
// A run prints only its progress lines (through the console of its environment). Its
// error and warning text is handed back as a value, exactly as the program prints it,
// so that the caller can place it after whatever else it has to say, and beside it the
// same sentences for the library.
//
// The compression run is defined in compress_run.cpp, the decompression run in
// decompress_run.cpp, the lines they print in run_messages.cpp.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "common/byte_io.h"
#include "common/codes.h"
#include "common/constants.h"
#include "container/checksum.h"
#include "run/console.h"
#include "run/ultra_segments.h"

namespace morvel {

struct CodecContext;

// What a run shares with its caller; created by the caller, never global.
struct RunEnvironment {
    // IO_BUFFER_SIZE bytes; a compression of an input whose length is known in advance
    // reads no more than that length into it.
    uint8_t* ioBuffer = nullptr;
    Console console;              // progress and summary lines (null: quiet)
    Console messages;             // errors and warnings, printed by the file runs
    // Set asynchronously (by a signal handler) to ask the run to stop; may be null.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // Called after every read (compression) or block (decompression); may be null.
    void (*progress)(void* user, uint64_t done, uint64_t total) = nullptr;
    void* progressUser = nullptr;
};

struct CompressSettings {
    uint32_t methodLevel = 1;
    uint32_t dictionarySize = DEFAULT_DICTIONARY_SIZE;
    bool analysisEnabled = true;
    // Threads to compress on: 1 codes on the calling thread; 0 takes as many as help, never
    // more than the processors the process may use. The output is the same for every count.
    uint32_t threads = 0;
    bool ultra = false;  // blocks chosen by trial cost, price-based parse; methodLevel unused
    uint32_t ultraStrength = 3;  // 1 to 3: the ultra parse's cheaper forms and the full one
    // How the ultra mode cuts the input: a segment of 0 takes ultraLayoutFor(ultraStrength);
    // tests set small sizes.
    UltraLayout ultraLayout{0, 0};
    std::string name;    // stored in the header as given
    // Store the checksum of the uncompressed bytes. It is patched into the header at the
    // end, so the output must be able to seek: on one that cannot, the run refuses at once.
    bool checksum = false;
    // A small input whose length is known gets match-finder tables sized by its bytes,
    // which need not be cleared all over (the bytes are the same either way; tests turn
    // it off to compare).
    bool tablesByInput = true;
    // The memory the ultra mode's parsing threads may take in all; 0: what the system says
    // it has free (MemAvailable).
    uint64_t memoryAvailable = 0;
};

struct RunOutcome {
    int code = 0;         // 0 or a negative ERR_ code
    std::string message;  // error or warning lines as printed, empty on a clean success
    // The same lines as the library gives them: each line's sentence alone, one a line,
    // without the console's frame (run/run_messages.h builds both from one sentence).
    std::string reason;
    // Compression: input bytes coded, and the compressed bytes written. Decompression: the
    // compressed bytes consumed, and the bytes decoded (also when nothing is written).
    uint64_t inputBytes = 0;
    uint64_t outputBytes = 0;
    double seconds = 0;  // the main loop's elapsed time, for the time line
    // Compression: the threads it ran on (the ultra mode takes fewer than asked for when
    // the memory the system has free would not hold them), and where it did, how many it
    // would have taken otherwise (0 where the memory held them all).
    uint32_t threads = 0;
    uint32_t threadsWithoutMemoryBound = 0;
    // The system's error number and the path it concerned, when opening or creating a file
    // failed; 0 and empty otherwise.
    int systemError = 0;
    std::string failedPath;
    // Decompression: where the compressed file ended in its input (bytes after it are not
    // part of it).
    uint64_t fileEnd = 0;
    // Decompression refused for its memory (ERR_MEMORY_LIMIT): what the file would need.
    uint64_t memoryNeeded = 0;
};

// Every uncompressed byte of a run passes through here exactly once, in order: compression
// before the coder sees (and may rewrite) the bytes, decompression as each block is
// produced. Whatever must cover the whole uncompressed data belongs in here.
struct PlainBytes {
    uint64_t count = 0;
    Checksum* checksum = nullptr;  // null when no checksum is kept
    void add(const uint8_t* data, size_t n) {
        count += n;
        if (checksum) checksum->update(data, n);
    }
};

// Compresses `input` into `output`. The window is the requested size lowered to the input's
// length: a source of known length gives it at once; one read in order (a pipe) is first
// read up to the window size, so that a short stream gets the window a file of its length
// gets and the chunks equal the file run's. uncompressedSize is the real length when it is
// known before the header is written or the sink can patch it in at the end, else
// SIZE_UNKNOWN. A source of known length that turns out longer is coded to that length
// and reported as ERR_INPUT_CHANGED (the output is complete).
// `kept` is a context that an encoder object keeps from run to run (created with
// createContext, see setUpAgain); null gives the run one of its own. The bytes are the same.
RunOutcome compressRun(RunEnvironment& env, ByteSource& input, ByteSink& output, const CompressSettings& settings,
                       CodecContext* kept = nullptr);
// An input of known length that fits one read is coded on the calling thread whatever the
// thread count: the pipeline overlaps the work of successive reads, and starting its
// threads for one costs more than it saves (medians of 7, corpus slices, loaded machine:
// 16 KB 3.38 ms on the pipeline against 0.40 ms on one thread, 64 KB 5.79 / 1.59 ms, 1 MB
// 25.7 / 21.3 ms; 10,000 inputs of 63 bytes 7.2 s / 0.78 s).
constexpr uint64_t PIPELINE_MIN_INPUT = IO_BUFFER_SIZE;

// Decompression in two steps, so that the caller creates its output only once the header
// has been read and memory for the run obtained.
struct DecodeRun;
struct DecodeRunDeleter {
    void operator()(DecodeRun* run) const;
};
using DecodeRunPtr = std::unique_ptr<DecodeRun, DecodeRunDeleter>;

// Reads the header and sets the codec up. On failure `outcome` holds the code and message
// (ERR_BAD_MAGIC and ERR_BAD_VERSION: not a compressed file) and null is returned. A file
// that carries a checksum has it verified over the restored bytes unless `verifyChecksum`
// is false: a mismatch is damage, found once the last block is decoded.
struct ContainerHeader;

// What a decompression may take of the machine, set by the caller.
struct DecodeLimits {
    // The window, the chunk buffers and the in-memory part of a hold together: a file that
    // needs more is refused before anything is allocated (ERR_MEMORY_LIMIT), and a hold
    // keeps less in memory when the limit leaves it less room.
    uint64_t memory = UINT64_MAX;
    // A source read in order, of a file that does not state its size: what may be held
    // of one stream while the other's next chunk is looked for (ERR_HOLD_LIMIT past it).
    // A file that states its size is bounded by that size instead (chunkBytesBound).
    uint64_t hold = DEFAULT_HOLD_LIMIT;
};
// The memory decoding a file with this header needs (window, chunk buffers) when it is read
// from a source of `fileSize` bytes (SIZE_UNKNOWN: read in order).
uint64_t decodeMemoryNeeded(const ContainerHeader& header, uint64_t fileSize);
DecodeRunPtr startDecompression(RunEnvironment& env, ByteSource& input, RunOutcome& outcome,
                                bool verifyChecksum = true, const DecodeLimits& limits = DecodeLimits());
// Seen by tests and fuzzers: every block as it is decoded, in stream order (BLOCK_END
// included, with length 0), and a bound on the output: a stated size beyond it is refused
// at once, and a stream of unknown size that goes past it is stopped there
// (ERR_OUTPUT_LIMIT), so that an untrusted input costs no more than the bound.
struct DecodeHooks {
    void (*onBlock)(void* user, uint32_t type, uint64_t offset, uint32_t length) = nullptr;
    void* user = nullptr;
    uint64_t maxOutput = UINT64_MAX;
};
// Decodes to the end; `output` null decodes without writing. Blocks are written as they
// are decoded; after damage what was written stays written, and the caller decides its fate.
// `threads` follows the compression setting: 1 does everything on the calling thread; any
// other value that compressionThreads turns into more than one (0: the processors the process
// may use) undoes, sums and writes each block on a second thread while the next one decodes,
// so `output` is then written from that thread. The bytes and the outcome are the same.
RunOutcome finishDecompression(DecodeRun& run, ByteSink* output, const DecodeHooks* hooks = nullptr,
                               uint32_t threads = 1);
// Where the stream that finishDecompression decoded ends in its source (in the source's own
// offsets), once it has succeeded: past the last chunk either stream's reader took. The
// readers fetch a chunk only when they need a byte of it, so the stream's last one or two
// chunks (the range coder's last bytes and the guard bytes) may lie beyond; the caller that
// looks for a further stream passes over them (each at most `chunkBytes` long). Zero before
// a successful decoding.
struct StreamEnd {
    uint64_t offset = 0;
    uint32_t chunkBytes = 0;
    bool checked = false;  // the stream carried a checksum, and the restored bytes matched it
};
StreamEnd decodedStreamEnd(const DecodeRun& run);
// The threads finishDecompression runs on for a requested count: 1 or 2.
uint32_t decompressionThreads(uint32_t requested);

// The lines that follow a successful run.
void sayCompressSummary(const Console& console, const RunOutcome& outcome);
void sayDecompressSummary(const Console& console, const RunOutcome& outcome);

}  // namespace morvel
