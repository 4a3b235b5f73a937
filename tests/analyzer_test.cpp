// Block analyzer: the Log2Table values and the classification of pieces whose statistics are
// known exactly, including the bounds of the x86 signature test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "blocks/analyzer.h"
#include "common/block_types.h"

namespace {

using morvel::analyzePiece;
using morvel::buildLog2Table;
using morvel::Log2Table;
using Bytes = std::vector<uint8_t>;

Log2Table makeTable() {
    Log2Table t;
    buildLog2Table(t);
    return t;
}

uint32_t classify(const Bytes& piece) {
    static const Log2Table table = makeTable();
    return analyzePiece(table, piece.data(), uint32_t(piece.size()));
}

TEST(Log2Table, CheckValues) {
    const Log2Table t = makeTable();
    const struct {
        uint32_t index, value;
    } cases[] = {{0, 300}, {1, 458}, {2, 532}, {3, 580}, {255, 1199}, {511, 1299}, {512, 1299}};
    for (const auto& c : cases) EXPECT_EQ(t.entries[c.index], c.value) << "entry " << c.index;
}

TEST(Log2Table, EntriesBelow512AreFlooredLogarithmsOfGroupMiddles) {
    // The single-precision computation must agree with the exact value everywhere but entry
    // 512, where it falls just short of 1300.
    const Log2Table t = makeTable();
    for (uint32_t i = 0; i < 512; ++i)
        EXPECT_EQ(t.entries[i], uint32_t(std::floor(100.0 * std::log2(16.0 * i + 8.0)))) << "entry " << i;
}

// The whole-piece entropy estimate of the analyzer, from its definition.
uint64_t entropyEstimate(const Bytes& d) {
    const Log2Table t = makeTable();
    uint32_t h[256] = {};
    for (uint8_t b : d) ++h[b];
    const uint32_t n = uint32_t(d.size());
    uint64_t e = uint64_t(t.entries[n / 16]) * n;
    for (uint32_t c : h) e -= uint64_t(t.entries[c / 16]) * c;
    return e;
}

uint32_t strideCost(const Bytes& d, uint32_t k) {
    uint32_t s = 0;
    for (size_t p = 0; p + 13 <= d.size(); ++p) s += uint32_t(std::abs(int(d[p]) - int(d[p + k])));
    return s;
}

TEST(Analyzer, ZeroPieceIsLz) { EXPECT_EQ(classify(Bytes(8192, 0)), morvel::BLOCK_LZ); }

TEST(Analyzer, RampIsStrideOneDelta) {
    Bytes d(8192);
    for (uint32_t p = 0; p < d.size(); ++p) d[p] = uint8_t(p);
    // The fixture is the one whose figures are known: E = 767 x 8192, S(1) smallest, S(12) largest.
    EXPECT_EQ(entropyEstimate(d), 6283264u);
    EXPECT_EQ(strideCost(d, 1), 16054u);
    EXPECT_EQ(strideCost(d, 12), 184464u);
    EXPECT_EQ(classify(d), morvel::BLOCK_DELTA + 1);
}

TEST(Analyzer, RunsOfEqualBytesAreLzDespiteFullAlphabet) {
    // All 256 values, so step 4 fails on D; the delta test then fails on Q = 7925.
    Bytes d(8192);
    for (uint32_t p = 0; p < d.size(); ++p) d[p] = uint8_t(p / 32);
    EXPECT_EQ(entropyEstimate(d), 6283264u);
    EXPECT_EQ(strideCost(d, 1), 255u);
    EXPECT_EQ(strideCost(d, 12), 3060u);
    EXPECT_EQ(classify(d), morvel::BLOCK_LZ);
}

TEST(Analyzer, PiecesUnder512BytesAreTooShort) {
    // The 512-byte ramp is a stride-1 delta piece; one byte less is never analysed.
    Bytes ramp(512);
    for (uint32_t p = 0; p < ramp.size(); ++p) ramp[p] = uint8_t(p);
    EXPECT_EQ(classify(ramp), morvel::BLOCK_DELTA + 1);
    ramp.pop_back();
    EXPECT_EQ(classify(ramp), morvel::PIECE_TOO_SHORT);
    EXPECT_EQ(classify(Bytes(511, 0)), morvel::PIECE_TOO_SHORT);
    EXPECT_EQ(classify(Bytes(512, 0)), morvel::BLOCK_LZ);
    EXPECT_EQ(analyzePiece(makeTable(), nullptr, 0), morvel::PIECE_TOO_SHORT);
}

TEST(Analyzer, OnlyTheFirst8192BytesCount) {
    // A zero piece followed by noise: the noise lies beyond what is analysed.
    Bytes d(8192, 0);
    std::mt19937 gen(3);
    for (int i = 0; i < 4096; ++i) d.push_back(uint8_t(gen()));
    EXPECT_EQ(classify(d), morvel::BLOCK_LZ);
}

uint32_t equalNeighbours(const Bytes& d) {
    uint32_t q = 0;
    for (size_t p = 0; p + 13 <= d.size(); ++p) q += d[p] == d[p + 1];
    return q;
}

TEST(Analyzer, TiedStrideCostsGoToTheFirstStride) {
    // Steps +1 +1 +1 -1 repeated: S(1) = S(2) = 500 exactly (no wrap reaches the positions
    // those sums read), S(12) is far larger, all 256 values occur and Q = 0.
    Bytes d(512);
    int v = 0;
    for (uint32_t p = 0; p < d.size(); ++p) {
        d[p] = uint8_t(v);
        v += p % 4 == 3 ? -1 : 1;
    }
    ASSERT_EQ(strideCost(d, 1), 500u);
    ASSERT_EQ(strideCost(d, 2), 500u);
    EXPECT_EQ(classify(d), morvel::BLOCK_DELTA + 1);
}

TEST(Analyzer, EqualNeighbourBoundAndTheLastCountedPosition) {
    // A rising ramp with flat steps at chosen positions. Q < 0.3 n (156 for n = 520) keeps
    // the delta result. Q covers positions 0 to n - 13, so a flat step at n - 13 counts and
    // one at n - 12 does not.
    const uint32_t n = 520;
    auto ramp = [&](std::vector<uint32_t> flat) {
        Bytes d(n);
        uint32_t v = 0;
        for (uint32_t p = 0; p < n; ++p) {
            d[p] = uint8_t(v);
            if (std::find(flat.begin(), flat.end(), p) == flat.end()) ++v;
        }
        return d;
    };
    std::vector<uint32_t> flat155;
    for (uint32_t i = 1; i <= 155; ++i) flat155.push_back(2 * i);
    const struct {
        uint32_t extraFlat;  // 0: none
        uint32_t q;
        uint32_t result;
    } cases[] = {
        {0, 155, morvel::BLOCK_DELTA + 1},
        {n - 13, 156, morvel::BLOCK_LZ},
        {n - 12, 155, morvel::BLOCK_DELTA + 1},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> flat = flat155;
        if (c.extraFlat) flat.push_back(c.extraFlat);
        const Bytes d = ramp(flat);
        ASSERT_EQ(equalNeighbours(d), c.q);
        EXPECT_EQ(classify(d), c.result) << "extra flat step at " << c.extraFlat;
    }
}

TEST(Analyzer, DistinctValueBoundsOfTheLzAndDeltaTests) {
    // 512 bytes p mod D: about two of each value, so E stays below 700 n and D decides. D = 245
    // fails the LZ test (D < 245) and the delta test (D > 245) alike.
    const struct {
        uint32_t distinct, result;
    } cases[] = {{244, morvel::BLOCK_LZ}, {245, morvel::BLOCK_LZ}, {246, morvel::BLOCK_DELTA + 1}, {256, morvel::BLOCK_DELTA + 1}};
    for (const auto& c : cases) {
        Bytes d(512);
        for (uint32_t p = 0; p < d.size(); ++p) d[p] = uint8_t(p % c.distinct);
        ASSERT_LT(entropyEstimate(d), 700u * 512);
        EXPECT_EQ(classify(d), c.result) << c.distinct << " distinct values";
    }
}

// 8192 bytes in random order with the given number of occurrences per value.
Bytes withHistogram(const std::vector<uint32_t>& counts, uint32_t seed) {
    Bytes d;
    for (uint32_t v = 0; v < counts.size(); ++v) d.insert(d.end(), counts[v], uint8_t(v));
    std::mt19937 gen(seed);
    std::shuffle(d.begin(), d.end(), gen);
    return d;
}

TEST(Analyzer, StoredNeedsMoreThan792HundredthsOfABitPerByte) {
    // Counts 16..31 weigh 458 in the estimate, 32..47 weigh 532 and 48..63 weigh 580, so the
    // histogram sets E exactly. Random order keeps the stride costs level (no delta).
    std::vector<uint32_t> atBound;  // E = 792 x 8192 exactly
    atBound.insert(atBound.end(), 112, 25);
    atBound.push_back(50);
    atBound.insert(atBound.end(), 51, 38);
    atBound.insert(atBound.end(), 92, 37);
    std::vector<uint32_t> above;  // E = 792 x 8192 + 1216
    above.insert(above.end(), 116, 24);
    above.insert(above.end(), 88, 39);
    above.insert(above.end(), 52, 38);
    const struct {
        const std::vector<uint32_t>& counts;
        uint64_t entropy;
        uint32_t result;
    } cases[] = {{atBound, 792u * 8192, morvel::BLOCK_LZ}, {above, 792u * 8192 + 1216, morvel::BLOCK_STORED}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.counts.size(), 256u);
        const Bytes d = withHistogram(c.counts, 8);
        ASSERT_EQ(d.size(), 8192u);
        ASSERT_EQ(entropyEstimate(d), c.entropy);
        EXPECT_EQ(classify(d), c.result);
    }
}

