// The LZ block decoder on hand-made streams: packets written with the symbol model's encode
// operations into an in-memory coder, then decoded with decodeLzBlock on a decoder-mode
// engine with a chosen window size. Covers the source rules, ring wraps with the output
// copied in order, and every way a damaged stream must be refused without touching memory
// outside the window or the output buffer (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "coder/range_coder.h"
#include "coder_rig.h"
#include "coder/symbol_model.h"
#include "container/container.h"
#include "lz/lz_decoder.h"
#include "lz/lz_engine.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t OUTPUT_CAPACITY = 1048576;

using morvel_test::MemoryStreams;

// Writes packets as an encoder would, setting literalContext after copies as the parser does
// (the caller names the last byte each copy produces).
struct StreamWriter : morvel_test::EncoderRig {
    void literal(uint8_t b) { encodeLiteral(model, b); }
    void literals(const Bytes& bytes) {
        for (uint8_t b : bytes) literal(b);
    }
    void match(uint32_t lengthCode, uint32_t distance, uint8_t last) {
        encodeMatch(model, lengthCode, distance);
        model.literalContext = last >> 5;
    }
    void rep(uint32_t index, uint32_t lengthCode, uint8_t last) {
        encodeRepMatch(model, index, lengthCode);
        model.literalContext = last >> 5;
    }
    void shortRep(uint8_t last) {
        encodeShortRep(model);
        model.literalContext = last >> 5;
    }
    void end() { encodeEndOfBlock(model); }
};

struct BlockDecoder : morvel_test::DecoderRig {
    LzEngine lz;
    Bytes output = Bytes(OUTPUT_CAPACITY, 0xEE);
    uint32_t count = 777;
    BlockDecoder(const MemoryStreams& from, uint32_t windowSize) : DecoderRig(from) {
        lz.model = &model;
        EXPECT_TRUE(initLzEngine(lz, 1, windowSize, true));
    }
    ~BlockDecoder() { releaseLzEngine(lz); }
    BlockDecoder(const BlockDecoder&) = delete;
    int decode() { return decodeLzBlock(lz, output.data(), OUTPUT_CAPACITY, count); }
    Bytes decoded() const { return Bytes(output.begin(), output.begin() + count); }
};

Bytes sequence(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 29 + (i >> 3)) & 0xFF);
    return b;
}

TEST(LzDecoder, MarkerAloneDecodesToNothingAndChangesNothing) {
    StreamWriter w;
    w.end();
    w.finish();
    BlockDecoder d(w.streams, 1000);
    const Bytes earlier = sequence(300, 1);
    feedWindow(d.lz, earlier.data(), 300);
    const uint32_t rep[4] = {1, 2, 3, 4};
    std::copy(rep, rep + 4, d.lz.repDist);
    ASSERT_EQ(d.decode(), 0);
    EXPECT_EQ(d.count, 0u);
    EXPECT_EQ(d.lz.pos, 300u);
    EXPECT_TRUE(std::equal(rep, rep + 4, d.lz.repDist));
    EXPECT_EQ(d.output[0], 0xEE);
    EXPECT_EQ(std::memcmp(d.lz.window, earlier.data(), 300), 0);
    EXPECT_EQ(d.lz.window[300], 0);
}

