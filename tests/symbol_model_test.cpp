// LZ symbol coding: slot tables, what each packet puts into the two streams, the packet
// state and literal context, and the literal probabilities shared with literal-only blocks.
//
// Packets are coded into an in-memory coder. Which tree value a packet coded is read back
// from the probabilities it moved: on a fresh row exactly the nodes of one path move, up
// for a 1 bit and down for a 0 bit. The raw fields are read back bit by bit from the raw
// stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "blocks/stored.h"
#include "coder/range_coder.h"
#include "common/codes.h"
#include "coder_rig.h"
#include "coder/symbol_model.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

using Decoder = morvel_test::DecoderRig;

struct Encoder : morvel_test::EncoderRig {
    using EncoderRig::EncoderRig;
    // Bit k of the raw stream, least significant bit of each byte first.
    uint32_t rawField(uint32_t offset, uint32_t count) const {
        Bytes all;
        for (const Bytes& c : streams.bits) all.insert(all.end(), c.begin(), c.end());
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t k = offset + i;
            v |= uint32_t((all.at(k >> 3) >> (k & 7)) & 1) << i;
        }
        return v;
    }
};

// The value coded once into a fresh bit-tree row, or -1 when the row does not show exactly
// one path (nothing coded, or more than one value).
int treeValue(const Probability* row, int bits) {
    int changed = 0;
    for (uint32_t i = 1; i < (1u << bits); ++i) changed += row[i] != PROB_INIT;
    if (changed != bits) return -1;
    uint32_t node = 1;
    for (int i = 0; i < bits; ++i) {
        if (row[node] == PROB_INIT) return -1;
        node = 2 * node + (row[node] > PROB_INIT ? 1 : 0);
    }
    return int(node - (1u << bits));
}

bool untouched(const Probability* row, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (row[i] != PROB_INIT) return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Slot tables

TEST(SlotTables, DistanceTableFollowsTheExtraBitRule) {
    // 0 for slots 0..2, 1..4 for four slots each, two slots each of 5..26, 28 for the last.
    uint8_t extra[64];
    int s = 0;
    for (int i = 0; i < 3; ++i) extra[s++] = 0;
    for (int bits = 1; bits <= 4; ++bits)
        for (int i = 0; i < 4; ++i) extra[s++] = uint8_t(bits);
    for (int bits = 5; bits <= 26; ++bits)
        for (int i = 0; i < 2; ++i) extra[s++] = uint8_t(bits);
    extra[s++] = 28;
    ASSERT_EQ(s, 64);
    uint64_t base = 1;
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(DIST_EXTRA[i], extra[i]) << "slot " << i;
        EXPECT_EQ(DIST_BASE[i], base) << "slot " << i;
        base += uint64_t(1) << extra[i];
    }
    EXPECT_EQ(DIST_BASE[64], 0xFFFFFFFFu);
    EXPECT_EQ(base - 1, 536870971u);  // the largest distance the slots express
}

TEST(SlotTables, ShortDistanceAndLengthTablesCoverTheirRanges) {
    uint32_t next = 1;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(SHORT_DIST_BASE[i], next) << "slot " << i;
        next += 1u << SHORT_DIST_EXTRA[i];
    }
    EXPECT_EQ(next, 1536u);
    EXPECT_EQ(SHORT_DIST_BASE[16], 0xFFFFFFFFu);
    EXPECT_EQ(LEN_BASE[16], 0xFFFFFFFFu);
    EXPECT_EQ(LEN_BASE[15] + (1u << LEN_EXTRA[15]) - 1, MAX_LENGTH_CODE);
}

struct SlotCase {
    const char* table;
    uint32_t value, slot, extraBits, extraValue;
};

