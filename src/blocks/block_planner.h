// The strongest mode's block planner: instead of taking each 8 KB piece's class from the
// analyzer, it prices the ways a buffer could be coded (LZ, x86 + LZ, delta at every
// stride the format has, stored) and finds the cheapest sequence of blocks, which
// ultra_blocks.cpp writes. Every block it plans is one the decoder accepts as it is; only
// the choice changes.
#pragma once

#include <cstdint>
#include <vector>

#include "coder/price.h"
#include "blocks/block_codec.h"
#include "common/block_types.h"

namespace morvel {

// The widest delta stride.
constexpr uint32_t MAX_STRIDE = BLOCK_DELTA_LAST - BLOCK_DELTA;

// Decisions are taken on units of this many bytes; 8 KB pieces hold 32 of them.
constexpr uint32_t PLAN_UNIT = 256;
// The units that cover n bytes (the last one maybe short).
inline uint32_t unitCount(uint32_t n) { return (n + PLAN_UNIT - 1) / PLAN_UNIT; }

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

// What the survey of a buffer found, and the form its code runs were given.
struct BufferSurvey {
    PlanPrices prices;  // the analyzer's answers so far
    std::vector<bool> deltaWanted, open;  // per piece: delta worth pricing; units priced alone
    std::vector<bool> inX86;              // per unit: in a run coded as x86
    bool alternatives = false;            // a way besides LZ and x86 runs could pay
    uint64_t votes[MAX_STRIDE + 1] = {};  // per stride: the bits its differences would save
};

// Classifies the buffer's pieces, surveys them for delta and storing (unless formOnly), and
// settles the form of each code run, transforming the runs to be x86-coded in place. The
// form depends on the bytes alone (the estimates price from the model as set up), so that
// a parse that sees these bytes only as history gives them the form they are coded in.
void surveyBuffer(CodecContext& ctx, uint8_t* data, uint32_t n, bool formOnly, BufferSurvey& out);
// The cheapest blocks for the n surveyed bytes at `data`, once the ultra parser has begun
// the buffer: blocks in order, covering the buffer with no gap or overlap.
std::vector<PlannedBlock> planBuffer(CodecContext& ctx, const uint8_t* data, uint32_t n, BufferSurvey& survey);

}  // namespace morvel
