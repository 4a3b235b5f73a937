// The LZ symbol model: packet flags, literals, length and distance slots and repeat indexes,
// all range-coded; the extra bits that place a value within its slot go to the raw stream.
//
// `state` holds the codes of the last four packets (two bits each, newest lowest) and selects
// the flag and repeat-index probabilities; `literalContext` is the top three bits of the byte
// before the next literal (8 until the first packet of the run).
#pragma once

#include <cstdint>

#include "coder/range_coder.h"

namespace morvel {

enum PacketKind : uint32_t {
    PACKET_LITERAL = 0,
    PACKET_MATCH = 1,
    PACKET_REP_MATCH = 2,
    PACKET_SHORT_REP = 3,
};

// The end of an LZ block: a match with lengthCode 1 at distance 256, which no real
// 3-byte match can have.
constexpr uint32_t END_MARKER_LENGTH_CODE = 1;
constexpr uint32_t END_MARKER_DISTANCE = 256;
constexpr uint32_t MAX_LENGTH_CODE = 65695;

extern const uint32_t DIST_BASE[65];
extern const uint8_t DIST_EXTRA[64];
extern const uint32_t LEN_BASE[17];
extern const uint8_t LEN_EXTRA[16];
extern const uint32_t SHORT_DIST_BASE[17];
extern const uint8_t SHORT_DIST_EXTRA[16];

// The largest slot whose base is at most v; each base table ends in a 0xFFFFFFFF sentinel.
inline uint32_t findSlot(const uint32_t* base, uint32_t v) {
    uint32_t slot = 0;
    while (base[slot + 1] <= v) ++slot;
    return slot;
}

using Order1Table = Probability[256][256];

struct SymbolModel {
    DualStreamCoder* coder = nullptr;
    Probability flagProbs[256][3];
    Probability literalProbs[9][256];
    Order1Table* order1Probs = nullptr;  // owned by the run's context, created on first delta block
    Probability repIndexProbs[256][4];
    Probability distSlotProbs[4][64];
    Probability shortDistProbs[2][16];
    Probability lengthSlotProbs[16];
    uint32_t state = 0;
    uint32_t literalContext = 8;
};

struct DecodedSymbol {
    PacketKind kind;
    uint32_t first;   // byte, distance or repeat index
    uint32_t second;  // lengthCode for matches and repeat matches
};

void resetModel(SymbolModel& m);
void encodeLiteral(SymbolModel& m, uint8_t byte);
void encodeMatch(SymbolModel& m, uint32_t lengthCode, uint32_t distance);
void encodeRepMatch(SymbolModel& m, uint32_t repIndex, uint32_t lengthCode);
void encodeShortRep(SymbolModel& m);
void encodeEndOfBlock(SymbolModel& m);
DecodedSymbol decodeSymbol(SymbolModel& m);

}  // namespace morvel