TEST(SlotTables, BoundaryValuesScanIntoTheRightSlot) {
    const SlotCase cases[] = {
        {"len", 1, 0, 0, 0},          {"len", 5, 4, 0, 0},          {"len", 6, 5, 1, 0},
        {"len", 65, 12, 4, 15},       {"len", 66, 13, 5, 0},        {"len", 95, 13, 5, 29},
        {"len", 96, 14, 6, 0},        {"len", 97, 14, 6, 1},        {"len", 159, 14, 6, 63},
        {"len", 160, 15, 16, 0},      {"len", 65695, 15, 16, 65535},
        {"dist", 1, 0, 0, 0},         {"dist", 3, 2, 0, 0},         {"dist", 4, 3, 1, 0},
        {"dist", 255, 22, 6, 3},      {"dist", 256, 22, 6, 4},      {"dist", 1535, 27, 9, 451},
        {"dist", 1536, 27, 9, 452},   {"dist", 65596, 39, 15, 0},   {"dist", 262204, 43, 17, 0},
        {"dist", 268435515, 62, 26, 67108863},                      {"dist", 268435516, 63, 28, 0},
        {"dist", 536870971, 63, 28, 268435455},
        {"short", 1, 0, 0, 0},        {"short", 2, 1, 1, 0},        {"short", 255, 10, 6, 63},
        {"short", 256, 11, 7, 0},     {"short", 1024, 15, 9, 0},    {"short", 1535, 15, 9, 511},
    };
    for (const SlotCase& c : cases) {
        const std::string t = c.table;
        const uint32_t* base = t == "len" ? LEN_BASE : t == "dist" ? DIST_BASE : SHORT_DIST_BASE;
        const uint8_t* extra = t == "len" ? LEN_EXTRA : t == "dist" ? DIST_EXTRA : SHORT_DIST_EXTRA;
        const uint32_t slot = findSlot(base, c.value);
        EXPECT_EQ(slot, c.slot) << t << " " << c.value;
        EXPECT_EQ(extra[slot], c.extraBits) << t << " " << c.value;
        EXPECT_EQ(c.value - base[slot], c.extraValue) << t << " " << c.value;
    }
}

// ---------------------------------------------------------------------------------------
// What one match puts into the streams

struct MatchCase {
    uint32_t lengthCode, distance;
    uint32_t lengthSlot, lengthExtraBits, lengthExtra;
    bool shortDistance;  // shortDistProbs (lengthCode 1, 2) rather than distSlotProbs
    uint32_t distanceRow, distanceSlot, distanceExtraBits, distanceExtra;
};

