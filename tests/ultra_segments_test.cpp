// The segmented ultra run: every segment parsed on its own, all of them coded in order by
// one model. With small segments (the layout is a run setting) the cuts fall inside blocks,
// stretches, windows and matches; every output must decode through the ordinary decoder
// and be the same on every thread count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/block_types.h"
#include "common/constants.h"
#include "fixtures/datagen.h"
#include "memory_streams.h"
#include "blocks/block_codec.h"
#include "run/memory_codec.h"
#include "run/ultra_segments.h"
#include "test_util.h"

namespace {

using morvel_test::Bytes;

constexpr uint32_t PIECE = 8192;
constexpr uint32_t WIDE = 1u << 26;  // lowered to the input's length: a ring that never wraps

Bytes compressUltra(const Bytes& input, uint32_t window, morvel::UltraLayout layout, uint32_t threads,
                    uint32_t strength = 3) {
    morvel::CompressOptions o;
    o.ultra = true;
    o.ultraStrength = strength;
    o.ultraLayout = layout;
    o.threads = threads;
    o.dictionarySize = window;
    Bytes out;
    EXPECT_EQ(morvel::compressBuffer(input.data(), input.size(), o, out), 0);
    return out;
}

// The input with `length` bytes copied from `from` to `to`.
Bytes withCopy(Bytes b, size_t from, size_t to, size_t length) {
    std::copy(b.begin() + long(from), b.begin() + long(from + length), b.begin() + long(to));
    return b;
}

struct SegmentCase {
    const char* name;
    Bytes input;
    uint32_t window;
    morvel::UltraLayout layout;
};

std::vector<SegmentCase> cases() {
    using namespace morvel_datagen;
    return {
        // Segments shorter than a buffer, so blocks end at every cut.
        {"segment smaller than a block", mixed(700000, 3), WIDE, {12 * PIECE, 8 * PIECE}},
        // A ring of 256 KB that wraps inside segments of 640 KB, history cut to the ring.
        {"segment larger than the window", mixed(1500000, 4), 32 * PIECE, {80 * PIECE, 64 * PIECE}},
        // Text is parsed in long stretches that end where all paths meet: the cut ends one.
        {"text, a cut inside a stretch", text(300000, 5), WIDE, {5 * PIECE, 3 * PIECE}},
        {"code", x86(400000, 6), WIDE, {8 * PIECE, 8 * PIECE}},
        // Random bytes copied onto a cut at 192 KB: the copy's second half lies in the next
        // segment, its source in that segment's history.
        {"a match across a cut", withCopy(random(300000, 7), 40000, 172000, 40000), WIDE, {24 * PIECE, 24 * PIECE}},
        // One byte 250,000 times: matches of the longest length, whose code needs 17 bits.
        {"a run longer than 64 KB", withCopy(Bytes(250000, 'a'), 0, 0, 0), WIDE, {24 * PIECE, 8 * PIECE}},
        // No history: nothing reaches back across a cut.
        {"no history", mixed(600000, 8), WIDE, {16 * PIECE, 0}},
        // Three buffers a segment: with threads to spare, the next one's candidates are
        // found while one is coded.
        {"buffers found ahead", mixed(500000, 9), WIDE, {24 * PIECE, 16 * PIECE, 8 * PIECE}},
        // Text ends its segments after one buffer, other bytes after three: the cuts follow
        // what the bytes are.
        {"text ends its segment early",
         [] {
             Bytes b = text(200000, 10);
             const Bytes m = mixed(400000, 11);
             b.insert(b.end(), m.begin(), m.end());
             return b;
         }(),
         WIDE,
         {24 * PIECE, 16 * PIECE, 8 * PIECE, 8 * PIECE}},
    };
}

TEST(UltraSegments, DecodeAndAreTheSameOnEveryThreadCount) {
    for (const SegmentCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes one = compressUltra(c.input, c.window, c.layout, 1);
        Bytes back;
        ASSERT_EQ(morvel::decompressBuffer(one.data(), one.size(), back), 0);
        EXPECT_TRUE(back == c.input);
        for (uint32_t threads : {2u, 3u, 0u}) EXPECT_EQ(compressUltra(c.input, c.window, c.layout, threads), one) << threads;
    }
}

TEST(UltraSegments, MatchesReachBackAcrossACutAsFarAsTheHistory) {
    const Bytes input = withCopy(morvel_datagen::random(300000, 7), 40000, 172000, 40000);
    const morvel::UltraLayout cut{24 * PIECE, 24 * PIECE}, blind{24 * PIECE, 0};
    const size_t reaching = compressUltra(input, WIDE, cut, 2).size();
    const size_t notReaching = compressUltra(input, WIDE, blind, 2).size();
    // The 15 KB of the copy after the cut are a match with history, stored bytes without.
    EXPECT_LT(reaching + 14000, notReaching);
}

TEST(UltraSegments, CheaperFormsDecodeAndCostMoreBytes) {
    const Bytes input = morvel_datagen::mixed(900000, 9);
    const morvel::UltraLayout layout{32 * PIECE, 16 * PIECE};
    size_t sizes[4] = {};
    for (uint32_t strength : {1u, 2u, 3u}) {
        SCOPED_TRACE(strength);
        const Bytes one = compressUltra(input, WIDE, layout, 1, strength);
        Bytes back;
        ASSERT_EQ(morvel::decompressBuffer(one.data(), one.size(), back), 0);
        EXPECT_TRUE(back == input);
        EXPECT_EQ(compressUltra(input, WIDE, layout, 3, strength), one);
        sizes[strength] = one.size();
    }
    EXPECT_LT(sizes[3], sizes[1]);
    EXPECT_LE(sizes[2], sizes[1]);
}

// Long lines that repeat with one small change give matches of a few dozen bytes that end
// just short of it. A cheaper form that took each of them whole, as it takes long matches,
// wrote more than the greedy parse of the strongest level.
TEST(UltraSegments, CheaperFormsBeatTheStrongestLevelOnRepeatedLines) {
    morvel_datagen::Rng r{11};
    static const char* const names[] = {"step-test", "break", "display", "watchpoint", "until",
                                        "finish", "callfuncs", "printcmds", "setvar", "list"};
    static const char* const steps[] = {"step into function", "next over call", "print variable",
                                        "set breakpoint", "continue to marker"};
    std::string log;
    while (log.size() < 400000) {
        const std::string name = names[r.below(10)];
        log += "PASS: gdb.base/" + name + ".exp: " + steps[r.below(5)] + " in /build/gdb-13.1/gdb/testsuite/gdb.base/" +
               name + ".c line " + std::to_string(r.below(50)) + " of the program under test, frame " +
               std::to_string(r.below(8)) + "\n";
    }
    const Bytes input(log.begin(), log.end());
    morvel::CompressOptions strongest;
    strongest.methodLevel = 4;
    strongest.dictionarySize = WIDE;
    Bytes greedy;
    ASSERT_EQ(morvel::compressBuffer(input.data(), input.size(), strongest, greedy), 0);
    for (uint32_t strength : {1u, 2u}) {
        SCOPED_TRACE(strength);
        const Bytes packed = compressUltra(input, WIDE, {0, 0}, 1, strength);  // as a run cuts it
        Bytes back;
        ASSERT_EQ(morvel::decompressBuffer(packed.data(), packed.size(), back), 0);
        EXPECT_TRUE(back == input);
        EXPECT_LT(packed.size(), greedy.size());
    }
}

TEST(UltraSegments, ThreadsFollowSegmentsAndFreeMemory) {
    const uint32_t window = 320u << 20;
    const uint64_t each = morvel::ultraThreadMemory(window);
    // The segment and its history in the tree, the candidates and a log: well under a
    // gigabyte whatever the window.
    EXPECT_GT(each, uint64_t(morvel::ULTRA_SEGMENT_BYTES + morvel::ULTRA_HISTORY_BYTES));
    EXPECT_LT(each, uint64_t(1) << 30);
    const uint64_t big = uint64_t(1) << 34;
    EXPECT_EQ(morvel::ultraThreads(8, window, big, 0), 8u);
    EXPECT_EQ(morvel::ultraThreads(8, window, big, 3 * each + each / 2), 3u);
    EXPECT_EQ(morvel::ultraThreads(8, window, big, 1), 1u);
    // No more threads than segments: 40 MB holds three, or four if text ends them at 12 MB.
    EXPECT_EQ(morvel::ultraThreads(8, window, 40u << 20, 0), 4u);
    EXPECT_EQ(morvel::ultraThreads(8, window, 40u << 20, 0, morvel::ultraLayoutFor(2)), 3u);
    EXPECT_EQ(morvel::ultraThreads(8, window, 0, 0), 1u);
    EXPECT_EQ(morvel::ultraThreads(8, window, morvel::SIZE_UNKNOWN, 0), 8u);
    EXPECT_LE(morvel::ultraThreads(0, window, big, 0), morvel::availableCores());
}

TEST(UltraSegments, DroppedMidRunEndsItsThreads) {
    const size_t before = morvel_test::threadsOfProcess();
    const Bytes input = morvel_datagen::mixed(1200000, 10);
    morvel_test::MemoryStreams streams;
    morvel::CodecContext ctx;
    morvel::createContext(ctx);
    ctx.coder.writeRangeChunk = morvel_test::MemoryStreams::putRange;
    ctx.coder.writeBitChunk = morvel_test::MemoryStreams::putBits;
    ctx.coder.chunkStore = &streams;
    ASSERT_TRUE(morvel::setUp(ctx, morvel::MODE_ENCODE, 262144, 0, WIDE, true));
    {
        auto pipeline = morvel::UltraPipeline::start(ctx, 3, 3, {}, {16 * PIECE, 8 * PIECE});
        ASSERT_TRUE(pipeline);
        EXPECT_GT(morvel_test::threadsOfProcess(), before);
        ASSERT_EQ(pipeline->submit(input.data(), uint32_t(input.size())), morvel::PIPELINE_OK);
        const auto start = std::chrono::steady_clock::now();
        pipeline.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(morvel_test::threadsOfProcessSettledTo(before), before);
    morvel::destroyContext(ctx);
}

}  // namespace
