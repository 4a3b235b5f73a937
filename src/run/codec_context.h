// The per-run codec object: coder, model, LZ engine, analyzer table and filter scratch.
// One is created per run, set up once for its direction, and nothing in it is reset
// between blocks: coder, models and window run on across the whole file.
#pragma once

#include <cstdint>

#include "blocks/analyzer.h"
#include "blocks/delta.h"
#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "lz/lz_engine.h"

namespace morvel {

enum CodecMode : int { MODE_ENCODE = 0, MODE_DECODE = 1 };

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
};

// Fills the Log2Table and links coder, model and engine.
void createContext(CodecContext& ctx);
// The coder's callbacks for the mode (and chunkStore) must be set before. Allocates both
// stream buffers, primes the coder and sets up the LZ engine (window, and for encoding the
// match-finder tables). Returns false, with nothing left allocated, when memory is short.
bool setUp(CodecContext& ctx, CodecMode mode, uint32_t bufferSize, uint32_t methodLevel,
           uint32_t dictionarySize, bool analysisEnabled);
void tearDown(CodecContext& ctx);
// Releases what blocks allocated on demand (delta scratch, order-1 table).
void destroyContext(CodecContext& ctx);

}  // namespace morvel
