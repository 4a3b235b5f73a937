// The LZ engine: sizing by level and window size, reset, hashing at the ring's end, which
// positions insertPositions enters (skip rule, same-bucket rule), feedWindow's cuts at the
// ring's end, and the two distance-to-position rules.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "coder/symbol_model.h"
#include "datagen.h"
#include "lz/lz_engine.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

struct Engine {
    SymbolModel model;
    LzEngine lz;
    bool ok = false;
    Engine(uint32_t level, uint32_t windowSize, bool decoderMode = false) {
        lz.model = &model;
        ok = initLzEngine(lz, level, windowSize, decoderMode);
    }
    ~Engine() { releaseLzEngine(lz); }
    Engine(const Engine&) = delete;
    size_t bucketEntries() const { return (size_t(1) << lz.hashBits) * lz.slotsPerBucket; }
    // Position in bits 0..28, bits 1..3 of the byte there in bits 29..31.
    uint32_t entry(uint32_t p) const { return p | (((uint32_t(lz.window[p]) >> 1) & 7) << 29); }
    const uint32_t* bucket(uint32_t b) const { return lz.bucketTable + size_t(b) * lz.slotsPerBucket; }
};

using morvel_datagen::random;

TEST(LzEngineSizing, LevelSetsSlotsAndLookahead) {
    struct Case {
        uint32_t level, slots;
        bool lazy;
    };
    const Case cases[] = {{0, 1, false}, {1, 1, true}, {2, 3, true}, {3, 6, true}, {4, 16, true}, {7, 16, true}};
    for (const Case& c : cases) {
        Engine e(c.level, 100000);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.lz.slotsPerBucket, c.slots) << "level " << c.level;
        EXPECT_EQ(e.lz.lazyEnabled, c.lazy) << "level " << c.level;
        EXPECT_EQ(e.lz.hashBits, 20u);
    }
}

TEST(LzEngineSizing, HashBitsFollowTheWindowSizeWithInclusiveBounds) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 20},        {4194304, 20},  {4194305, 21}, {16777216, 21},
                                                   {16777217, 22}, {67108864, 22}, {67108865, 23}};
    for (const auto& [windowSize, bits] : cases) {
        EXPECT_EQ(hashBitsForWindow(windowSize), bits) << windowSize;
        Engine e(0, windowSize);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.lz.hashBits, bits) << windowSize;
        EXPECT_EQ(e.lz.windowSize, windowSize);
        // The bucket table starts on a 64-byte boundary inside its block and is as large as
        // the level and hash bits say: its last entry and the last guard byte are writable.
        const auto start = reinterpret_cast<uintptr_t>(e.lz.bucketTable);
        const auto block = reinterpret_cast<uintptr_t>(e.lz.bucketTableBlock);
        EXPECT_EQ(start % 64, 0u);
        EXPECT_GT(start, block);
        e.lz.bucketTable[e.bucketEntries() - 1] = 1;
        e.lz.directTable[(1u << DIRECT_HASH_BITS) - 1] = 1;
        EXPECT_EQ(e.lz.window[windowSize + WINDOW_GUARD_BYTES - 1], 0);
    }
}

TEST(LzEngineSizing, DecoderModeHasTheWindowOnly) {
    Engine e(4, 5000, true);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.lz.decoderMode);
    EXPECT_NE(e.lz.window, nullptr);
    EXPECT_EQ(e.lz.directTable, nullptr);
    EXPECT_EQ(e.lz.bucketTable, nullptr);
}

