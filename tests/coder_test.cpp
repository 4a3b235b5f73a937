// Dual-stream coder: probability bounds, byte settlement with carry, raw bit packing, the
// chunk hand-over at the end of a run, and encode/decode round trips with tiny buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "coder/byte_order.h"
#include "coder/range_coder.h"

namespace {

using morvel::DualStreamCoder;
using morvel::Probability;
using Bytes = std::vector<uint8_t>;

// One chunk as the coder handed it over, in hand-over order across both streams.
struct Chunk {
    bool range;
    Bytes data;
};

struct ChunkLog {
    std::vector<Chunk> chunks;
    // Decoder side: the next chunk of each stream to hand back.
    size_t nextRange = 0, nextBit = 0;
    bool overrun = false;

    Bytes stream(bool range) const {
        Bytes all;
        for (const Chunk& c : chunks)
            if (c.range == range) all.insert(all.end(), c.data.begin(), c.data.end());
        return all;
    }
    std::vector<size_t> lengths() const {
        std::vector<size_t> out;
        for (const Chunk& c : chunks) out.push_back(c.data.size());
        return out;
    }
};

void recordRange(void* store, const uint8_t* data, uint32_t count) {
    static_cast<ChunkLog*>(store)->chunks.push_back({true, Bytes(data, data + count)});
}
void recordBit(void* store, const uint8_t* data, uint32_t count) {
    static_cast<ChunkLog*>(store)->chunks.push_back({false, Bytes(data, data + count)});
}

bool replay(ChunkLog& log, size_t& next, bool range, uint8_t* data, uint32_t* countOut) {
    while (next < log.chunks.size() && log.chunks[next].range != range) ++next;
    if (next == log.chunks.size()) {
        log.overrun = true;  // a decoder must never ask past the last chunk of a stream
        return false;
    }
    const Bytes& d = log.chunks[next++].data;
    std::copy(d.begin(), d.end(), data);
    *countOut = uint32_t(d.size());
    return true;
}
bool replayRange(void* store, uint8_t* data, uint32_t* countOut) {
    ChunkLog& log = *static_cast<ChunkLog*>(store);
    return replay(log, log.nextRange, true, data, countOut);
}
bool replayBit(void* store, uint8_t* data, uint32_t* countOut) {
    ChunkLog& log = *static_cast<ChunkLog*>(store);
    return replay(log, log.nextBit, false, data, countOut);
}

// An encoder whose chunks go into `log`, with buffers of `capacity` bytes.
struct Encoder {
    ChunkLog log;
    Bytes rangeBuf, bitBuf;
    DualStreamCoder c;
    explicit Encoder(uint32_t capacity) : rangeBuf(capacity), bitBuf(capacity) {
        c.writeRangeChunk = recordRange;
        c.writeBitChunk = recordBit;
        c.chunkStore = &log;
        morvel::initEncoder(c, rangeBuf.data(), bitBuf.data(), capacity);
    }
};

// A decoder reading back the chunks of `log`; buffers sized for its largest chunk.
struct Decoder {
    Bytes rangeBuf, bitBuf;
    DualStreamCoder c;
    explicit Decoder(ChunkLog& log) {
        size_t largest = 0;
        for (const Chunk& ch : log.chunks) largest = std::max(largest, ch.data.size());
        rangeBuf.resize(largest);
        bitBuf.resize(largest);
        c.readRangeChunk = replayRange;
        c.readBitChunk = replayBit;
        c.chunkStore = &log;
        morvel::initDecoder(c, rangeBuf.data(), bitBuf.data());
    }
};

TEST(DualStreamCoder, ProbabilitiesMoveByOneThirtySecondAndStayWithinBounds) {
    struct Case {
        Probability before;
        uint32_t bit;
        Probability after;
    } cases[] = {{2048, 1, 2111}, {2048, 0, 1984}, {4064, 1, 4064}, {31, 0, 31}, {4064, 0, 3937}, {31, 1, 158}};
    for (const Case& k : cases) {
        Encoder e(64);
        Probability p = k.before;
        morvel::encodeBit(e.c, p, k.bit);
        EXPECT_EQ(p, k.after) << "from " << k.before << " coding " << k.bit;
    }
    // Long runs of one bit value settle exactly on the bounds.
    Encoder e(1 << 16);
    Probability up = morvel::PROB_INIT, down = morvel::PROB_INIT;
    for (int i = 0; i < 2000; ++i) {
        morvel::encodeBit(e.c, up, 1);
        morvel::encodeBit(e.c, down, 0);
        ASSERT_LE(up, 4064u);
        ASSERT_GE(down, 31u);
    }
    EXPECT_EQ(up, 4064u);
    EXPECT_EQ(down, 31u);
}

TEST(DualStreamCoder, ShiftLowSettlesHeldBackBytesWithAndWithoutCarry) {
    struct Case {
        const char* what;
        uint64_t low;
        Bytes out;             // bytes put to RangeStream by this shiftLow
        uint8_t cacheAfter;
        uint64_t cacheSizeAfter;
        uint64_t lowAfter;
    } cases[] = {
        // Cache byte 0x12 with three held-back 0xFF bytes behind it.
        {"carry", (1ull << 32) | 0x00345678, {0x13, 0x00, 0x00, 0x00}, 0x00, 1, 0x34567800},
        {"carry, top byte 0xFF", (1ull << 32) | 0xFFABCDEF, {0x13, 0x00, 0x00, 0x00}, 0xFF, 1, 0xABCDEF00},
        {"no carry", 0x7E345678, {0x12, 0xFF, 0xFF, 0xFF}, 0x7E, 1, 0x34567800},
        {"undecided 0xFF", 0xFF345678, {}, 0x12, 5, 0x34567800},
    };
    for (const Case& k : cases) {
        Encoder e(64);
        e.c.cache = 0x12;
        e.c.cacheSize = 4;
        e.c.low = k.low;
        morvel::shiftLow(e.c);
        EXPECT_EQ(Bytes(e.rangeBuf.begin(), e.rangeBuf.begin() + e.c.rangeBytes), k.out) << k.what;
        EXPECT_EQ(e.c.cache, k.cacheAfter) << k.what;
        EXPECT_EQ(e.c.cacheSize, k.cacheSizeAfter) << k.what;
        EXPECT_EQ(e.c.low, k.lowAfter) << k.what;
    }
}

TEST(DualStreamCoder, RawBitsArePackedLsbFirstAndEightPendingBitsWait) {
    Encoder e(64);
    morvel::writeRawBits(e.c, 0xA5, 8);
    EXPECT_EQ(e.c.bitBytes, 0u) << "a completed byte waits for a further bit";
    EXPECT_EQ(e.c.bitCount, 8u);
    morvel::writeRawBits(e.c, 1, 1);
    ASSERT_EQ(e.c.bitBytes, 1u);
    EXPECT_EQ(e.bitBuf[0], 0xA5);
    EXPECT_EQ(e.c.bitCount, 1u);
    // 1 + 15 bits: one byte goes out, the second completed byte again stays pending.
    morvel::writeRawBits(e.c, 0x7FFF, 15);
    EXPECT_EQ(e.c.bitBytes, 2u);
    EXPECT_EQ(e.c.bitCount, 8u);
    morvel::flushCoder(e.c);
    EXPECT_EQ(e.log.stream(false), (Bytes{0xA5, 0xFF, 0xFF, 0x00}));
}

TEST(DualStreamCoder, WideFieldsGoAsLowSixteenBitsThenTheRest) {
    const uint32_t field = 0x0ABCDEF1;  // 28 bits
    Encoder e(64);
    morvel::writeRawBits(e.c, 0x15, 5);  // puts the field at an odd bit offset
    morvel::writeRawBits(e.c, field & 0xFFFF, 16);
    morvel::writeRawBits(e.c, field >> 16, 12);
    morvel::writeWideRawBits(e.c, field, 28);
    morvel::writeRawBits(e.c, 9, 5);
    morvel::flushCoder(e.c);
    // 5 + 28 + 28 + 5 = 66 bits, least significant first.
    const uint64_t bits = 0x15 | uint64_t(field) << 5 | uint64_t(field) << 33 | uint64_t(9) << 61;
    Bytes expected;
    for (int i = 0; i < 8; ++i) expected.push_back(uint8_t(bits >> (8 * i)));
    expected.push_back(9 >> 3);  // bits 64 and 65: the top of the value 9
    expected.push_back(0);       // guard
    ASSERT_EQ(e.log.stream(false), expected);

    Decoder d(e.log);
    EXPECT_EQ(morvel::readRawBits(d.c, 5), 0x15u);
    const uint32_t low = morvel::readRawBits(d.c, 16);
    EXPECT_EQ(low | morvel::readRawBits(d.c, 12) << 16, field);
    EXPECT_EQ(morvel::readWideRawBits(d.c, 28), field);
    EXPECT_EQ(morvel::readRawBits(d.c, 5), 9u);
}

// Raw fields are 1..16 bits wide and their values fit them; the sanitizer build keeps the
// asserts that say so on, so a caller outside those bounds stops the suite.
TEST(DualStreamCoder, RawFieldsOutsideTheirWidthsAreCaught) {
#ifdef NDEBUG
#ifdef MORVEL_ASSERTS_EXPECTED
    FAIL() << "this build must keep asserts on";
#endif
    GTEST_SKIP() << "asserts are off in this build";
#else
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Encoder e(64);
    EXPECT_DEATH(morvel::writeRawBits(e.c, 0, 0), "count");
    EXPECT_DEATH(morvel::writeRawBits(e.c, 0, 17), "count");
    EXPECT_DEATH(morvel::writeRawBits(e.c, 4, 2), "value");
    morvel::writeRawBits(e.c, 0xFFFF, 16);
    morvel::flushCoder(e.c);
    Decoder d(e.log);
    EXPECT_DEATH(morvel::readRawBits(d.c, 0), "count");
    EXPECT_DEATH(morvel::readRawBits(d.c, 17), "count");
    EXPECT_EQ(morvel::readRawBits(d.c, 16), 0xFFFFu);
#endif
}

TEST(DualStreamCoder, FlushOfTheEndCodeAlone) {
    Encoder e(1024);
    morvel::writeRawBits(e.c, 9, 5);
    morvel::flushCoder(e.c);
    ASSERT_EQ(e.log.chunks.size(), 2u);
    EXPECT_TRUE(e.log.chunks[0].range);
    EXPECT_EQ(e.log.chunks[0].data, Bytes(6, 0x00));  // five settled bytes and the guard
    EXPECT_FALSE(e.log.chunks[1].range);
    EXPECT_EQ(e.log.chunks[1].data, (Bytes{0x09, 0x00}));
    EXPECT_EQ(morvel::codedBytes(e.c), 8u);
}

// Range-codes a fixed bit sequence; used to size buffers that fill exactly at the flush.
void codeSomeBits(DualStreamCoder& c) {
    std::mt19937 gen(7);
    Probability p[4] = {2048, 2048, 2048, 2048};
    for (int i = 0; i < 300; ++i) morvel::encodeBit(c, p[i & 3], gen() % 5 == 0);
}

TEST(DualStreamCoder, RangeBufferFilledByTheGuardGoesOutAsTheFinalChunk) {
    Encoder sizing(4096);
    codeSomeBits(sizing.c);
    morvel::flushCoder(sizing.c);
    const Bytes whole = sizing.log.stream(true);
    const uint32_t total = uint32_t(whole.size());  // settled bytes plus the guard
    ASSERT_GT(total, 6u);

    // Capacity equal to the total: the guard fills the buffer, with no full-buffer hand-over.
    Encoder exact(total);
    codeSomeBits(exact.c);
    morvel::flushCoder(exact.c);
    ASSERT_EQ(exact.log.chunks.size(), 2u);
    EXPECT_TRUE(exact.log.chunks[0].range);
    EXPECT_EQ(exact.log.chunks[0].data, whole);
    EXPECT_EQ(exact.log.chunks[1].data, (Bytes{0x00, 0x00}));

    // One byte less: the last settled byte fills the buffer, the final chunk is the guard alone.
    Encoder less(total - 1);
    codeSomeBits(less.c);
    morvel::flushCoder(less.c);
    EXPECT_EQ(less.log.lengths(), (std::vector<size_t>{total - 1, 1, 2}));
    EXPECT_EQ(less.log.stream(true), whole);
}

TEST(DualStreamCoder, BitBufferFilledByTheGuardLeavesAnEmptyFinalChunk) {
    Encoder e(8);
    for (int i = 0; i < 3; ++i) morvel::writeRawBits(e.c, 0xFFFF, 16);
    morvel::writeRawBits(e.c, 5, 3);  // 51 bits: six bytes out, three bits pending
    ASSERT_EQ(e.c.bitBytes, 6u);
    morvel::flushCoder(e.c);
    // Pending byte and guard complete a full bit chunk during the flush; then the final
    // RangeStream chunk; then the empty final RawBitStream chunk.
    ASSERT_EQ(e.log.chunks.size(), 3u);
    EXPECT_FALSE(e.log.chunks[0].range);
    EXPECT_EQ(e.log.chunks[0].data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00}));
    EXPECT_TRUE(e.log.chunks[1].range);
    EXPECT_EQ(e.log.chunks[1].data.size(), 6u);
    EXPECT_FALSE(e.log.chunks[2].range);
    EXPECT_TRUE(e.log.chunks[2].data.empty());
}

