// LZ block decoder.
//
// Every packet is checked before it touches memory: its bytes must fit between pos and the
// ring's end (the encoder never lets a piece cross it) and into the output buffer, and its
// source must lie inside the ring. Bounds are computed in 64 bits so that no distance can
// wrap a source back into range. Bytes are copied to the output in stretches at ring wraps
// and at the end of the block.
#include "lz/lz_decoder.h"

#include <cassert>
#include <cstring>

#include "common/damage.h"

namespace morvel {

namespace {

// Forward copy of a match with the meaning of a byte-by-byte copy: a source just behind
// the destination repeats the bytes just written (distance 1 repeats one byte). Whole words
// are copied when source and destination are at least a word apart (the source behind, or
// ahead in the previous pass over the ring): no word read then sees a byte the same copy
// has yet to write. The last word ends exactly at the copy's end and may overlap the word
// before; it rewrites the bytes in between with the values they already hold. The copy
// never writes past its length: the bytes after it are older data that later matches may
// still read.
template <int N>
__attribute__((always_inline)) inline void copyWord(uint8_t* d, const uint8_t* s) {
    uint8_t v[N];
    std::memcpy(v, s, N);
    std::memcpy(d, v, N);
}

template <int N>
__attribute__((always_inline)) inline void copyWords(uint8_t* d, const uint8_t* s, uint32_t length) {
    // length >= N
    uint32_t i = 0;
    for (; i + N < length; i += N) copyWord<N>(d + i, s + i);
    copyWord<N>(d + length - N, s + length - N);
}

inline void copyMatch(uint8_t* w, uint32_t dst, uint32_t src, uint32_t length) {
    uint8_t* d = w + dst;
    const uint8_t* s = w + src;
    const uint32_t back = dst - src, ahead = src - dst;  // one of them has wrapped
    const uint32_t gap = back < ahead ? back : ahead;
    if (gap >= 8) {
        if (length >= 16 && gap >= 16) {
            copyWords<16>(d, s, length);
        } else if (length >= 8) {
            copyWords<8>(d, s, length);
        } else if (length >= 4) {
            copyWord<4>(d, s);
            copyWord<4>(d + length - 4, s + length - 4);
        } else {
            for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
        }
        return;
    }
    if (back == 1) {
        std::memset(d, s[0], length);
        return;
    }
    for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
}

// One block's decoding state. The interval, the position, the packet state, the literal
// context and the repeat distances live in this object, which stays on the stack of
// decodeLzBlock and whose loop is inlined there: so they stay in registers for the whole
// block. The model's fields are 32-bit words like the probabilities, so kept in the model
// every probability store would force them to be reloaded before the next packet.
struct BlockDecoder {
    LzEngine& lz;
    SymbolModel& m;
    DualStreamCoder& coder;
    uint8_t* const w;
    const uint64_t windowSize;
    uint8_t* const output;
    const uint32_t outputCapacity;
    LocalDecoder d;
    LocalBitReader bits;
    uint32_t flushStart;
    uint32_t flushed;
    uint32_t total;
    uint32_t pos;
    uint32_t state;
    uint32_t literalContext;
    uint32_t rep0, rep1, rep2, rep3;  // the repeat distances, newest first

    BlockDecoder(LzEngine& engine, uint8_t* out, uint32_t capacity)
        : lz(engine),
          m(*engine.model),
          coder(*m.coder),
          w(engine.window),
          windowSize(engine.windowSize),
          output(out),
          outputCapacity(capacity),
          d(coder),
          bits(coder),
          flushStart(engine.pos),
          flushed(0),
          total(0),
          pos(engine.pos),
          state(m.state),
          literalContext(m.literalContext),
          rep0(engine.repDist[0]),
          rep1(engine.repDist[1]),
          rep2(engine.repDist[2]),
          rep3(engine.repDist[3]) {}

    // Decodes packets up to the end marker: 0, or ERR_DAMAGED_INPUT from the first check
    // that fails.
    int packets();

    // A match's lengthCode: slot, then its extra bits.
    __attribute__((always_inline)) uint32_t decodeLength(LocalDecoder& dec) {
        const uint32_t slot = dec.tree(m.lengthSlotProbs, 4);
        return LEN_BASE[slot] + (LEN_EXTRA[slot] ? bits.read(LEN_EXTRA[slot]) : 0);
    }