TEST(LzEngine, ResetClearsWindowTablesDistancesAndModel) {
    Engine e(2, 10000);
    ASSERT_TRUE(e.ok);
    LzEngine& lz = e.lz;
    for (int round = 0; round < 2; ++round) {  // the first reset after set-up may skip clearing
        std::memset(lz.window, 0x5A, 10000 + WINDOW_GUARD_BYTES);
        std::memset(lz.directTable, 0x5A, sizeof(uint32_t) << DIRECT_HASH_BITS);
        std::memset(lz.bucketTable, 0x5A, e.bucketEntries() * sizeof(uint32_t));
        lz.pos = 1234;
        for (auto& d : lz.repDist) d = 77;
        lz.candidateSets[0].count = 5;
        lz.candidateSets[1].items[0] = {PACKET_MATCH, 9, 9, 9};
        e.model.state = 0x33;
        e.model.literalContext = 3;
        e.model.flagProbs[3][1] = 17;
        resetLzEngine(lz);
        EXPECT_EQ(lz.pos, 0u);
        for (uint32_t i = 0; i < 10000 + WINDOW_GUARD_BYTES; ++i) ASSERT_EQ(lz.window[i], 0) << i;
        for (uint32_t i = 0; i < (1u << DIRECT_HASH_BITS); ++i) ASSERT_EQ(lz.directTable[i], 0u) << i;
        for (size_t i = 0; i < e.bucketEntries(); ++i) ASSERT_EQ(lz.bucketTable[i], 0u) << i;
        for (auto d : lz.repDist) EXPECT_EQ(d, 0u);
        for (const CandidateSet& s : lz.candidateSets) {
            EXPECT_EQ(s.count, 1u);
            EXPECT_EQ(s.items[0].kind, PACKET_LITERAL);
            EXPECT_EQ(s.items[0].length, 1u);
        }
        EXPECT_EQ(e.model.state, 0u);
        EXPECT_EQ(e.model.literalContext, 8u);
        EXPECT_EQ(e.model.flagProbs[3][1], PROB_INIT);
    }
}

TEST(LzEngine, HashesAtTheLastPositionReadOnlyTheGuardBytes) {
    Engine e(1, 1000);
    ASSERT_TRUE(e.ok);
    LzEngine& lz = e.lz;
    const Bytes data = random(1000, 5);
    std::memcpy(lz.window, data.data(), 1000);
    // The last position sees its own byte followed by five zero guard bytes.
    const uint32_t w32 = data[999];
    EXPECT_EQ(bucketHash(lz, 999), (w32 * 0x9E3779B1u) >> 12);
    EXPECT_EQ(directHash(lz, 999), (w32 * 0x9E3779B1u) >> 14);
    // Elsewhere: six bytes, little-endian words.
    const uint32_t p = 321;
    const uint32_t v32 = data[p] | data[p + 1] << 8 | data[p + 2] << 16 | uint32_t(data[p + 3]) << 24;
    const uint32_t v16 = data[p + 4] | data[p + 5] << 8;
    EXPECT_EQ(bucketHash(lz, p), (((v16 << 15) ^ v32) * 0x9E3779B1u) >> 12);
    EXPECT_EQ(directHash(lz, p), (v32 * 0x9E3779B1u) >> 14);
}

// Offsets a call enters, as stretches [from, to) with a step.
struct Stretch {
    uint32_t from, to, step;
};

TEST(InsertPositions, EntersExactlyTheListedOffsets) {
    struct Case {
        uint32_t n;
        std::vector<Stretch> entered;
    };
    const Case cases[] = {
        {1, {{0, 1, 1}}},
        {257, {{0, 257, 1}}},
        {258, {{0, 2, 1}, {6, 258, 1}}},
        {300, {{0, 1, 1}, {1, 47, 5}, {47, 300, 1}}},
        // A match of 8192 bytes enters 1 + 1587 + 256 = 1,844 positions.
        {8192, {{0, 1, 1}, {1, 7936, 5}, {7936, 8192, 1}}},
    };
    constexpr uint32_t start = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n = " << c.n);
        // One slot per bucket: every entry, pushed or not, overwrites its bucket, so the
        // final tables are the entries of the entered positions written in order.
        Engine e(1, 20000);
        ASSERT_TRUE(e.ok);
        LzEngine& lz = e.lz;
        const Bytes data = random(20000, c.n);
        std::memcpy(lz.window, data.data(), data.size());
        std::vector<uint32_t> direct(1u << DIRECT_HASH_BITS, 0), buckets(e.bucketEntries(), 0);
        uint32_t count = 0;
        for (const Stretch& s : c.entered) {
            for (uint32_t o = s.from; o < s.to; o += s.step) {
                direct[directHash(lz, start + o)] = e.entry(start + o);
                buckets[bucketHash(lz, start + o)] = e.entry(start + o);
                ++count;
            }
        }
        if (c.n == 8192) {
            EXPECT_EQ(count, 1844u);
        }
        lz.pos = start;
        insertPositions(lz, bucketHash(lz, start), directHash(lz, start), c.n);
        EXPECT_EQ(lz.pos, start + c.n);
        EXPECT_TRUE(std::equal(direct.begin(), direct.end(), lz.directTable));
        EXPECT_TRUE(std::equal(buckets.begin(), buckets.end(), lz.bucketTable));
    }
}

