// The codec state that every block coder works on: coder, model, LZ engine, analyzer table
// and filter scratch, and its life cycle. The runs (one level up) create one per run, set
// it up once for a direction and take it down at the end; nothing in it is reset between
// blocks, so coder, models and window run on across the whole file.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/analyzer.h"
#include "blocks/delta.h"
#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "container/container.h"
#include "lz/lz_engine.h"
#include "lz/packet_log.h"
#include "lz/ultra_parser.h"

namespace morvel {

// The engine's level under the strongest mode, whose parser brings its own match finder:
// the engine's tables are then kept at their smallest.
constexpr uint32_t ULTRA_METHOD_LEVEL = 0;

struct CodecContext {
    bool isSetUp = false;
    uint8_t* rangeBuffer = nullptr;
    uint8_t* bitBuffer = nullptr;
    DualStreamCoder coder;
    SymbolModel model;
    LzEngine lz;
    Log2Table log2Table;
    DeltaScratch deltaScratch;
    Order1Table* order1Table = nullptr;  // behind model.order1Probs once created
    bool analysisEnabled = true;
    // Set while a compression pipeline decides on one thread and codes on another: blocks
    // are then recorded here instead of coded, and the pieces' classes may come precomputed.
    PacketLog* packetLog = nullptr;
    const uint8_t* pieceClasses = nullptr;
    // The strongest mode: blocks chosen by trial cost and the price-based parser
    // (setUpUltra turns it on after set-up). The scratch holds filtered copies of blocks.
    bool ultra = false;
    UltraParser ultraParser;
    std::vector<uint8_t> ultraScratch;
    std::vector<Probability> ultraTables;  // the planner's simulated order-1 tables
    // Set while a segment of an ultra run is parsed apart from the coding: every block coded
    // is recorded here too, for the run's coding thread.
    SegmentLog* ultraLog = nullptr;
};

enum CodecMode : int { MODE_ENCODE = 0, MODE_DECODE = 1 };

// Fills the Log2Table and links coder, model and engine.
void createContext(CodecContext& ctx);
// The coder's callbacks for the mode (and chunkStore) must be set before. Allocates both
// stream buffers, primes the coder and sets up the LZ engine (window, and for encoding the
// match-finder tables). Returns false, with nothing left allocated, when memory is short.
// With tablesByInput (encoding only) the tables wait for the first encodeInput, which
// sizes them by the input when that buffer is all of it (see sizeLzTables).
bool setUp(CodecContext& ctx, CodecMode mode, uint32_t bufferSize, uint32_t methodLevel,
           uint32_t dictionarySize, bool analysisEnabled, bool tablesByInput = false);
// setUp for decoding the file that `container` holds, with buffers and a window no larger
// than that file can use (see decoderWindowSize and decoderBufferSize).
bool setUpDecoder(CodecContext& ctx, const Container& container);
void tearDown(CodecContext& ctx);
// A context kept between encoder runs: setUpAgain readies one that ran before for the next
// run, reusing its buffers, window and tables when they fit (else set up afresh), after
// cleanForReuse has undone what a run of `used` bytes left in it. A reused context writes
// the bytes a fresh one writes.
bool setUpAgain(CodecContext& ctx, uint32_t bufferSize, uint32_t methodLevel, uint32_t dictionarySize,
                bool analysisEnabled);
void cleanForReuse(CodecContext& ctx, uint64_t used);

// The window a decoder needs: the header's dictionarySize, or the uncompressed size when
// that is known and smaller. The ring then never wraps, and a stream that would go on past
// it produces more bytes than the header states, which is damage anyway.
uint32_t decoderWindowSize(const ContainerHeader& header);
// Each stream buffer holds one chunk payload: chunkUnit * 1024 bytes at most, and never more
// than the compressed file holds when its length is known, since the chunk reader refuses a
// payload longer than what is left of it. A small file never costs two full chunks.
uint32_t decoderBufferSize(const Container& container);
// Releases what blocks allocated on demand (delta scratch, order-1 table).
void destroyContext(CodecContext& ctx);

}  // namespace morvel
