// Stride delta transform: the worked examples, the inverse for every stride the decoder
// accepts, and reuse of the scratch buffer across blocks of different lengths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "blocks/delta.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Scratch {
    morvel::DeltaScratch s;
    ~Scratch() { morvel::releaseDeltaScratch(s); }
};

TEST(Delta, WorkedExamples) {
    const struct {
        uint32_t stride;
        Bytes in, out;
    } cases[] = {
        {1, {10, 20, 30, 40, 50, 60}, {10, 10, 10, 10, 10, 10}},
        // Phases 10 30 50 | 20 40 60; the first byte of a phase is relative to the last of the
        // phase before (20 - 50 wraps to 226).
        {2, {10, 20, 30, 40, 50, 60}, {10, 20, 20, 226, 20, 20}},
        {3, {10, 20, 30, 40, 50, 60}, {10, 30, 236, 30, 236, 30}},
        // A stride beyond the block: empty phases, still n bytes out.
        {8, {5, 7, 9}, {5, 2, 2}},
        {1, {200}, {200}},
        {4, {}, {}},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        Bytes b = c.in;
        ASSERT_TRUE(morvel::deltaEncode(scratch.s, b.data(), uint32_t(b.size()), c.stride));
        EXPECT_EQ(b, c.out) << "stride " << c.stride;
        ASSERT_TRUE(morvel::deltaDecode(scratch.s, b.data(), uint32_t(b.size()), c.stride));
        EXPECT_EQ(b, c.in) << "stride " << c.stride;
    }
}

TEST(Delta, InverseForEveryStrideAndLength) {
    // One scratch buffer for all blocks, as in a run: it must serve shorter blocks after
    // longer ones and grow exactly to each new maximum.
    Scratch scratch;
    uint32_t maxSoFar = 0;
    std::mt19937 gen(5);
    for (uint32_t n : {1000u, 0u, 1u, 2u, 7u, 19u, 20u, 21u, 8192u, 333u, 65536u}) {
        Bytes in(n);
        for (auto& b : in) b = uint8_t(gen());
        for (uint32_t stride = 1; stride <= 20; ++stride) {
            Bytes b = in;
            ASSERT_TRUE(morvel::deltaEncode(scratch.s, b.data(), n, stride));
            if (n > 0) {
                EXPECT_EQ(b[0], in[0]) << "the first byte is taken relative to 0";
            }
            ASSERT_TRUE(morvel::deltaDecode(scratch.s, b.data(), n, stride));
            ASSERT_EQ(b, in) << "length " << n << ", stride " << stride;
        }
        if (n > maxSoFar) maxSoFar = n;
        EXPECT_EQ(scratch.s.capacity, maxSoFar);
    }
}

TEST(Delta, MatchingStrideTurnsChannelsIntoConstants) {
    // Interleaved ramps with slopes 1, 2, 3, 4: stride 4 leaves each phase a run of its slope
    // after the first byte, which is what makes such data cheap for the order-1 coder.
    Bytes b(400);
    for (uint32_t p = 0; p < b.size(); ++p) b[p] = uint8_t((p / 4) * (p % 4 + 1) + 50 * (p % 4));
    Scratch scratch;
    ASSERT_TRUE(morvel::deltaEncode(scratch.s, b.data(), uint32_t(b.size()), 4));
    for (uint32_t phase = 0; phase < 4; ++phase)
        for (uint32_t i = 1; i < 100; ++i) ASSERT_EQ(b[phase * 100 + i], phase + 1) << phase << " " << i;
}

}  // namespace
