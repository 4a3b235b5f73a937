// The strongest mode: what its planner chooses from given prices, and round trips of its
// output through the ordinary decoder for a table of small inputs of every kind, with
// windows that wrap and inputs that span several buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocks/block_planner.h"
#include "common/block_types.h"
#include "datagen.h"
#include "run/memory_codec.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

// ---- choosePlan on prices made by hand ---------------------------------------------------

constexpr uint64_t BIT = PLAN_PRICE_SCALE;

// A buffer of `units` units whose LZ price is `lz` bits each, stored 8 bits a byte, and one
// delta stride (3) priced `delta` bits a unit.
PlanPrices flatPrices(uint32_t units, uint64_t lz, uint64_t delta) {
    PlanPrices p;
    p.length = units * PLAN_UNIT;
    p.endMarker = 12 * BIT;
    p.lz.assign(units, lz * BIT);
    p.stored.assign(units, 8 * PLAN_UNIT * BIT);
    p.strides = {3};
    p.delta.assign(1, std::vector<uint64_t>(units, delta * BIT));
    p.deltaStart.assign(1, 0);
    p.analyzerTypes.assign((p.length + 8191) / 8192, BLOCK_LZ);
    return p;
}

TEST(PlannerTest, SwitchesOnlyWhereTheSavingPaysForTheBlock) {
    // Units 10..11 are 30 bits cheaper each as delta: 60 bits do not pay for a delta block
    // (28 bits) plus the LZ block after it (5 bits and the end marker) plus the phase price.
    struct Case {
        uint64_t saving;
        uint64_t phasePrice;
        bool switches;
    };
    for (const Case c : {Case{30, 0, true}, Case{30, 40 * BIT, false}, Case{10, 0, false}, Case{1000, 900 * BIT, true}}) {
        PlanPrices p = flatPrices(64, 1000, 2000);
        p.deltaStart[0] = c.phasePrice;
        p.delta[0][10] = p.delta[0][11] = (1000 - c.saving) * BIT;
        const std::vector<PlannedBlock> plan = choosePlan(p);
        if (c.switches) {
            ASSERT_EQ(plan.size(), 3u) << c.saving;
            EXPECT_EQ(plan[1].type, uint32_t(BLOCK_DELTA + 3));
            EXPECT_EQ(plan[1].start, 10 * PLAN_UNIT);
            EXPECT_EQ(plan[1].length, 2 * PLAN_UNIT);
        } else {
            ASSERT_EQ(plan.size(), 1u) << c.saving;
            EXPECT_EQ(plan[0].type, uint32_t(BLOCK_LZ));
        }
        EXPECT_LE(planPrice(p, plan), planPrice(p, {{BLOCK_LZ, 0, p.length}}));
    }
}

TEST(PlannerTest, KeepsUnitsToTheWaysOpenToThem) {
    // Units 32..63 hold x86-transformed bytes: only an x86 block may code them, and the
    // units around them may not, however cheap their prices.
    PlanPrices p = flatPrices(96, 1000, 10);
    p.x86.assign(96, PLAN_NO_PRICE);
    for (uint32_t u = 32; u < 64; ++u) {
        p.x86[u] = 5000 * BIT;
        p.lz[u] = p.stored[u] = p.delta[0][u] = PLAN_NO_PRICE;
    }
    p.length = 96 * PLAN_UNIT - 100;  // a short last unit
    const std::vector<PlannedBlock> plan = choosePlan(p);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].type, uint32_t(BLOCK_DELTA + 3));
    EXPECT_EQ(plan[1].type, uint32_t(BLOCK_X86));
    EXPECT_EQ(plan[1].start, 32 * PLAN_UNIT);
    EXPECT_EQ(plan[1].length, 32 * PLAN_UNIT);
    EXPECT_EQ(plan[2].type, uint32_t(BLOCK_DELTA + 3));
    EXPECT_EQ(plan[2].start + plan[2].length, p.length);
    EXPECT_EQ(planPrice(p, {{BLOCK_LZ, 0, p.length}}), PLAN_NO_PRICE);
}

