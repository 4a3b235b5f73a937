// Slow paths of the dual-stream coder: byte settlement with carry, chunk hand-over, the
// final flush and decoder priming.
#include "coder/range_coder.h"

#include <cassert>
#include <cstring>

#include "coder/byte_order.h"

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

// After any write 1..8 bits are pending (0 only before the first), and a byte field keeps
// that count: each byte goes out as the pending bits below the byte's low bits, and the
// byte's top bits become the pending ones. So k is fixed for the whole call.
void writeRawBytes(DualStreamCoder& c, const uint8_t* data, uint32_t n) {
    uint32_t i = 0;
    while (i < n && c.bitCount == 0) writeRawBits(c, data[i++], 8);
    const uint32_t k = c.bitCount;
    assert(i == n || (k >= 1 && k <= 8));
    uint64_t acc = c.bitAccumulator;
    while (i < n) {
        // A full buffer is handed over at once, so there is always room for a byte.
        const uint32_t room = c.bitCapacity - c.bitBytes;
        const uint32_t run = room < n - i ? room : n - i;
        uint8_t* const out = c.bitCursor;
        const uint8_t* const in = data + i;
        uint32_t j = 0;
        for (; j + 8 <= run; j += 8) {
            const uint64_t x = loadLe64(in + j);
            storeLe64(out + j, acc | (x << k));
            acc = x >> (64 - k);
        }
        for (; j < run; ++j) {
            const uint64_t word = acc | (uint64_t(in[j]) << k);
            out[j] = uint8_t(word);
            acc = word >> 8;
        }
        c.bitCursor += run;
        c.bitBytes += run;
        i += run;
        if (c.bitBytes == c.bitCapacity) handOverBitChunk(c);
    }
    c.bitAccumulator = uint32_t(acc);
}

// After any read 0..7 bits are pending, and a byte field keeps that count.
void readRawBytes(DualStreamCoder& c, uint8_t* out, uint32_t n) {
    const uint32_t k = c.bitCount;
    assert(k <= 7);
    uint32_t i = 0;
    while (i < n) {
        if (c.bitBytes >= c.bitCapacity) {
            // The chunk is used up: the plain path fetches the next one (or reads zeros
            // once the stream has failed).
            out[i++] = uint8_t(readRawBits(c, 8));
            continue;
        }
        const uint32_t avail = c.bitCapacity - c.bitBytes;
        const uint32_t run = avail < n - i ? avail : n - i;
        const uint8_t* const in = c.bitCursor;
        uint8_t* const dst = out + i;
        uint64_t acc = c.bitAccumulator;
        uint32_t j = 0;
        for (; j + 8 <= run; j += 8) {
            const uint64_t x = loadLe64(in + j);
            storeLe64(dst + j, acc | (x << k));
            acc = k ? x >> (64 - k) : 0;
        }
        for (; j < run; ++j) {
            const uint64_t word = acc | (uint64_t(in[j]) << k);
            dst[j] = uint8_t(word);
            acc = word >> 8;
        }
        c.bitAccumulator = uint32_t(acc);
        c.bitCursor += run;
        c.bitBytes += run;
        i += run;
    }
}

uint64_t codedBytes(const DualStreamCoder& c) {
    return c.chunkTotal + c.rangeBytes + c.bitBytes;
}

}  // namespace morvel
