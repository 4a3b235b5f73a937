// The record of one segment of an ultra run: every block the segment's parse chose, in the
// words of packet_log.h, so that a coding thread can code them later through the run's own
// model, in order, after the segments before it. Unlike a PacketLog, which lives in a slot
// of fixed size, it grows with what it records: a segment holds many input buffers.
//
// The bytes of stored and delta blocks are kept in `payload` as they are to be coded (after
// the delta transform), and the LOG_STORED and LOG_ORDER1 words give their offsets there.
#pragma once

#include <cstdint>
#include <vector>

#include "lz/packet_log.h"

namespace morvel {

struct SegmentLog {
    std::vector<uint32_t> words;
    std::vector<uint8_t> payload;

    void put(uint32_t w) { words.push_back(w); }
    void literal(uint8_t byte) { put(LOG_LITERAL | uint32_t(byte) << 8); }
    void match(uint32_t lengthCode, uint32_t distance, uint8_t lastByte) {
        put(LOG_MATCH | logLengthCode(lengthCode) | uint32_t(lastByte >> 5) << 24);
        put(distance);
    }
    void repMatch(uint32_t index, uint32_t lengthCode, uint8_t lastByte) {
        put(LOG_REP_MATCH | index << 3 | logLengthCode(lengthCode) | uint32_t(lastByte >> 5) << 24);
    }
    void shortRep(uint8_t lastByte) { put(LOG_SHORT_REP | uint32_t(lastByte >> 5) << 24); }
    void endOfBlock() { put(LOG_END_OF_BLOCK); }
    void rawBits(uint32_t value, uint32_t count) { put(LOG_RAW_BITS | count << 3 | value << 8); }
    void bytes(PacketOp op, const uint8_t* data, uint32_t length) {
        put(op);
        put(uint32_t(payload.size()));
        put(length);
        payload.insert(payload.end(), data, data + length);
    }
};

}  // namespace morvel