TEST(LzDecoder, CopiesFollowTheSourceRules) {
    // Distance 1 repeats one byte; a source overlapping the destination repeats what was
    // just written.
    {
        StreamWriter w;
        w.literal(0x41);
        w.match(8, 1, 0x41);
        w.literals({'x', 'y'});
        w.match(5, 2, 'y');  // xyxyxyxyx...
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 1000);
        ASSERT_EQ(d.decode(), 0);
        Bytes expected(11, 0x41);
        for (int i = 0; i < 9; ++i) expected.push_back(i % 2 ? 'y' : 'x');
        EXPECT_EQ(d.decoded(), expected);
    }
    // lengthCode 1 with a distance other than 256 is an ordinary 3-byte match; a new
    // distance equal to pos reads from position 0; a short repeat at the very first
    // position of a run reads the guard byte, 0.
    {
        StreamWriter w;
        w.shortRep(0);
        const Bytes lits = sequence(299, 2);
        w.literals(lits);
        w.match(1, 255, lits[299 - 255 + 1]);
        w.match(1, 303, lits[1]);  // pos 303 == distance: source 0
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 100000);
        ASSERT_EQ(d.decode(), 0);
        Bytes expected = {0};
        expected.insert(expected.end(), lits.begin(), lits.end());
        for (int i = 0; i < 3; ++i) expected.push_back(expected[300 - 255 + i]);
        for (int i = 0; i < 3; ++i) expected.push_back(expected[i]);
        EXPECT_EQ(d.decoded(), expected);
        EXPECT_EQ(d.lz.repDist[0], 303u);
        EXPECT_EQ(d.lz.repDist[1], 255u);
    }
    // A short repeat whose distance equals pos reads the guard byte, 0.
    {
        StreamWriter w;
        w.literals({1, 2});
        w.match(1, 5, 0);  // source 997 (zeros of the previous pass), pos 5
        w.shortRep(0);
        w.literal(9);
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 1000);
        ASSERT_EQ(d.decode(), 0);
        EXPECT_EQ(d.decoded(), Bytes({1, 2, 0, 0, 0, 0, 9}));
    }
    // A new distance from windowSize to pos + windowSize names the position of that distance
    // less windowSize.
    {
        StreamWriter w;
        const Bytes lits = sequence(10, 3);
        w.literals(lits);
        w.match(3, 105, lits[9]);  // pos 10, source 5, 5 bytes
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 100);
        ASSERT_EQ(d.decode(), 0);
        Bytes expected = lits;
        expected.insert(expected.end(), lits.begin() + 5, lits.end());
        EXPECT_EQ(d.decoded(), expected);
    }
}

// Copies are made of whole words where source and destination are far enough apart: every
// distance near a word's width, behind the destination and ahead of it (in the previous
// pass), every short length and some long ones, some copies ending at the ring's end, must
// give the bytes of a byte-by-byte copy and leave every byte after the copy as it was.
TEST(LzDecoder, CopiesOfNearDistancesMatchAByteByByteCopy) {
    constexpr uint32_t W = 1024;
    Bytes ref = sequence(W, 11);  // the window as a byte-by-byte decoder has it
    uint32_t pos = 0;
    Bytes expected;
    StreamWriter w;
    auto literal = [&](uint8_t b) {
        w.literal(b);
        ref[pos] = b;
        expected.push_back(b);
        pos = (pos + 1) % W;
    };
    auto copy = [&](uint32_t distance, uint32_t length) {
        const uint32_t src = distance <= pos ? pos - distance : pos - distance + W;
        for (uint32_t i = 0; i < length; ++i) {
            ref[pos + i] = ref[src + i];
            expected.push_back(ref[pos + i]);
        }
        pos += length;
        w.match(length - 2, distance, ref[pos - 1]);
        pos %= W;
    };
    const uint32_t lengths[] = {3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 100};
    uint32_t k = 0;
    for (uint32_t gap = 1; gap <= 40; ++gap) {
        for (bool ahead : {false, true}) {
            for (uint32_t length : lengths) {
                if (ahead && length < 5) continue;  // lengths 3 and 4 reach back 1535 bytes at most
                // Every third copy (or its source, when ahead) ends exactly at the ring's
                // end; any other that would cross it starts after it, as the encoder's
                // pieces do. A source behind stays in the same pass.
                const bool atEnd = ++k % 3 == 0;
                const uint32_t room = ahead ? length + gap : length;
                const uint32_t target = W - room;
                if (atEnd ? pos > target : pos + room > W)
                    while (pos != 0) literal(uint8_t(k * 7 + pos));
                while (atEnd ? pos != target : !ahead && pos < gap) literal(uint8_t(k + pos));
                copy(ahead ? W - gap : gap, length);
            }
        }
    }
    w.end();
    w.finish();
    BlockDecoder d(w.streams, W);
    const Bytes earlier = sequence(W, 11);
    feedWindow(d.lz, earlier.data(), W);
    ASSERT_EQ(d.decode(), 0);
    EXPECT_EQ(d.decoded(), expected);
    EXPECT_EQ(Bytes(d.lz.window, d.lz.window + W), ref);
}