TEST(SymbolCoding, MatchCodesItsSlotsInTheRightRowsAndItsExtraBitsRaw) {
    const MatchCase cases[] = {
        {1, 1, 0, 0, 0, true, 0, 0, 0, 0},
        {1, 256, 0, 0, 0, true, 0, 11, 7, 0},  // the end-of-block marker's form
        {2, 1535, 1, 0, 0, true, 1, 15, 9, 511},
        {3, 1, 2, 0, 0, false, 0, 0, 0, 0},
        {4, 255, 3, 0, 0, false, 1, 22, 6, 3},
        {5, 256, 4, 0, 0, false, 2, 22, 6, 4},
        {6, 1536, 5, 1, 0, false, 3, 27, 9, 452},
        {95, 1535, 13, 5, 29, false, 3, 27, 9, 451},
        {96, 268435516, 14, 6, 0, false, 3, 63, 28, 0},
        {97, 536870971, 14, 6, 1, false, 3, 63, 28, 268435455},
        {159, 268435515, 14, 6, 63, false, 3, 62, 26, 67108863},
        {160, 196667, 15, 16, 0, false, 3, 41, 16, 65535},
        {65695, 393275, 15, 16, 65535, false, 3, 43, 17, 131071},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "lengthCode " << c.lengthCode << " distance " << c.distance);
        Encoder enc;
        // Eight raw bits left pending in front: a field of more than 16 bits must still
        // arrive whole (it is written as 16 bits, then the rest).
        writeRawBits(enc.coder, 0xA5, 8);
        encodeMatch(enc.model, c.lengthCode, c.distance);
        SymbolModel& m = enc.model;
        EXPECT_GT(m.flagProbs[0][0], PROB_INIT);
        EXPECT_GT(m.flagProbs[0][1], PROB_INIT);
        EXPECT_EQ(m.flagProbs[0][2], PROB_INIT);
        EXPECT_EQ(treeValue(m.lengthSlotProbs, 4), int(c.lengthSlot));
        for (uint32_t row = 0; row < 2; ++row) {
            if (c.shortDistance && row == c.distanceRow) {
                EXPECT_EQ(treeValue(m.shortDistProbs[row], 4), int(c.distanceSlot));
            } else {
                EXPECT_TRUE(untouched(m.shortDistProbs[row], 16)) << "short row " << row;
            }
        }
        for (uint32_t row = 0; row < 4; ++row) {
            if (!c.shortDistance && row == c.distanceRow) {
                EXPECT_EQ(treeValue(m.distSlotProbs[row], 6), int(c.distanceSlot));
            } else {
                EXPECT_TRUE(untouched(m.distSlotProbs[row], 64)) << "distance row " << row;
            }
        }
        EXPECT_EQ(m.state, 1u);
        enc.finish();
        EXPECT_EQ(enc.rawField(0, 8), 0xA5u);
        EXPECT_EQ(enc.rawField(8, c.lengthExtraBits), c.lengthExtra);
        EXPECT_EQ(enc.rawField(8 + c.lengthExtraBits, c.distanceExtraBits), c.distanceExtra);
        // Nothing else was written: the next raw bits are the flush's zero padding.
        EXPECT_EQ(enc.rawField(8 + c.lengthExtraBits + c.distanceExtraBits, 8), 0u);

        Decoder dec(enc.streams);
        EXPECT_EQ(readRawBits(dec.coder, 8), 0xA5u);
        const DecodedSymbol s = decodeSymbol(dec.model);
        EXPECT_EQ(s.kind, PACKET_MATCH);
        EXPECT_EQ(s.first, c.distance);
        EXPECT_EQ(s.second, c.lengthCode);
        EXPECT_FALSE(dec.coder.failed);
    }
}

TEST(SymbolCoding, RepeatMatchCodesIndexUnderStateAndSharesTheLengthTree) {
    for (uint32_t index = 0; index < 4; ++index) {
        Encoder enc;
        enc.model.state = 0x5A;
        encodeRepMatch(enc.model, index, 97);
        const SymbolModel& m = enc.model;
        EXPECT_GT(m.flagProbs[0x5A][0], PROB_INIT);
        EXPECT_LT(m.flagProbs[0x5A][1], PROB_INIT);
        EXPECT_GT(m.flagProbs[0x5A][2], PROB_INIT);
        EXPECT_EQ(treeValue(m.repIndexProbs[0x5A], 2), int(index));
        EXPECT_EQ(treeValue(m.lengthSlotProbs, 4), 14);
        EXPECT_EQ(m.state, (0x5Au * 4 + 3) & 0xFF);
        enc.finish();
        EXPECT_EQ(enc.rawField(0, 6), 1u);

        Decoder dec(enc.streams);
        dec.model.state = 0x5A;
        const DecodedSymbol s = decodeSymbol(dec.model);
        EXPECT_EQ(s.kind, PACKET_REP_MATCH);
        EXPECT_EQ(s.first, index);
        EXPECT_EQ(s.second, 97u);
        EXPECT_EQ(dec.model.state, m.state);
    }
}

// ---------------------------------------------------------------------------------------
// State and literal context

