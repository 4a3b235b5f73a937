// LZ block decoder.
//
// Every packet is checked before it touches memory: its bytes must fit between pos and the
// ring's end (the encoder never lets a piece cross it) and into the output buffer, and its
// source must lie inside the ring. Bounds are computed in 64 bits so that no distance can
// wrap a source back into range. Bytes are copied to the output in stretches at ring wraps
// and at the end of the block.
#include "lz/lz_decoder.h"

#include "common/codes.h"

namespace morvel {

namespace {

// Forward copy of a match with the meaning of a byte-by-byte copy: a source just behind
// the destination repeats the bytes just written (distance 1 repeats one byte). Words are
// copied whenever no word read can see bytes written by the same copy: the source is at
// least a word behind, or ahead (a source in the previous pass over the ring, where every
// byte is read before the copy reaches it). The copy never writes past its length: the
// bytes after it are older data that later matches may still read.
inline void copyMatch(uint8_t* w, uint32_t dst, uint32_t src, uint32_t length) {
    uint8_t* d = w + dst;
    const uint8_t* s = w + src;
    uint32_t i = 0;
    if (src > dst || dst - src >= 8) {
        for (; i + 8 <= length; i += 8) {
            uint64_t v;
            std::memcpy(&v, s + i, 8);
            std::memcpy(d + i, &v, 8);
        }
    } else if (dst - src == 1) {
        std::memset(d, s[0], length);
        return;
    }
    for (; i < length; ++i) d[i] = s[i];
}

}  // namespace

int decodeLzBlock(LzEngine& lz, uint8_t* output, uint32_t outputCapacity, uint32_t& count) {
    SymbolModel& m = *lz.model;
    DualStreamCoder& coder = *m.coder;
    uint8_t* const w = lz.window;
    const uint64_t windowSize = lz.windowSize;
    uint32_t flushStart = lz.pos;
    uint32_t flushed = 0;
    uint32_t total = 0;
    // The interval, the position, the packet state, the literal context and the repeat
    // distances stay in locals for the whole block; every way out stores them back. The
    // model's fields are 32-bit words like the probabilities, so kept in the model every
    // probability store would force them to be reloaded before the next packet.
    LocalDecoder d(coder);
    uint32_t pos = lz.pos;
    uint32_t state = m.state;
    uint32_t literalContext = m.literalContext;
    uint32_t rep0 = lz.repDist[0], rep1 = lz.repDist[1], rep2 = lz.repDist[2], rep3 = lz.repDist[3];
    int result = 0;

    for (;;) {
        Probability* const flags = m.flagProbs[state];
        if (!d.bit(flags[0])) {
            const uint32_t byte = d.tree(m.literalProbs[literalContext], 8);
            state = (state * 4) & 0xFF;
            literalContext = byte >> 5;
            if (coder.failed || pos >= windowSize || total >= outputCapacity) {
                result = LZ_DATA_ERROR;
                break;
            }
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
            const uint32_t lengthCode = decodeLengthWith(m, d);
            uint32_t distance;
            if (lengthCode <= 2) {
                const uint32_t slot = d.tree(m.shortDistProbs[lengthCode - 1], 4);
                distance = SHORT_DIST_BASE[slot];
                if (SHORT_DIST_EXTRA[slot]) distance += readRawBits(coder, SHORT_DIST_EXTRA[slot]);
            } else {
                const uint32_t context = (lengthCode < 6 ? lengthCode : 6) - 3;
                const uint32_t slot = d.tree(m.distSlotProbs[context], 6);
                distance = DIST_BASE[slot] + readWideRawBits(coder, DIST_EXTRA[slot]);
            }
            state = (state * 4 + 1) & 0xFF;
            if (lengthCode == END_MARKER_LENGTH_CODE && distance == END_MARKER_DISTANCE) {
                end = true;
            } else {
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                rep0 = distance;
                length = lengthCode + 2;
                source = matchSource(lz, pos, distance);
            }
        } else if (!d.bit(flags[2])) {
            state = (state * 4 + 2) & 0xFF;
            shortRep = true;
            length = 1;
            source = repSource(lz, pos, rep0);
            // The first guard byte (always 0) is the one source beyond the ring that a
            // well-formed stream can name.
            if (source > windowSize) result = LZ_DATA_ERROR;
        } else {
            const uint32_t i = d.tree(m.repIndexProbs[state], 2);
            const uint32_t lengthCode = decodeLengthWith(m, d);
            state = (state * 4 + 3) & 0xFF;
            uint32_t dist = rep0;
            if (i >= 1) {
                dist = rep1;
                if (i >= 2) {
                    dist = i == 2 ? rep2 : rep3;
                    if (i == 3) rep3 = rep2;
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            length = lengthCode + 2;
            source = repSource(lz, pos, dist);
        }
        if (coder.failed) result = LZ_DATA_ERROR;
        if (result != 0) break;
        if (!end) {
            if (uint64_t(pos) + length > windowSize || uint64_t(total) + length > outputCapacity) {
                result = LZ_DATA_ERROR;
                break;
            }
            if (shortRep) {
                w[pos] = w[source];
            } else {
                if (source + length > windowSize) {
                    result = LZ_DATA_ERROR;
                    break;
                }
                copyMatch(w, pos, uint32_t(source), length);
            }
            pos += length;
            total += length;
            literalContext = w[pos - 1] >> 5;
        }
        if (pos >= windowSize) {
            std::memcpy(output + flushed, w + flushStart, total - flushed);
            pos = 0;
            flushStart = 0;
            flushed = total;
        }
        if (end) break;
    }
    d.done();
    lz.pos = pos;
    m.state = state;
    m.literalContext = literalContext;
    lz.repDist[0] = rep0;
    lz.repDist[1] = rep1;
    lz.repDist[2] = rep2;
    lz.repDist[3] = rep3;
    if (result != 0) return result;
    count = total;
    std::memcpy(output + flushed, w + flushStart, total - flushed);
    return 0;
}

}  // namespace morvel