TEST(LzDecoder, RepeatDistancesMirrorTheParser) {
    StreamWriter w;
    const Bytes lits = sequence(64, 4);
    w.literals(lits);
    // A plain model of the bytes: every copy reads `distance` back in what came before.
    Bytes expected = lits;
    auto copy = [&](uint32_t distance, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
        return expected.back();
    };
    for (uint32_t d : {10u, 20u, 30u, 40u}) {
        const uint8_t last = copy(d, 5);
        w.match(3, d, last);
    }
    // repDist (40, 30, 20, 10); index 2 moves 20 to the front, then index 3 moves 10.
    w.rep(2, 4, copy(20, 6));
    w.rep(3, 1, copy(10, 3));
    w.shortRep(copy(10, 1));
    w.rep(0, 7, copy(10, 9));
    w.end();
    w.finish();
    BlockDecoder d(w.streams, 5000);
    ASSERT_EQ(d.decode(), 0);
    EXPECT_EQ(d.decoded(), expected);
    const uint32_t want[4] = {10, 20, 40, 30};
    EXPECT_TRUE(std::equal(want, want + 4, d.lz.repDist));
}

TEST(LzDecoder, BlockAcrossTheRingsEndIsCopiedOutInOrder) {
    // Starts 100 bytes before the end of a 1000-byte ring and decodes to 300 bytes: 100
    // literals up to the end (the last makes pos wrap at once), 150 literals, and a match
    // whose source lies in the first stretch.
    constexpr uint32_t W = 1000;
    const Bytes first = sequence(250, 5);
    StreamWriter w;
    w.literals(first);
    w.match(48, 200, first[99]);  // at pos 150: source 950 = the block's bytes 50..99
    w.end();
    w.finish();
    BlockDecoder d(w.streams, W);
    const Bytes earlier = sequence(900, 6);
    feedWindow(d.lz, earlier.data(), 900);
    ASSERT_EQ(d.decode(), 0);
    Bytes expected = first;
    expected.insert(expected.end(), first.begin() + 50, first.begin() + 100);
    ASSERT_EQ(d.count, 300u);
    EXPECT_EQ(d.decoded(), expected);
    EXPECT_EQ(d.lz.pos, 200u);
    EXPECT_EQ(std::memcmp(d.lz.window + 900, expected.data(), 100), 0);
    EXPECT_EQ(std::memcmp(d.lz.window, expected.data() + 100, 200), 0);
    EXPECT_EQ(d.output[300], 0xEE);
}

TEST(LzDecoder, BlockEndingAtTheRingsEndOrWrappingSeveralTimes) {
    {
        StreamWriter w;
        const Bytes lits = sequence(100, 7);
        w.literals(lits);
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 1000);
        d.lz.pos = 900;
        ASSERT_EQ(d.decode(), 0);
        EXPECT_EQ(d.decoded(), lits);
        EXPECT_EQ(d.lz.pos, 0u);
    }
    {
        // 1000 bytes through a 300-byte ring: copies cut at the ring's end as an encoder
        // cuts its pieces.
        StreamWriter w;
        Bytes expected;
        const Bytes lits = sequence(40, 8);
        for (int pass = 0; pass < 4; ++pass) {
            w.literals(lits);
            expected.insert(expected.end(), lits.begin(), lits.end());
            const uint32_t length = pass < 3 ? 260 : 60;  // up to the ring's end, then the rest
            w.match(length - 2, 40, lits[(length - 1) % 40]);
            for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - 40]);
        }
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 300);
        ASSERT_EQ(d.decode(), 0);
        EXPECT_EQ(d.decoded(), expected);
        EXPECT_EQ(d.lz.pos, 100u);
    }
}