TEST(SymbolModel, StateKeepsTheLastFourPacketCodes) {
    Encoder enc;
    SymbolModel& m = enc.model;
    m.state = 0xB6;
    for (int i = 0; i < 4; ++i) encodeLiteral(m, uint8_t(0x30 + i));
    EXPECT_EQ(m.state, 0u);

    m.state = 0xB6;
    encodeMatch(m, 5, 1000);
    encodeRepMatch(m, 2, 5);
    EXPECT_EQ(m.state, (0xB6u * 16 + 7) & 0xFF);

    // A short repeat mixes in code 2 and codes its flags 1, 0, 0 under the old state;
    // the end marker after it codes 1, 1 under the state that ends in code 2.
    m.state = 0x41;
    encodeShortRep(m);
    const uint32_t afterShort = (0x41u * 4 + 2) & 0xFF;
    EXPECT_EQ(m.state, afterShort);
    EXPECT_GT(m.flagProbs[0x41][0], PROB_INIT);
    EXPECT_LT(m.flagProbs[0x41][1], PROB_INIT);
    EXPECT_LT(m.flagProbs[0x41][2], PROB_INIT);
    const Probability before0 = m.flagProbs[afterShort][0], before1 = m.flagProbs[afterShort][1];
    encodeEndOfBlock(m);
    EXPECT_GT(m.flagProbs[afterShort][0], before0);
    EXPECT_GT(m.flagProbs[afterShort][1], before1);
    EXPECT_EQ(m.state, (afterShort * 4 + 1) & 0xFF);
}

TEST(SymbolModel, FirstLiteralUsesContextEightAndMatchesLeaveTheContextToTheCaller) {
    Encoder enc;
    SymbolModel& m = enc.model;
    ASSERT_EQ(m.literalContext, 8u);
    encodeLiteral(m, 0x41);
    EXPECT_EQ(treeValue(m.literalProbs[8], 8), 0x41);
    for (int row = 0; row < 8; ++row) EXPECT_TRUE(untouched(m.literalProbs[row], 256)) << row;
    EXPECT_EQ(m.literalContext, 2u);
    encodeLiteral(m, 0xE7);
    EXPECT_EQ(treeValue(m.literalProbs[2], 8), 0xE7);
    EXPECT_EQ(m.literalContext, 7u);
    // Matches, repeat matches, short repeats and the marker do not touch literalContext.
    encodeMatch(m, 10, 3);
    encodeRepMatch(m, 1, 3);
    encodeShortRep(m);
    encodeEndOfBlock(m);
    EXPECT_EQ(m.literalContext, 7u);
    enc.finish();

    Decoder dec(enc.streams);
    SymbolModel& d = dec.model;
    DecodedSymbol s = decodeSymbol(d);
    EXPECT_EQ(s.kind, PACKET_LITERAL);
    EXPECT_EQ(s.first, 0x41u);
    EXPECT_EQ(d.literalContext, 2u);
    s = decodeSymbol(d);
    EXPECT_EQ(s.first, 0xE7u);
    EXPECT_EQ(d.literalContext, 7u);
    s = decodeSymbol(d);
    EXPECT_EQ(s.kind, PACKET_MATCH);
    EXPECT_EQ(s.first, 3u);
    EXPECT_EQ(s.second, 10u);
    s = decodeSymbol(d);
    EXPECT_EQ(s.kind, PACKET_REP_MATCH);
    EXPECT_EQ(s.first, 1u);
    EXPECT_EQ(s.second, 3u);
    s = decodeSymbol(d);
    EXPECT_EQ(s.kind, PACKET_SHORT_REP);
    s = decodeSymbol(d);
    EXPECT_EQ(s.kind, PACKET_MATCH);
    EXPECT_EQ(s.first, END_MARKER_DISTANCE);
    EXPECT_EQ(s.second, END_MARKER_LENGTH_CODE);
    EXPECT_EQ(d.literalContext, 7u);
    EXPECT_EQ(d.state, m.state);
}

