// Slow paths of the dual-stream coder: byte settlement with carry, chunk hand-over, the
// final flush and decoder priming.
#include "coder/range_coder.h"

#include <cassert>

#include "coder/raw_bits.h"

namespace morvel {

void initEncoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer, uint32_t capacity) {
    c.rangeBuffer = rangeBuffer;
    c.bitBuffer = bitBuffer;
    c.rangeCapacity = c.bitCapacity = capacity;
    c.low = 0;
    c.cacheSize = 1;
    c.range = 0xFFFFFFFF;
    c.code = 0;
    c.cache = 0;
    c.bitCount = c.bitAccumulator = 0;
    c.rangeCursor = rangeBuffer;
    c.bitCursor = bitBuffer;
    c.bitBytes = c.rangeBytes = 0;
    c.chunkTotal = 0;
    c.failed = false;
}

void initDecoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer) {
    initEncoder(c, rangeBuffer, bitBuffer, 0);
    if (!c.readRangeChunk(c.chunkStore, rangeBuffer, &c.rangeCapacity)) c.failed = true;
    if (!c.readBitChunk(c.chunkStore, bitBuffer, &c.bitCapacity)) c.failed = true;
    if (c.rangeCapacity < 6) {
        // Five priming bytes and at least the guard byte: anything shorter is damaged.
        c.failed = true;
        c.rangeCapacity = 0;
        c.rangeBytes = 0;
        return;
    }
    // Byte 0 is always 0 and carries nothing.
    c.code = uint32_t(rangeBuffer[1]) << 24 | uint32_t(rangeBuffer[2]) << 16 | uint32_t(rangeBuffer[3]) << 8 |
             rangeBuffer[4];
    c.rangeCursor = rangeBuffer + 5;
    c.rangeBytes = 5;
}

void shiftLow(DualStreamCoder& c) {
    if (uint32_t(c.low) < 0xFF000000u || (c.low >> 32) != 0) {
        const uint8_t carry = uint8_t(c.low >> 32);
        putRangeByte(c, uint8_t(c.cache + carry));
        while (--c.cacheSize != 0) putRangeByte(c, uint8_t(0xFF + carry));
        c.cache = uint8_t(c.low >> 24);
    }
    ++c.cacheSize;
    c.low = (c.low & 0xFFFFFF) << 8;
}

void handOverRangeChunk(DualStreamCoder& c) {
    c.chunkTotal += c.rangeBytes;
    c.writeRangeChunk(c.chunkStore, c.rangeBuffer, c.rangeCapacity);
    c.rangeBytes = 0;
    c.rangeCursor = c.rangeBuffer;
}

void handOverBitChunk(DualStreamCoder& c) {
    c.chunkTotal += c.bitBytes;
    c.writeBitChunk(c.chunkStore, c.bitBuffer, c.bitCapacity);
    c.bitBytes = 0;
    c.bitCursor = c.bitBuffer;
}

// A byte is needed and the current chunk is used up. An empty chunk can never be the one
// a byte comes from: the stream's next chunk is taken as soon as the last byte of the one
// before has been, so an empty chunk can only end a stream, and a byte wanted from it is
// damage, not a reason to look further (which would let endless empty chunks through).
uint8_t refillRangeByte(DualStreamCoder& c) {
    if (!c.failed && c.rangeBytes >= c.rangeCapacity) {
        c.chunkTotal += c.rangeBytes;
        c.rangeBytes = 0;
        c.rangeCursor = c.rangeBuffer;
        if (c.rangeCapacity == 0 || !c.readRangeChunk(c.chunkStore, c.rangeBuffer, &c.rangeCapacity) ||
            c.rangeCapacity == 0) {
            c.failed = true;
            c.rangeCapacity = 0;
        }
    }
    if (c.failed) return 0;
    ++c.rangeBytes;
    return *c.rangeCursor++;
}

uint8_t refillBitByte(DualStreamCoder& c) {
    if (!c.failed && c.bitBytes >= c.bitCapacity) {
        c.chunkTotal += c.bitBytes;
        c.bitBytes = 0;
        c.bitCursor = c.bitBuffer;
        if (c.bitCapacity == 0 || !c.readBitChunk(c.chunkStore, c.bitBuffer, &c.bitCapacity) ||
            c.bitCapacity == 0) {
            c.failed = true;
            c.bitCapacity = 0;
        }
    }
    if (c.failed) return 0;
    ++c.bitBytes;
    return *c.bitCursor++;
}

bool fetchTrailingChunks(DualStreamCoder& c) {
    if (c.failed) return false;
    // Only a chunk used up to its last byte has a successor that must exist; that one may
    // be empty (the RawBitStream's when its guard byte filled the chunk before).
    uint32_t count = 0;
    if (c.rangeCapacity && c.rangeBytes >= c.rangeCapacity &&
        !c.readRangeChunk(c.chunkStore, c.rangeBuffer, &count))
        c.failed = true;
    if (c.bitCapacity && c.bitBytes >= c.bitCapacity && !c.readBitChunk(c.chunkStore, c.bitBuffer, &count))
        c.failed = true;
    return !c.failed;
}

void flushCoder(DualStreamCoder& c) {
    for (int i = 0; i < 5; ++i) shiftLow(c);
    // The guard byte lets a decoder's eager chunk fetch stop at the last chunk. It is
    // written as 0 so that the output never depends on what the buffer held before.
    *c.rangeCursor++ = 0;
    ++c.rangeBytes;
    putBitByte(c, uint8_t(c.bitAccumulator));
    putBitByte(c, 0);
    c.bitAccumulator = 0;
    c.bitCount = 0;
    c.writeRangeChunk(c.chunkStore, c.rangeBuffer, c.rangeBytes);
    c.writeBitChunk(c.chunkStore, c.bitBuffer, c.bitBytes);
}

uint64_t codedBytes(const DualStreamCoder& c) {
    return c.chunkTotal + c.rangeBytes + c.bitBytes;
}

}  // namespace morvel
