// LZ packet coding through the dual-stream coder.
#include "coder/symbol_model.h"

#include <cassert>
#include <cstddef>
#include <type_traits>

namespace morvel {

// Distance slots: extra bits 0,0,0, then 1..4 for four slots each, two slots each of
// 5..26, and 28 (not 27) for the last slot. Bases run on without gaps from 1.
constexpr uint8_t DIST_EXTRA[64] = {0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,
                                4,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11,
                                11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19,
                                19, 20, 20, 21, 21, 22, 22, 23, 23, 24, 24, 25, 25, 26, 26, 28};
// Each base is the one before plus 2 to the power of that slot's extra bits: slot 21 starts at 188
// and has 6, so slot 22 starts at 252. Distance 200 is therefore slot 21 with raw offset 12. The
// sentinel stops the scan in findSlot at slot 63.
constexpr uint32_t DIST_BASE[65] = {
    1,        2,        3,        4,        6,         8,         10,        12,       16,       20,
    24,       28,       36,       44,       52,        60,        76,        92,       108,      124,
    156,      188,      252,      316,      444,       572,       828,       1084,     1596,     2108,
    3132,     4156,     6204,     8252,     12348,     16444,     24636,     32828,    49212,    65596,
    98364,    131132,   196668,   262204,   393276,    524348,    786492,    1048636,  1572924,  2097212,
    3145788,  4194364,  6291516,  8388668,  12582972,  16777276,  25165884,  33554492, 50331708, 67108924,
    100663356, 134217788, 201326652, 268435516, 0xFFFFFFFF};

// Slot 13's five extra bits would reach 97, but 96 and 97 scan into slot 14.
constexpr uint32_t LEN_BASE[17] = {1, 2, 3, 4, 5, 6, 8, 10, 14, 18, 26, 34, 50, 66, 96, 160, 0xFFFFFFFF};
// Slot 15 takes 16 bits from base 160, so it ends at 160 + 65535 = 65695, which is
// MAX_LENGTH_CODE.
constexpr uint8_t LEN_EXTRA[16] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 16};

constexpr uint32_t SHORT_DIST_BASE[17] = {1,   2,   4,   8,   16,  32,  48,  64,  96,
                                      128, 192, 256, 384, 512, 768, 1024, 0xFFFFFFFF};
constexpr uint8_t SHORT_DIST_EXTRA[16] = {0, 1, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9};

constexpr SlotTable<160> LEN_SLOT_TABLE(LEN_BASE);
constexpr SlotTable<1536> SHORT_DIST_SLOT_TABLE(SHORT_DIST_BASE);
constexpr SlotTable<124> DIST_SLOT_TABLE(DIST_BASE);

namespace {

template <typename T, std::size_t N>
void fill(T (&a)[N]) {
    for (auto& row : a) {
        if constexpr (std::is_array_v<T>) {
            for (auto& p : row) p = PROB_INIT;
        } else {
            row = PROB_INIT;
        }
    }
}

// Raw bits do not touch the interval, so one LocalEncoder or LocalDecoder can span a
// whole packet, extra bits included.
void encodeLength(SymbolModel& m, LocalEncoder& e, uint32_t lengthCode) {
    const uint32_t slot = lengthSlot(lengthCode);
    e.tree(m.lengthSlotProbs, 4, slot);
    // Length code 30 falls in slot 10 (26..33), so the tree codes 10 and 3 raw bits hold 4. Slots
    // without extra bits skip the raw write, whose count must be at least 1.
    if (LEN_EXTRA[slot]) writeRawBits(*m.coder, lengthCode - LEN_BASE[slot], LEN_EXTRA[slot]);
}

}  // namespace

void resetModel(SymbolModel& m) {
    fill(m.flagProbs);
    fill(m.literalProbs);
    fill(m.repIndexProbs);
    fill(m.distSlotProbs);
    fill(m.shortDistProbs);
    fill(m.lengthSlotProbs);
    // Only the pointer is dropped, since the table belongs to the run's context; m.coder is left
    // alone too.
    m.order1Probs = nullptr;
    m.state = 0;
    m.literalContext = FIRST_LITERAL_CONTEXT;
}

