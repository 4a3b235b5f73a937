// Payloads without repeat modelling: stored bytes (8 raw bits each) and literal-only bytes
// (range-coded with the LZ model's literal rows). Both start with a 23-bit raw length.
#pragma once

#include <cstdint>

#include "coder/symbol_model.h"

namespace morvel {

constexpr uint32_t MAX_BLOCK_LENGTH = (1u << 23) - 1;

inline void writeBlockLength(DualStreamCoder& c, uint32_t length) {
    writeRawBits(c, length & 0xFFFF, 16);
    writeRawBits(c, length >> 16, 7);
}

inline uint32_t readBlockLength(DualStreamCoder& c) {
    const uint32_t lowPart = readRawBits(c, 16);
    return lowPart | (readRawBits(c, 7) << 16);
}

void encodeStoredBlock(SymbolModel& m, const uint8_t* data, uint32_t length);
// The decoders return false, with nothing written past `capacity`, when the declared
// length exceeds the buffer: only a damaged file can ask for that.
bool decodeStoredBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length);
bool decodeLiteralBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length);
// The compressor never writes literal-only blocks; this writer exists for tests and tools.
void encodeLiteralBlock(SymbolModel& m, const uint8_t* data, uint32_t length);

}  // namespace morvel
