// The dual-stream coder: an adaptive binary range coder (RangeStream) and a raw bit packer
// (RawBitStream), each writing into its own buffer that is handed to the chunk layer when full.
//
// Everything modelled goes through encodeBit/decodeBit, which are inline because they are
// the hottest code of the codec. Probabilities are 12-bit chances of a 1 bit kept in 32-bit
// words; a 1 takes the lower part of the interval. Raw fields are packed least significant
// bit first. Both streams run on unchanged from the first block of a file to the last.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

// The tree steps select with conditional moves written in x86-64 assembly where that is
// available; MORVEL_PORTABLE_CODER builds the plain C++ form everywhere (the same bits).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(MORVEL_PORTABLE_CODER)
#define MORVEL_CODER_ASM 1
#else
#define MORVEL_CODER_ASM 0
#endif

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
// Decoder, once the end code has been read: a stream whose current chunk was used up to its
// last byte must still have a next chunk, which a reader that takes the next chunk as soon
// as one is used up would have fetched (it may be empty). False, with `failed` set, when
// it has none: the file was cut or a length shortened right at a stream's end.
bool fetchTrailingChunks(DualStreamCoder& c);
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

// The part of shiftLow that runs for almost every output byte: no carry, the new top byte
// is not 0xFF, and no 0xFF bytes are held back. Anything else goes the long way.
inline uint64_t shiftLowValue(DualStreamCoder& c, uint64_t low) {
    if (c.cacheSize == 1 && low < 0xFF000000u) {  // also excludes a carry in bit 32
        putRangeByte(c, c.cache);
        c.cache = uint8_t(low >> 24);
        return (low & 0xFFFFFF) << 8;
    }
    c.low = low;
    shiftLow(c);
    return c.low;
}

// p after coding a bit, without a branch: oneMask is all ones for a 1 bit, 0 for a 0 bit.
// A 1 adds (4095 - p) >> 5, a 0 subtracts p >> 5, exactly as the plain update does.
inline uint32_t updatedProbability(uint32_t p, uint32_t oneMask) {
    // For p below 4096, 4095 - p is p ^ 4095; s is the step for either bit, added for a 1
    // and subtracted for a 0 (s ^ zeroMask) - zeroMask being s or -s.
    const uint32_t zeroMask = ~oneMask;
    const uint32_t s = (p ^ (oneMask & 4095)) >> 5;
    return p + ((s ^ zeroMask) - zeroMask);
}

// The encoder's interval held in locals for a run of bits. The coder's fields are reached
// through a reference and the probabilities are 32-bit words like `range`, so the compiler
// must assume every probability store may change them; copies in registers avoid a reload
// and a store per bit. `done` writes them back; nothing else may touch the coder between.
struct LocalEncoder {
    DualStreamCoder& c;
    uint64_t low;
    uint32_t range;

    explicit LocalEncoder(DualStreamCoder& coder) : c(coder), low(coder.low), range(coder.range) {}

    void bit(Probability& prob, uint32_t bit) {
        const uint32_t p = prob;
        const uint32_t bound = (range >> 12) * p;
        if (bit) {
            range = bound;
            prob = p + ((4095 - p) >> 5);
        } else {
            low += bound;
            range -= bound;
            prob = p - (p >> 5);
        }
        if (range < (1u << 24)) {
            range <<= 8;
            low = shiftLowValue(c, low);
        }
    }

    // Most significant bit first, node 1 first. The bits of a tree are as good as random,
    // so the update is written without a branch on the bit.
    void tree(Probability* probs, int bits, uint32_t value) {
        uint32_t node = 1;
        for (int i = bits - 1; i >= 0; --i) {
            const uint32_t b = (value >> i) & 1;
            const uint32_t p = probs[node];
            const uint32_t bound = (range >> 12) * p;
            const uint32_t mask = 0u - b;  // all ones for a 1 bit
#if MORVEL_CODER_ASM
            // As in the decoder: conditional moves rather than masks built from the bit.
            uint32_t newRange = range - bound;
            uint64_t newLow = low + bound;
            __asm__("testl %[b], %[b]\n\t"
                    "cmovnel %[bound], %[newRange]\n\t"
                    "cmovneq %[low], %[newLow]"
                    : [newRange] "+r"(newRange), [newLow] "+r"(newLow)
                    : [b] "r"(b), [bound] "r"(bound), [low] "r"(low)
                    : "cc");
            range = newRange;
            low = newLow;
#else
            low += bound & ~mask;
            range = (bound & mask) | ((range - bound) & ~mask);
#endif
            probs[node] = updatedProbability(p, mask);
            if (range < (1u << 24)) {
                range <<= 8;
                low = shiftLowValue(c, low);
            }
            node = 2 * node + b;
        }
    }

