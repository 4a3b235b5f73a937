// Fixed output: the compressed bytes of fixed synthetic inputs, at every method level and
// with analysis off, must hash to the values recorded in the table below. The format allows
// exactly one output per input and options, so any change to the coder, the parser, the
// match finder or the analyzer that moves a single byte shows here, long before a user's
// old file fails to decode. Every case is also decoded back to its input, which covers the
// decoder's fast paths (overlapping copies, ring wraps, chunk refills).
//
// The inputs come from the fixed-seed generators of the test fixtures (not from the standard
// library's distributions, whose results may differ between library versions). Each one reaches
// one coding path: text and runs stay LZ, the machine-code imitation is classified as
// x86, the sampled data as delta, random bytes are stored, and the mixed input switches
// between all of them and repeats earlier data so that the redundancy check fires. A small
// window makes the mixed input wrap the ring several times.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/block_types.h"
#include "coder/symbol_model.h"
#include "datagen.h"
#include "run/memory_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- SHA-256 (FIPS 180-4), enough for a test's hashes ----

struct Sha256 {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64] = {};
    size_t used = 0;
    uint64_t total = 0;

    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static const uint32_t K[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
                   block[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }

    void update(const uint8_t* p, size_t n) {
        total += n;
        while (n--) {
            block[used++] = *p++;
            if (used == 64) compress(), used = 0;
        }
    }

    std::string hex() {
        const uint64_t bits = total * 8;
        const uint8_t pad = 0x80;
        update(&pad, 1);
        const uint8_t zero = 0;
        while (used != 56) update(&zero, 1);
        for (int i = 7; i >= 0; --i) block[used++] = uint8_t(bits >> (8 * i));
        compress();
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (uint32_t v : h)
            for (int i = 28; i >= 0; i -= 4) s += digits[(v >> i) & 15];
        return s;
    }
};

std::string sha256(const Bytes& data) {
    Sha256 s;
    s.update(data.data(), data.size());
    return s.hex();
}