// A long random packet sequence within the encoder's limits, with raw fields of other
// coders interleaved, decodes to the same packets with the same state after each.
TEST(SymbolModel, RandomPacketSequenceRoundTrips) {
    struct Packet {
        uint32_t kind, a, b, context, raw;
    };
    std::mt19937 gen(7);
    std::vector<Packet> packets;
    for (int i = 0; i < 20000; ++i) {
        Packet p{uint32_t(gen() % 4), 0, 0, uint32_t(gen() % 8), uint32_t(gen() & 0x1F)};
        switch (p.kind) {
            case PACKET_LITERAL:
                p.a = gen() & 0xFF;
                break;
            case PACKET_MATCH: {
                const uint32_t pick = gen() % 4;
                p.b = pick == 0 ? 1 : pick == 1 ? 2 : pick == 2 ? 3 + gen() % 200 : 1 + gen() % MAX_LENGTH_CODE;
                const uint32_t maxDistance = p.b == 1 ? 255 : p.b == 2 ? 1535 : 536870971;
                p.a = 1 + (gen() % 2 ? gen() % 300 : gen()) % maxDistance;
                break;
            }
            case PACKET_REP_MATCH:
                p.a = gen() % 4;
                p.b = 1 + (gen() % 2 ? gen() % 200 : gen() % MAX_LENGTH_CODE);
                break;
            default:
                break;
        }
        packets.push_back(p);
    }
    Encoder enc(4096);  // small chunks, so that both streams are handed over on the way
    std::vector<uint32_t> states;
    for (const Packet& p : packets) {
        switch (p.kind) {
            case PACKET_LITERAL: encodeLiteral(enc.model, uint8_t(p.a)); break;
            case PACKET_MATCH: encodeMatch(enc.model, p.b, p.a); break;
            case PACKET_REP_MATCH: encodeRepMatch(enc.model, p.a, p.b); break;
            default: encodeShortRep(enc.model); break;
        }
        if (p.kind != PACKET_LITERAL) enc.model.literalContext = p.context;  // the caller's rule
        writeRawBits(enc.coder, p.raw, 5);
        states.push_back(enc.model.state);
    }
    encodeEndOfBlock(enc.model);
    enc.finish();
    ASSERT_GT(enc.streams.range.size(), 2u);
    ASSERT_GT(enc.streams.bits.size(), 2u);

    Decoder dec(enc.streams);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        const DecodedSymbol s = decodeSymbol(dec.model);
        ASSERT_EQ(s.kind, p.kind) << "packet " << i;
        if (p.kind != PACKET_SHORT_REP) {
            ASSERT_EQ(s.first, p.a) << "packet " << i;
        }
        if (p.kind == PACKET_MATCH || p.kind == PACKET_REP_MATCH) {
            ASSERT_EQ(s.second, p.b) << "packet " << i;
        }
        ASSERT_EQ(dec.model.state, states[i]) << "packet " << i;
        if (p.kind != PACKET_LITERAL) dec.model.literalContext = p.context;
        ASSERT_EQ(readRawBits(dec.coder, 5), p.raw) << "packet " << i;
    }
    const DecodedSymbol end = decodeSymbol(dec.model);
    EXPECT_EQ(end.kind, PACKET_MATCH);
    EXPECT_EQ(end.first, 256u);
    EXPECT_EQ(end.second, 1u);
    EXPECT_FALSE(dec.coder.failed);
}

TEST(SymbolModel, ResetRestoresEveryProbabilityAndKeepsTheCoder) {
    Encoder enc;
    SymbolModel& m = enc.model;
    for (int i = 0; i < 50; ++i) {
        encodeLiteral(m, uint8_t(i * 37));
        encodeMatch(m, 3 + i, 1 + i * 1000);
        encodeMatch(m, 1 + i % 2, 1 + i * 3);
        encodeRepMatch(m, i % 4, 1 + i);
        encodeShortRep(m);
    }
    Order1Table dummy;
    m.order1Probs = &dummy;
    resetModel(m);
    EXPECT_TRUE(untouched(&m.flagProbs[0][0], 256 * 3));
    EXPECT_TRUE(untouched(&m.literalProbs[0][0], 9 * 256));
    EXPECT_TRUE(untouched(&m.repIndexProbs[0][0], 256 * 4));
    EXPECT_TRUE(untouched(&m.distSlotProbs[0][0], 4 * 64));
    EXPECT_TRUE(untouched(&m.shortDistProbs[0][0], 2 * 16));
    EXPECT_TRUE(untouched(m.lengthSlotProbs, 16));
    EXPECT_EQ(m.order1Probs, nullptr);
    EXPECT_EQ(m.state, 0u);
    EXPECT_EQ(m.literalContext, 8u);
    EXPECT_EQ(m.coder, &enc.coder);
}

