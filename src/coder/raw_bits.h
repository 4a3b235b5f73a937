// The RawBitStream: fields written as they are, without modelling, least significant bit
// first, into the coder's second buffer (the extra bits of lengths and distances, block
// codes and lengths, stored bytes). It hands over and refills its chunks as the range
// stream does, through the same coder object, and runs on from block to block.
#pragma once

#include <cassert>
#include <cstdint>

#include "coder/range_coder.h"

namespace morvel {

inline void putBitByte(DualStreamCoder& c, uint8_t b) {
    putStreamByte<&DualStreamCoder::bitStream, &DualStreamCoder::writeBitChunk>(c, b);
}
inline uint8_t takeBitByte(DualStreamCoder& c) {
    return takeStreamByte<&DualStreamCoder::bitStream, &DualStreamCoder::readBitChunk>(c);
}

// readRawBits with the RawBitStream's accumulator and cursor in locals, for a decoding loop
// that reads raw fields packet after packet. The same bytes are taken at the same points.
// `done` writes them back; nothing else may read raw bits between.
struct LocalBitReader {
    DualStreamCoder& c;
    uint32_t accumulator;
    uint32_t count;
    const uint8_t* cursor;
    const uint8_t* end;

    explicit LocalBitReader(DualStreamCoder& coder)
        : c(coder),
          accumulator(coder.bitAccumulator),
          count(coder.bitCount),
          cursor(coder.bitStream.cursor),
          end(coder.bitStream.buffer + coder.bitStream.capacity) {}

    // n is 1..16.
    uint32_t read(uint32_t n) {
        while (count < n) {
            uint32_t b;
            if (__builtin_expect(cursor >= end, 0)) {
                const Refilled r = refillBitsAt(c, cursor);
                cursor = r.cursor;
                end = r.end;
                b = r.byte;
            } else {
                b = *cursor++;
            }
            accumulator |= b << count;
            count += 8;
        }
        const uint32_t value = accumulator & ((1u << n) - 1);
        accumulator >>= n;
        count -= n;
        return value;
    }

    // As readWideRawBits: low 16 bits first; n may be 0.
    uint32_t readWide(uint32_t n) {
        if (n > 16) {
            const uint32_t lowPart = read(16);
            return lowPart | (read(n - 16) << 16);
        }
        return n ? read(n) : 0;
    }

    void done() {
        c.bitAccumulator = accumulator;
        c.bitCount = count;
        c.bitStream.cursor = const_cast<uint8_t*>(cursor);
        c.bitStream.bytes = uint32_t(cursor - c.bitStream.buffer);
    }
};

// count is 1..16 and value < 2^count. After every call 1..8 bits stay pending.
inline void writeRawBits(DualStreamCoder& c, uint32_t value, uint32_t count) {
    assert(count >= 1 && count <= 16 && value >> count == 0);
    c.bitAccumulator |= value << c.bitCount;
    c.bitCount += count;
    while (c.bitCount > 8) {
        putBitByte(c, uint8_t(c.bitAccumulator));
        c.bitAccumulator >>= 8;
        c.bitCount -= 8;
    }
}

// count is 1..16: 0..7 pending bits and two more bytes still fit the 32-bit accumulator.
inline uint32_t readRawBits(DualStreamCoder& c, uint32_t count) {
    assert(count >= 1 && count <= 16);
    while (c.bitCount < count) {
        c.bitAccumulator |= uint32_t(takeBitByte(c)) << c.bitCount;
        c.bitCount += 8;
    }
    const uint32_t value = c.bitAccumulator & ((1u << count) - 1);
    c.bitAccumulator >>= count;
    c.bitCount -= count;
    return value;
}

// n bytes as n fields of 8 raw bits: the same bits as n calls of writeRawBits(byte, 8),
// written a word at a time. Used for stored blocks.
void writeRawBytes(DualStreamCoder& c, const uint8_t* data, uint32_t n);
// n fields of 8 raw bits into out: the same as n calls of readRawBits(8), taking the same
// stream bytes at the same points, a word at a time inside a chunk.
void readRawBytes(DualStreamCoder& c, uint8_t* out, uint32_t n);

// Fields wider than 16 bits go out as the low 16 bits, then the rest.
inline void writeWideRawBits(DualStreamCoder& c, uint32_t value, uint32_t count) {
    if (count > 16) {
        writeRawBits(c, value & 0xFFFF, 16);
        writeRawBits(c, value >> 16, count - 16);
    } else if (count) {
        writeRawBits(c, value, count);
    }
}

inline uint32_t readWideRawBits(DualStreamCoder& c, uint32_t count) {
    if (count > 16) {
        const uint32_t lowPart = readRawBits(c, 16);
        return lowPart | (readRawBits(c, count - 16) << 16);
    }
    return count ? readRawBits(c, count) : 0;
}

}  // namespace morvel
