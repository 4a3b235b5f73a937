// Block segmentation seen from the outside: inputs assembled from pieces of known classes
// are compressed in memory and the blocks of the stream are listed while it is decoded, so
// each case checks the block types and lengths actually written, and the round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blocks/analyzer.h"
#include "common/block_types.h"
#include "run/memory_codec.h"
#include "test_util.h"

namespace {

using morvel_test::Bytes;

constexpr uint32_t PIECE = 8192;
constexpr uint32_t BUFFER = 1048576;

// ---- Pieces of known classes -------------------------------------------------------------

using morvel_datagen::channels;
using morvel_datagen::text;
using morvel_datagen::x86;
Bytes noise(size_t n, uint64_t seed) { return morvel_datagen::random(n, seed); }

enum Kind { LZ, STORED, X86, D1, D2, D3, D4, D8, D12, AGAIN };  // AGAIN: the previous piece once more

uint32_t strideOf(Kind k) {
    switch (k) {
        case D1: return 1;
        case D2: return 2;
        case D3: return 3;
        case D4: return 4;
        case D8: return 8;
        case D12: return 12;
        default: return 0;
    }
}

Bytes makePiece(Kind k, size_t n, uint32_t seed) {
    switch (k) {
        case LZ: return text(n, seed);
        case STORED: return noise(n, seed);
        case X86: return x86(n, seed);
        default: return channels(n, strideOf(k), seed);
    }
}

uint32_t intendedClass(Kind k) {
    switch (k) {
        case LZ: return morvel::BLOCK_LZ;
        case STORED: return morvel::BLOCK_STORED;
        case X86: return morvel::BLOCK_X86;
        default: return morvel::BLOCK_DELTA + strideOf(k);
    }
}

// Full pieces of the given kinds, then `tailLength` bytes of the last kind (fresh data).
Bytes assemble(const std::vector<Kind>& kinds, uint32_t tailLength = 0, uint32_t seed = 1) {
    Bytes out, last;
    Kind lastKind = LZ;
    for (Kind k : kinds) {
        if (k != AGAIN) {
            last = makePiece(k, PIECE, seed++);
            lastKind = k;
        }
        out.insert(out.end(), last.begin(), last.end());
    }
    const Bytes tail = makePiece(lastKind, tailLength, seed);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

uint32_t analyze(const uint8_t* p, size_t n) {
    static const morvel::Log2Table table = [] {
        morvel::Log2Table t;
        morvel::buildLog2Table(t);
        return t;
    }();
    return morvel::analyzePiece(table, p, uint32_t(n));
}

// ---- Compressing and listing blocks ------------------------------------------------------

struct Block {
    uint32_t type;
    uint64_t offset;
    uint32_t length;
    bool operator==(const Block& o) const { return type == o.type && offset == o.offset && length == o.length; }
};

void PrintTo(const Block& b, std::ostream* os) { *os << "{" << b.type << ", " << b.offset << ", " << b.length << "}"; }

struct Options {
    uint32_t level = 1;
    bool analysis = true;
};

// Compresses, decodes while listing the blocks, and checks that the bytes come back.
std::vector<Block> roundTrip(const Bytes& input, Options o = {}) {
    morvel::CompressOptions options;
    options.methodLevel = o.level;
    options.analysisEnabled = o.analysis;
    options.name = "input";
    Bytes packed, unpacked;
    std::vector<Block> blocks;
    EXPECT_EQ(morvel::compressBuffer(input.data(), input.size(), options, packed), 0);
    morvel::BlockObserver observer;
    observer.user = &blocks;
    observer.onBlock = [](void* user, uint32_t type, uint64_t offset, uint32_t length) {
        static_cast<std::vector<Block>*>(user)->push_back({type, offset, length});
    };
    EXPECT_EQ(morvel::decompressBuffer(packed.data(), packed.size(), unpacked, &observer), 0);
    EXPECT_TRUE(unpacked == input) << "round trip of " << input.size() << " bytes at level " << o.level
                                   << (o.analysis ? "" : " without analysis");
    return blocks;
}

std::set<uint32_t> typesOf(const std::vector<Block>& blocks) {
    std::set<uint32_t> types;
    for (const Block& b : blocks) types.insert(b.type);
    return types;
}

// ---- Tests -------------------------------------------------------------------------------

TEST(Segmentation, FixturesClassifyAsIntended) {
    for (Kind k : {LZ, STORED, X86, D1, D2, D3, D4, D8, D12})
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            const Bytes p = makePiece(k, PIECE, seed);
            EXPECT_EQ(analyze(p.data(), p.size()), intendedClass(k)) << "kind " << k << ", seed " << seed;
        }
}

TEST(Segmentation, BlockSequences) {
    const uint32_t ST = morvel::BLOCK_STORED, LZB = morvel::BLOCK_LZ, XB = morvel::BLOCK_X86, END = morvel::BLOCK_END;
    // A zero piece that begins with the first 1000 bytes of the noise piece made with seed 2:
    // still LZ by its statistics, and it makes that noise piece redundant.
    const Bytes noise2 = noise(PIECE, 2);
    Bytes primer(PIECE, 0);
    std::copy(noise2.begin(), noise2.begin() + 1000, primer.begin());
    ASSERT_EQ(analyze(primer.data(), primer.size()), morvel::BLOCK_LZ);
    // The shortest piece that is analysed, here as a stride-1 delta piece.
    Bytes ramp512(512);
    for (uint32_t p = 0; p < 512; ++p) ramp512[p] = uint8_t(p);
    ASSERT_EQ(analyze(ramp512.data(), ramp512.size()), morvel::BLOCK_DELTA + 1);
    const Bytes text512 = text(512, 9);
    ASSERT_EQ(analyze(text512.data(), text512.size()), morvel::BLOCK_LZ);

    struct Case {
        const char* name;
        Bytes input;
        std::vector<Block> blocks;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        // A redundant piece never joins the LZ run before it, but later LZ pieces join it.
        {"lz, stored found redundant, lz", join({primer, noise2, Bytes(PIECE, 0)}),
         {{LZB, 0, PIECE}, {LZB, PIECE, 2 * PIECE}, {END, 3 * PIECE, 0}}},
        {"stored, stored again", assemble({STORED, AGAIN}), {{ST, 0, PIECE}, {LZB, PIECE, PIECE}, {END, 2 * PIECE, 0}}},
        {"stored, stored again, lz", assemble({STORED, AGAIN, LZ}),
         {{ST, 0, PIECE}, {LZB, PIECE, 2 * PIECE}, {END, 3 * PIECE, 0}}},
        {"stored, stored again, stored", assemble({STORED, AGAIN, STORED}),
         {{ST, 0, PIECE}, {LZB, PIECE, PIECE}, {ST, 2 * PIECE, PIECE}, {END, 3 * PIECE, 0}}},
        {"delta stride 2 then 4", assemble({D2, D4}), {{12, 0, PIECE}, {14, PIECE, PIECE}, {END, 2 * PIECE, 0}}},
        {"delta, delta again", assemble({D3, AGAIN}), {{13, 0, PIECE}, {LZB, PIECE, PIECE}, {END, 2 * PIECE, 0}}},
        {"runs of one class", assemble({X86, X86, STORED, STORED, D8, D8, LZ}),
         {{XB, 0, 2 * PIECE},
          {ST, 2 * PIECE, 2 * PIECE},
          {18, 4 * PIECE, 2 * PIECE},
          {LZB, 6 * PIECE, PIECE},
          {END, 7 * PIECE, 0}}},
        // 8192 k + r bytes, 0 < r < 512: the short last piece joins whatever run is pending.
        {"stored + short", assemble({STORED, STORED}, 100), {{ST, 0, 2 * PIECE + 100}, {END, 2 * PIECE + 100, 0}}},
        {"delta + short", assemble({D2}, 300), {{12, 0, PIECE + 300}, {END, PIECE + 300, 0}}},
        {"x86 + short", assemble({X86}, 1), {{XB, 0, PIECE + 1}, {END, PIECE + 1, 0}}},
        {"stored, lz + short", assemble({STORED, LZ}, 511), {{ST, 0, PIECE}, {LZB, PIECE, PIECE + 511}, {END, 2 * PIECE + 511, 0}}},
        {"stored again + short", join({assemble({STORED, AGAIN}), noise(200, 50)}),
         {{ST, 0, PIECE}, {LZB, PIECE, PIECE + 200}, {END, 2 * PIECE + 200, 0}}},
        // A last piece of 512 bytes or more is analysed like any other.
        {"lz, delta + 512 delta bytes", join({text(PIECE, 1), channels(PIECE, 1, 2), ramp512}),
         {{LZB, 0, PIECE}, {11, PIECE, PIECE + 512}, {END, 2 * PIECE + 512, 0}}},
        {"delta + 512 text bytes", join({assemble({D1}), text512}),
         {{11, 0, PIECE}, {LZB, PIECE, 512}, {END, PIECE + 512, 0}}},
        // Under 512 bytes the one piece joins the empty initial LZ run.
        {"511 noise bytes", noise(511, 3), {{LZB, 0, 511}, {END, 511, 0}}},
        {"one byte", Bytes{0x41}, {{LZB, 0, 1}, {END, 1, 0}}},
        {"empty", Bytes{}, {{END, 0, 0}}},
        // No block spans two buffers, and a full last buffer leaves nothing for the next.
        {"one full buffer", Bytes(BUFFER, 0), {{LZB, 0, BUFFER}, {END, BUFFER, 0}}},
        {"just over one buffer", Bytes(BUFFER + PIECE, 0), {{LZB, 0, BUFFER}, {LZB, BUFFER, PIECE}, {END, BUFFER + PIECE, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(roundTrip(c.input), c.blocks) << c.name;
}

TEST(Segmentation, WithoutAnalysisEveryBufferIsOneLzBlock) {
    // Pieces of every class, then zeros, over two buffers.
    Bytes input = assemble({X86, STORED, D1, D2, D3, D4, D8, D12, LZ});
    input.resize(BUFFER + 100000, 0);
    const std::vector<Block> expected = {
        {morvel::BLOCK_LZ, 0, BUFFER}, {morvel::BLOCK_LZ, BUFFER, 100000}, {morvel::BLOCK_END, BUFFER + 100000, 0}};
    EXPECT_EQ(roundTrip(input, {1, false}), expected);
    // The same input with analysis on is cut into many blocks.
    EXPECT_GT(roundTrip(input).size(), 8u);
}

TEST(Segmentation, RoundTripsWithEveryBlockType) {
    const Bytes input = assemble({LZ, LZ, STORED, X86, X86, D1, D2, AGAIN, D3, D4, D8, D12, STORED, LZ}, 300);
    const std::set<uint32_t> allTypes = {2, 3, 4, 9, 11, 12, 13, 14, 18, 22};
    for (uint32_t level : {0u, 1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_EQ(typesOf(roundTrip(input, {level, true})), allTypes);
        EXPECT_EQ(typesOf(roundTrip(input, {level, false})), (std::set<uint32_t>{2, 9}));
    }
}

TEST(Segmentation, CorpusPiecesRoundTrip) {
    const auto corpus = morvel_test::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << morvel_test::corpusMissing();
    const struct {
        const char* file;
        size_t offset, length;
        uint32_t expectedType;  // a block type this data must produce with analysis on
    } pieces[] = {
        {"gdb-i386", 2000000, 1500000, morvel::BLOCK_X86},
        {"tuxi-44k-stereo.wav", 0, 1200000, morvel::BLOCK_DELTA + 4},
        {"reno_project-system-8k-mono.wav", 0, 900000, morvel::BLOCK_DELTA + 2},
        {"EveningGlow-2560x1600.ppm", 0, 1200000, morvel::BLOCK_DELTA + 3},
        {"Shell-5120x2880.jpg", 0, 400000, morvel::BLOCK_STORED},
    };
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.file);
        Bytes data = morvel_test::readFile(corpus / p.file);
        ASSERT_GE(data.size(), p.offset + p.length);
        data = Bytes(data.begin() + long(p.offset), data.begin() + long(p.offset + p.length));
        for (uint32_t level : {0u, 1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            EXPECT_EQ(typesOf(roundTrip(data, {level, true})).count(p.expectedType), 1u);
            roundTrip(data, {level, false});
        }
    }
}

}  // namespace