// ---------------------------------------------------------------------------------------
// Literal-only blocks share the literal rows with LZ literals

TEST(LiteralBlock, CodesInTheSharedRowsWithItsOwnContext) {
    Encoder enc;
    SymbolModel& m = enc.model;
    m.state = 0x9C;
    m.literalContext = 5;
    const uint8_t payload[] = {0x41, 0xC3};
    encodeLiteralBlock(m, payload, 2);
    // First byte in row 8, the next in row 0x41 >> 5 = 2; the LZ coding state is untouched.
    EXPECT_EQ(treeValue(m.literalProbs[8], 8), 0x41);
    EXPECT_EQ(treeValue(m.literalProbs[2], 8), 0xC3);
    for (int row : {0, 1, 3, 4, 5, 6, 7}) EXPECT_TRUE(untouched(m.literalProbs[row], 256)) << row;
    EXPECT_EQ(m.state, 0x9Cu);
    EXPECT_EQ(m.literalContext, 5u);
    enc.finish();
    EXPECT_EQ(enc.rawField(0, 23), 2u);
}

TEST(LiteralBlock, LzLiteralsAfterItUseTheProbabilitiesItLeft) {
    std::mt19937 gen(3);
    Bytes payload(3000);
    for (auto& b : payload) b = uint8_t(gen() % 2 ? 'a' + gen() % 26 : gen());
    Bytes after = {'t', 'h', 'e', 0x41, 0x80, 'q'};

    Encoder enc;
    encodeLiteral(enc.model, 'x');
    encodeLiteralBlock(enc.model, payload.data(), uint32_t(payload.size()));
    std::vector<Probability> rowsAfterPayload(&enc.model.literalProbs[0][0], &enc.model.literalProbs[0][0] + 9 * 256);
    for (uint8_t b : after) encodeLiteral(enc.model, b);
    encodeLiteralBlock(enc.model, nullptr, 0);  // an empty payload: 23 raw bits, nothing coded
    writeRawBits(enc.coder, 0x1234, 16);
    encodeLiteral(enc.model, 'z');
    enc.finish();

    Decoder dec(enc.streams);
    EXPECT_EQ(decodeSymbol(dec.model).first, uint32_t('x'));
    Bytes got(payload.size() + 10, 0xEE);
    uint32_t length = 0;
    // A declared length beyond the buffer is refused (checked on a copy of the streams).
    {
        Decoder probe(enc.streams);
        decodeSymbol(probe.model);
        Bytes small(100);
        uint32_t n = 7;
        EXPECT_EQ(decodeLiteralBlock(probe.model, small.data(), uint32_t(small.size()), n), ERR_DAMAGED_INPUT);
        EXPECT_EQ(n, 7u);
    }
    ASSERT_EQ(decodeLiteralBlock(dec.model, got.data(), uint32_t(got.size()), length), 0);
    ASSERT_EQ(length, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin()));
    EXPECT_EQ(got[payload.size()], 0xEE);
    // The payload adapted the shared rows exactly as the encoder's did; the LZ literal
    // context is still the one the literal before the payload left.
    EXPECT_TRUE(std::equal(rowsAfterPayload.begin(), rowsAfterPayload.end(), &dec.model.literalProbs[0][0]));
    EXPECT_EQ(dec.model.literalContext, uint32_t('x') >> 5);
    for (uint8_t b : after) {
        const DecodedSymbol s = decodeSymbol(dec.model);
        ASSERT_EQ(s.kind, PACKET_LITERAL);
        EXPECT_EQ(s.first, b);
    }
    ASSERT_EQ(decodeLiteralBlock(dec.model, got.data(), uint32_t(got.size()), length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(readRawBits(dec.coder, 16), 0x1234u);
    EXPECT_EQ(decodeSymbol(dec.model).first, uint32_t('z'));
    EXPECT_EQ(std::memcmp(dec.model.literalProbs, enc.model.literalProbs, sizeof dec.model.literalProbs), 0);
    EXPECT_FALSE(dec.coder.failed);
}

}  // namespace
