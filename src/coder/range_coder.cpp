// Slow paths of the dual-stream coder: byte settlement with carry, chunk hand-over, the
// final flush and decoder priming.
#include "coder/range_coder.h"

#include <cassert>

#include "coder/raw_bits.h"

namespace morvel {

namespace {

void startStream(StreamCursor& s, uint8_t* buffer, uint32_t capacity) {
    s.buffer = s.cursor = buffer;
    s.bytes = 0;
    s.capacity = capacity;
}

// Only a chunk used up to its last byte has a successor that must exist; that one may be
// empty (the RawBitStream's when its guard byte filled the chunk before).
bool successorFound(DualStreamCoder& c, const StreamCursor& s, ChunkReader read) {
    uint32_t count = 0;
    return s.capacity == 0 || s.bytes < s.capacity || read(c.chunkStore, s.buffer, &count);
}

}  // namespace

void initEncoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer, uint32_t capacity) {
    startStream(c.rangeStream, rangeBuffer, capacity);
    startStream(c.bitStream, bitBuffer, capacity);
    c.low = 0;
    c.cacheSize = 1;
    c.range = 0xFFFFFFFF;
    c.code = 0;
    c.cache = 0;
    c.bitCount = c.bitAccumulator = 0;
    c.chunkTotal = 0;
    c.failed = false;
}

void initDecoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer) {
    initEncoder(c, rangeBuffer, bitBuffer, 0);
    if (!c.readRangeChunk(c.chunkStore, rangeBuffer, &c.rangeStream.capacity)) c.failed = true;
    if (!c.readBitChunk(c.chunkStore, bitBuffer, &c.bitStream.capacity)) c.failed = true;
    if (c.rangeStream.capacity < 6) {
        // Five priming bytes and at least the guard byte: anything shorter is damaged.
        c.failed = true;
        c.rangeStream.capacity = 0;
        c.rangeStream.bytes = 0;
        return;
    }
    // Byte 0 is always 0 and carries nothing.
    c.code = uint32_t(rangeBuffer[1]) << 24 | uint32_t(rangeBuffer[2]) << 16 | uint32_t(rangeBuffer[3]) << 8 |
             rangeBuffer[4];
    c.rangeStream.cursor = rangeBuffer + 5;
    c.rangeStream.bytes = 5;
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

void handOverChunk(DualStreamCoder& c, StreamCursor& s, ChunkWriter write) {
    c.chunkTotal += s.bytes;
    write(c.chunkStore, s.buffer, s.capacity);
    s.bytes = 0;
    s.cursor = s.buffer;
}

// A byte is needed and the current chunk is used up. An empty chunk can never be the one
// a byte comes from: the stream's next chunk is taken as soon as the last byte of the one
// before has been, so an empty chunk can only end a stream, and a byte wanted from it is
// damage, not a reason to look further (which would let endless empty chunks through).
uint8_t refillByte(DualStreamCoder& c, StreamCursor& s, ChunkReader read) {
    if (!c.failed && s.bytes >= s.capacity) {
        c.chunkTotal += s.bytes;
        s.bytes = 0;
        s.cursor = s.buffer;
        if (s.capacity == 0 || !read(c.chunkStore, s.buffer, &s.capacity) || s.capacity == 0) {
            c.failed = true;
            s.capacity = 0;
        }
    }
    if (c.failed) return 0;
    ++s.bytes;
    return *s.cursor++;
}

bool fetchTrailingChunks(DualStreamCoder& c) {
    if (c.failed) return false;
    if (!successorFound(c, c.rangeStream, c.readRangeChunk)) c.failed = true;
    if (!successorFound(c, c.bitStream, c.readBitChunk)) c.failed = true;
    return !c.failed;
}

void flushCoder(DualStreamCoder& c) {
    for (int i = 0; i < 5; ++i) shiftLow(c);
    // The guard byte lets a decoder's eager chunk fetch stop at the last chunk. It is
    // written as 0 so that the output never depends on what the buffer held before.
    *c.rangeStream.cursor++ = 0;
    ++c.rangeStream.bytes;
    putBitByte(c, uint8_t(c.bitAccumulator));
    putBitByte(c, 0);
    c.bitAccumulator = 0;
    c.bitCount = 0;
    c.writeRangeChunk(c.chunkStore, c.rangeStream.buffer, c.rangeStream.bytes);
    c.writeBitChunk(c.chunkStore, c.bitStream.buffer, c.bitStream.bytes);
}

uint64_t codedBytes(const DualStreamCoder& c) {
    return c.chunkTotal + c.rangeStream.bytes + c.bitStream.bytes;
}

}  // namespace morvel
