// The LZ symbol model: packet flags, literals, length and distance slots and repeat indexes,
// all range-coded; the extra bits that place a value within its slot go to the raw stream.
//
// `state` holds the codes of the last four packets (two bits each, newest lowest) and selects
// the flag and repeat-index probabilities; `literalContext` is the top three bits of the byte
// before the next literal (8 until the first packet of the run); coder/packet_rules.h has both
// rules.
#pragma once

#include <cstdint>

#include "coder/packet_rules.h"
#include "coder/range_coder.h"

namespace morvel {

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

// Slot lookups with the same results as findSlot, by table for small values and by the
// position of the highest bit above them (from distance slot 19 on, the bases less 60 are
// 2^k and 3 * 2^(k-1) in turn).
template <uint32_t N>
struct SlotTable {
    uint8_t slot[N];
    // Filled at compile time by the linear scan itself.
    constexpr explicit SlotTable(const uint32_t* base) : slot() {
        for (uint32_t v = 0; v < N; ++v) {
            uint32_t s = 0;
            while (base[s + 1] <= v) ++s;
            slot[v] = uint8_t(s);
        }
    }
};

extern const SlotTable<160> LEN_SLOT_TABLE;
extern const SlotTable<1536> SHORT_DIST_SLOT_TABLE;
extern const SlotTable<124> DIST_SLOT_TABLE;

inline uint32_t lengthSlot(uint32_t lengthCode) {
    return lengthCode < 160 ? LEN_SLOT_TABLE.slot[lengthCode] : 15;
}

inline uint32_t shortDistSlot(uint32_t distance) {
    return distance < 1536 ? SHORT_DIST_SLOT_TABLE.slot[distance] : 15;
}

inline uint32_t distSlot(uint32_t distance) {
    if (distance < 124) return DIST_SLOT_TABLE.slot[distance];
    const uint32_t u = distance - 60;
    const uint32_t k = 31 - uint32_t(__builtin_clz(u));
    const uint32_t slot = 19 + 2 * (k - 6) + ((u >> (k - 1)) & 1);
    return slot < 63 ? slot : 63;
}

using Order1Table = Probability[256][256];

struct SymbolModel {
    DualStreamCoder* coder = nullptr;
    Probability flagProbs[PACKET_STATES][3];
    Probability literalProbs[LITERAL_CONTEXTS][256];
    Order1Table* order1Probs = nullptr;  // owned by the run's context, created on first delta block
    Probability repIndexProbs[PACKET_STATES][4];
    Probability distSlotProbs[4][64];
    Probability shortDistProbs[2][16];
    Probability lengthSlotProbs[16];
    uint32_t state = 0;
    uint32_t literalContext = FIRST_LITERAL_CONTEXT;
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

// decodeSymbol on an interval the caller holds in a LocalDecoder, for decoding loops that
// keep it in registers from packet to packet (and get the packet's parts in registers
// too, not through a returned record).
__attribute__((always_inline)) inline uint32_t decodeLengthWith(SymbolModel& m, LocalDecoder& d) {
    const uint32_t slot = d.tree(m.lengthSlotProbs, 4);
    uint32_t lengthCode = LEN_BASE[slot];
    if (LEN_EXTRA[slot]) lengthCode += readRawBits(*m.coder, LEN_EXTRA[slot]);
    return lengthCode;
}

__attribute__((always_inline)) inline DecodedSymbol decodeSymbolWith(SymbolModel& m, LocalDecoder& d) {
    DualStreamCoder& c = *m.coder;
    const uint32_t state = m.state;
    Probability* flags = m.flagProbs[state];
    if (!d.bit(flags[0])) {
        const uint32_t byte = d.tree(m.literalProbs[m.literalContext], 8);
        m.state = nextState(state, STATE_CODE_LITERAL);
        m.literalContext = literalContextOf(byte);
        return {PACKET_LITERAL, byte, 0};
    }
    if (d.bit(flags[1])) {
        const uint32_t lengthCode = decodeLengthWith(m, d);
        uint32_t distance;
        if (lengthCode <= 2) {
            const uint32_t slot = d.tree(m.shortDistProbs[lengthCode - 1], 4);
            distance = SHORT_DIST_BASE[slot];
            if (SHORT_DIST_EXTRA[slot]) distance += readRawBits(c, SHORT_DIST_EXTRA[slot]);
        } else {
            const uint32_t context = (lengthCode < 6 ? lengthCode : 6) - 3;
            const uint32_t slot = d.tree(m.distSlotProbs[context], 6);
            distance = DIST_BASE[slot] + readWideRawBits(c, DIST_EXTRA[slot]);
        }
        m.state = nextState(state, STATE_CODE_MATCH);
        return {PACKET_MATCH, distance, lengthCode};
    }
    if (!d.bit(flags[2])) {
        m.state = nextState(state, STATE_CODE_SHORT_REP);
        return {PACKET_SHORT_REP, 0, 0};
    }
    const uint32_t repIndex = d.tree(m.repIndexProbs[state], 2);
    const uint32_t lengthCode = decodeLengthWith(m, d);
    m.state = nextState(state, STATE_CODE_REP_MATCH);
    return {PACKET_REP_MATCH, repIndex, lengthCode};
}

}  // namespace morvel
