// Redundancy check on a small encoder engine: the length rules of the two probes, the bound
// on the positions probed, the pieces that can never be redundant, and exactly which
// positions a piece enters into the match finder when it is not redundant.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "common/block_types.h"
#include "datagen.h"
#include "lz/lz_engine.h"
#include "lz/redundancy.h"

namespace {

using Bytes = std::vector<uint8_t>;
using morvel::BLOCK_STORED;
using morvel::NOT_REDUNDANT;
using morvel::REDUNDANT;

constexpr uint32_t WINDOW = 65536;
constexpr uint32_t DELTA_STRIDE_2 = morvel::BLOCK_DELTA + 2;

// An encoder engine with a 64 KB window and three slots per bucket (level 2).
struct Engine {
    morvel::DualStreamCoder coder;
    morvel::SymbolModel model;
    morvel::LzEngine lz;
    Engine() {
        model.coder = &coder;
        lz.model = &model;
        ok = morvel::initLzEngine(lz, 2, WINDOW, false);
    }
    ~Engine() { morvel::releaseLzEngine(lz); }
    bool ok = false;

    uint32_t* bucket(uint32_t p) { return lz.bucketTable + size_t(morvel::bucketHash(lz, p)) * lz.slotsPerBucket; }
    // Enters position p as the match finder itself would, with the tag of its byte.
    void enter(uint32_t p) { morvel::pushBucket(lz, morvel::bucketHash(lz, p), p | morvel::entryTag(lz.window[p]) << 29); }
    int check(const Bytes& piece, uint32_t type = BLOCK_STORED) {
        return morvel::isRedundant(lz, piece.data(), uint32_t(piece.size()), type);
    }
};

Bytes noise(size_t n, uint64_t seed) { return morvel_datagen::random(n, seed); }

constexpr uint32_t SOURCE = 1000;  // the older copy
constexpr uint32_t PIECE = 5000;   // where the piece goes (pos)

TEST(Redundancy, LengthRulesOfTheTwoProbes) {
    // The piece equals the older copy except at offset `differsAt`. The repeat probe needs
    // offsets 0..33 equal; the bucket probe needs 0..31 and 33 (offset 32 may differ).
    enum Probe { REP0, REP3, BUCKET };
    const struct {
        uint32_t differsAt;
        Probe probe;
        int expected;
    } cases[] = {
        {31, REP0, NOT_REDUNDANT}, {31, BUCKET, NOT_REDUNDANT}, {32, REP0, NOT_REDUNDANT},
        {32, BUCKET, REDUNDANT},   {33, REP0, NOT_REDUNDANT},   {33, REP3, NOT_REDUNDANT},
        {33, BUCKET, NOT_REDUNDANT}, {34, REP0, REDUNDANT},     {34, REP3, REDUNDANT},
        {34, BUCKET, REDUNDANT},   {64, REP0, REDUNDANT},       {64, BUCKET, REDUNDANT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "differs at " << c.differsAt << ", probe " << c.probe);
        Engine e;
        ASSERT_TRUE(e.ok);
        const Bytes source = noise(64, c.differsAt);
        std::memcpy(e.lz.window + SOURCE, source.data(), source.size());
        Bytes piece = source;
        if (c.differsAt < piece.size()) piece[c.differsAt] ^= 0x5A;
        e.lz.pos = PIECE;
        if (c.probe == REP0) e.lz.repDist[0] = PIECE - SOURCE;
        if (c.probe == REP3) e.lz.repDist[3] = PIECE - SOURCE;
        if (c.probe == BUCKET) e.enter(SOURCE);
        const uint32_t slot0Before = e.bucket(SOURCE)[0];

        EXPECT_EQ(e.check(piece), c.expected);
        if (c.expected == REDUNDANT) {
            EXPECT_EQ(e.lz.pos, PIECE);
            EXPECT_EQ(e.bucket(SOURCE)[0], slot0Before) << "tables untouched";
        } else {
            EXPECT_EQ(e.lz.pos, PIECE + piece.size());
        }
        EXPECT_EQ(std::memcmp(e.lz.window + PIECE, piece.data(), piece.size()), 0) << "piece in the window";
    }
}

TEST(Redundancy, BucketProbeCoversTheFirst1024Positions) {
    // A 64-byte repeat at offset j of a 2000-byte piece of noise, entered in the bucket of its
    // first position: found while j is among the first 1024 positions.
    for (uint32_t j : {0u, 500u, 1023u, 1024u, 1500u}) {
        Engine e;
        ASSERT_TRUE(e.ok);
        const Bytes piece = noise(2000, 77);
        std::memcpy(e.lz.window + SOURCE, piece.data() + j, 64);
        e.enter(SOURCE);
        e.lz.pos = PIECE;
        EXPECT_EQ(e.check(piece), j < 1024 ? REDUNDANT : NOT_REDUNDANT) << "repeat at offset " << j;
    }
}

TEST(Redundancy, TagOfTheEntryMustMatch) {
    // Entries the check itself writes carry tag 0; a stale entry whose tag disagrees with the
    // byte at the probed position is skipped without a window read.
    Engine e;
    ASSERT_TRUE(e.ok);
    Bytes source = noise(64, 9);
    source[0] = 0x02;  // tag 1
    std::memcpy(e.lz.window + SOURCE, source.data(), source.size());
    morvel::pushBucket(e.lz, morvel::bucketHash(e.lz, SOURCE), SOURCE);  // tag 0
    e.lz.pos = PIECE;
    EXPECT_EQ(e.check(source), NOT_REDUNDANT);
}

TEST(Redundancy, PiecesThatAreNeverRedundant) {
    {
        // 31 bytes equal to the source, reachable by both probes: too short for either.
        Engine e;
        ASSERT_TRUE(e.ok);
        const Bytes source = noise(64, 1);
        std::memcpy(e.lz.window + SOURCE, source.data(), source.size());
        e.enter(SOURCE);
        e.lz.repDist[0] = PIECE - SOURCE;
        e.lz.pos = PIECE;
        EXPECT_EQ(e.check(Bytes(source.begin(), source.begin() + 31)), NOT_REDUNDANT);
    }
    {
        // The first piece of a run: no entry is usable at position 0, and the repeat source
        // (the ring's end) leaves no room to compare, even for zeros over a zero window.
        Engine e;
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.check(Bytes(8192, 0)), NOT_REDUNDANT);
        EXPECT_EQ(e.lz.pos, 8192u);
        // The same zeros again are a repeat of the first piece.
        EXPECT_EQ(e.check(Bytes(8192, 0), DELTA_STRIDE_2), REDUNDANT);
        EXPECT_EQ(e.lz.pos, 8192u);
    }
}