    void done() {
        c.low = low;
        c.range = range;
    }
};

// The decoder's interval in locals, for the same reason, and the RangeStream cursor with
// them: the tree steps take their next byte without a branch (see treeStep), which needs
// the cursor in a register. `done` writes all of it back; nothing else may touch the coder
// between.
struct LocalDecoder {
    DualStreamCoder& c;
    uint32_t range;
    uint32_t code;
    const uint8_t* cursor;
    const uint8_t* end;  // end of the current chunk

    explicit LocalDecoder(DualStreamCoder& coder)
        : c(coder),
          range(coder.range),
          code(coder.code),
          cursor(coder.rangeCursor),
          end(coder.rangeBuffer + coder.rangeCapacity) {}

    // The chunk is used up: fetch the next one (or read zeros once the stream has failed)
    // through the coder's own slow path. Out of line, and given the cursor by value, so that
    // the locals never have their address taken and stay in registers.
    struct Refilled {
        const uint8_t* cursor;
        const uint8_t* end;
        uint8_t byte;
    };
    __attribute__((noinline)) static Refilled refillAt(DualStreamCoder& coder, const uint8_t* at) {
        coder.rangeBytes = uint32_t(at - coder.rangeBuffer);
        coder.rangeCursor = const_cast<uint8_t*>(at);
        const uint8_t b = refillRangeByte(coder);
        return {coder.rangeCursor, coder.rangeBuffer + coder.rangeCapacity, b};
    }

    uint8_t refill() {
        const Refilled r = refillAt(c, cursor);
        cursor = r.cursor;
        end = r.end;
        return r.byte;
    }

    uint8_t takeByte() {
        if (__builtin_expect(cursor >= end, 0)) return refill();
        return *cursor++;
    }

    uint32_t bit(Probability& prob) {
        if (range < (1u << 24)) {
            range <<= 8;
            code = (code << 8) | takeByte();
        }
        const uint32_t p = prob;
        const uint32_t bound = (range >> 12) * p;
        if (code < bound) {
            range = bound;
            prob = p + ((4095 - p) >> 5);
            return 1;
        }
        range -= bound;
        code -= bound;
        prob = p - (p >> 5);
        return 0;
    }

    __attribute__((always_inline)) void normalizeForTree() {
        if (range < (1u << 24)) {
            range <<= 8;
            code = (code << 8) | takeByte();
        }
    }