TEST(PlannerTest, AnalyzerPlanJoinsPiecesOfOneClassAndAShortLastPiece) {
    PlanPrices p = flatPrices(4 * 32 + 1, 1000, 500);
    p.length = 4 * 8192 + 100;
    p.analyzerTypes = {BLOCK_LZ, BLOCK_DELTA + 3, BLOCK_DELTA + 3, BLOCK_STORED, PIECE_TOO_SHORT};
    const std::vector<PlannedBlock> plan = analyzerPlan(p);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].type, uint32_t(BLOCK_LZ));
    EXPECT_EQ(plan[1].type, uint32_t(BLOCK_DELTA + 3));
    EXPECT_EQ(plan[1].length, 2 * 8192u);
    EXPECT_EQ(plan[2].type, uint32_t(BLOCK_STORED));
    EXPECT_EQ(plan[2].length, 8192u + 100);
    // The chosen plan is never priced above it.
    EXPECT_LE(planPrice(p, choosePlan(p)), planPrice(p, plan));
}

// ---- Round trips -------------------------------------------------------------------------

Bytes makeInput(const std::string& kind, size_t n) {
    using namespace morvel_datagen;
    const uint64_t seed = uint64_t(n) * 7 + kind.size();
    if (kind == "random") return random(n, seed);
    if (kind == "text") return text(n, seed);
    if (kind == "stereo") return channels(n, 4, seed);  // 16-bit stereo samples: a delta of stride 4
    if (kind == "image") return channels(n, 3, seed);   // RGB pixels: a delta of stride 3
    if (kind == "code") return x86(n, seed);
    return mixed(n, seed);
}

struct UltraCase {
    const char* kind;
    size_t size;
    uint32_t dictionarySize;
    bool analysis;
    uint32_t expectedType;  // a block type the output must contain (0: no expectation)
};

std::string describe(const UltraCase& c) {
    std::string name = std::string(c.kind) + "_" + std::to_string(c.size);
    if (c.dictionarySize < c.size) name += "_window" + std::to_string(c.dictionarySize);
    if (!c.analysis) name += "_fo";
    return name;
}

void PrintTo(const UltraCase& c, std::ostream* os) { *os << describe(c); }

struct Block {
    uint32_t type;
    uint64_t offset;
    uint32_t length;
};

void onBlock(void* user, uint32_t type, uint64_t offset, uint32_t length) {
    static_cast<std::vector<Block>*>(user)->push_back({type, offset, length});
}

// Decodes packed, recording every block; the status is 0 on success.
int decodeBlocks(const Bytes& packed, Bytes& output, std::vector<Block>& blocks) {
    BlockObserver observer;
    observer.onBlock = onBlock;
    observer.user = &blocks;
    return decompressBuffer(packed.data(), packed.size(), output, &observer);
}

Bytes compress(const Bytes& input, const UltraCase& c, bool ultra) {
    CompressOptions options;
    options.methodLevel = 4;
    options.ultra = ultra;
    options.analysisEnabled = c.analysis;
    options.dictionarySize = c.dictionarySize;
    Bytes packed;
    EXPECT_EQ(compressBuffer(input.data(), input.size(), options, packed), 0);
    return packed;
}

class UltraRoundTrip : public testing::TestWithParam<UltraCase> {};

TEST_P(UltraRoundTrip, DecodesToTheInputWithValidBlocks) {
    const UltraCase& c = GetParam();
    const Bytes input = makeInput(c.kind, c.size);
    const Bytes packed = compress(input, c, true);
    std::vector<Block> blocks;
    Bytes output;
    ASSERT_EQ(decodeBlocks(packed, output, blocks), 0);
    ASSERT_TRUE(output == input) << "decoded " << output.size() << " of " << input.size() << " bytes";

    // The blocks tile the input and none spans two input buffers.
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().type, uint32_t(BLOCK_END));
    uint64_t offset = 0;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        const Block& b = blocks[i];
        EXPECT_EQ(b.offset, offset) << "block " << i;
        EXPECT_GT(b.length, 0u) << "block " << i;
        EXPECT_EQ(b.offset / 1048576, (b.offset + b.length - 1) / 1048576) << "block " << i;
        if (!c.analysis) {
            EXPECT_EQ(b.type, uint32_t(BLOCK_LZ)) << "block " << i;
        }
        offset += b.length;
    }
    EXPECT_EQ(offset, input.size());
    if (c.expectedType) {
        const bool found = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
            return b.type == c.expectedType || (c.expectedType == BLOCK_DELTA && isDeltaType(b.type));
        });
        EXPECT_TRUE(found) << "no block of type " << c.expectedType;
    }
    // Where a filter plainly fits, the mode does at least as well as the strongest level.
    if (c.expectedType && c.analysis && c.size >= 100000) {
        EXPECT_LE(packed.size(), compress(input, c, false).size());
    }
}

