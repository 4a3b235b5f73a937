// The strongest mode's block planner: instead of taking each 8 KB piece's class from the
// analyzer, it prices the ways a buffer could be coded (LZ, x86 + LZ, delta at every
// stride the format has, stored) and writes the cheapest sequence of blocks it finds.
// Every block it writes is one the decoder accepts as it is; only the choice changes.
#pragma once

#include <cstdint>
#include <vector>

#include "coder/price.h"
#include "blocks/block_codec.h"

namespace morvel {

// Decisions are taken on units of this many bytes; 8 KB pieces hold 32 of them.
constexpr uint32_t PLAN_UNIT = 256;

struct PlannedBlock {
    uint32_t type;  // BLOCK_LZ, BLOCK_X86, BLOCK_STORED or a BLOCK_DELTA code
    uint32_t start;
    uint32_t length;
};

// What the planner knows about one buffer: prices in 1/PLAN_PRICE_SCALE bits of each unit
// under each way of coding it (PLAN_NO_PRICE where that way is not open to the unit), and
// what the analyzer said about each piece. A block's fixed cost (type code, length fields
// or end marker) is added per block.
constexpr uint32_t PLAN_PRICE_SCALE = PRICE_ONE_BIT;
constexpr uint64_t PLAN_NO_PRICE = UINT64_MAX / 4;

struct PlanPrices {
    uint32_t length = 0;                       // bytes in the buffer
    uint64_t endMarker = 0;                    // the price of an LZ block's end marker
    std::vector<uint64_t> lz;                  // per unit
    std::vector<uint64_t> x86;                 // per unit; empty when no run is x86-coded
    std::vector<uint64_t> stored;              // per unit
    std::vector<uint32_t> strides;             // delta strides that were priced
    std::vector<std::vector<uint64_t>> delta;  // per priced stride, per unit
    std::vector<uint64_t> deltaStart;          // per priced stride: a block's extra fixed cost
    std::vector<uint32_t> analyzerTypes;       // per 8 KB piece
};

// The cheapest block sequence for the prices, blocks in order and covering the buffer.
std::vector<PlannedBlock> choosePlan(const PlanPrices& prices);
// A plan's price under the same rules; PLAN_NO_PRICE when it uses a way left unpriced.
uint64_t planPrice(const PlanPrices& prices, const std::vector<PlannedBlock>& plan);
// The plan the default segmentation would make from the analyzer's answers alone (without
// its redundancy check), as a yardstick: the chosen plan is never priced above it.
std::vector<PlannedBlock> analyzerPlan(const PlanPrices& prices);

// Sets up the ultra parser for the context's engine (after setUp, before the first buffer)
// and turns the mode on. False when memory is short.
bool setUpUltra(CodecContext& ctx);
// Codes the n bytes at `data` (at most 1 MB) as the cheapest blocks found; may rewrite
// them in place. False only when memory for a filter or for pricing ran out.
bool encodeInputUltra(CodecContext& ctx, uint8_t* data, uint32_t n);
// Takes the n bytes at `data` (at most 1 MB and the window) as history that later buffers
// look back on: given the form encodeInputUltra would give them (rewritten in place) and
// entered into the window and the finder, with nothing coded. False when memory is short.
bool primeUltra(CodecContext& ctx, uint8_t* data, uint32_t n);

}  // namespace morvel
