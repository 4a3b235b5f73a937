// A record of everything the compressor's coding step would do for one input buffer, in
// order: the LZ packets the parser decided on and the block-level fields around them.
//
// The parser's and the segmenter's decisions depend on the data and the match finder alone,
// never on the coder's probabilities, so deciding and coding can run apart: one thread
// fills a log, another replays it into the range coder later and writes exactly the bits
// that coding at once would have written. Stored and delta-coded blocks are recorded by
// reference to their bytes in the buffer, which must stay in place until the replay.
//
// Entries are 32-bit words, the operation in bits 0..2. Every packet covers at least one
// input byte and takes at most one word per byte it covers (a two-word match covers at
// least three), so a buffer of n bytes needs at most n words for its packets and a few
// words per block besides.
#pragma once

#include <cstdint>

#include "coder/packet_rules.h"

namespace morvel {

enum PacketOp : uint32_t {
    LOG_LITERAL = 0,    // bits 8..15 the byte
    LOG_MATCH = 1,      // bits 8..23 and 27 lengthCode, 24..26 literal context; next word the distance
    LOG_REP_MATCH = 2,  // bits 3..4 repeat index, 8..23 and 27 lengthCode, 24..26 literal context
    LOG_SHORT_REP = 3,  // bits 24..26 literal context
    LOG_END_OF_BLOCK = 4,
    LOG_RAW_BITS = 5,  // bits 3..7 count, 8..23 value
    LOG_STORED = 6,    // next words: offset in the buffer, length
    LOG_ORDER1 = 7,    // next words: offset in the buffer, length
};

// A length code's bits 0..15 go to bits 8..23 of its word, bit 16 (codes above 65535, which
// only the price-based parse writes) to bit 27.
inline uint32_t logLengthCode(uint32_t lengthCode) { return (lengthCode & 0xFFFF) << 8 | (lengthCode >> 16) << 27; }
inline uint32_t loggedLengthCode(uint32_t word) { return ((word >> 8) & 0xFFFF) | ((word >> 27) & 1) << 16; }

// Words a block adds besides its packets: the type field, and the end marker or the three
// words of a stored or order-1 block.
constexpr uint32_t LOG_WORDS_PER_BLOCK = 4;

struct PacketLog {
    uint32_t* words = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    const uint8_t* base = nullptr;  // the buffer that stored and order-1 entries point into

    // Callers make sure of the room before each block (see room()): no test per packet.
    void put(uint32_t w) { words[count++] = w; }
    uint32_t room() const { return capacity - count; }

    void literal(uint8_t byte) { put(LOG_LITERAL | uint32_t(byte) << 8); }
    void match(uint32_t lengthCode, uint32_t distance, uint8_t lastByte) {
        put(LOG_MATCH | lengthCode << 8 | literalContextOf(lastByte) << 24);
        put(distance);
    }
    void repMatch(uint32_t index, uint32_t lengthCode, uint8_t lastByte) {
        put(LOG_REP_MATCH | index << 3 | lengthCode << 8 | literalContextOf(lastByte) << 24);
    }
    void shortRep(uint8_t lastByte) { put(LOG_SHORT_REP | literalContextOf(lastByte) << 24); }
    void endOfBlock() { put(LOG_END_OF_BLOCK); }
    void rawBits(uint32_t value, uint32_t width) { put(LOG_RAW_BITS | width << 3 | value << 8); }
    void bytes(PacketOp op, const uint8_t* data, uint32_t length) {
        put(op);
        put(uint32_t(data - base));
        put(length);
    }
};

}  // namespace morvel
