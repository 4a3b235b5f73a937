// The ultra parser's output read back by the run's own block decoder: small inputs, every
// rule that limits a packet (lengths allowed at each distance, the end marker's form, the
// ring's end, the 1 MB block), blocks of other types between LZ blocks, and prices that
// agree with the bytes written.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "coder/price.h"
#include "run/memory_codec.h"
#include "test_util.h"
#include "ultra_rig.h"

namespace {

using namespace morvel;
using morvel_test::PlannedBlock;
using morvel_test::UltraRig;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t MB = 1048576;

using morvel_datagen::random;

// Random bytes in which `unit` bytes recur exactly `distance` back, again and again, with
// random bytes between: the parser meets a candidate of that length at that distance only.
Bytes repeatsAt(size_t n, uint32_t unit, uint32_t distance, uint32_t seed) {
    Bytes b = random(n, seed);
    morvel_datagen::Rng rng{seed + 1};
    for (size_t p = distance; p + unit < n; p += distance + unit + 7 + rng.below(50)) std::memcpy(&b[p], &b[p - distance], unit);
    return b;
}

struct Case {
    std::string name;
    Bytes data;
    uint32_t windowSize;  // 0: the input's length
    std::vector<PlannedBlock> plan;  // applied to every buffer; empty: one LZ block each
};

// Codes the case buffer by buffer, decodes it and compares; returns the coded size.
uint64_t roundTrip(const Case& c) {
    const uint32_t window = c.windowSize ? c.windowSize : uint32_t(c.data.size());
    UltraRig rig(window);
    EXPECT_TRUE(rig.ok) << c.name;
    if (!rig.ok) return 0;
    for (size_t o = 0; o < c.data.size() || o == 0; o += MB) {
        const uint32_t n = uint32_t(std::min<size_t>(MB, c.data.size() - o));
        std::vector<PlannedBlock> plan;
        uint32_t used = 0;
        for (const PlannedBlock& b : c.plan) {
            const uint32_t len = std::min(b.length, n - used);
            plan.push_back({b.type, len});
            used += len;
        }
        if (!c.plan.empty() && used < n) plan.push_back({BLOCK_LZ, n - used});
        rig.code(c.data.data() + o, n, plan);
        if (c.data.empty()) break;
    }
    rig.finish();
    Bytes out;
    EXPECT_TRUE(morvel_test::decodeAll(rig.streams, window, out)) << c.name;
    EXPECT_TRUE(out == c.data) << c.name << ": decoded " << out.size() << " of " << c.data.size() << " bytes";
    return rig.size();
}

// The round trips through the block decoder, one test each; a case's bytes are made only by
// the test that runs it.
struct CaseMaker {
    const char* name;
    Case (*make)(const char* name);
};
void PrintTo(const CaseMaker& c, std::ostream* os) { *os << c.name; }

const CaseMaker ROUND_TRIPS[] = {
    {"empty", [](const char* n) { return Case{n, {}, 0, {}}; }},
    {"one byte", [](const char* n) { return Case{n, {0x41}, 0, {}}; }},
    {"three bytes", [](const char* n) { return Case{n, {1, 2, 3}, 0, {}}; }},
    {"zeros", [](const char* n) { return Case{n, Bytes(300000, 0), 0, {}}; }},
    {"text, a buffer and a part", [](const char* n) { return Case{n, morvel_datagen::text(MB + 12345, 7), 0, {}}; }},
    {"text and noise", [](const char* n) {
         Bytes mixed = morvel_datagen::text(600000, 3);
         const Bytes noise = random(200000, 5);
         mixed.insert(mixed.begin() + 250000, noise.begin(), noise.end());
         return Case{n, mixed, 0, {}};
     }},
    {"repeat of 500 KB", [](const char* n) {
         Bytes twice = random(700000, 9);
         twice.insert(twice.end(), twice.begin(), twice.begin() + 500000);  // a long match across buffers
         return Case{n, twice, 0, {}};
     }},
    // Text is parsed in long stretches that end only where the paths meet: passages of
    // text that recur whole, long enough to be taken at once and to cross those ends.
    {"text with recurring passages", [](const char* n) {
         Bytes b = morvel_datagen::text(700000, 41);
         for (size_t p = 20000; p + 900 < b.size(); p += 16000 + 37 * (p % 11))
             std::memcpy(&b[p], &b[p - 15000], 300 + p % 600);
         return Case{n, b, 0, {}};
     }},
    // Lengths 3 and 4 are coded only below distance 1536, and length 3 at distance 256
    // is the end marker: repeats right at those bounds.
    {"3 bytes at 255", [](const char* n) { return Case{n, repeatsAt(200000, 3, 255, 1), 0, {}}; }},
    {"3 bytes at 256", [](const char* n) { return Case{n, repeatsAt(200000, 3, 256, 2), 0, {}}; }},
    {"3 bytes at 257", [](const char* n) { return Case{n, repeatsAt(200000, 3, 257, 3), 0, {}}; }},
    {"4 bytes at 1535", [](const char* n) { return Case{n, repeatsAt(300000, 4, 1535, 4), 0, {}}; }},
    {"4 bytes at 1536", [](const char* n) { return Case{n, repeatsAt(300000, 4, 1536, 5), 0, {}}; }},
    {"5 bytes at 1536", [](const char* n) { return Case{n, repeatsAt(300000, 5, 1536, 6), 0, {}}; }},
    // The window wraps inside a buffer; buffers longer than the window.
    {"wrap inside a buffer",
     [](const char* n) { return Case{n, morvel_datagen::text(2 * MB + 999, 11), MB + 3 * 8192, {}}; }},
    {"wrap with repeats near the window's size", [](const char* n) {
         Bytes b = random(MB + 300000, 13);
         Bytes r(b.begin(), b.begin() + 900000);
         b.insert(b.end(), r.begin(), r.end());
         return Case{n, b, MB + 65536, {}};
     }},
    {"window smaller than a buffer",
     [](const char* n) { return Case{n, morvel_datagen::text(MB + 5000, 17), 262144, {}}; }},
    // Stored blocks between LZ blocks: later matches reach into stored bytes.
    {"stored between LZ", [](const char* n) {
         Bytes b = morvel_datagen::text(400000, 19);
         const Bytes r = random(100000, 21);
         std::copy(r.begin(), r.end(), b.begin() + 100000);
         std::copy(r.begin(), r.end(), b.begin() + 300000);
         return Case{n, b, 0, {{BLOCK_LZ, 100000}, {BLOCK_STORED, 100000}, {BLOCK_LZ, 150000}, {BLOCK_STORED, 7}}};
     }},
};

class UltraParserRoundTrip : public testing::TestWithParam<CaseMaker> {};

TEST_P(UltraParserRoundTrip, ThroughTheBlockDecoder) { roundTrip(GetParam().make(GetParam().name)); }

INSTANTIATE_TEST_SUITE_P(Cases, UltraParserRoundTrip, testing::ValuesIn(ROUND_TRIPS),
                         [](const testing::TestParamInfo<CaseMaker>& c) {
                             std::string name = c.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(UltraParser, SmallerThanTheGreedyParserAndDeterministic) {
    const Bytes text = morvel_datagen::text(MB + 100000, 23);
    const uint64_t a = roundTrip({"text", text, 0, {}});
    const uint64_t b = roundTrip({"text", text, 0, {}});
    EXPECT_EQ(a, b);

    std::vector<uint8_t> greedy;
    CompressOptions options;
    options.methodLevel = 4;
    options.analysisEnabled = false;
    ASSERT_EQ(compressBuffer(text.data(), text.size(), options, greedy), 0);
    EXPECT_LT(a, greedy.size());
}

// A segment's parse may find the next buffer's candidates on another thread while it codes
// one: that may not change a byte. Buffers of 64 KB with a stored block inside each; the
// ring holds all of them in one case, and only three in the other, where finding ahead
// must stop once the ring is full (the next buffer would land on bytes the current one
// can still reach).
TEST(UltraParser, CandidatesFoundAheadCodeTheSameBytes) {
    constexpr uint32_t BUFFER = 65536;
    const Bytes data = morvel_datagen::mixed(9 * BUFFER + 777, 43);
    const std::vector<PlannedBlock> plan = {{BLOCK_LZ, 20000}, {BLOCK_STORED, 3000}, {BLOCK_LZ, BUFFER}};
    for (const uint32_t window : {uint32_t(data.size()), 3 * BUFFER}) {
        SCOPED_TRACE(window);
        auto codeAll = [&](bool findAhead, uint32_t& aheadTaken) {
            UltraRig rig(window);
            EXPECT_TRUE(rig.ok);
            for (size_t o = 0; o < data.size(); o += BUFFER) {
                const uint32_t n = uint32_t(std::min<size_t>(BUFFER, data.size() - o));
                std::vector<PlannedBlock> p;
                uint32_t used = 0;
                for (const PlannedBlock& b : plan) {
                    p.push_back({b.type, std::min(b.length, n - used)});
                    used += p.back().length;
                }
                const size_t next = o + n;
                const bool ahead = findAhead && next < data.size();
                const uint32_t m = ahead ? uint32_t(std::min<size_t>(BUFFER, data.size() - next)) : 0;
                if (rig.code(data.data() + o, n, p, ahead ? data.data() + next : nullptr, m)) ++aheadTaken;
            }
            rig.finish();
            Bytes out;
            EXPECT_TRUE(morvel_test::decodeAll(rig.streams, window, out));
            EXPECT_TRUE(out == data);
            Bytes all;
            for (const auto& c : rig.streams.range) all.insert(all.end(), c.begin(), c.end());
            for (const auto& c : rig.streams.bits) all.insert(all.end(), c.begin(), c.end());
            return all;
        };
        uint32_t taken = 0;
        const Bytes plain = codeAll(false, taken);
        EXPECT_TRUE(codeAll(true, taken) == plain);
        // Ahead for every buffer but the first in the wide ring; in the small one, only
        // until the third.
        EXPECT_EQ(taken, window == data.size() ? 9u : 2u);
    }
}

// History given to a finder that already holds bytes cannot go in as one sorted tree; it is
// entered position by position instead. Its matches must still be found (the bytes after it
// repeat it, so they cost a fraction of their length) and decode: here the decoder gets
// the history as a stored block, where a segment's history would be coded by the segment
// before.
TEST(UltraParser, HistoryAfterCodedBytesIsEnteredOneByOne) {
    const Bytes first = morvel_datagen::mixed(40000, 51);
    const Bytes history = morvel_datagen::text(60000, 52);
    Bytes repeat(history.begin() + 1000, history.begin() + 51000);
    for (size_t i = 0; i < repeat.size(); i += 997) repeat[i] ^= 0x20;
    const uint32_t window = 1u << 20;
    const auto codeAll = [&](bool withRepeat, Bytes& out) {
        UltraRig rig(window);
        EXPECT_TRUE(rig.ok);
        rig.code(first.data(), uint32_t(first.size()));
        writeRawBits(rig.enc.coder, BLOCK_STORED, BLOCK_TYPE_BITS);
        encodeStoredBlock(rig.enc.model, history.data(), uint32_t(history.size()));
        EXPECT_TRUE(ultraPrime(rig.parser, history.data(), uint32_t(history.size())));
        if (withRepeat) rig.code(repeat.data(), uint32_t(repeat.size()));
        rig.finish();
        EXPECT_TRUE(morvel_test::decodeAll(rig.streams, window, out));
        return rig.size();
    };
    Bytes out, all = first;
    const uint64_t without = codeAll(false, out);
    out.clear();
    const uint64_t with = codeAll(true, out);
    EXPECT_LT(with - without, repeat.size() / 10);
    all.insert(all.end(), history.begin(), history.end());
    all.insert(all.end(), repeat.begin(), repeat.end());
    EXPECT_TRUE(out == all);
}

TEST(UltraParser, PricesAgreeWithTheBytesWritten) {
    for (const Bytes& data : {morvel_datagen::text(MB, 29), repeatsAt(MB, 6, 3000, 31)}) {
        UltraRig rig(uint32_t(data.size()));
        ASSERT_TRUE(rig.ok);
        const uint64_t wholeAsOne = ultraBeginBuffer(rig.parser, data.data(), uint32_t(data.size()))
                                        ? ultraPriceLz(rig.parser, 0, uint32_t(data.size()))
                                        : 0;
        // Pricing changes nothing: the same range priced again costs the same.
        EXPECT_EQ(ultraPriceLz(rig.parser, 0, uint32_t(data.size())), wholeAsOne);
        writeRawBits(rig.enc.coder, BLOCK_LZ, BLOCK_TYPE_BITS);
        ultraEncodeLz(rig.parser, 0, uint32_t(data.size()));
        rig.finish();
        const double pricedBytes = double(wholeAsOne) / PRICE_ONE_BIT / 8;
        EXPECT_NEAR(pricedBytes, double(rig.size()), 0.01 * double(rig.size()) + 64);

        // With no history before the bytes, the local estimate sees what the finder sees.
        const double estimate = double(ultraEstimateLz(rig.parser, data.data(), uint32_t(data.size())));
        EXPECT_NEAR(estimate, double(wholeAsOne), 0.05 * double(wholeAsOne));
    }
}

TEST(UltraParser, CorpusFilesRoundTrip) {
    const auto dir = morvel_test::corpusDir();
    if (dir.empty()) GTEST_SKIP() << "MORVEL_CORPUS_DIR not set";
    for (const char* name : {"kjv.txt", "proj.db"}) {
        Bytes data = morvel_test::readFile(dir / name);
        if (data.empty()) GTEST_SKIP() << name << " not in the corpus";
        data.resize(std::min<size_t>(data.size(), 2 * MB));
        roundTrip({name, data, 0, {}});
    }
}

}  // namespace
