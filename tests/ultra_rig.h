// Codes bytes with the ultra parser into memory and decodes them with the run's own block
// decoder, so that what the parser writes is checked by the reader every file meets.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "common/block_types.h"
#include "common/constants.h"
#include "blocks/block_dispatch.h"
#include "blocks/stored.h"
#include "lz/ultra_parser.h"
#include "memory_streams.h"
#include "blocks/block_codec.h"

namespace morvel_test {

// One block of a buffer's plan: its type (BLOCK_LZ or BLOCK_STORED) and length.
struct PlannedBlock {
    uint32_t type;
    uint32_t length;
};

struct UltraRig {
    static constexpr uint32_t CHUNK = 262144;
    MemoryStreams streams;
    morvel::CodecContext enc;
    morvel::UltraParser parser;
    bool ok = false;
    uint64_t priced = 0;  // sum of ultraPriceLz over the LZ blocks coded, in 1/16 bit

    explicit UltraRig(uint32_t windowSize) {
        morvel::createContext(enc);
        enc.coder.writeRangeChunk = MemoryStreams::putRange;
        enc.coder.writeBitChunk = MemoryStreams::putBits;
        enc.coder.chunkStore = &streams;
        ok = morvel::setUp(enc, morvel::MODE_ENCODE, CHUNK, 0, windowSize, false) &&
             morvel::initUltraParser(parser, enc.lz);
    }
    ~UltraRig() {
        morvel::releaseUltraParser(parser);
        morvel::destroyContext(enc);
    }
    UltraRig(const UltraRig&) = delete;

    // One input buffer (at most 1 MB) coded by the plan (an empty plan: one LZ block). With
    // `next`, the next buffer's candidates are found on another thread meanwhile, where the
    // parser allows it; returns whether it did.
    bool code(const uint8_t* data, uint32_t n, std::vector<PlannedBlock> plan = {}, const uint8_t* next = nullptr,
              uint32_t nextLength = 0) {
        if (plan.empty()) plan.push_back({morvel::BLOCK_LZ, n});
        morvel::ultraBeginBuffer(parser, data, n);
        std::thread finder;
        if (next && morvel::ultraCanFindAhead(parser, nextLength))
            finder = std::thread([this, next, nextLength] { morvel::ultraFindAhead(parser, next, nextLength); });
        codePlan(data, plan);
        if (!finder.joinable()) return false;
        finder.join();
        return true;
    }
    void codePlan(const uint8_t* data, const std::vector<PlannedBlock>& plan) {
        uint32_t offset = 0;
        for (const PlannedBlock& b : plan) {
            if (b.length == 0) continue;
            morvel::writeRawBits(enc.coder, b.type, morvel::BLOCK_TYPE_BITS);
            if (b.type == morvel::BLOCK_STORED) {
                morvel::encodeStoredBlock(enc.model, data + offset, b.length);
                morvel::ultraFeed(parser, offset, b.length);
            } else {
                priced += morvel::ultraPriceLz(parser, offset, b.length);
                morvel::ultraEncodeLz(parser, offset, b.length);
            }
            offset += b.length;
        }
    }
    void finish() {
        morvel::writeRawBits(enc.coder, morvel::BLOCK_END, morvel::BLOCK_TYPE_BITS);
        morvel::flushCoder(enc.coder);
    }
    uint64_t size() const {
        uint64_t total = 0;
        for (const auto& c : streams.range) total += c.size();
        for (const auto& c : streams.bits) total += c.size();
        return total;
    }
};

// Decodes everything the rig wrote; false on any decoder error.
inline bool decodeAll(const MemoryStreams& from, uint32_t windowSize, std::vector<uint8_t>& out) {
    MemoryStreams streams = from;
    streams.nextRange = streams.nextBits = 0;
    morvel::CodecContext dec;
    morvel::createContext(dec);
    dec.coder.readRangeChunk = MemoryStreams::getRange;
    dec.coder.readBitChunk = MemoryStreams::getBits;
    dec.coder.chunkStore = &streams;
    bool ok = morvel::setUp(dec, morvel::MODE_DECODE, UltraRig::CHUNK, 1, windowSize, true);
    std::vector<uint8_t> buffer(morvel::IO_BUFFER_SIZE);
    while (ok) {
        uint32_t length = 0, type = 0;
        if (morvel::decodeBlock(dec, buffer.data(), uint32_t(buffer.size()), length, type) != 0) ok = false;
        else if (type == morvel::BLOCK_END) break;
        else out.insert(out.end(), buffer.begin(), buffer.begin() + length);
    }
    morvel::destroyContext(dec);
    return ok;
}

}  // namespace morvel_test