TEST(InsertPositions, ARunInOneBucketKeepsOnlyTheNewestButEachCallPushesItsFirst) {
    Engine e(4, 8192);
    ASSERT_TRUE(e.ok);
    LzEngine& lz = e.lz;
    Bytes data = random(8192, 11);
    std::memset(data.data() + 2000, 'a', 64);
    for (int i = 0; i < 64; ++i) data[3000 + i] = i % 2 ? 'b' : 'a';
    std::memcpy(lz.window, data.data(), data.size());
    const uint32_t runBucket = bucketHash(lz, 2000), abBucket = bucketHash(lz, 3000), baBucket = bucketHash(lz, 3001);
    ASSERT_EQ(bucketHash(lz, 2010), runBucket);
    ASSERT_NE(abBucket, baBucket);
    ASSERT_NE(runBucket, abBucket);
    ASSERT_NE(runBucket, baBucket);

    lz.pos = 2000;
    insertPositions(lz, runBucket, directHash(lz, 2000), 5);
    EXPECT_EQ(e.bucket(runBucket)[0], e.entry(2004));
    EXPECT_EQ(e.bucket(runBucket)[1], 0u);
    insertPositions(lz, runBucket, directHash(lz, 2005), 10);
    EXPECT_EQ(e.bucket(runBucket)[0], e.entry(2014));
    EXPECT_EQ(e.bucket(runBucket)[1], e.entry(2004));
    EXPECT_EQ(e.bucket(runBucket)[2], 0u);
    // Every position of the run is in the direct table's one slot for its hash.
    EXPECT_EQ(lz.directTable[directHash(lz, 2014)], e.entry(2014));

    // Alternating buckets are pushed every time.
    lz.pos = 3000;
    insertPositions(lz, abBucket, directHash(lz, 3000), 8);
    const uint32_t* ab = e.bucket(abBucket);
    const uint32_t* ba = e.bucket(baBucket);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ab[i], e.entry(3006 - 2 * i)) << i;
        EXPECT_EQ(ba[i], e.entry(3007 - 2 * i)) << i;
    }
    EXPECT_EQ(ab[4], 0u);
    EXPECT_EQ(lz.pos, 3008u);
}

TEST(InsertPositions, BucketsDropTheOldestEntryWhenFull) {
    // Three slots, and sixteen, where a bucket is one whole cache line moved at once.
    for (uint32_t level : {2u, 4u}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Engine e(level, 65536);
        ASSERT_TRUE(e.ok);
        LzEngine& lz = e.lz;
        const uint32_t slots = lz.slotsPerBucket;
        const Bytes data = random(65536, 13);
        std::memcpy(lz.window, data.data(), data.size());
        // The same six bytes at slots + 1 places fall into one bucket, each entered by its
        // own call.
        std::vector<uint32_t> at;
        for (uint32_t i = 0; i <= slots; ++i) at.push_back(100 + 800 * i);
        for (uint32_t p : at) std::memcpy(lz.window + p, "WXYZ12", 6);
        const uint32_t b = bucketHash(lz, at[0]);
        for (uint32_t p : at) {
            ASSERT_EQ(bucketHash(lz, p), b);
            lz.pos = p;
            insertPositions(lz, b, directHash(lz, p), 1);
        }
        // Newest first; the last push dropped the oldest instead of spilling into the next
        // bucket.
        for (uint32_t s = 0; s < slots; ++s) EXPECT_EQ(e.bucket(b)[s], e.entry(at[slots - s])) << "slot " << s;
        if (b + 1 < (1u << lz.hashBits)) {
            EXPECT_EQ(e.bucket(b + 1)[0], 0u);
        }
    }
}

