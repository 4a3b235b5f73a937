// In-process round trips through compressBuffer and decompressBuffer: every input of a table
// of sizes and kinds, at every method level, with and without the analyzer. The decoded
// blocks are checked to tile the input, and with the analyzer off to be LZ blocks only.
// Windows smaller than the input make the ring wrap many times within a few megabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/block_types.h"
#include "datagen.h"
#include "run/memory_codec.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

// Long stretches of one kind each, so that with a small window the ring's end falls inside
// stored, delta, x86 and LZ blocks alike.
Bytes stretches(size_t n, uint64_t seed) {
    using namespace morvel_datagen;
    Rng r{seed};
    Bytes b;
    for (int round = 0; b.size() < n; ++round) {
        const size_t len = 150000 + r.below(60000);
        const uint64_t s = r.next();
        switch (round % 4) {
            case 0: append(b, random(len, s)); break;
            case 1: append(b, channels(len, 2, s)); break;
            case 2: append(b, x86(len, s)); break;
            default: append(b, text(len, s)); break;
        }
    }
    b.resize(n);
    return b;
}

Bytes makeInput(const std::string& kind, size_t n) {
    using namespace morvel_datagen;
    const uint64_t seed = uint64_t(n) * 31 + kind.size();
    if (kind == "stretches") return stretches(n, seed);
    if (kind == "random") return random(n, seed);
    if (kind == "runs") return runs(n, seed);
    if (kind == "text") return text(n, seed);
    if (kind == "x86") return x86(n, seed);
    if (kind == "samples") return channels(n, 2, seed);  // 16-bit samples: a delta of stride 2
    return mixed(n, seed);
}

struct Blocks {
    std::vector<uint32_t> types;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> lengths;
};

void onBlock(void* user, uint32_t type, uint64_t offset, uint32_t length) {
    auto* b = static_cast<Blocks*>(user);
    b->types.push_back(type);
    b->offsets.push_back(offset);
    b->lengths.push_back(length);
}

struct RoundTrip {
    std::string kind;
    size_t size;
    uint32_t level;
    bool analysis;
    uint32_t dictionarySize = 67108864;
};

std::string describe(const RoundTrip& r) {
    std::string name = r.kind + "_" + std::to_string(r.size) + "_m" + std::to_string(r.level);
    if (!r.analysis) name += "_fo";
    if (r.dictionarySize < r.size) name += "_window" + std::to_string(r.dictionarySize);
    return name;
}

std::string caseName(const testing::TestParamInfo<RoundTrip>& info) { return describe(info.param); }

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << describe(r); }

class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, DecodesToTheInput) {
    const RoundTrip& r = GetParam();
    const Bytes input = makeInput(r.kind, r.size);
    ASSERT_EQ(input.size(), r.size);
    CompressOptions options;
    options.methodLevel = r.level;
    options.analysisEnabled = r.analysis;
    options.dictionarySize = r.dictionarySize;
    options.name = "input.bin";
    Bytes packed;
    ASSERT_EQ(compressBuffer(input.data(), input.size(), options, packed), 0);

    Bytes output;
    Blocks blocks;
    BlockObserver observer;
    observer.onBlock = onBlock;
    observer.user = &blocks;
    ASSERT_EQ(decompressBuffer(packed.data(), packed.size(), output, &observer), 0);
    ASSERT_EQ(output.size(), input.size());
    if (output != input) {
        size_t i = 0;
        while (output[i] == input[i]) ++i;
        FAIL() << "first difference at byte " << i;
    }

