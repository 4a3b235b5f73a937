// Match-finder tables sized by a small input: the index bits chosen keep apart every pair of
// indices the input's positions produce (checked with the engine's own hashes) and are the
// fewest that do; two indices that share all but their last bit force the full tables;
// sizeLzTables sizes only an input that it sees whole; and a compression with sized tables
// writes the bytes the full tables write, at every level, with and without filters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "coder/symbol_model.h"
#include "datagen.h"
#include "lz/lz_engine.h"
#include "run/memory_codec.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;
namespace datagen = morvel_datagen;

constexpr uint32_t FULL_BUCKET_BITS = 20;  // hashBitsForWindow of every small window

// Whether taking `bits` of the indices keeps every two indices that the positions of
// `input` produce apart, hashed by the engine itself from a window that holds the input.
bool oneToOne(const Bytes& input, uint32_t bits, bool direct) {
    Bytes window(input);
    window.resize(input.size() + WINDOW_GUARD_BYTES + 8, 0);
    std::map<uint32_t, uint32_t> fullOf;
    for (uint32_t p = 0; p < input.size(); ++p) {
        const uint32_t full = direct ? directIndex(window.data(), p, DIRECT_HASH_BITS)
                                     : bucketIndex(window.data(), p, FULL_BUCKET_BITS);
        const uint32_t small = direct ? directIndex(window.data(), p, bits) : bucketIndex(window.data(), p, bits);
        const auto [at, added] = fullOf.emplace(small, full);
        if (!added && at->second != full) return false;
    }
    return true;
}

// Two inputs whose positions 0 and `step` hash to indices that differ in the lowest bit
// alone: taking fewer bits than all would put them in one slot.
Bytes collidingPair(bool direct) {
    const uint32_t width = direct ? 4 : 6;
    const uint32_t bits = direct ? DIRECT_HASH_BITS : FULL_BUCKET_BITS;
    std::map<uint32_t, Bytes> byPrefix;
    datagen::Rng r{7};
    for (;;) {
        Bytes s(width + 6, 0);
        for (uint32_t i = 0; i < width; ++i) s[i] = uint8_t(r.next() >> 56);
        const uint32_t full = direct ? directIndex(s.data(), 0, bits) : bucketIndex(s.data(), 0, bits);
        const auto [at, added] = byPrefix.emplace(full >> 1, s);
        if (added) continue;
        const Bytes& other = at->second;
        const uint32_t otherFull = direct ? directIndex(other.data(), 0, bits) : bucketIndex(other.data(), 0, bits);
        if (otherFull == full) continue;
        Bytes pair(other.begin(), other.begin() + width);
        pair.insert(pair.end(), s.begin(), s.begin() + width);
        return pair;
    }
}

std::vector<Bytes> smallInputs() {
    std::vector<Bytes> inputs;
    for (size_t n : {0, 1, 2, 5, 6, 7, 63, 64, 200, 383, 384})
        for (uint64_t seed : {1, 2}) {
            inputs.push_back(datagen::random(n, seed));
            inputs.push_back(datagen::text(n, seed));
        }
    inputs.push_back(Bytes(63, 'a'));
    inputs.push_back(Bytes(384, 0));
    inputs.push_back(datagen::runs(300, 3));
    inputs.push_back(collidingPair(false));
    inputs.push_back(collidingPair(true));
    // The colliding pairs among other bytes, and repeated so that they are also matched.
    for (bool direct : {false, true}) {
        Bytes b = datagen::text(40, 4);
        const Bytes pair = collidingPair(direct);
        for (int i = 0; i < 3; ++i) datagen::append(b, pair), datagen::append(b, datagen::random(9, 5 + i));
        inputs.push_back(b);
    }
    return inputs;
}

TEST(SmallTableBits, TheFewestBitsThatKeepTheIndicesApart) {
    for (const Bytes& input : smallInputs()) {
        uint32_t bucketBits = 0, directBits = 0;
        smallTableBits(input.data(), uint32_t(input.size()), FULL_BUCKET_BITS, bucketBits, directBits);
        SCOPED_TRACE(testing::Message() << input.size() << " bytes, bits " << bucketBits << " / " << directBits);
        ASSERT_GE(bucketBits, 4u);
        ASSERT_LE(bucketBits, FULL_BUCKET_BITS);
        ASSERT_GE(directBits, 4u);
        ASSERT_LE(directBits, DIRECT_HASH_BITS);
        EXPECT_TRUE(oneToOne(input, bucketBits, false));
        EXPECT_TRUE(oneToOne(input, directBits, true));
        // And no fewer would do.
        EXPECT_TRUE(bucketBits == 4 || !oneToOne(input, bucketBits - 1, false));
        EXPECT_TRUE(directBits == 4 || !oneToOne(input, directBits - 1, true));
    }
    // A few bytes of text need far smaller tables than the full ones.
    const Bytes text = datagen::text(63, 1);
    uint32_t bucketBits = 0, directBits = 0;
    smallTableBits(text.data(), 63, FULL_BUCKET_BITS, bucketBits, directBits);
    EXPECT_LE(bucketBits, 16u);
    EXPECT_LE(directBits, 14u);
}