TEST(Redundancy, PieceEndingAtTheRingsEndWrapsPos) {
    Engine e;
    ASSERT_TRUE(e.ok);
    e.lz.pos = WINDOW - 8192;
    EXPECT_EQ(e.check(noise(8192, 4)), NOT_REDUNDANT);
    EXPECT_EQ(e.lz.pos, 0u);
}

// All entries of the bucket table, and whether the direct table holds anything.
std::multiset<uint32_t> bucketEntries(const Engine& e) {
    std::multiset<uint32_t> out;
    const size_t slots = (size_t(1) << e.lz.hashBits) * e.lz.slotsPerBucket;
    for (size_t i = 0; i < slots; ++i)
        if (e.lz.bucketTable[i] != 0) out.insert(e.lz.bucketTable[i]);
    return out;
}

TEST(Redundancy, PositionsEnteredForStoredAndDeltaPieces) {
    // The piece starts at 8192 so that no entered position is 0, which an empty slot also reads.
    const Bytes piece = noise(8192, 21);
    const uint32_t s = 8192;
    {
        Engine e;
        ASSERT_TRUE(e.ok);
        e.lz.pos = s;
        ASSERT_EQ(e.check(piece, BLOCK_STORED), NOT_REDUNDANT);
        std::multiset<uint32_t> expected;
        for (uint32_t j = 0; j < 8192; j += 5) expected.insert(s + j);  // tag bits 0
        EXPECT_EQ(expected.size(), 1639u);
        EXPECT_EQ(bucketEntries(e), expected);
        bool directTouched = false;
        for (size_t i = 0; i < (size_t(1) << morvel::DIRECT_HASH_BITS); ++i) directTouched |= e.lz.directTable[i] != 0;
        EXPECT_FALSE(directTouched);
    }
    {
        Engine e;
        ASSERT_TRUE(e.ok);
        e.lz.pos = s;
        ASSERT_EQ(e.check(piece, DELTA_STRIDE_2), NOT_REDUNDANT);
        std::multiset<uint32_t> expected;
        for (uint32_t j = 0; j < 8192; ++j) expected.insert(s + j);
        EXPECT_EQ(bucketEntries(e), expected);
        // Every position was written to its direct slot; a later position of the same hash
        // may have overwritten it since.
        for (uint32_t j = 0; j < 8192; ++j) {
            const uint32_t f = morvel::directHash(e.lz, s + j);
            const uint32_t v = e.lz.directTable[f];
            ASSERT_TRUE(v >= s + j && v < s + 8192 && morvel::directHash(e.lz, v) == f) << "offset " << j;
        }
    }
}

}  // namespace