    // A tree's bits are as good as random, and each bit's probability is found through the
    // bit before: a branch on the bit mispredicts half the time, and a load that waits for
    // the bit puts the cache's latency on the coder's critical path. So both children's
    // probabilities are loaded while the current bit is decoded, and the bit only selects.
    // One step decodes the bit at node with probability p (probs[node]) and moves to the
    // child, loading its probability unless the child is a leaf (`last`).
    // node is a full-width word so that it indexes the probabilities with no extension.
    __attribute__((always_inline)) void treeStep(Probability* probs, size_t& node, uint32_t& p, bool last) {
        normalizeForTree();
        const uint32_t bound = (range >> 12) * p;
        const uint32_t p0 = last ? 0 : probs[2 * node];
        const uint32_t p1 = last ? 0 : probs[2 * node + 1];
#if MORVEL_CODER_ASM
        // Conditional moves keep the selection off the critical path: the compiler would
        // otherwise build masks from the comparison. The comparison's carry is the bit, so
        // the same flags also pick the target of the probability's update and move to the
        // child (node * 2 + carry) with no operation to turn the bit into a number. The
        // decoder runs at the rate the processor issues these operations, not at the
        // latency of the chain through range, so every one saved counts.
        //
        // The update: p + ((t - p) >> 5) with an arithmetic shift, t 4095 for a 1 bit and
        // 31 for a 0 bit. For a 1 that is p + ((4095 - p) >> 5); for a 0, (31 - p) >> 5 is
        // floor((31 - p) / 32) = -floor(p / 32) for every integer p, so p - (p >> 5).
        uint32_t newRange = bound, newCode = code, newP = p1, target = 4095;
        const uint32_t restRange = range - bound, restCode = code - bound;
        const size_t at = node;
        __asm__("cmpl %[bound], %[code]\n\t"
                "cmovael %[restRange], %[newRange]\n\t"
                "cmovael %[restCode], %[newCode]\n\t"
                "cmovael %[p0], %[newP]\n\t"
                "cmovael %[zeroTarget], %[target]\n\t"
                "adcq %[node], %[node]"
                : [newRange] "+r"(newRange), [newCode] "+r"(newCode), [newP] "+r"(newP), [target] "+r"(target),
                  [node] "+r"(node)
                : [bound] "r"(bound), [code] "r"(code), [restRange] "r"(restRange), [restCode] "r"(restCode),
                  [p0] "r"(p0), [zeroTarget] "r"(31u)
                : "cc");
        range = newRange;
        code = newCode;
        probs[at] = p + uint32_t(int32_t(target - p) >> 5);
        p = newP;
#else
        const uint32_t b = code < bound;
        const uint32_t zeroMask = b - 1;  // all ones for a 0 bit
        code -= bound & zeroMask;
        range = bound + ((range - 2 * bound) & zeroMask);  // bound, or range - bound
        probs[node] = updatedProbability(p, ~zeroMask);
        node = 2 * node + b;
        p = p1 + ((p0 - p1) & zeroMask);
#endif
    }

    uint32_t tree(Probability* probs, int bits) {
        size_t node = 1;
        uint32_t p = probs[1];
        // Unrolled: each step's values then stay in the registers the next one reads.
#pragma GCC unroll 8
        for (int i = 1; i < bits; ++i) treeStep(probs, node, p, false);
        treeStep(probs, node, p, true);
        return uint32_t(node) - (1u << bits);
    }

    void store() {
        c.range = range;
        c.code = code;
        c.rangeBytes = uint32_t(cursor - c.rangeBuffer);
        c.rangeCursor = const_cast<uint8_t*>(cursor);
    }

    void done() { store(); }
};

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
          cursor(coder.bitCursor),
          end(coder.bitBuffer + coder.bitCapacity) {}

    struct Refilled {
        const uint8_t* cursor;
        const uint8_t* end;
        uint8_t byte;
    };
    __attribute__((noinline)) static Refilled refillAt(DualStreamCoder& coder, const uint8_t* at) {
        coder.bitBytes = uint32_t(at - coder.bitBuffer);
        coder.bitCursor = const_cast<uint8_t*>(at);
        const uint8_t b = refillBitByte(coder);
        return {coder.bitCursor, coder.bitBuffer + coder.bitCapacity, b};
    }

    // n is 1..16.
    uint32_t read(uint32_t n) {
        while (count < n) {
            uint32_t b;
            if (__builtin_expect(cursor >= end, 0)) {
                const Refilled r = refillAt(c, cursor);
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
        c.bitCursor = const_cast<uint8_t*>(cursor);
        c.bitBytes = uint32_t(cursor - c.bitBuffer);
    }
};

inline void encodeBit(DualStreamCoder& c, Probability& p, uint32_t bit) {
    LocalEncoder e(c);
    e.bit(p, bit);
    e.done();
}

inline uint32_t decodeBit(DualStreamCoder& c, Probability& p) {
    LocalDecoder d(c);
    const uint32_t bit = d.bit(p);
    d.done();
    return bit;
}

inline void encodeBitTree(DualStreamCoder& c, Probability* probs, int bits, uint32_t value) {
    LocalEncoder e(c);
    e.tree(probs, bits, value);
    e.done();
}

inline uint32_t decodeBitTree(DualStreamCoder& c, Probability* probs, int bits) {
    LocalDecoder d(c);
    const uint32_t value = d.tree(probs, bits);
    d.done();
    return value;
}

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
