// The coder rig of the coding tests: a range coder and a fresh symbol model writing into
// MemoryStreams, and the reading side on a copy of what was written. The tests of the
// symbol model, the match parser and the LZ decoder build their own helpers on these two.
#pragma once

#include <cstdint>
#include <vector>

#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "memory_streams.h"

namespace morvel_test {

constexpr uint32_t CODER_CHUNK_CAPACITY = 65536;

// Codes into memory; `capacity` (at most CODER_CHUNK_CAPACITY) is the chunk size, so a small
// one hands both streams over on the way.
struct EncoderRig {
    MemoryStreams streams;
    std::vector<uint8_t> rangeBuffer = std::vector<uint8_t>(CODER_CHUNK_CAPACITY);
    std::vector<uint8_t> bitBuffer = std::vector<uint8_t>(CODER_CHUNK_CAPACITY);
    morvel::DualStreamCoder coder;
    morvel::SymbolModel model;
    explicit EncoderRig(uint32_t capacity = CODER_CHUNK_CAPACITY) {
        coder.writeRangeChunk = &MemoryStreams::putRange;
        coder.writeBitChunk = &MemoryStreams::putBits;
        coder.chunkStore = &streams;
        morvel::initEncoder(coder, rangeBuffer.data(), bitBuffer.data(), capacity);
        model.coder = &coder;
        morvel::resetModel(model);
    }
    EncoderRig(const EncoderRig&) = delete;
    EncoderRig& operator=(const EncoderRig&) = delete;
    void finish() { morvel::flushCoder(coder); }
};

// Reads back what an EncoderRig wrote (its streams copied, from their first chunks).
struct DecoderRig {
    MemoryStreams streams;
    std::vector<uint8_t> rangeBuffer = std::vector<uint8_t>(CODER_CHUNK_CAPACITY);
    std::vector<uint8_t> bitBuffer = std::vector<uint8_t>(CODER_CHUNK_CAPACITY);
    morvel::DualStreamCoder coder;
    morvel::SymbolModel model;
    explicit DecoderRig(const MemoryStreams& from) : streams(from) {
        streams.nextRange = streams.nextBits = 0;
        coder.readRangeChunk = &MemoryStreams::getRange;
        coder.readBitChunk = &MemoryStreams::getBits;
        coder.chunkStore = &streams;
        morvel::initDecoder(coder, rangeBuffer.data(), bitBuffer.data());
        model.coder = &coder;
        morvel::resetModel(model);
    }
    DecoderRig(const DecoderRig&) = delete;
    DecoderRig& operator=(const DecoderRig&) = delete;
};

}  // namespace morvel_test
