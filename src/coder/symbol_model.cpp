// LZ packet coding through the dual-stream coder.
#include "coder/symbol_model.h"

#include <cassert>
#include <cstddef>
#include <type_traits>

namespace morvel {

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
    m.order1Probs = nullptr;
    m.state = 0;
    m.literalContext = FIRST_LITERAL_CONTEXT;
}

void encodeLiteral(SymbolModel& m, uint8_t byte) {
    LocalEncoder e(*m.coder);
    e.bit(m.flagProbs[m.state][0], 0);
    m.state = nextState(m.state, STATE_CODE_LITERAL);
    const uint32_t ctx = m.literalContext;
    m.literalContext = literalContextOf(byte);
    e.tree(m.literalProbs[ctx], 8, byte);
    e.done();
}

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
        const uint32_t context = (lengthCode < 6 ? lengthCode : 6) - 3;
        const uint32_t slot = distSlot(distance);
        e.tree(m.distSlotProbs[context], 6, slot);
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
    e.tree(m.repIndexProbs[m.state], 2, repIndex);
    encodeLength(m, e, lengthCode);
    e.done();
    m.state = nextState(m.state, STATE_CODE_REP_MATCH);
}

void encodeShortRep(SymbolModel& m) {
    LocalEncoder e(*m.coder);
    Probability* flags = m.flagProbs[m.state];
    e.bit(flags[0], 1);
    e.bit(flags[1], 0);
    e.bit(flags[2], 0);
    e.done();
    m.state = nextState(m.state, STATE_CODE_SHORT_REP);
}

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