TEST(DualStreamCoder, DecoderOnMissingOrShortChunksFailsWithoutReadingPastThem) {
    // A first RangeStream chunk needs the five priming bytes and the guard.
    ChunkLog shortFirst;
    shortFirst.chunks = {{true, Bytes(5, 0)}, {false, Bytes{9, 0}}};
    EXPECT_TRUE(Decoder(shortFirst).c.failed);

    // A stream whose last RawBitStream chunk is lost: reading on yields zeros and `failed`.
    Encoder e(16);
    for (int i = 0; i < 20; ++i) morvel::writeRawBits(e.c, 0xABCD, 16);
    morvel::flushCoder(e.c);
    ChunkLog cut = e.log;
    cut.chunks.pop_back();
    for (size_t i = cut.chunks.size(); i-- > 0;)
        if (!cut.chunks[i].range) {
            cut.chunks.erase(cut.chunks.begin() + long(i));
            break;
        }
    Decoder d(cut);
    uint32_t last = 0;
    for (int i = 0; i < 20; ++i) last = morvel::readRawBits(d.c, 16);
    EXPECT_TRUE(d.c.failed);
    EXPECT_EQ(last, 0u);
    EXPECT_LE(d.c.bitBytes, d.c.bitCapacity);
}

// A long random mix of range-coded bits under several probabilities, bit trees and raw
// fields of every width, coded with tiny buffers so that chunks change hands constantly.
TEST(DualStreamCoder, RoundTripAcrossManySmallChunks) {
    enum Kind { BIT, TREE, RAW };
    struct Op {
        Kind kind;
        uint32_t context, width, value;
    };
    std::mt19937 gen(20240611);
    std::vector<Op> ops;
    // Skewed contexts drive probabilities to the bounds, which makes carries and held-back
    // 0xFF runs frequent.
    const uint32_t skew[8] = {1, 2, 50, 98, 99, 100, 30, 70};  // percent chance of a 1
    for (int i = 0; i < 60000; ++i) {
        const uint32_t r = gen() % 10;
        if (r < 6) {
            const uint32_t ctx = gen() % 8;
            ops.push_back({BIT, ctx, 1, gen() % 100 < skew[ctx] ? 1u : 0u});
        } else if (r < 8) {
            ops.push_back({TREE, 0, 6, uint32_t(gen() % 64 < 48 ? gen() % 4 : gen() % 64)});
        } else {
            const uint32_t width = 1 + gen() % 16;
            ops.push_back({RAW, 0, width, uint32_t(gen()) & ((1u << width) - 1)});
        }
    }

    for (uint32_t capacity : {6u, 7u, 4096u}) {
        SCOPED_TRACE(capacity);
        Encoder e(capacity);
        std::vector<Probability> probs(8, morvel::PROB_INIT), tree(64, morvel::PROB_INIT);
        uint64_t carries = 0, carriesOverHeldBytes = 0;
        for (const Op& op : ops) {
            if (op.kind == BIT) morvel::encodeBit(e.c, probs[op.context], op.value);
            if (op.kind == TREE) morvel::encodeBitTree(e.c, tree.data(), 6, op.value);
            if (op.kind == RAW) morvel::writeRawBits(e.c, op.value, op.width);
            // A carry left pending in `low` is settled by the next shiftLow, over the
            // cacheSize - 1 bytes of 0xFF held back at this moment.
            if (e.c.low >> 32) {
                ++carries;
                if (e.c.cacheSize > 1) ++carriesOverHeldBytes;
            }
        }
        morvel::flushCoder(e.c);
        EXPECT_GT(carries, 0u);
        EXPECT_GT(carriesOverHeldBytes, 0u);
        uint64_t total = 0;
        for (const Chunk& ch : e.log.chunks) {
            ASSERT_LE(ch.data.size(), capacity);
            total += ch.data.size();
        }
        EXPECT_EQ(morvel::codedBytes(e.c), total);
        if (capacity < 100) {
            EXPECT_GT(e.log.chunks.size(), 1000u);
        }

        Decoder d(e.log);
        std::vector<Probability> dprobs(8, morvel::PROB_INIT), dtree(64, morvel::PROB_INIT);
        for (size_t i = 0; i < ops.size(); ++i) {
            const Op& op = ops[i];
            uint32_t got = 0;
            if (op.kind == BIT) got = morvel::decodeBit(d.c, dprobs[op.context]);
            if (op.kind == TREE) got = morvel::decodeBitTree(d.c, dtree.data(), 6);
            if (op.kind == RAW) got = morvel::readRawBits(d.c, op.width);
            ASSERT_EQ(got, op.value) << "operation " << i;
        }
        EXPECT_EQ(dprobs, probs);
        EXPECT_EQ(dtree, tree);
        EXPECT_FALSE(e.log.overrun);
        EXPECT_FALSE(d.c.failed);
    }
}

// The file's words are little-endian on every host: a byte-order slip here would change
// the hashes and the raw-bit packing, and with them every output byte.
TEST(ByteOrder, WordsAreLittleEndianOnEveryHost) {
    const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(morvel::loadLe16(bytes), 0x0201u);
    EXPECT_EQ(morvel::loadLe32(bytes + 1), 0x05040302u);
    EXPECT_EQ(morvel::loadLe64(bytes), 0x8807060504030201ull);
    uint8_t out[9] = {};
    morvel::storeLe64(out + 1, 0x8807060504030201ull);
    EXPECT_TRUE(std::equal(bytes, bytes + 8, out + 1));
    EXPECT_EQ(out[0], 0);
}

}  // namespace