TEST(LzDecoder, BlockOfExactlyTheOutputBufferAndOneByteMore) {
    // One literal and long matches at distance 1; the window is large enough that only
    // the output buffer limits the block.
    for (const uint32_t extra : {0u, 1u}) {
        StreamWriter w;
        w.literal('A');
        uint32_t total = 1;
        while (total + 65697 <= OUTPUT_CAPACITY) {
            w.match(MAX_LENGTH_CODE, 1, 'A');
            total += 65697;
        }
        const uint32_t rest = OUTPUT_CAPACITY - total + extra;
        w.match(rest - 2, 1, 'A');
        w.end();
        w.finish();
        BlockDecoder d(w.streams, 2 * OUTPUT_CAPACITY);
        if (extra == 0) {
            ASSERT_EQ(d.decode(), 0);
            ASSERT_EQ(d.count, OUTPUT_CAPACITY);
            EXPECT_EQ(std::count(d.output.begin(), d.output.end(), 'A'), OUTPUT_CAPACITY);
        } else {
            EXPECT_EQ(d.decode(), ERR_DAMAGED_INPUT);
            EXPECT_EQ(d.count, 777u);
        }
    }
    // Sixteen matches of 65,697 bytes: far beyond the buffer.
    StreamWriter w;
    w.literal('A');
    for (int i = 0; i < 16; ++i) w.match(MAX_LENGTH_CODE, 1, 'A');
    w.end();
    w.finish();
    BlockDecoder d(w.streams, 2 * OUTPUT_CAPACITY);
    EXPECT_EQ(d.decode(), ERR_DAMAGED_INPUT);
    EXPECT_EQ(d.count, 777u);
}

struct DamagedCase {
    const char* name;
    uint32_t windowSize;
    uint32_t fed;  // bytes fed into the window before the block
    std::function<void(StreamWriter&)> write;
};

TEST(LzDecoder, DamagedBlocksAreRefused) {
    const DamagedCase cases[] = {
        {"new distance beyond pos + windowSize", 100, 10, [](StreamWriter& w) { w.match(3, 200, 0); }},
        // s = 2 - 103 + 100 = 0xFFFFFFFF; s + 5 would wrap to 4 in 32 bits.
        {"new distance whose source wraps 32 bits", 100, 0,
         [](StreamWriter& w) {
             w.literals({1, 2});
             w.match(3, 103, 0);
         }},
        // A new distance reaching into the previous pass (zeros) makes repDist[0] = pos.
        {"repeat distance equal to pos (source at windowSize)", 1000, 0,
         [](StreamWriter& w) {
             w.literals({1, 2});
             w.match(1, 5, 0);  // source 997, pos 5
             w.rep(0, 1, 0);
         }},
        {"copy past the ring's end", 100, 98, [](StreamWriter& w) { w.match(3, 10, 0); }},
        {"repeat copy past the ring's end", 100, 90,
         [](StreamWriter& w) {
             w.literals({1, 2, 3, 4, 5, 6, 7});
             w.rep(0, 2, 0);  // repDist 0 names pos itself (97): 4 bytes to 101
         }},
        // After a new distance of 190 was accepted at pos 95 (source 5), pos wraps to 0 and
        // that distance names no position at all.
        {"short repeat from outside the window's storage", 100, 95,
         [](StreamWriter& w) {
             w.match(3, 190, 0);
             w.shortRep(0);
         }},
        {"repeat match from outside the window's storage", 100, 95,
         [](StreamWriter& w) {
             w.match(3, 190, 0);
             w.rep(0, 1, 0);
         }},
        {"stream that ends without a marker", 1000, 0, [](StreamWriter& w) { w.literals(sequence(50, 9)); }},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        c.write(w);
        if (std::string(c.name) != "stream that ends without a marker") w.end();
        w.finish();
        BlockDecoder d(w.streams, c.windowSize);
        const Bytes earlier = sequence(c.fed, 10);
        feedWindow(d.lz, earlier.data(), c.fed);
        EXPECT_EQ(d.decode(), ERR_DAMAGED_INPUT);
        EXPECT_EQ(d.count, 777u);
        EXPECT_LT(d.lz.pos, c.windowSize);
        for (uint32_t i = 0; i < WINDOW_GUARD_BYTES; ++i) EXPECT_EQ(d.lz.window[c.windowSize + i], 0);
    }
}

}  // namespace
