// What the fuzz targets share: how a round-trip input chooses its compression options, and
// the output bound of the decoder target. The test build replays the seeds and saved crash
// inputs through the targets themselves, so a saved crash means the same thing in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "blocks/block_codec.h"
#include "common/byte_io.h"
#include "run/memory_codec.h"

namespace morvel_fuzz {

// A header may claim any size; decoding stops past this many bytes (ERR_OUTPUT_LIMIT), so
// a short input cannot make a fuzzer collect gigabytes.
constexpr uint64_t DECODER_MAX_OUTPUT = 8u << 20;

struct RoundTripCase {
    morvel::CompressOptions options;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The first byte chooses the options, the rest is the input:
//   bits 0-2  method level: 0..3, the strongest (4), or 0, 1 and 2 with a checksum (5, 6,
//             7; --check); the ultra target takes the ultra mode whatever the level, in
//             segments of 16 KB, --ultra=1, 2 or 3 by the input's length
//   bit  3    analysis and filters off (-fo)
//   bits 4-6  window: 0 the default (64 MB, lowered to the input length, so it never
//             wraps), k > 0 a ring of 8 KB << (k - 1), which small inputs already wrap;
//             every size is a multiple of the 8 KB piece, as the segmenter requires
//   bit  7    a stored name, so that the chunks start at another offset
inline RoundTripCase splitRoundTripInput(const uint8_t* data, size_t size) {
    RoundTripCase c;
    if (size == 0) return c;
    const uint8_t b = data[0];
    c.options.methodLevel = (b & 7u) % 5u;
    // Ultra inputs are cut into segments of 16 KB (8 KB where they are text) with 8 KB of
    // history, parsed in buffers of 8 KB, so that fuzz inputs cross cuts and a spare thread
    // finds a segment's second buffer ahead; the form of the parse (1 to 3) follows from
    // the input's length.
    c.options.ultraLayout = {2 * 8192, 8192, 8192, 8192};
    c.options.ultraStrength = uint32_t(size % 3) + 1;
    c.options.checksum = (b & 7u) >= 5u;
    c.options.analysisEnabled = (b & 8u) == 0;
    const uint32_t window = (b >> 4) & 7u;
    c.options.dictionarySize = window ? 8192u << (window - 1) : 67108864u;
    if (b & 0x80u) c.options.name = "fuzz/input.bin";
    c.data = data + 1;
    c.size = size - 1;
    return c;
}

// The ultra mode prices every block every way and runs about 20 times slower than the
// levels, and each of its segments sets up tables of its own: it has a target of its own,
// so that the round-trip and determinism targets go at the levels' pace. As one input in
// eight of theirs it took 30 % of the round trip's time and 60 % of the determinism
// target's (which also gave every other input an ultra run), and one in sixteen changed
// little, the fuzzer's schedule favouring the inputs that reach the most code. The ultra
// target gives it the first 32 KB of its input only (four pieces, two segments, more than
// one block of every kind).
constexpr size_t ULTRA_FUZZ_BYTES = 32768;
inline RoundTripCase splitUltraInput(const uint8_t* data, size_t size) {
    RoundTripCase c = splitRoundTripInput(data, size);
    c.options.ultra = true;
    if (c.size > ULTRA_FUZZ_BYTES) c.size = ULTRA_FUZZ_BYTES;
    return c;
}

// A quarter of the inputs, 0..3, by a hash of their bytes, so that a saved input always
// takes the same paths.
inline uint32_t inputQuarter(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size && i < 64; ++i) h = (h ^ data[i]) * 16777619u;
    h ^= uint32_t(size) * 2654435761u;
    return (h >> 13) % 4;
}
// Whether a round trip also compresses from a source read in order: every fourth input.
// That run starts the coding pipeline (2 threads): an input of known length below 1 MB is
// always coded on the calling thread, so only a source read in order reaches it. Starting
// the pipeline's threads took a quarter of the time of a small input; the bytes are the same.
inline bool streamedShare(const uint8_t* data, size_t size) { return inputQuarter(data, size) == 0; }
constexpr uint32_t STREAMED_THREADS = 2;

// One encoder context per level for all the inputs of a fuzzing process, kept as the
// library's Encoder keeps its own (compressRun with a kept context): its window, tables and
// buffers stay from input to input, which saves setting up (and, under the sanitizers,
// faulting in) megabytes of tables for each. A context serves one level, since the tables
// of another level have another size and would be set up again (one context for all took
// a fresh set-up on most inputs). The full settings reach it, the ultra mode's segment
// layout included. A reused context must write a fresh one's bytes; the targets compare it
// with fresh runs on a share of the inputs. The state is the harness's; the library keeps
// none.
struct KeptEncoder {
    morvel::CodecContext ctx;
    std::unique_ptr<uint8_t[]> io{new uint8_t[morvel::IO_BUFFER_SIZE]};
    KeptEncoder() { morvel::createContext(ctx); }
    ~KeptEncoder() { morvel::destroyContext(ctx); }
    KeptEncoder(const KeptEncoder&) = delete;
    KeptEncoder& operator=(const KeptEncoder&) = delete;
};
inline KeptEncoder& keptEncoder(const morvel::CompressOptions& options) {
    static KeptEncoder keptByLevel[6];
    return keptByLevel[options.ultra ? 5 : options.methodLevel % 5];
}
// Compresses through `kept` whatever level it served before (another level's tables are
// then set up afresh in it).
inline bool encodeWith(KeptEncoder& kept, const morvel::CompressOptions& options, const uint8_t* data, size_t size,
                       std::vector<uint8_t>& out) {
    out.clear();
    morvel::RunEnvironment env;
    env.ioBuffer = kept.io.get();
    morvel::MemorySource source(data, size);
    morvel::VectorSink sink(out);
    return morvel::compressRun(env, source, sink, options, &kept.ctx).code == 0;
}
inline bool encodeReused(const morvel::CompressOptions& options, const uint8_t* data, size_t size,
                         std::vector<uint8_t>& out) {
    return encodeWith(keptEncoder(options), options, data, size, out);
}

// The uncompressedSize field of a header (bytes 12..19, little-endian); 0 if cut short.
inline uint64_t headerUncompressedSize(const uint8_t* data, size_t size) {
    if (size < 20) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(data[12 + i]) << (8 * i);
    return v;
}

// The checksum field of a header (bytes 4..11, little-endian): 0 when there is none or the
// header is cut short.
inline uint64_t headerChecksumField(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(data[4 + i]) << (8 * i);
    return v;
}

// Bytes handed out in pieces of at most `piece` bytes, in order, as a pipe or a socket
// would: the source cannot seek and its length is unknown.
class PieceSource final : public morvel::ByteSource {
public:
    PieceSource(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece ? piece : 1) {}

private:
    size_t fill(uint8_t* out, size_t want) override {
        size_t n = size_ - at_;
        if (n > want) n = want;
        if (n > piece_) n = piece_;
        if (n) std::memcpy(out, data_ + at_, n);
        at_ += n;
        return n;
    }
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t at_ = 0;
};

}  // namespace morvel_fuzz