TEST(SmallTableBits, IndicesApartInTheirLastBitOnlyNeedTheFullTables) {
    uint32_t bucketBits = 0, directBits = 0;
    const Bytes buckets = collidingPair(false);
    smallTableBits(buckets.data(), uint32_t(buckets.size()), FULL_BUCKET_BITS, bucketBits, directBits);
    EXPECT_EQ(bucketBits, FULL_BUCKET_BITS);
    const Bytes direct = collidingPair(true);
    smallTableBits(direct.data(), uint32_t(direct.size()), FULL_BUCKET_BITS, bucketBits, directBits);
    EXPECT_EQ(directBits, DIRECT_HASH_BITS);
}

TEST(SizeLzTables, SizesOnlyAWholeSmallInput) {
    const Bytes text = datagen::text(SIZED_TABLES_MAX_INPUT + 1, 9);
    uint32_t bucketBits = 0, directBits = 0;
    smallTableBits(text.data(), 63, FULL_BUCKET_BITS, bucketBits, directBits);
    struct Case {
        uint32_t window, n;
        bool bytes, sized;
    };
    const Case cases[] = {
        {63, 63, true, true},
        {63, 63, false, false},                                                    // no bytes: full size
        {100, 63, true, false},                                                    // not all of the input
        {SIZED_TABLES_MAX_INPUT + 1, SIZED_TABLES_MAX_INPUT + 1, true, false},    // too long to size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.n << " " << c.bytes);
        SymbolModel model;
        LzEngine lz;
        lz.model = &model;
        ASSERT_TRUE(initLzEngine(lz, 4, c.window, false, true));
        EXPECT_TRUE(lz.tablesPending);
        EXPECT_EQ(lz.directTable, nullptr);
        ASSERT_TRUE(sizeLzTables(lz, c.bytes ? text.data() : nullptr, c.n));
        EXPECT_FALSE(lz.tablesPending);
        EXPECT_EQ(lz.hashBits, c.sized ? bucketBits : FULL_BUCKET_BITS);
        EXPECT_EQ(lz.directBits, c.sized ? directBits : DIRECT_HASH_BITS);
        // Zeroed, as the full tables come.
        const size_t entries = (size_t(1) << lz.hashBits) * lz.slotsPerBucket;
        for (size_t i = 0; i < entries; ++i) ASSERT_EQ(lz.bucketTable[i], 0u);
        for (size_t i = 0; i < (size_t(1) << lz.directBits); ++i) ASSERT_EQ(lz.directTable[i], 0u);
        // An engine with sized tables is never taken over for another input.
        clearLzEngine(lz, 0);
        EXPECT_EQ(reuseLzEngine(lz, 4, c.window), !c.sized);
        releaseLzEngine(lz);
    }
}

// Sized and full tables on one input at one level, filters on or off (and the sized
// tables' output decoded, when roundTrip).
void expectTheFullTablesBytes(const Bytes& input, uint32_t level, bool analysis, bool roundTrip = true) {
    SCOPED_TRACE(testing::Message() << input.size() << " bytes, level " << level << ", filters " << analysis);
    CompressOptions options;
    options.methodLevel = level;
    options.analysisEnabled = analysis;
    Bytes sized, full, restored;
    ASSERT_EQ(compressBuffer(input.data(), input.size(), options, sized), 0);
    options.tablesByInput = false;
    ASSERT_EQ(compressBuffer(input.data(), input.size(), options, full), 0);
    ASSERT_EQ(sized, full);
    if (!roundTrip) return;
    ASSERT_EQ(decompressBuffer(sized.data(), sized.size(), restored), 0);
    ASSERT_EQ(restored, input);
}

TEST(SizedTables, WriteTheBytesOfTheFullTables) {
    std::vector<Bytes> inputs = smallInputs();
    inputs.push_back(datagen::x86(SIZED_TABLES_MAX_INPUT, 6));
    inputs.push_back(datagen::text(SIZED_TABLES_MAX_INPUT + 1, 7));  // just past: full tables
    for (const Bytes& input : inputs)
        for (uint32_t level = 0; level <= 4; ++level)
            for (bool analysis : {true, false}) expectTheFullTablesBytes(input, level, analysis);
}

// Tables one bit too small differ in the output of about one input in two hundred of
// these, so many are tried.
TEST(SizedTables, WriteTheBytesOfTheFullTablesOnManyInputs) {
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        const size_t n = 60 + seed % (SIZED_TABLES_MAX_INPUT - 59);
        const Bytes inputs[] = {datagen::text(n, seed), datagen::random(n, seed), datagen::runs(n, seed),
                                datagen::mixed(n, seed)};
        for (const Bytes& input : inputs)
            for (uint32_t level = 0; level <= 4; ++level) expectTheFullTablesBytes(input, level, seed % 2 == 0, false);
    }
}

}  // namespace