TEST(OutputHashTest, Sha256KnownAnswers) {
    EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256(Bytes(abc.begin(), abc.end())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks of padding.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256(Bytes(two.begin(), two.end())), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The slot lookups of the coder's fast path give what the linear scan of the base tables
// gives, for every value a caller may pass (and a little beyond).
TEST(OutputHashTest, SlotLookupsMatchTheLinearScan) {
    using namespace morvel;
    for (uint32_t v = 0; v <= MAX_LENGTH_CODE + 10; ++v) ASSERT_EQ(lengthSlot(v), findSlot(LEN_BASE, v)) << v;
    for (uint32_t v = 0; v < 4096; ++v) ASSERT_EQ(shortDistSlot(v), findSlot(SHORT_DIST_BASE, v)) << v;
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v < (1u << 20); ++v) values.push_back(v);
    for (uint32_t s = 0; s < 64; ++s)
        for (uint32_t delta = 0; delta < 5; ++delta) values.insert(values.end(), {DIST_BASE[s] + delta, DIST_BASE[s] - delta});
    for (uint32_t v : {536870971u, 536870972u, 0x3FFFFFFFu, 0xFFFFFFFEu}) values.push_back(v);
    for (uint32_t v : values) {
        if (v != 0xFFFFFFFFu) {
            ASSERT_EQ(distSlot(v), findSlot(DIST_BASE, v)) << v;
        }
    }
}

// ---- Fixed-seed inputs ----

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every class in turn, plus exact repeats of stored and delta data that the redundancy
// check sends to the LZ coder, and pieces shorter than the analyzer's minimum at the end.
Bytes mixedLike(uint64_t seed) {
    using namespace morvel_datagen;
    const Bytes noise = random(40000, seed + 1);
    const Bytes samples = sampled(50000, seed + 2);
    return concat({text(60000, seed), noise, x86(70000, seed + 3), samples, Bytes(noise.begin() + 5000, noise.end()),
                   runs(30000, seed + 4), Bytes(samples.begin(), samples.begin() + 30000), text(20000, seed + 5),
                   random(300, seed + 6)});
}

enum Input { TEXT, X86, STRIDE, RANDOM, RUNS, MIXED, INPUT_COUNT };
const char* const INPUT_NAMES[] = {"text", "x86", "stride", "random", "runs", "mixed"};

const Bytes& input(Input which) {
    static const std::vector<Bytes> inputs = {
        morvel_datagen::text(300000, 11),   morvel_datagen::x86(250000, 12),  morvel_datagen::sampled(260000, 13),
        morvel_datagen::random(200000, 14), morvel_datagen::runs(300000, 15), mixedLike(16),
    };
    return inputs[which];
}

struct HashCase {
    Input input;
    uint32_t level;
    bool analysis;           // false: -fo
    uint32_t dictionarySize; // lowered to the input length, as the runs do
    const char* sha;
};

constexpr uint32_t BIG = 67108864;
// A window of 13 pieces: the mixed input wraps it more than twice. Windows that the input
// wraps must be a multiple of the piece size, as every window the program picks is.
constexpr uint32_t SMALL = 13 * 8192;

// Recorded from the codec before any speed work; must never change.
const HashCase CASES[] = {
    {TEXT, 0, true, BIG, "8f9e1ae613c5bd858861e2626ba92336b53a836bb20592ae8958beb554896b29"},
    {TEXT, 1, true, BIG, "683ae8c16d0329639671456e4ea5811a724eaa165454677bf2a307991413f9bc"},
    {TEXT, 2, true, BIG, "af39be25dde6c6fb5342b0258da667d34082d347f9d9ef792550e4d4b8082c80"},
    {TEXT, 3, true, BIG, "452344f16ed1eb734f833a2add2b49ba9f7a5b5e502fdfcf14df1ef4b28a0457"},
    {TEXT, 4, true, BIG, "4efcc3e12adbfed3500afedb8b2ff6a79b12f1cfa1af18071c116ad2913f8eed"},
    {TEXT, 1, false, BIG, "683ae8c16d0329639671456e4ea5811a724eaa165454677bf2a307991413f9bc"},
    {X86, 0, true, BIG, "c0ce6dcc08ba71f1c154f2db9f79c8247be60ade4355430268053e8f73ae0a98"},
    {X86, 1, true, BIG, "0d69a02bd45353525f42c0dd4d6857ad3cee1cd4d45cf72fe1bcba0b964b1ee8"},
    {X86, 2, true, BIG, "f8becaeb9fcb69da133203b9a3a75762ac24766597bef1b5650ab39dca27f60b"},
    {X86, 3, true, BIG, "fd132cb2c70beb94a70f447c0b072980c433ca156bab4dcce0a37cba11aad13f"},
    {X86, 4, true, BIG, "b88316f23fb13579f7077f6cd87a35d07ad0fd0ecd379236b05bd076115751a6"},
    {X86, 1, false, BIG, "b0052f0bd277732600b9e2ec36d60de6f8b75402fe2b09e1f3f2a50f05a5ab19"},
    {STRIDE, 0, true, BIG, "7ca1110c459f64390c2cd72d39199b10f459e6caf5509d1575dfa1fb3d16a3f9"},
    {STRIDE, 1, true, BIG, "7ca1110c459f64390c2cd72d39199b10f459e6caf5509d1575dfa1fb3d16a3f9"},
    {STRIDE, 2, true, BIG, "7ca1110c459f64390c2cd72d39199b10f459e6caf5509d1575dfa1fb3d16a3f9"},
    {STRIDE, 3, true, BIG, "7ca1110c459f64390c2cd72d39199b10f459e6caf5509d1575dfa1fb3d16a3f9"},
    {STRIDE, 4, true, BIG, "7ca1110c459f64390c2cd72d39199b10f459e6caf5509d1575dfa1fb3d16a3f9"},
    {STRIDE, 1, false, BIG, "2d1d020c43a23de32f8e2400a889dcbc41ff413087f09cd527c3c6072ee81ad3"},
    {RANDOM, 0, true, BIG, "66e9f3372dd4325ea2fa6638c518401992d81a040d8dfa074c5f808acdf9e1dc"},
    {RANDOM, 1, true, BIG, "66e9f3372dd4325ea2fa6638c518401992d81a040d8dfa074c5f808acdf9e1dc"},
    {RANDOM, 2, true, BIG, "66e9f3372dd4325ea2fa6638c518401992d81a040d8dfa074c5f808acdf9e1dc"},
    {RANDOM, 3, true, BIG, "66e9f3372dd4325ea2fa6638c518401992d81a040d8dfa074c5f808acdf9e1dc"},
    {RANDOM, 4, true, BIG, "66e9f3372dd4325ea2fa6638c518401992d81a040d8dfa074c5f808acdf9e1dc"},
    {RANDOM, 1, false, BIG, "cbcc80fb83857782689ddc2159255bf478a901212302c0d07bac4042e8040d9f"},
    {RUNS, 0, true, BIG, "378075ddc3a68d4918a180106a1e22ed20490eed1d1ae0424b42e08df0b32137"},
    {RUNS, 1, true, BIG, "0fe4b2dbea7315a3d80beeecc98ecfd79dc8c526b80429d82d1064e26749d334"},
    {RUNS, 2, true, BIG, "5ab0637d72faf2ccd69b338c87ed9b90dbb9438cbfbbaa1cc5cdea77b3dcfdba"},
    {RUNS, 3, true, BIG, "5b07b895dc879b05e7db90dcd49e9685163052da02393a26326397d500608f37"},
    {RUNS, 4, true, BIG, "344de1e7baeaa185644d0be988728311330c03c3add3130f2360f02b6ecd0c01"},
    {RUNS, 1, false, BIG, "0fe4b2dbea7315a3d80beeecc98ecfd79dc8c526b80429d82d1064e26749d334"},
    {MIXED, 0, true, BIG, "a9d01ea461028306dcc8e8313cfc72390f3aa2f513c061e720431d2fc68a3a6e"},
    {MIXED, 1, true, BIG, "a806b8f35289c9bdc75f5c93d0372afa559fd0c9fd9effc97d99404657747af3"},
    {MIXED, 2, true, BIG, "4dceaed5a7da8b6eb85ea2a7ccc980a8cf66444a17ae9381ace0d40a9fcbc99f"},
    {MIXED, 3, true, BIG, "7a86c46ef41de9ff4c9a9be107ac6c3c89648ee481b4bd2fe05a2dd1c1638b9e"},
    {MIXED, 4, true, BIG, "76a5fee21c1fe5f46b0dfc13660489f4e79069e53cf1c889b8bc9ca381ad04b8"},
    {MIXED, 1, false, BIG, "430f06de6b53244c9aa1f817de7c256e959ab00f8ad5140e251e6681704f37df"},
    {MIXED, 1, true, SMALL, "fa4429c16f2706a785bd06e5e12652bc3dd340b05c8b6011fcfc2e83e2a6cf6f"},
    {MIXED, 4, true, SMALL, "632aa3986da6047b714b0a2756d2f8d14d140b8298b5107d5d28a34e5707deaa"},
    {MIXED, 2, false, SMALL, "d90fa8efbf96998ccc4dfcace347e055708fedba892eb4b21dca70d7dc64cb6f"},
};

struct BlockTypes {
    std::set<uint32_t> seen;
    static void record(void* user, uint32_t type, uint64_t, uint32_t) {
        static_cast<BlockTypes*>(user)->seen.insert(type);
    }
};

TEST(OutputHashTest, CompressedBytesNeverChange) {
    for (const HashCase& c : CASES) {
        const Bytes& data = input(c.input);
        morvel::CompressOptions options;
        options.methodLevel = c.level;
        options.analysisEnabled = c.analysis;
        options.dictionarySize = c.dictionarySize;
        options.name = INPUT_NAMES[c.input];
        const std::string label = std::string(INPUT_NAMES[c.input]) + " -m" + std::to_string(c.level) +
                                  (c.analysis ? "" : " -fo") + " window " + std::to_string(c.dictionarySize);
        // Threads change the speed, never the bytes.
        Bytes packed;
        for (uint32_t threads : {1u, 2u, 3u}) {
            options.threads = threads;
            ASSERT_EQ(morvel::compressBuffer(data.data(), data.size(), options, packed), 0);
            EXPECT_EQ(sha256(packed), c.sha) << label << " on " << threads << " threads, " << packed.size() << " bytes";
        }

        Bytes restored;
        ASSERT_EQ(morvel::decompressBuffer(packed.data(), packed.size(), restored), 0) << label;
        EXPECT_TRUE(restored == data) << label;
    }
}

// Each input reaches the coding path it was built for; otherwise its hashes would guard
// less than they seem to.
TEST(OutputHashTest, InputsReachTheirBlockTypes) {
    const std::set<uint32_t> expected[INPUT_COUNT] = {
        {morvel::BLOCK_LZ},
        {morvel::BLOCK_X86},
        {morvel::BLOCK_DELTA + 4, morvel::BLOCK_DELTA + 3},
        {morvel::BLOCK_STORED},
        {morvel::BLOCK_LZ},
        {morvel::BLOCK_LZ, morvel::BLOCK_X86, morvel::BLOCK_STORED, morvel::BLOCK_DELTA + 4},
    };
    for (int i = 0; i < INPUT_COUNT; ++i) {
        const Bytes& data = input(Input(i));
        Bytes packed, restored;
        ASSERT_EQ(morvel::compressBuffer(data.data(), data.size(), morvel::CompressOptions{}, packed), 0);
        BlockTypes types;
        morvel::BlockObserver observer;
        observer.onBlock = BlockTypes::record;
        observer.user = &types;
        ASSERT_EQ(morvel::decompressBuffer(packed.data(), packed.size(), restored, &observer), 0);
        for (uint32_t t : expected[i]) EXPECT_TRUE(types.seen.count(t)) << INPUT_NAMES[i] << " lacks block type " << t;
    }
}

}  // namespace