constexpr uint32_t WIDE = 67108864;

const UltraCase CASES[] = {
    {"mixed", 0, WIDE, true, 0},
    {"mixed", 1, WIDE, true, 0},
    {"text", 511, WIDE, true, BLOCK_LZ},
    {"mixed", 8193, WIDE, true, 0},
    {"text", 120000, WIDE, true, BLOCK_LZ},
    {"random", 120000, WIDE, true, BLOCK_STORED},
    {"stereo", 200000, WIDE, true, BLOCK_DELTA},
    {"image", 200000, WIDE, true, BLOCK_DELTA},
    {"code", 150000, WIDE, true, BLOCK_X86},
    {"code", 100000, WIDE, false, 0},
    // Three input buffers, the last one short.
    {"mixed", 2300000, WIDE, true, 0},
    // Windows far smaller than the input (and than a buffer): the ring's end falls inside
    // blocks of every kind, and at offsets that are not multiples of a buffer.
    {"mixed", 1200000, 8192 * 9, true, 0},
    {"mixed", 700000, 65536, true, 0},
    // Windows larger than a buffer but smaller than the input: the ring's end at a buffer's
    // end, and inside one.
    {"mixed", 2300000, 1048576, true, 0},
    {"mixed", 2300000, 8192 * 200, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, UltraRoundTrip, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<UltraCase>& c) { return describe(c.param); });

// Code-like bytes for the x86 decision: calls to a few routines among filler opcodes.
// `signature`: with the register moves and zero bytes the analyzer looks for; `operands`:
// with call operands the transform converts (top byte 0x00 or 0xFF) or only ones it leaves;
// before `sameOperand` bytes, every call has the one operand 0x100, which the transform
// turns into a different one at every position.
Bytes callsAmongFiller(size_t n, bool signature, bool operands, size_t sameOperand) {
    morvel_datagen::Rng r{n + signature * 2 + operands};
    uint32_t routines[32];
    for (uint32_t& t : routines) t = r.below(uint32_t(n));
    Bytes out;
    while (out.size() < n) {
        const uint32_t pick = r.below(8);
        if (pick < 2) {
            out.push_back(0xE8);
            uint32_t operand = operands ? routines[r.below(32)] - uint32_t(out.size() + 4) : 0x44332211;
            if (out.size() < sameOperand) operand = 0x100;
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(operand >> (8 * i)));
        } else if (pick < 4 && signature) {
            out.insert(out.end(), {0x8B, 0x45, 0x00, 0x00});
        } else {
            static const uint8_t FILLER[] = {0x48, 0x89, 0xC7, 0x83, 0xC4, 0x5D, 0xC3, 0x31};
            out.push_back(FILLER[r.below(8)]);
            out.push_back(uint8_t(r.below(128)));  // never a CALL or JMP opcode
        }
    }
    out.resize(n);
    return out;
}

TEST(UltraTest, X86BlocksWhereTheTransformHasOperandsToConvert) {
    // Dense calls make an x86 block without the analyzer's signature; the signature
    // without a single operand to convert makes none; code whose first 64 KB the transform
    // makes dearer, but the far larger rest cheaper, is transformed.
    struct Case {
        bool signature, operands;
        size_t size, sameOperand;
        bool x86;
    };
    for (const Case t : {Case{false, true, 160000, 0, true}, Case{true, false, 160000, 0, false},
                         Case{true, true, 400000, 70000, true}}) {
        const Bytes input = callsAmongFiller(t.size, t.signature, t.operands, t.sameOperand);
        const UltraCase c{"code", input.size(), WIDE, true, 0};
        const Bytes packed = compress(input, c, true);
        std::vector<Block> blocks;
        Bytes output;
        ASSERT_EQ(decodeBlocks(packed, output, blocks), 0);
        ASSERT_TRUE(output == input);
        const bool x86 = std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.type == BLOCK_X86; });
        EXPECT_EQ(x86, t.x86) << "signature " << t.signature << ", operands " << t.operands << ", size " << t.size;
        EXPECT_LE(packed.size(), compress(input, c, false).size());
    }
}

TEST(UltraTest, SameInputGivesTheSameBytes) {
    const UltraCase c{"mixed", 1500000, 8192 * 40, true, 0};
    const Bytes input = makeInput(c.kind, c.size);
    EXPECT_TRUE(compress(input, c, true) == compress(input, c, true));
}

}  // namespace
