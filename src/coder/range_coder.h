// The dual-stream coder: an adaptive binary range coder (RangeStream) and a raw bit packer
// (RawBitStream), each writing into its own buffer that is handed to the chunk layer when full.
//
// Everything modelled goes through encodeBit/decodeBit, which are inline because they are
// the hottest code of the codec. Probabilities are 12-bit chances of a 1 bit kept in 32-bit
// words; a 1 takes the lower part of the interval. Raw fields are packed least significant
// bit first. Both streams run on unchanged from the first block of a file to the last.
#pragma once

#include <cstdint>

namespace morvel {

using Probability = uint32_t;
constexpr Probability PROB_INIT = 2048;

using ChunkWriter = void (*)(void* store, const uint8_t* data, uint32_t count);
using ChunkReader = bool (*)(void* store, uint8_t* data, uint32_t* countOut);

struct DualStreamCoder {
    ChunkReader readRangeChunk = nullptr;
    ChunkWriter writeRangeChunk = nullptr;
    ChunkReader readBitChunk = nullptr;
    ChunkWriter writeBitChunk = nullptr;
    void* chunkStore = nullptr;  // handed to every callback
    uint8_t* rangeBuffer = nullptr;
    uint8_t* bitBuffer = nullptr;
    // Encoder: buffer capacities. Decoder: lengths of the current chunks.
    uint32_t rangeCapacity = 0;
    uint32_t bitCapacity = 0;
    int32_t mode = 0;
    uint64_t low = 0;
    uint64_t cacheSize = 1;
    uint32_t range = 0xFFFFFFFF;
    uint32_t code = 0;
    uint8_t cache = 0;
    uint32_t bitCount = 0;
    uint32_t bitAccumulator = 0;
    uint8_t* rangeCursor = nullptr;
    uint8_t* bitCursor = nullptr;
    uint32_t bitBytes = 0;
    uint32_t rangeBytes = 0;
    uint64_t chunkTotal = 0;
    // Decoder: set once a stream has run out of chunks. From then on every byte taken reads
    // as 0, so decoding ends cheaply and the caller reports the file as damaged.
    bool failed = false;
};

void initEncoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer, uint32_t capacity);
// Takes the first chunk of each stream. A first RangeStream chunk shorter than six bytes
// cannot come from an encoder and sets `failed`.
void initDecoder(DualStreamCoder& c, uint8_t* rangeBuffer, uint8_t* bitBuffer);
void shiftLow(DualStreamCoder& c);
void flushCoder(DualStreamCoder& c);
uint64_t codedBytes(const DualStreamCoder& c);

// Slow paths, reached once per chunk.
void handOverRangeChunk(DualStreamCoder& c);
void handOverBitChunk(DualStreamCoder& c);
uint8_t refillRangeByte(DualStreamCoder& c);
uint8_t refillBitByte(DualStreamCoder& c);

inline void putRangeByte(DualStreamCoder& c, uint8_t b) {
    *c.rangeCursor++ = b;
    if (++c.rangeBytes == c.rangeCapacity) handOverRangeChunk(c);
}

inline void putBitByte(DualStreamCoder& c, uint8_t b) {
    *c.bitCursor++ = b;
    if (++c.bitBytes == c.bitCapacity) handOverBitChunk(c);
}

// The next chunk is fetched only when a byte is needed and the current one is used up;
// for a well-formed stream this takes exactly the bytes an eager fetch would, and a
// damaged one can never make the cursor pass the chunk's end.
inline uint8_t takeRangeByte(DualStreamCoder& c) {
    if (c.rangeBytes >= c.rangeCapacity) return refillRangeByte(c);
    ++c.rangeBytes;
    return *c.rangeCursor++;
}

inline uint8_t takeBitByte(DualStreamCoder& c) {
    if (c.bitBytes >= c.bitCapacity) return refillBitByte(c);
    ++c.bitBytes;
    return *c.bitCursor++;
}

inline void encodeBit(DualStreamCoder& c, Probability& p, uint32_t bit) {
    const uint32_t bound = (c.range >> 12) * p;
    if (bit) {
        c.range = bound;
        p += (4095 - p) >> 5;
    } else {
        c.low += bound;
        c.range -= bound;
        p -= p >> 5;
    }
    if (c.range < (1u << 24)) {
        c.range <<= 8;
        shiftLow(c);
    }
}

inline uint32_t decodeBit(DualStreamCoder& c, Probability& p) {
    if (c.range < (1u << 24)) {
        c.range <<= 8;
        c.code = (c.code << 8) | takeRangeByte(c);
    }
    const uint32_t bound = (c.range >> 12) * p;
    if (c.code < bound) {
        c.range = bound;
        p += (4095 - p) >> 5;
        return 1;
    }
    c.range -= bound;
    c.code -= bound;
    p -= p >> 5;
    return 0;
}

inline void encodeBitTree(DualStreamCoder& c, Probability* probs, int bits, uint32_t value) {
    uint32_t node = 1;
    for (int i = bits - 1; i >= 0; --i) {
        const uint32_t bit = (value >> i) & 1;
        encodeBit(c, probs[node], bit);
        node = 2 * node + bit;
    }
}

inline uint32_t decodeBitTree(DualStreamCoder& c, Probability* probs, int bits) {
    uint32_t node = 1;
    for (int i = 0; i < bits; ++i) node = 2 * node + decodeBit(c, probs[node]);
    return node - (1u << bits);
}

// count is 1..16 and value < 2^count. After every call 1..8 bits stay pending.
inline void writeRawBits(DualStreamCoder& c, uint32_t value, uint32_t count) {
    c.bitAccumulator |= value << c.bitCount;
    c.bitCount += count;
    while (c.bitCount > 8) {
        putBitByte(c, uint8_t(c.bitAccumulator));
        c.bitAccumulator >>= 8;
        c.bitCount -= 8;
    }
}

inline uint32_t readRawBits(DualStreamCoder& c, uint32_t count) {
    while (c.bitCount < count) {
        c.bitAccumulator |= uint32_t(takeBitByte(c)) << c.bitCount;
        c.bitCount += 8;
    }
    const uint32_t value = c.bitAccumulator & ((1u << count) - 1);
    c.bitAccumulator >>= count;
    c.bitCount -= count;
    return value;
}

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