TEST(LzEngine, PrefaultingInSharesMapsEveryPageAndChangesNoByte) {
    // 1 MB of window: enough positions for the 64 MB bucket table of the highest level to
    // be used all over, so that its pages are worth mapping ahead.
    for (uint32_t parts : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(parts) + " shares");
        Engine e(4, 1u << 20);
        ASSERT_TRUE(e.ok);
        LzEngine& lz = e.lz;
        const Bytes data = random(1u << 20, 5);
        std::memcpy(lz.window, data.data(), data.size());
        // A few entries in place; the rest of the tables is still untouched (not even read:
        // a read would map pages too).
        const size_t entries = e.bucketEntries();
        const size_t marked[] = {0, entries / 3, entries - 1};
        for (size_t i : marked) lz.bucketTable[i] = uint32_t(i) | 0x80000000u;
        for (uint32_t part = 0; part < parts; ++part) prefaultLzEngine(lz, part, parts);
#ifdef MADV_POPULATE_WRITE
        // Every page of the three blocks is resident, none left out between two shares.
        const long page = sysconf(_SC_PAGESIZE);
        const auto allResident = [&](const void* block, size_t bytes) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~uintptr_t(page - 1);
            const size_t span = reinterpret_cast<uintptr_t>(block) + bytes - start;
            std::vector<unsigned char> resident((span + page - 1) / page);
            if (mincore(reinterpret_cast<void*>(start), span, resident.data()) != 0) return false;
            return std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
        };
        EXPECT_TRUE(allResident(lz.window, lz.windowSize));
        EXPECT_TRUE(allResident(lz.directTable, size_t(4) << DIRECT_HASH_BITS));
        EXPECT_TRUE(allResident(lz.bucketTable, entries * 4));
#endif
        EXPECT_EQ(std::memcmp(lz.window, data.data(), data.size()), 0);
        size_t changed = 0;
        for (size_t i = 0; i < entries; ++i) {
            const bool isMarked = i == marked[0] || i == marked[1] || i == marked[2];
            changed += lz.bucketTable[i] != (isMarked ? uint32_t(i) | 0x80000000u : 0u);
        }
        EXPECT_EQ(changed, 0u);
        EXPECT_TRUE(std::all_of(lz.directTable, lz.directTable + (1u << DIRECT_HASH_BITS), [](uint32_t x) { return x == 0; }));
    }
}

TEST(LzEngine, PrefaultingSkipsASmallInputsTablesAndADecoder) {
    // A 4 KB input would touch only a sliver of the 64 MB table: its pages stay unmapped.
    Engine small(4, 4096);
    ASSERT_TRUE(small.ok);
    prefaultLzEngine(small.lz, 0, 1);
    Engine decoder(1, 1u << 20, true);
    ASSERT_TRUE(decoder.ok);
    prefaultLzEngine(decoder.lz, 0, 1);
#ifdef MADV_POPULATE_WRITE
    const long page = sysconf(_SC_PAGESIZE);
    const size_t bytes = small.bucketEntries() * 4;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(small.lz.bucketTable) + page - 1) & ~uintptr_t(page - 1);
    std::vector<unsigned char> resident(bytes / page - 1);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(start), resident.size() * page, resident.data()), 0);
    EXPECT_LT(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }),
              long(resident.size() / 2));
#endif
}

