// LZ block decoder.
//
// Every packet is checked before it touches memory: its bytes must fit between pos and the
// ring's end (the encoder never lets a piece cross it) and into the output buffer, and its
// source must lie inside the ring. Bounds are computed in 64 bits so that no distance can
// wrap a source back into range. Bytes are copied to the output in stretches at ring wraps
// and at the end of the block.
#include "lz/lz_decoder.h"

#include "container/container.h"

namespace morvel {

namespace {

// Forward copy of a match with the meaning of a byte-by-byte copy: a source just behind
// the destination repeats the bytes just written (distance 1 repeats one byte).
inline void copyMatch(uint8_t* w, uint32_t dst, uint32_t src, uint32_t length) {
    uint8_t* d = w + dst;
    const uint8_t* s = w + src;
    if (src > dst) {
        std::memmove(d, s, length);  // reads only bytes not yet overwritten
    } else if (dst - src >= 8) {
        // Each word read lies wholly before the word being written.
        uint32_t i = 0;
        for (; i + 8 <= length; i += 8) std::memcpy(d + i, s + i, 8);
        for (; i < length; ++i) d[i] = s[i];
    } else {
        for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
    }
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

    for (;;) {
        const DecodedSymbol sym = decodeSymbol(m);
        if (coder.failed) return LZ_DATA_ERROR;
        bool end = false;
        uint32_t length = 0;
        uint64_t source = 0;
        switch (sym.kind) {
            case PACKET_LITERAL:
                length = 1;
                break;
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
                source = matchSource(lz, lz.pos, sym.first);
                break;
            case PACKET_REP_MATCH: {
                const uint32_t i = sym.first;
                const uint32_t d = lz.repDist[i];
                for (uint32_t j = i; j > 0; --j) lz.repDist[j] = lz.repDist[j - 1];
                lz.repDist[0] = d;
                length = sym.second + 2;
                source = repSource(lz, lz.pos, d);
                break;
            }
            case PACKET_SHORT_REP:
                length = 1;
                source = repSource(lz, lz.pos, lz.repDist[0]);
                // The first guard byte (always 0) is the one source beyond the ring that a
                // well-formed stream can name.
                if (source > windowSize) return LZ_DATA_ERROR;
                break;
            default:
                return LZ_DATA_ERROR;
        }
        if (!end) {
            if (uint64_t(lz.pos) + length > windowSize || uint64_t(total) + length > outputCapacity)
                return LZ_DATA_ERROR;
            switch (sym.kind) {
                case PACKET_LITERAL:
                    w[lz.pos] = uint8_t(sym.first);
                    break;
                case PACKET_SHORT_REP:
                    w[lz.pos] = w[source];
                    break;
                default:
                    if (source + length > windowSize) return LZ_DATA_ERROR;
                    copyMatch(w, lz.pos, uint32_t(source), length);
                    break;
            }
            lz.pos += length;
            total += length;
            if (sym.kind != PACKET_LITERAL) m.literalContext = w[lz.pos - 1] >> 5;
        }
        if (lz.pos >= windowSize) {
            std::memcpy(output + flushed, w + flushStart, total - flushed);
            lz.pos = 0;
            flushStart = 0;
            flushed = total;
        }
        if (end) break;
    }
    count = total;
    std::memcpy(output + flushed, w + flushStart, total - flushed);
    return 0;
}

}  // namespace morvel
