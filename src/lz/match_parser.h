// The encoder's half of LZ coding: a greedy parser with one position of lookahead that
// scores candidates from the repeat distances, the bucket table and the direct table.
#pragma once

#include <cstdint>

#include "lz/lz_engine.h"
#include "lz/packet_log.h"

namespace morvel {

// Copies the bytes into the window piece by piece (at most 8192 bytes, never across the
// ring's end), codes each piece as packets and closes the block with the end marker.
void encodeLzBlock(LzEngine& lz, const uint8_t* bytes, uint32_t length);
// The same decisions, recorded in the log instead of coded; the log needs room for
// `length` + LOG_WORDS_PER_BLOCK words. Nothing of the SymbolModel is touched.
void encodeLzBlock(LzEngine& lz, const uint8_t* bytes, uint32_t length, PacketLog& log);
// Codes the piece that already lies at window[pos, pos + pieceLength); advances pos.
void parseBlock(LzEngine& lz, uint32_t pieceLength);

// Score of a bucket match: longer is better, far costs 3 points per base-4 digit of d >> 7.
inline uint32_t distancePenalty(uint32_t d) {
    uint32_t a = 0;
    for (uint32_t x = d >> 7; x != 0; x >>= 2) a += 3;
    return a;
}

}  // namespace morvel
