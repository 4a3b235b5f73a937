// The dual-stream coder: an adaptive binary range coder (RangeStream) and a raw bit packer
// (RawBitStream), each writing into its own buffer that is handed to the chunk layer when full.
//
// Everything modelled goes through encodeBit/decodeBit, which are inline because they are
// the hottest code of the codec. Probabilities are 12-bit chances of a 1 bit kept in 32-bit
// words; a 1 takes the lower part of the interval. Raw fields (coder/raw_bits.h) are packed
// least significant bit first. Both streams run on unchanged from the first block of a file
// to the last.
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

// One stream's buffer and the place in it; the two streams hand over and refill their chunks
// by the same rules, through the same code.
struct StreamCursor {
    uint8_t* buffer = nullptr;
    uint8_t* cursor = nullptr;  // buffer + bytes
    uint32_t bytes = 0;         // of the current chunk, written or taken
    uint32_t capacity = 0;      // Encoder: the buffer's. Decoder: the current chunk's length.
};

struct DualStreamCoder {
    ChunkReader readRangeChunk = nullptr;
    ChunkWriter writeRangeChunk = nullptr;
    ChunkReader readBitChunk = nullptr;
    ChunkWriter writeBitChunk = nullptr;
    void* chunkStore = nullptr;  // handed to every callback
    StreamCursor rangeStream;
    StreamCursor bitStream;
    uint64_t low = 0;
    uint64_t cacheSize = 1;
    uint32_t range = 0xFFFFFFFF;
    uint32_t code = 0;
    uint8_t cache = 0;
    uint32_t bitCount = 0;
    uint32_t bitAccumulator = 0;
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

// Slow paths, reached once per chunk, for either stream with its own callback.
void handOverChunk(DualStreamCoder& c, StreamCursor& s, ChunkWriter write);
uint8_t refillByte(DualStreamCoder& c, StreamCursor& s, ChunkReader read);

// For a decoding loop that holds a stream's cursor and chunk end in locals: the cursor is
// written back, the next byte taken through refillByte, and the new cursor and end handed
// back. Given the cursor by value, so that the locals never have their address taken and
// stay in registers; the loops call it through a two-argument function of their stream
// (measured: with the stream and reader as arguments at every site the decoder ran 3.4 %
// more instructions).
struct Refilled {
    const uint8_t* cursor;
    const uint8_t* end;
    uint8_t byte;
};
inline Refilled refillAt(DualStreamCoder& c, StreamCursor& s, ChunkReader read, const uint8_t* at) {
    s.bytes = uint32_t(at - s.buffer);
    s.cursor = const_cast<uint8_t*>(at);
    const uint8_t b = refillByte(c, s, read);
    return {s.cursor, s.buffer + s.capacity, b};
}
__attribute__((noinline)) inline Refilled refillRangeAt(DualStreamCoder& c, const uint8_t* at) {
    return refillAt(c, c.rangeStream, c.readRangeChunk, at);
}
__attribute__((noinline)) inline Refilled refillBitsAt(DualStreamCoder& c, const uint8_t* at) {
    return refillAt(c, c.bitStream, c.readBitChunk, at);
}

// The stream and its callback are named as members, so that the callback is loaded only
// on the slow path: a byte stored through the cursor may alias any field, and a callback
// passed as a value would be loaded before it, for every byte (-m1 compression ran 0.1 %
// more instructions so).
template <StreamCursor DualStreamCoder::*Stream, ChunkWriter DualStreamCoder::*Write>
inline void putStreamByte(DualStreamCoder& c, uint8_t b) {
    StreamCursor& s = c.*Stream;
    *s.cursor++ = b;
    if (++s.bytes == s.capacity) handOverChunk(c, s, c.*Write);
}

// The next chunk is fetched only when a byte is needed and the current one is used up;
// for a well-formed stream this takes exactly the bytes an eager fetch would, and a
// damaged one can never make the cursor pass the chunk's end.
template <StreamCursor DualStreamCoder::*Stream, ChunkReader DualStreamCoder::*Read>
inline uint8_t takeStreamByte(DualStreamCoder& c) {
    StreamCursor& s = c.*Stream;
    if (s.bytes >= s.capacity) return refillByte(c, s, c.*Read);
    ++s.bytes;
    return *s.cursor++;
}

inline void putRangeByte(DualStreamCoder& c, uint8_t b) {
    putStreamByte<&DualStreamCoder::rangeStream, &DualStreamCoder::writeRangeChunk>(c, b);
}
inline uint8_t takeRangeByte(DualStreamCoder& c) {
    return takeStreamByte<&DualStreamCoder::rangeStream, &DualStreamCoder::readRangeChunk>(c);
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
          cursor(coder.rangeStream.cursor),
          end(coder.rangeStream.buffer + coder.rangeStream.capacity) {}

    // The chunk is used up: fetch the next one (or read zeros once the stream has failed).
    uint8_t refill() {
        const Refilled r = refillRangeAt(c, cursor);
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
        c.rangeStream.bytes = uint32_t(cursor - c.rangeStream.buffer);
        c.rangeStream.cursor = const_cast<uint8_t*>(cursor);
    }

    void done() { store(); }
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

}  // namespace morvel
