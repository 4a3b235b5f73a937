// Payloads without repeat modelling: stored bytes (8 raw bits each) and literal-only bytes
// (range-coded with the LZ model's literal rows). Both start with a 23-bit raw length.
#pragma once

#include <cassert>
#include <cstdint>

#include "coder/symbol_model.h"
#include "common/block_types.h"

namespace morvel {

// The field is wider than one raw write (16 bits at most): its low 16 bits come first.
inline void writeBlockLength(DualStreamCoder& c, uint32_t length) {
    assert(length <= MAX_BLOCK_LENGTH);
    writeRawBits(c, length & 0xFFFF, 16);
    writeRawBits(c, length >> 16, BLOCK_LENGTH_BITS - 16);
}

inline uint32_t readBlockLength(DualStreamCoder& c) {
    const uint32_t lowPart = readRawBits(c, 16);
    return lowPart | (readRawBits(c, BLOCK_LENGTH_BITS - 16) << 16);
}

void encodeStoredBlock(SymbolModel& m, const uint8_t* data, uint32_t length);
// The decoders return 0 and set length, or ERR_DAMAGED_INPUT, with nothing written past
// `capacity`, when the declared length exceeds the buffer: only a damaged file asks for that.
int decodeStoredBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length);
int decodeLiteralBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length);
// The compressor never writes literal-only blocks; this writer exists for tests and tools.
void encodeLiteralBlock(SymbolModel& m, const uint8_t* data, uint32_t length);

}  // namespace morvel
