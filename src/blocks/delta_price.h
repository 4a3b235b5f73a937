// The ultra planner's prices of delta coding: the order-0 survey of a piece's raw bytes and
// of its differences at every stride, and the order-1 coder simulated on a run's units, with
// what a block pays for changing phase. Integer arithmetic alone, so every machine prices
// alike; nothing here changes what a decoder sees.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/block_planner.h"
#include "coder/symbol_model.h"
#include "common/block_types.h"
#include "common/constants.h"

namespace morvel {

// countLog[c]: log2(c) in 1/65536 bits for c = 1..PIECE_SIZE.
struct CountLogTable {
    uint32_t countLog[PIECE_SIZE + 1];
};

const CountLogTable& countLogTable();

// Per piece: the order-0 price of the raw bytes and of the differences at every stride.
struct PieceSurvey {
    uint64_t raw;
    uint64_t delta[MAX_STRIDE + 1];  // index = stride
};

// The order-0 prices of bytes [start, start + k) of data (k <= PIECE_SIZE), raw and at every
// stride.
void surveyPiece(const CountLogTable& t, const uint8_t* data, uint32_t start, uint32_t k, PieceSurvey& out);

// Simulates the order-1 coder on the differences of stride s over the units marked in
// `wanted` and writes each unit's price. A delta block codes each phase in one stretch, so
// the probabilities settle on that phase's differences alone: each phase is simulated with
// its own copy of the table (`phaseProbs`, s tables, each starting from `start`).
void priceDeltaUnits(const uint8_t* data, uint32_t n, uint32_t s, const std::vector<bool>& wanted,
                     const Order1Table& start, Order1Table* phaseProbs, std::vector<uint64_t>& out);

// What each delta block of stride s pays once for its phases: within a block, and from the
// last phase of one block to the first of the next, the table meets one phase's
// differences after settling on another's (16-bit samples: random low bytes, then peaked
// high-byte differences). Measured as the extra price of the last PHASE_SAMPLE differences
// of each phase before `end`, coded from the table of the phase before instead of its own
// (`phaseProbs` as priceDeltaUnits left them; `scratch` is overwritten).
uint64_t phaseChangePrice(const uint8_t* data, uint32_t end, uint32_t s, const Order1Table* phaseProbs,
                          Order1Table& scratch);

}  // namespace morvel
