// x86 branch transform: the worked encodings, the inverse, and agreement with the 8-byte
// delay line whose net effect the in-place transform reproduces.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "blocks/x86_transform.h"
#include "datagen.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(Bytes b) {
    morvel::x86Encode(b.data(), uint32_t(b.size()));
    return b;
}

Bytes decoded(Bytes b) {
    morvel::x86Decode(b.data(), uint32_t(b.size()));
    return b;
}

// The delay-line formulation: output lags input by 8 bytes, and an operand is rewritten while
// it sits in the newest four slots, just before the byte after it is pushed.
struct DelayLine {
    uint32_t delayHigh = 0, delayLow = 0, bytesSeen = 0, nextCheck = 5;
    uint8_t validMask = 0xFF;

    bool push(uint8_t x, uint8_t& out) {
        const bool has = (validMask & 0x80) == 0;
        out = uint8_t(delayLow);
        ++bytesSeen;
        delayLow = (delayLow >> 8) | (delayHigh << 24);
        delayHigh = (delayHigh >> 8) | (uint32_t(x) << 24);
        validMask = uint8_t(validMask << 1);
        return has;
    }
    bool opcodeDue() const { return bytesSeen >= nextCheck && (delayLow & 0xFE000000u) == 0xE8000000u; }
    bool encodeStep(uint8_t x, uint8_t& out) {
        const uint32_t c = bytesSeen;
        if (opcodeDue()) {
            nextCheck = c + 4;
            const uint32_t r = delayHigh;
            if (r + 0x1000000u < 0x2000000u) {
                const uint32_t y = (r + 0x1000000u + c) & 0x1FFFFFFu;
                delayHigh = (((y >> 17) & 0xFF) | ((y >> 9) & 0xFF) << 8 | ((y >> 1) & 0xFF) << 16 | (y & 1) << 24) -
                            0x1000000u;
            }
        }
        return push(x, out);
    }
    bool decodeStep(uint8_t x, uint8_t& out) {
        const uint32_t c = bytesSeen;
        if (opcodeDue()) {
            nextCheck = c + 4;
            const uint32_t y = delayHigh + 0x1000000u;
            if (y < 0x2000000u) {
                const uint32_t z = (y & 0xFF) << 17 | ((y >> 8) & 0xFF) << 9 | ((y >> 16) & 0xFF) << 1 | (y >> 24);
                delayHigh = ((z - c) & 0x1FFFFFFu) - 0x1000000u;
            }
        }
        return push(x, out);
    }
    void shiftEmpty() {
        delayLow = (delayLow >> 8) | (delayHigh << 24);
        delayHigh >>= 8;
        ++bytesSeen;
        validMask = uint8_t((validMask << 1) | 1);
    }
    bool drain(uint8_t& out) {
        if (validMask == 0xFF) return false;
        while (validMask & 0x80) shiftEmpty();
        out = uint8_t(delayLow);
        shiftEmpty();
        return true;
    }
};

Bytes throughDelayLine(const Bytes& in, bool encode) {
    DelayLine line;
    Bytes out;
    uint8_t b;
    for (uint8_t x : in)
        if (encode ? line.encodeStep(x, b) : line.decodeStep(x, b)) out.push_back(b);
    while (line.drain(b)) out.push_back(b);
    return out;
}

// Bytes dense in branch opcodes and in 0x00 / 0xFF, so that most operands are tested and
// many are converted, including overlapping candidates.
Bytes branchHeavy(size_t n, uint32_t seed) {
    static const uint8_t alphabet[] = {0xE8, 0xE9, 0x00, 0xFF, 0x00, 0xFF, 0x90, 0x8B, 0x01, 0xFE};
    morvel_datagen::Rng r{seed};
    Bytes b(n);
    for (auto& x : b) x = r.below(3) == 0 ? uint8_t(r.next()) : alphabet[r.below(sizeof alphabet)];
    return b;
}

TEST(X86Transform, WorkedEncodings) {
    const struct {
        Bytes in, out;
    } cases[] = {
        {{0x90, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90}, {0x90, 0xE8, 0x80, 0x00, 0x0B, 0xFF, 0x90, 0x90}},
        {{0xE8, 0x00, 0x00, 0x00, 0x00, 0x90}, {0xE8, 0x80, 0x00, 0x02, 0x00, 0x90}},
        // The operand ends on the block's last byte: never converted.
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, {0xE8, 0x00, 0x00, 0x00, 0x00}},
        // A tested but unconverted operand (top byte 0xE8) hands its last byte to the next test.
        {{0xE8, 0x11, 0x22, 0x33, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90},
         {0xE8, 0x11, 0x22, 0x33, 0xE8, 0x80, 0x00, 0x04, 0x00, 0x90, 0x90}},
        // Opcode bytes inside a tested operand are not examined; JMP converts like CALL.
        {{0xE8, 0xE8, 0xE8, 0xE8, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90},
         {0xE8, 0xF4, 0x74, 0x76, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {{0xE9, 0xFF, 0xFF, 0xFF, 0xFF, 0x90}, {0xE9, 0x80, 0x00, 0x02, 0xFF, 0x90}},
        // Neither 0x00 nor 0xFF on top: unchanged.
        {{0xE8, 0x00, 0x00, 0x00, 0x01, 0x90, 0x90}, {0xE8, 0x00, 0x00, 0x00, 0x01, 0x90, 0x90}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(decoded(c.out), c.in) << testing::PrintToString(c.out);
    }
}

TEST(X86Transform, BlocksUnderSixBytesAreUnchanged) {
    for (uint32_t n = 0; n < 6; ++n)
        for (uint32_t seed = 0; seed < 200; ++seed) {
            const Bytes b = branchHeavy(n, seed);
            EXPECT_EQ(encoded(b), b);
            EXPECT_EQ(decoded(b), b);
        }
}

TEST(X86Transform, MatchesTheDelayLineAndInvertsOnAnyLength) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
    for (size_t n : {255u, 1000u, 8191u, 8192u, 65539u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (uint32_t kind = 0; kind < 3; ++kind) {
            const uint32_t seed = uint32_t(n * 3 + kind);
            Bytes in;
            if (kind == 0) in = branchHeavy(n, seed);
            if (kind == 1) in = morvel_datagen::x86(n, seed);
            if (kind == 2) in = morvel_datagen::random(n, seed);
            const Bytes enc = encoded(in);
            ASSERT_EQ(enc, throughDelayLine(in, true)) << "encode, length " << n << ", kind " << kind;
            ASSERT_EQ(decoded(enc), in) << "length " << n << ", kind " << kind;
            // Decoding is also defined on bytes that no encoder wrote.
            ASSERT_EQ(decoded(in), throughDelayLine(in, false)) << "decode, length " << n << ", kind " << kind;
        }
    }
}

TEST(X86Transform, CallsToOneTargetBecomeOneString) {
    // The point of the transform: displacements to one address from different places turn
    // into equal operand bytes.
    Bytes code(64, 0x90);
    const uint32_t target = 40;
    for (uint32_t at : {0u, 10u, 20u}) {
        const uint32_t rel = target - (at + 5);
        code[at] = 0xE8;
        for (int i = 0; i < 4; ++i) code[at + 1 + i] = uint8_t(rel >> (8 * i));
    }
    const Bytes enc = encoded(code);
    for (uint32_t at : {10u, 20u})
        EXPECT_TRUE(std::equal(enc.begin() + at + 1, enc.begin() + at + 5, enc.begin() + 1)) << at;
}

}  // namespace