TEST(Analyzer, RandomBytesAreStored) {
    std::mt19937 gen(11);
    Bytes d(8192);
    for (auto& b : d) b = uint8_t(gen());
    EXPECT_EQ(classify(d), morvel::BLOCK_STORED);
}

// Noise from the values other than the three the signature test counts, with exactly the
// given numbers of 0x8B, 0x00 and 0xE8 bytes scattered over it.
Bytes signaturePiece(uint32_t n, uint32_t moves, uint32_t zeros, uint32_t calls, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes d(n);
    for (auto& b : d) {
        do b = uint8_t(gen());
        while (b == 0x8B || b == 0x00 || b == 0xE8);
    }
    std::vector<uint32_t> slots(n);
    for (uint32_t i = 0; i < n; ++i) slots[i] = i;
    std::shuffle(slots.begin(), slots.end(), gen);
    uint32_t k = 0;
    for (uint32_t i = 0; i < moves; ++i) d[slots[k++]] = 0x8B;
    for (uint32_t i = 0; i < zeros; ++i) d[slots[k++]] = 0x00;
    for (uint32_t i = 0; i < calls; ++i) d[slots[k++]] = 0xE8;
    return d;
}

TEST(Analyzer, X86SignatureBoundsAreStrict) {
    const struct {
        uint32_t n, moves, zeros, calls;
        bool x86;
    } cases[] = {
        {8192, 33, 65, 7, true},  {8192, 33, 65, 6, false}, {8192, 32, 65, 7, false},
        {8192, 33, 64, 7, false}, {8192, 200, 900, 7, true}, {8192, 200, 900, 6, false},
        // n / 256 = 2 for a short piece, so the bounds are 2 and 4; 0xE8 still needs 7.
        {512, 3, 5, 7, true},     {512, 2, 5, 7, false},    {512, 3, 4, 7, false},
        {600, 3, 5, 6, false},
    };
    for (const auto& c : cases) {
        const uint32_t r = classify(signaturePiece(c.n, c.moves, c.zeros, c.calls, c.n + c.moves + c.zeros));
        EXPECT_EQ(r == morvel::BLOCK_X86, c.x86)
            << "n " << c.n << ", 0x8B " << c.moves << ", 0x00 " << c.zeros << ", 0xE8 " << c.calls << ": " << r;
    }
}

TEST(Analyzer, X86TestComesBeforeTheCompressibilityTest) {
    // A piece that would be LZ on its entropy alone is still x86 when the signature is there.
    Bytes d(8192, 0x41);
    for (int i = 0; i < 40; ++i) d[i * 7] = 0x8B;
    for (int i = 0; i < 70; ++i) d[1000 + i] = 0x00;
    for (int i = 0; i < 7; ++i) d[3000 + i * 11] = 0xE8;
    EXPECT_EQ(classify(d), morvel::BLOCK_X86);
}

}  // namespace