    // Every way out stores the state back, a damaged block's too: the window, the position
    // and the models then record where decoding stopped.
    void storeBack() {
        d.done();
        bits.done();
        lz.pos = pos;
        m.state = state;
        m.literalContext = literalContext;
        lz.repDist[0] = rep0;
        lz.repDist[1] = rep1;
        lz.repDist[2] = rep2;
        lz.repDist[3] = rep3;
    }
};

__attribute__((always_inline)) inline int BlockDecoder::packets() {
    for (;;) {
        Probability* const flags = m.flagProbs[state];
        if (!d.bit(flags[0])) {
            const uint32_t byte = d.tree(m.literalProbs[literalContext], 8);
            state = nextState(state, STATE_CODE_LITERAL);
            literalContext = literalContextOf(byte);
            MORVEL_DAMAGED_IF(coder.failed || pos >= windowSize || total >= outputCapacity);
            w[pos++] = uint8_t(byte);
            ++total;
            if (pos >= windowSize) {
                std::memcpy(output + flushed, w + flushStart, total - flushed);
                pos = 0;
                flushStart = 0;
                flushed = total;
            }
            continue;
        }
        bool end = false;
        bool shortRep = false;
        uint32_t length = 0;
        uint64_t source = 0;
        if (d.bit(flags[1])) {
            const uint32_t lengthCode = decodeLength(d);
            uint32_t distance;
            if (lengthCode <= 2) {
                const uint32_t slot = d.tree(m.shortDistProbs[lengthCode - 1], 4);
                distance = SHORT_DIST_BASE[slot];
                if (SHORT_DIST_EXTRA[slot]) distance += bits.read(SHORT_DIST_EXTRA[slot]);
            } else {
                const uint32_t context = (lengthCode < 6 ? lengthCode : 6) - 3;
                const uint32_t slot = d.tree(m.distSlotProbs[context], 6);
                distance = DIST_BASE[slot] + bits.readWide(DIST_EXTRA[slot]);
            }
            state = nextState(state, STATE_CODE_MATCH);
            if (lengthCode == END_MARKER_LENGTH_CODE && distance == END_MARKER_DISTANCE) {
                end = true;
            } else {
                pushRepeatDistance(rep0, rep1, rep2, rep3, distance);
                length = lengthCode + 2;
                source = matchSource(lz, pos, distance);
            }
        } else if (!d.bit(flags[2])) {
            state = nextState(state, STATE_CODE_SHORT_REP);
            shortRep = true;
            length = 1;
            source = repSource(lz, pos, rep0);
            // The first guard byte (always 0) is the one source beyond the ring that a
            // well-formed stream can name.
            MORVEL_DAMAGED_IF(source > windowSize);
        } else {
            const uint32_t i = d.tree(m.repIndexProbs[state], 2);
            const uint32_t lengthCode = decodeLength(d);
            state = nextState(state, STATE_CODE_REP_MATCH);
            const uint32_t dist = useRepeatDistance(rep0, rep1, rep2, rep3, i);
            length = lengthCode + 2;
            source = repSource(lz, pos, dist);
        }
        MORVEL_DAMAGED_IF(coder.failed);
        if (!end) {
            MORVEL_DAMAGED_IF(uint64_t(pos) + length > windowSize || uint64_t(total) + length > outputCapacity);
            if (shortRep) {
                w[pos] = w[source];
            } else {
                MORVEL_DAMAGED_IF(source + length > windowSize);
                copyMatch(w, pos, uint32_t(source), length);
            }
            pos += length;
            total += length;
            literalContext = literalContextOf(w[pos - 1]);
        }
        if (pos >= windowSize) {
            std::memcpy(output + flushed, w + flushStart, total - flushed);
            pos = 0;
            flushStart = 0;
            flushed = total;
        }
        if (end) return 0;
    }
}

}  // namespace

int decodeLzBlock(LzEngine& lz, uint8_t* output, uint32_t outputCapacity, uint32_t& count) {
    BlockDecoder b(lz, output, outputCapacity);
    const int result = b.packets();
    b.storeBack();
    if (result != 0) return result;
    assert(b.total <= outputCapacity && (b.pos < b.windowSize || b.pos == 0));
    count = b.total;
    std::memcpy(output + b.flushed, b.w + b.flushStart, b.total - b.flushed);
    return 0;
}

}  // namespace morvel
