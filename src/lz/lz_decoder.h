// The decoder's half of LZ coding.
#pragma once

#include <cstdint>

#include "lz/lz_engine.h"

namespace morvel {

// Decodes one LZ block into the window and into `output` (capacity `outputCapacity`).
// Returns 0 and sets count, or ERR_DAMAGED_INPUT for a stream no encoder writes: a copy
// whose source or destination leaves the window, a block longer than the output buffer, or
// a coder that ran out of chunks. Nothing is ever read or written outside the window's
// storage or the output buffer; after a failure count is unchanged and the engine holds
// the position and repeat distances where decoding stopped.
int decodeLzBlock(LzEngine& lz, uint8_t* output, uint32_t outputCapacity, uint32_t& count);

}  // namespace morvel