void encodeLiteral(SymbolModel& m, uint8_t byte) {
    LocalEncoder e(*m.coder);
    e.bit(m.flagProbs[m.state][0], 0);
    m.state = nextState(m.state, STATE_CODE_LITERAL);
    // The tree needs the context of the byte before this one, as the decoder does not know this
    // byte yet, so the old value is kept before the new one is stored.
    const uint32_t ctx = m.literalContext;
    m.literalContext = literalContextOf(byte);
    e.tree(m.literalProbs[ctx], 8, byte);
    e.done();
}

// The length goes first because the decoder picks the distance tables by it. literalContext is not
// updated here: the copied bytes are unknown to this function.
void encodeMatch(SymbolModel& m, uint32_t lengthCode, uint32_t distance) {
    // Length codes 1 and 2 reach distances below 1024 + 2^9 only; every slot starts at 1.
    assert(lengthCode >= 1 && lengthCode <= MAX_LENGTH_CODE && distance >= 1);
    assert(lengthCode > 2 || distance < SHORT_DIST_BASE[15] + (1u << SHORT_DIST_EXTRA[15]));
    DualStreamCoder& c = *m.coder;
    LocalEncoder e(c);
    Probability* flags = m.flagProbs[m.state];
    e.bit(flags[0], 1);
    e.bit(flags[1], 1);
    encodeLength(m, e, lengthCode);
    if (lengthCode <= 2) {
        const uint32_t slot = shortDistSlot(distance);
        e.tree(m.shortDistProbs[lengthCode - 1], 4, slot);
        if (SHORT_DIST_EXTRA[slot]) writeRawBits(c, distance - SHORT_DIST_BASE[slot], SHORT_DIST_EXTRA[slot]);
    } else {
        // Length codes 3, 4 and 5 use rows 0, 1 and 2; 6 and above share row 3.
        const uint32_t context = (lengthCode < 6 ? lengthCode : 6) - 3;
        const uint32_t slot = distSlot(distance);
        e.tree(m.distSlotProbs[context], 6, slot);
        // Up to 28 extra bits exceed the 16 of a single raw write, and zero is allowed here too.
        writeWideRawBits(c, distance - DIST_BASE[slot], DIST_EXTRA[slot]);
    }
    e.done();
    m.state = nextState(m.state, STATE_CODE_MATCH);
}

void encodeRepMatch(SymbolModel& m, uint32_t repIndex, uint32_t lengthCode) {
    assert(repIndex < 4 && lengthCode >= 1 && lengthCode <= MAX_LENGTH_CODE);
    LocalEncoder e(*m.coder);
    Probability* flags = m.flagProbs[m.state];
    e.bit(flags[0], 1);
    e.bit(flags[1], 0);
    e.bit(flags[2], 1);
    // The index is coded under the state before this packet, as in the decoder, so m.state may
    // change only afterwards.
    e.tree(m.repIndexProbs[m.state], 2, repIndex);
    encodeLength(m, e, lengthCode);
    e.done();
    m.state = nextState(m.state, STATE_CODE_REP_MATCH);
}

// Flags 1, 0, 0 are the whole packet: no index and no length follow.
void encodeShortRep(SymbolModel& m) {
    LocalEncoder e(*m.coder);
    Probability* flags = m.flagProbs[m.state];
    e.bit(flags[0], 1);
    e.bit(flags[1], 0);
    e.bit(flags[2], 0);
    e.done();
    m.state = nextState(m.state, STATE_CODE_SHORT_REP);
}

// Goes out as an ordinary match: length slot 0, then short distance slot 11 with 7 raw bits of
// zero. decodeSymbol returns it as a PACKET_MATCH too, so a decoding loop has to compare length
// and distance itself.
void encodeEndOfBlock(SymbolModel& m) {
    encodeMatch(m, END_MARKER_LENGTH_CODE, END_MARKER_DISTANCE);
}

DecodedSymbol decodeSymbol(SymbolModel& m) {
    LocalDecoder d(*m.coder);
    const DecodedSymbol symbol = decodeSymbolWith(m, d);
    d.done();
    return symbol;
}

}  // namespace morvel
