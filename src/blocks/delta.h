// Stride delta filter and its order-1 coder. The filter regroups a block by stride phase
// and replaces each byte by its difference to the one before it in that order (carried
// across phases); the coder range-codes each result in the context of the previous one.
#pragma once

#include <cstdint>

#include "coder/symbol_model.h"

namespace morvel {

// A working copy of the block, grown only for a new largest block and kept for the run.
struct DeltaScratch {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
};

// False when the scratch buffer could not be grown.
bool deltaEncode(DeltaScratch& scratch, uint8_t* data, uint32_t n, uint32_t stride);
bool deltaDecode(DeltaScratch& scratch, uint8_t* buffer, uint32_t n, uint32_t stride);
void releaseDeltaScratch(DeltaScratch& scratch);

// The order-1 table is created (all 2048) by the first delta block of a run and never reset.
// `table` owns it; the model's order1Probs refers to it. False when it cannot be allocated.
bool ensureOrder1Table(SymbolModel& m, Order1Table*& table);
void encodeOrder1(SymbolModel& m, const uint8_t* data, uint32_t n);
// ERR_DAMAGED_INPUT when the declared length exceeds `capacity` (only a damaged file does
// that), else 0.
int decodeOrder1(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length);

}  // namespace morvel