TEST(FeedWindow, CutsAtTheRingsEndAndWraps) {
    Engine e(1, 20000, true);
    ASSERT_TRUE(e.ok);
    LzEngine& lz = e.lz;
    const Bytes data = random(10000, 17);
    lz.pos = 19900;
    feedWindow(lz, data.data(), 10000);
    EXPECT_EQ(lz.pos, 9900u);
    EXPECT_EQ(std::memcmp(lz.window + 19900, data.data(), 100), 0);
    EXPECT_EQ(std::memcmp(lz.window, data.data() + 100, 9900), 0);
    for (uint32_t i = 9900; i < 19900; ++i) ASSERT_EQ(lz.window[i], 0) << i;
    for (uint32_t i = 0; i < WINDOW_GUARD_BYTES; ++i) EXPECT_EQ(lz.window[20000 + i], 0);

    feedWindow(lz, data.data(), 0);
    EXPECT_EQ(lz.pos, 9900u);
    // Ending exactly at the ring's end leaves pos at 0.
    lz.pos = 19900;
    feedWindow(lz, data.data(), 100);
    EXPECT_EQ(lz.pos, 0u);
}

TEST(FeedWindow, MoreThanTheRingKeepsTheNewestBytes) {
    Engine e(1, 5000, true);
    ASSERT_TRUE(e.ok);
    const Bytes data = random(12000, 19);
    feedWindow(e.lz, data.data(), 12000);
    EXPECT_EQ(e.lz.pos, 2000u);
    EXPECT_EQ(std::memcmp(e.lz.window, data.data() + 10000, 2000), 0);
    EXPECT_EQ(std::memcmp(e.lz.window + 2000, data.data() + 7000, 3000), 0);
    EXPECT_EQ(e.lz.window[5000], 0);
}

TEST(FeedWindow, EntersNothingIntoTheMatchFinder) {
    Engine e(3, 50000);
    ASSERT_TRUE(e.ok);
    const Bytes data = random(30000, 23);
    feedWindow(e.lz, data.data(), 30000);
    EXPECT_EQ(e.lz.pos, 30000u);
    for (uint32_t i = 0; i < (1u << DIRECT_HASH_BITS); ++i) ASSERT_EQ(e.lz.directTable[i], 0u);
    for (size_t i = 0; i < e.bucketEntries(); ++i) ASSERT_EQ(e.lz.bucketTable[i], 0u);
}

TEST(FeedWindow, AnEmptyInputsWindowHoldsNothing) {
    Engine e(1, 0);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.lz.hashBits, 20u);
    const uint8_t byte = 1;
    feedWindow(e.lz, &byte, 0);
    EXPECT_EQ(e.lz.pos, 0u);
    for (uint32_t i = 0; i < WINDOW_GUARD_BYTES; ++i) EXPECT_EQ(e.lz.window[i], 0);
}

TEST(DistanceRules, NewMatchesAndRepeatDistancesDifferOnlyAtDistanceEqualToPosition) {
    struct Case {
        uint32_t p, d, match, rep;
    };
    const uint32_t W = 1000;
    const Case cases[] = {
        {0, 0, 0, W},      // after reset: a repeat distance of 0 at position 0 is the guard byte
        {5, 0, 5, 5},      // repeat distance 0 elsewhere names the position itself
        {5, 5, 0, W},      // d = p: position 0 for a new match, the guard byte for a repeat
        {5, 4, 1, 1},      {5, 6, 999, 999}, {0, 1, 999, 999}, {999, 999, 0, W},
        {999, 998, 1, 1},  {10, 1005, 5, 5}, // a new distance of W .. p + W names p - (d - W)
    };
    Engine e(1, W, true);
    ASSERT_TRUE(e.ok);
    for (const Case& c : cases) {
        EXPECT_EQ(matchSource(e.lz, c.p, c.d), c.match) << c.p << " " << c.d;
        EXPECT_EQ(repSource(e.lz, c.p, c.d), c.rep) << c.p << " " << c.d;
    }
    EXPECT_EQ(e.lz.window[W], 0);
    // The encoder's distance of a position c (p - c, or p - c + W beyond p) is inverted.
    for (uint32_t p : {0u, 1u, 500u, 999u}) {
        for (uint32_t c = 0; c < W; ++c) {
            if (c == p) continue;
            const uint32_t d = c < p ? p - c : p - c + W;
            ASSERT_EQ(matchSource(e.lz, p, d), c);
        }
    }
}

}  // namespace
