// The life cycle of the per-run codec object (its fields are in blocks/block_codec.h): one
// is created per run, set up once for its direction, taken down and destroyed at the end.
#pragma once

#include <cstdint>

#include "blocks/block_codec.h"

namespace morvel {

enum CodecMode : int { MODE_ENCODE = 0, MODE_DECODE = 1 };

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
