// The redundancy check: before a piece is stored or delta-coded, look whether it repeats
// data the window already holds, in which case LZ coding is far cheaper.
#pragma once

#include <cstdint>

#include "lz/lz_engine.h"

namespace morvel {

enum : int { NOT_REDUNDANT = 1, REDUNDANT = 2 };

// The piece (at most 8192 bytes, not crossing the ring's end) is copied to window[pos..].
// REDUNDANT: pos and the tables are left as they were. NOT_REDUNDANT: the piece is entered
// into the match finder (tag bits 0) and pos moves past it. Only whether blockType is
// BLOCK_STORED matters: stored pieces enter every fifth position into the buckets alone.
int isRedundant(LzEngine& lz, const uint8_t* bytes, uint32_t length, uint32_t blockType);

}  // namespace morvel
