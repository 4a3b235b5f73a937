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
    // The interval and the position stay in registers for the whole block; every way out
    // stores them back.
    LocalDecoder d(coder);
    uint32_t pos = lz.pos;
    int result = 0;

    for (;;) {
        const DecodedSymbol sym = decodeSymbolWith(m, d);
        if (coder.failed) {
            result = LZ_DATA_ERROR;
            break;
        }
        if (sym.kind == PACKET_LITERAL) {
            if (pos >= windowSize || total >= outputCapacity) {
                result = LZ_DATA_ERROR;
                break;
            }
            w[pos++] = uint8_t(sym.first);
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
        uint32_t length = 0;
        uint64_t source = 0;
        switch (sym.kind) {
            case PACKET_MATCH:
                if (sym.second == END_MARKER_LENGTH_CODE && sym.first == END_MARKER_DISTANCE) {
                    end = true;
                    break;
                }
                lz.repDist[3] = lz.repDist[2];
                lz.repDist[2] = lz.repDist[1];
                lz.repDist[1] = lz.repDist[0];
                lz.repDist[0] = sym.first;
                length = sym.second + 2;
                source = matchSource(lz, pos, sym.first);
                break;
            case PACKET_REP_MATCH: {
                const uint32_t i = sym.first;
                const uint32_t dist = lz.repDist[i];
                for (uint32_t j = i; j > 0; --j) lz.repDist[j] = lz.repDist[j - 1];
                lz.repDist[0] = dist;
                length = sym.second + 2;
                source = repSource(lz, pos, dist);
                break;
            }
            case PACKET_SHORT_REP:
                length = 1;
                source = repSource(lz, pos, lz.repDist[0]);
                // The first guard byte (always 0) is the one source beyond the ring that a
                // well-formed stream can name.
                if (source > windowSize) result = LZ_DATA_ERROR;
                break;
            default:
                result = LZ_DATA_ERROR;
                break;
        }
        if (result != 0) break;
        if (!end) {
            if (uint64_t(pos) + length > windowSize || uint64_t(total) + length > outputCapacity) {
                result = LZ_DATA_ERROR;
                break;
            }
            if (sym.kind == PACKET_SHORT_REP) {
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
            m.literalContext = w[pos - 1] >> 5;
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
    if (result != 0) return result;
    count = total;
    std::memcpy(output + flushed, w + flushStart, total - flushed);
    return 0;
}

}  // namespace morvel