    // The blocks tile the input, never exceed one input buffer, and BLOCK_END closes them.
    ASSERT_FALSE(blocks.types.empty());
    EXPECT_EQ(blocks.types.back(), uint32_t(BLOCK_END));
    EXPECT_EQ(blocks.lengths.back(), 0u);
    uint64_t offset = 0;
    for (size_t i = 0; i + 1 < blocks.types.size(); ++i) {
        EXPECT_EQ(blocks.offsets[i], offset) << "block " << i;
        EXPECT_GT(blocks.lengths[i], 0u) << "block " << i;
        EXPECT_LE(blocks.lengths[i], 1048576u) << "block " << i;
        offset += blocks.lengths[i];
        if (!r.analysis) {
            EXPECT_EQ(blocks.types[i], uint32_t(BLOCK_LZ)) << "block " << i;
        }
    }
    EXPECT_EQ(offset, input.size());
    if (r.analysis && r.kind == "stretches") {
        // The ring's end falls strictly inside blocks of every type at least once.
        bool wrapped[32] = {};
        for (size_t i = 0; i + 1 < blocks.types.size(); ++i) {
            const uint64_t first = blocks.offsets[i], end = first + blocks.lengths[i];
            const uint64_t w = (first / r.dictionarySize + 1) * r.dictionarySize;
            if (w < end) wrapped[blocks.types[i] & 31] = true;
        }
        EXPECT_TRUE(wrapped[BLOCK_LZ] && wrapped[BLOCK_STORED] && wrapped[BLOCK_X86] && wrapped[BLOCK_DELTA + 2]);
    }
    if (!r.analysis) {
        EXPECT_EQ(blocks.types.size() - 1, (input.size() + 1048575) / 1048576);
    }
    if (r.kind == "text" && r.size > 100000) {
        // The made-up text codes to about a third of its size at the fast levels.
        EXPECT_LT(packed.size(), input.size() * 3 / 8);
    }
    // Each kind reaches the coder meant for it; large mixed inputs reach all of them.
    const std::pair<const char*, uint32_t> meant[] = {
        {"random", BLOCK_STORED}, {"x86", BLOCK_X86}, {"samples", BLOCK_DELTA + 2}, {"text", BLOCK_LZ}};
    for (const auto& [kind, type] : meant) {
        if (r.analysis && r.kind == kind) {
            EXPECT_NE(std::find(blocks.types.begin(), blocks.types.end(), type), blocks.types.end());
        }
    }
    if (r.analysis && r.kind == "mixed" && r.size >= 1048576) {
        bool stored = false, x86 = false, delta = false, lz = false;
        for (uint32_t t : blocks.types) {
            stored |= t == BLOCK_STORED;
            x86 |= t == BLOCK_X86;
            delta |= isDeltaType(t);
            lz |= t == BLOCK_LZ;
        }
        EXPECT_TRUE(stored && x86 && delta && lz);
    }
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    const size_t sizes[] = {0, 1, 511, 512, 513, 8191, 8192, 8193, 20000, 1048576, 1572864, 2097152};
    for (uint32_t level = 0; level <= 4; ++level) {
        for (bool analysis : {true, false}) {
            for (size_t n : sizes) cases.push_back({"mixed", n, level, analysis});
            for (const char* kind : {"random", "runs", "text", "x86", "samples"}) {
                cases.push_back({kind, 300000, level, analysis});
            }
        }
    }
    // Windows of a whole number of pieces, far smaller than the input: the ring wraps
    // within blocks and between them, under every block type.
    for (uint32_t level : {0u, 1u, 4u}) {
        for (bool analysis : {true, false}) {
            cases.push_back({"mixed", 1572864, level, analysis, 8192 * 37});
            cases.push_back({"stretches", 1572864, level, analysis, 8192 * 8});
        }
    }
    cases.push_back({"runs", 1048576, 2, true, 8192 * 5});
    cases.push_back({"text", 1048576, 3, false, 8192 * 3});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTripTest, testing::ValuesIn(roundTrips()), caseName);

// A window that wraps must hold whole pieces; one that does not wrap may have any size
// (it is the input's length).
TEST(RoundTripWindow, WrappingWindowOfPartialPiecesIsRefused) {
    const Bytes input = morvel_datagen::random(300000, 12);  // stored pieces: the redundancy check's copy
    Bytes packed;
    for (uint32_t window : {0u, 100000u, 8192u * 30 + 1}) {
        CompressOptions options;
        options.dictionarySize = window;
        EXPECT_EQ(compressBuffer(input.data(), input.size(), options, packed), ERR_BAD_DICTIONARY) << window;
    }
    CompressOptions options;
    options.dictionarySize = 300001;
    ASSERT_EQ(compressBuffer(input.data(), input.size(), options, packed), 0);
    Bytes output;
    ASSERT_EQ(decompressBuffer(packed.data(), packed.size(), output), 0);
    EXPECT_EQ(output, input);
}

}  // namespace
