// The match parser. Its output is read back packet by packet with decodeSymbol by a small
// reference reader that keeps its own window and repeat distances, so every test can see
// which packets were chosen and where their sources lie, and checks that the bytes come
// back.
//
// Two kinds of set-up: whole blocks through encodeLzBlock (piece cuts, ring wrap, general
// invariants), and single pieces parsed after a hand-made history whose match-finder
// entries and repeat distances are placed directly, so that each candidate's score is
// known exactly (selection, tie-breaks, deferral bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coder/range_coder.h"
#include "coder_rig.h"
#include "coder/symbol_model.h"
#include "lz/lz_engine.h"
#include "lz/match_parser.h"
#include "datagen.h"

namespace {

using namespace morvel;
using Bytes = std::vector<uint8_t>;

using morvel_test::MemoryStreams;

// An encoder-side LZ engine coding into memory.
struct ParserRig : morvel_test::EncoderRig {
    LzEngine lz;
    bool ok = false;
    ParserRig(uint32_t level, uint32_t windowSize) {
        lz.model = &model;
        ok = initLzEngine(lz, level, windowSize, false);
    }
    ~ParserRig() { releaseLzEngine(lz); }
    ParserRig(const ParserRig&) = delete;

    // Puts earlier data into the window as if it had been coded before.
    void setHistory(const Bytes& history, uint32_t pos) {
        std::memcpy(lz.window, history.data(), history.size());
        lz.pos = pos;
    }
    // Enters window position c into its bucket, as the newest entry.
    void enter(uint32_t c) { pushBucket(lz, bucketHash(lz, c), c | (entryTag(lz.window[c]) << 29)); }
    // One piece, coded as a block of its own (the piece must not cross the ring's end).
    void codePiece(const Bytes& piece) {
        std::memcpy(lz.window + lz.pos, piece.data(), piece.size());
        parseBlock(lz, uint32_t(piece.size()));
        if (lz.pos >= lz.windowSize) lz.pos = 0;
        encodeEndOfBlock(model);
    }
};

struct Packet {
    uint32_t kind;
    uint32_t pos;       // window position of the packet's first byte
    uint32_t length;
    uint32_t distance;  // new distance, or the repeat distance used
    uint32_t index;     // repeat index
    uint32_t source;    // window position of the first source byte
};

// Reads the packets back with its own window and repeat distances (the rules of the
// decoder, written out plainly) and reconstructs the bytes.
struct Reader : morvel_test::DecoderRig {
    uint32_t windowSize;
    Bytes window;
    uint32_t pos = 0;
    uint32_t repDist[4] = {0, 0, 0, 0};

    Reader(const MemoryStreams& from, uint32_t w) : DecoderRig(from), windowSize(w), window(size_t(w) + 5, 0) {}
    void setHistory(const Bytes& history, uint32_t p) {
        std::copy(history.begin(), history.end(), window.begin());
        pos = p;
    }

    // One block up to its end marker. Appends the block's bytes to `out`.
    std::vector<Packet> readBlock(Bytes& out, size_t maxBytes = 1 << 20) {
        std::vector<Packet> packets;
        size_t total = 0;
        for (;;) {
            const DecodedSymbol s = decodeSymbol(model);
            if (coder.failed) {
                ADD_FAILURE() << "stream ended inside a block";
                return packets;
            }
            Packet p{s.kind, pos, 1, 0, 0, 0};
            switch (s.kind) {
                case PACKET_LITERAL:
                    break;
                case PACKET_MATCH:
                    if (s.first == 256 && s.second == 1) return packets;
                    p.distance = s.first;
                    p.length = s.second + 2;
                    p.source = s.first <= pos ? pos - s.first : pos - s.first + windowSize;
                    for (int i = 3; i > 0; --i) repDist[i] = repDist[i - 1];
                    repDist[0] = s.first;
                    break;
                case PACKET_REP_MATCH: {
                    p.index = s.first;
                    const uint32_t d = repDist[s.first];
                    for (uint32_t i = s.first; i > 0; --i) repDist[i] = repDist[i - 1];
                    repDist[0] = d;
                    p.distance = d;
                    p.length = s.second + 2;
                    p.source = d < pos ? pos - d : pos - d + windowSize;
                    break;
                }
                default:
                    p.distance = repDist[0];
                    p.source = repDist[0] < pos ? pos - repDist[0] : pos - repDist[0] + windowSize;
                    break;
            }
            packets.push_back(p);
            total += p.length;
            if (pos + p.length > windowSize || total > maxBytes ||
                (s.kind != PACKET_LITERAL && p.source + (s.kind == PACKET_SHORT_REP ? 0 : p.length) > windowSize)) {
                ADD_FAILURE() << "packet " << packets.size() - 1 << " leaves the window: pos " << pos << " length "
                              << p.length << " source " << p.source;
                return packets;
            }
            if (s.kind == PACKET_LITERAL) {
                window[pos] = uint8_t(s.first);
            } else {
                for (uint32_t i = 0; i < p.length; ++i) window[pos + i] = window[p.source + i];
            }
            out.insert(out.end(), window.begin() + pos, window.begin() + pos + p.length);
            pos += p.length;
            if (s.kind != PACKET_LITERAL) model.literalContext = window[pos - 1] >> 5;
            if (pos == windowSize) pos = 0;
        }
    }
};

// Checks what the parser promises for a block of `length` bytes that began at window
// position `start`: pieces of at most 8192 bytes cut at the ring's end; no packet reaching
// past its piece; no source at or after the current position up to the piece's end; matches
// of 3 and 4 bytes only at short distances.
void checkBlock(const std::vector<Packet>& packets, uint32_t start, uint32_t length, uint32_t windowSize) {
    uint32_t pos = start, left = length;
    size_t i = 0;
    while (left > 0) {
        uint32_t k = std::min({windowSize - pos, left, 8192u});
        const uint32_t pieceEnd = pos + k;
        while (pos < pieceEnd) {
            ASSERT_LT(i, packets.size()) << "block ends early at " << pos;
            const Packet& p = packets[i];
            ASSERT_EQ(p.pos, pos) << "packet " << i;
            ASSERT_LE(p.pos + p.length, pieceEnd) << "packet " << i << " crosses its piece's end";
            if (p.kind != PACKET_LITERAL) {
                ASSERT_TRUE(p.source < p.pos || p.source > pieceEnd)
                    << "packet " << i << " at " << p.pos << " reads undecided bytes at " << p.source;
            }
            if (p.kind == PACKET_MATCH) {
                ASSERT_GE(p.length, 3u) << "packet " << i;
                if (p.length == 3) {
                    ASSERT_LT(p.distance, 256u) << "packet " << i;
                }
                if (p.length == 4) {
                    ASSERT_LT(p.distance, 1536u) << "packet " << i;
                }
                ASSERT_LT(p.distance, windowSize) << "packet " << i;
            }
            pos += p.length;
            ++i;
        }
        left -= k;
        if (pos == windowSize) pos = 0;
    }
    EXPECT_EQ(i, packets.size()) << "packets beyond the block's length";
}

using morvel_datagen::random;

// ---------------------------------------------------------------------------------------
// Whole blocks

TEST(Parser, BlockIsCutIntoPiecesOf8192BytesWithOneEndMarker) {
    // A 1000-byte pattern repeated: matches would run straight across the piece boundaries.
    const Bytes pattern = random(1000, 1);
    Bytes data;
    while (data.size() < 20000) data.insert(data.end(), pattern.begin(), pattern.end());
    data.resize(20000);
    for (uint32_t level : {0u, 1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        ParserRig rig(level, 1 << 20);
        ASSERT_TRUE(rig.ok);
        encodeLzBlock(rig.lz, data.data(), 20000);
        EXPECT_EQ(rig.lz.pos, 20000u);
        encodeLzBlock(rig.lz, nullptr, 0);  // an empty block is the marker alone
        rig.finish();

        Reader reader(rig.streams, 1 << 20);
        Bytes out;
        const std::vector<Packet> packets = reader.readBlock(out);
        EXPECT_EQ(out, data);
        checkBlock(packets, 0, 20000, 1 << 20);
        // The long matches really are cut: packets end exactly at both boundaries.
        bool at8192 = false, at16384 = false;
        for (const Packet& p : packets) {
            at8192 |= p.pos + p.length == 8192 && p.length > 1;
            at16384 |= p.pos + p.length == 16384 && p.length > 1;
        }
        EXPECT_TRUE(at8192);
        EXPECT_TRUE(at16384);
        Bytes none;
        EXPECT_TRUE(reader.readBlock(none).empty());
        EXPECT_TRUE(none.empty());
    }
}

TEST(Parser, BlocksAroundTheRingsEnd) {
    // Ring of 20000: a block that ends exactly at the ring's end leaves pos at 0; later
    // blocks start 100 bytes before the end and copy across the wrap.
    constexpr uint32_t W = 20000;
    const Bytes first = morvel_datagen::text(W, 2);
    const Bytes second(first.begin(), first.begin() + 5000);
    const Bytes third = morvel_datagen::text(14900, 3);
    Bytes fourth(first.begin() + 19800, first.end());  // its source is partly overwritten
    fourth.insert(fourth.end(), third.begin(), third.begin() + 300);
    for (uint32_t level : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        ParserRig rig(level, W);
        ASSERT_TRUE(rig.ok);
        encodeLzBlock(rig.lz, first.data(), W);
        EXPECT_EQ(rig.lz.pos, 0u);
        encodeLzBlock(rig.lz, second.data(), uint32_t(second.size()));
        encodeLzBlock(rig.lz, third.data(), uint32_t(third.size()));
        ASSERT_EQ(rig.lz.pos, W - 100);
        encodeLzBlock(rig.lz, fourth.data(), uint32_t(fourth.size()));
        EXPECT_EQ(rig.lz.pos, 400u);
        rig.finish();

        Reader reader(rig.streams, W);
        uint32_t start = 0;
        for (const Bytes* block : std::vector<const Bytes*>{&first, &second, &third, &fourth}) {
            Bytes out;
            const std::vector<Packet> packets = reader.readBlock(out);
            EXPECT_EQ(out, *block);
            checkBlock(packets, start, uint32_t(block->size()), W);
            start = uint32_t((start + block->size()) % W);
        }
    }
}

TEST(Parser, OutputKeepsItsPromisesOnEveryLevelAcrossRingWraps) {
    constexpr uint32_t W = 50000;
    struct Input {
        const char* name;
        Bytes data;
    };
    const Input inputs[] = {{"text", morvel_datagen::text(200000, 4)},
                            {"runs", morvel_datagen::runs(200000, 5)},
                            {"mixed", morvel_datagen::mixed(200000, 6)},
                            {"zeros", Bytes(60000, 0)}};
    const uint32_t blockSizes[] = {1, 3, 9000, 17000, 8191, 40000, 100, 8193, 25000};
    for (const Input& in : inputs) {
        for (uint32_t level = 0; level <= 4; ++level) {
            SCOPED_TRACE(testing::Message() << in.name << " level " << level);
            ParserRig rig(level, W);
            ASSERT_TRUE(rig.ok);
            std::vector<std::pair<uint32_t, uint32_t>> blocks;  // start position, length
            size_t done = 0;
            for (size_t i = 0; done < in.data.size(); ++i) {
                const uint32_t n = uint32_t(std::min<size_t>(blockSizes[i % 9], in.data.size() - done));
                blocks.emplace_back(rig.lz.pos, n);
                encodeLzBlock(rig.lz, in.data.data() + done, n);
                done += n;
            }
            rig.finish();
            Reader reader(rig.streams, W);
            size_t offset = 0;
            for (const auto& [start, n] : blocks) {
                Bytes out;
                const std::vector<Packet> packets = reader.readBlock(out);
                ASSERT_TRUE(out.size() == n && std::equal(out.begin(), out.end(), in.data.begin() + offset))
                    << "block at offset " << offset;
                checkBlock(packets, start, n, W);
                if (testing::Test::HasFatalFailure()) return;
                offset += n;
            }
        }
    }
}

TEST(Parser, FirstZeroByteOfARunIsAShortRepeatOfTheGuardByte) {
    Bytes data = random(600, 7);
    data[0] = 0;
    data[1] = 0x55;
    // A large window: repSource(0, 0) is the first guard byte, beyond the piece's end.
    // A window the size of the block: the guard byte is the piece's end, never a source.
    for (const auto& [windowSize, kind] : {std::pair<uint32_t, uint32_t>{1 << 20, PACKET_SHORT_REP},
                                           std::pair<uint32_t, uint32_t>{600, PACKET_LITERAL}}) {
        for (uint32_t level : {0u, 1u}) {
            ParserRig rig(level, windowSize);
            ASSERT_TRUE(rig.ok);
            encodeLzBlock(rig.lz, data.data(), 600);
            rig.finish();
            Reader reader(rig.streams, windowSize);
            Bytes out;
            const std::vector<Packet> packets = reader.readBlock(out);
            EXPECT_EQ(out, data);
            ASSERT_FALSE(packets.empty());
            EXPECT_EQ(packets[0].kind, kind) << "window " << windowSize << " level " << level;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Single pieces after a hand-made history

// A source for the piece's bytes [from, from + length) at `distance` before position
// p + from, followed by a byte that differs from the piece's next one, so that the match
// there is exactly `length` bytes long. As a bucket entry it goes into the bucket of
// position p + from (in list order, so the last is the newest; for a source shorter than
// the six hashed bytes this stands for a hash collision); as a repeat source,
// repDist[index] is set to its distance. A repeat source of length 1 is a short repeat.
// A direct-table source takes the direct table's slot for position p + from.
constexpr int BUCKET = -1, DIRECT = -2;
struct Source {
    uint32_t from, length, distance;
    int repIndex = BUCKET;  // or 0..3, or DIRECT
};

struct Expected {
    uint32_t kind, offset, length, distanceOrIndex;
};

struct Scenario {
    const char* name;
    uint32_t level;
    std::vector<Source> sources;
    std::vector<Expected> first;  // the first packets of the piece
    uint32_t pieceLength = 200;
    uint32_t windowSize = 40000;
    uint32_t start = 40000 - 200;  // the piece's window position; the rest of the ring is history
};

void runScenario(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    const uint32_t W = sc.windowSize, p = sc.start;
    for (const Source& s : sc.sources) ASSERT_LT(s.distance, W);
    Bytes history = random(W, 99);
    const Bytes piece = random(sc.pieceLength, 98);
    uint32_t repDist[4] = {0, 0, 0, 0};
    std::vector<std::pair<uint32_t, uint32_t>> entries, directEntries;  // source position, piece offset
    for (const Source& s : sc.sources) {
        const uint32_t at = (p + s.from + W - s.distance) % W;
        ASSERT_TRUE(at + s.length < p || at >= p + sc.pieceLength) << "source overlaps the piece";
        for (uint32_t i = 0; i < s.length; ++i) history[at + i] = piece[s.from + i];
        history[at + s.length] = uint8_t(s.from + s.length < piece.size() ? piece[s.from + s.length] ^ 0x80
                                                                            : history[at + s.length]);
        if (s.repIndex >= 0)
            repDist[s.repIndex] = s.distance;
        else
            (s.repIndex == DIRECT ? directEntries : entries).emplace_back(at, s.from);
    }
    ParserRig rig(sc.level, W);
    ASSERT_TRUE(rig.ok);
    rig.setHistory(history, p);
    std::copy(piece.begin(), piece.end(), rig.lz.window + p);
    for (const auto& [c, from] : entries) {
        pushBucket(rig.lz, bucketHash(rig.lz, p + from), c | (entryTag(rig.lz.window[c]) << 29));
    }
    for (const auto& [c, from] : directEntries) {
        rig.lz.directTable[directHash(rig.lz, p + from)] = c | (entryTag(rig.lz.window[c]) << 29);
    }
    std::copy(repDist, repDist + 4, rig.lz.repDist);
    rig.codePiece(piece);
    rig.finish();

    Reader reader(rig.streams, W);
    reader.setHistory(history, p);
    std::copy(repDist, repDist + 4, reader.repDist);
    Bytes out;
    const std::vector<Packet> packets = reader.readBlock(out);
    EXPECT_EQ(out, piece);
    checkBlock(packets, p, sc.pieceLength, W);
    ASSERT_GE(packets.size(), sc.first.size());
    for (size_t i = 0; i < sc.first.size(); ++i) {
        const Expected& e = sc.first[i];
        const Packet& got = packets[i];
        EXPECT_EQ(got.kind, e.kind) << "packet " << i;
        EXPECT_EQ(got.pos - p, e.offset) << "packet " << i;
        EXPECT_EQ(got.length, e.length) << "packet " << i;
        const uint32_t value = got.kind == PACKET_REP_MATCH ? got.index : got.distance;
        if (got.kind == PACKET_MATCH || got.kind == PACKET_REP_MATCH) {
            EXPECT_EQ(value, e.distanceOrIndex) << "packet " << i;
        }
    }
}

constexpr uint32_t LIT = PACKET_LITERAL, MATCH = PACKET_MATCH, REP = PACKET_REP_MATCH, SHORT = PACKET_SHORT_REP;

TEST(ParserSelection, HighestScoreWinsAndTheEarlierCandidateWinsTies) {
    const Scenario scenarios[] = {
        // Repeat match of 10 bytes (83) against bucket matches of 12 bytes.
        {"repeat 10 ties bucket 12 at distance 300 (83 each)", 1,
         {{0, 10, 1000, 0}, {0, 12, 300}}, {{REP, 0, 10, 0}}},
        {"bucket 12 at distance 100 (86) beats repeat 10 (83)", 1,
         {{0, 10, 1000, 0}, {0, 12, 100}}, {{MATCH, 0, 12, 100}}},
        {"repeat 10 (83) beats bucket 11 at distance 50 (78)", 1,
         {{0, 10, 1000, 0}, {0, 11, 50}}, {{REP, 0, 10, 0}}},
        {"bucket 14 at distance 200000 (84) beats repeat 10 (83)", 1,
         {{0, 10, 1000, 0}, {0, 14, 200000}}, {{MATCH, 0, 14, 200000}}, 200, 700000, 700000 - 200},
        {"bucket 5 at distance 100000 (15) beats the literal (14)", 0,
         {{0, 5, 100000}}, {{MATCH, 0, 5, 100000}}, 200, 700000, 700000 - 200},
        {"repeat index 2 is coded by its index", 1,
         {{0, 3, 700, 0}, {0, 4, 800, 1}, {0, 9, 900, 2}}, {{REP, 0, 9, 2}}},
        // Short repeat (48) against bucket matches of 7 and 8 bytes.
        {"short repeat ties bucket 8 at distance 1000 (48 each)", 1,
         {{0, 1, 5000, 0}, {0, 8, 1000}}, {{SHORT, 0, 1, 0}}},
        {"bucket 8 at distance 300 (51) beats the short repeat", 1,
         {{0, 1, 5000, 0}, {0, 8, 300}}, {{MATCH, 0, 8, 300}}},
        {"bucket 10 at distance 600000 (49) beats the short repeat", 1,
         {{0, 1, 5000, 0}, {0, 10, 600000}}, {{MATCH, 0, 10, 600000}}, 200, 700000, 700000 - 200},
        {"short repeat beats bucket 7 at distance 50 (46)", 1,
         {{0, 1, 5000, 0}, {0, 7, 50}}, {{SHORT, 0, 1, 0}}},
        // Newest first; an entry closer than the last bucket candidate ends the scan.
        {"bucket scan stops at an entry closer than the last candidate", 2,
         {{0, 20, 500}, {0, 8, 1000}}, {{MATCH, 0, 8, 1000}}},
        {"older, farther and longer entries are still found", 2,
         {{0, 20, 1500}, {0, 8, 1000}}, {{MATCH, 0, 20, 1500}}},
        // A bucket candidate of 5 bytes needs a distance below 524288; refused, it neither
        // raises the bar nor ends the scan at the closer entry behind it.
        {"5-byte bucket match at distance 524288 is no candidate", 2,
         {{0, 20, 300000}, {0, 5, 524288}}, {{MATCH, 0, 20, 300000}}, 200, 700000, 700000 - 200},
        {"5-byte bucket match at distance 524287 is one", 2,
         {{0, 20, 300000}, {0, 5, 524287}}, {{LIT, 0, 1, 0}}, 200, 700000, 700000 - 200},
        {"6-byte bucket match at distance 524288 is one (17 beats the literal)", 2,
         {{0, 20, 300000}, {0, 6, 524288}}, {{MATCH, 0, 6, 524288}}, 200, 700000, 700000 - 200},
        // A bucket candidate of 33 bytes or more ends the bucket scan; one of 32 does not.
        {"bucket match of 33 ends the scan", 2, {{0, 40, 200}, {0, 33, 100}}, {{MATCH, 0, 33, 100}}},
        {"bucket match of 32 lets older entries be searched", 2,
         {{0, 40, 200}, {0, 32, 100}}, {{MATCH, 0, 40, 200}}},
        // A repeat candidate of 32 bytes or more ends collecting; one of 31 does not.
        {"repeat match of 32 ends collecting", 1,
         {{0, 32, 3000, 0}, {0, 40, 100}}, {{REP, 0, 32, 0}}},
        {"repeat match of 31 lets the bucket be searched", 1,
         {{0, 31, 3000, 0}, {0, 40, 100}}, {{MATCH, 0, 40, 100}}},
    };
    for (const Scenario& sc : scenarios) runScenario(sc);
}

TEST(ParserSelection, DirectTableIsTheFallbackForShortCloseMatches) {
    const Scenario scenarios[] = {
        // Only matches of 3 bytes below 256, 4 below 1536, 5 below 16384 (or longer). A 3-byte
        // match scores 14 + 4 below 64 and 14, a tie the literal wins, from 64 to 255.
        {"3 bytes at 63", 0, {{0, 3, 63, DIRECT}}, {{MATCH, 0, 3, 63}}},
        {"3 bytes at 64", 0, {{0, 3, 64, DIRECT}}, {{LIT, 0, 1, 0}}},
        {"4 bytes at 1535", 0, {{0, 4, 1535, DIRECT}}, {{MATCH, 0, 4, 1535}}},
        {"4 bytes at 1536", 0, {{0, 4, 1536, DIRECT}}, {{LIT, 0, 1, 0}}},
        {"5 bytes at 16383", 0, {{0, 5, 16383, DIRECT}}, {{MATCH, 0, 5, 16383}}},
        {"5 bytes at 16384", 0, {{0, 5, 16384, DIRECT}}, {{LIT, 0, 1, 0}}},
        {"not consulted when a bucket candidate exists", 0,
         {{0, 7, 20000}, {0, 12, 50, DIRECT}}, {{MATCH, 0, 7, 20000}}},
        // 5 bytes at 63 score 34 with the bonus, so a lookahead bucket match of 40 does not
        // take over; at 64 (30) it does.
        {"bonus below 64", 1, {{0, 5, 63, DIRECT}, {1, 7, 1000}}, {{MATCH, 0, 5, 63}}},
        {"no bonus at 64", 1, {{0, 5, 64, DIRECT}, {1, 7, 1000}}, {{LIT, 0, 1, 0}, {MATCH, 1, 7, 1000}}},
        // Not consulted at a lookahead position: its 9 bytes at 50 (66) would beat the
        // deferred short repeat (48).
        {"not consulted while looking ahead", 1,
         {{0, 1, 5000, 0}, {1, 9, 50, DIRECT}}, {{SHORT, 0, 1, 0}}},
    };
    for (const Scenario& sc : scenarios) runScenario(sc);
}

TEST(ParserSelection, TwentyFirstCandidateIsDropped) {
    // The literal, four repeat candidates of rising length and sixteen bucket candidates of
    // rising length and distance: 21 candidates for a set of 20. The longest is dropped.
    Scenario sc{"21 candidates", 4, {}, {{MATCH, 0, 21, 19000}}};
    for (uint32_t i = 0; i < 4; ++i) sc.sources.push_back({0, 3 + i, 1000 * (i + 1), int(i)});
    for (int k = 15; k >= 0; --k) sc.sources.push_back({0, 7u + uint32_t(k), 5000u + 1000u * uint32_t(k)});
    runScenario(sc);
}

TEST(ParserSelection, SourcesFromThePositionUpToThePiecesEndAreNeverUsed) {
    // The ring is full of earlier data and the piece starts at position 0, so bucket entries
    // can point behind the piece's start. Entry 100 is the piece's end: not a source; 101 is.
    const Scenario scenarios[] = {
        {"entry at the piece's end", 0, {{0, 20, 900}}, {{LIT, 0, 1, 0}}, 100, 1000, 0},
        {"entry just after the piece's end", 0, {{0, 20, 899}}, {{MATCH, 0, 20, 899}}, 100, 1000, 0},
    };
    for (const Scenario& sc : scenarios) runScenario(sc);

    // A stale entry inside the piece (position 50) whose bytes in the encoder's window, the
    // piece's own, match: the decoder does not have them yet, so it must not be used.
    constexpr uint32_t W = 1000;
    Bytes history = random(W, 3);
    Bytes piece = random(100, 4);
    std::copy(piece.begin(), piece.begin() + 30, piece.begin() + 50);
    std::copy(piece.begin(), piece.begin() + 6, history.begin() + 50);  // what put 50 in the bucket
    ParserRig rig(1, W);
    ASSERT_TRUE(rig.ok);
    rig.setHistory(history, 0);
    rig.enter(50);
    rig.codePiece(piece);
    rig.finish();
    Reader reader(rig.streams, W);
    reader.setHistory(history, 0);
    Bytes out;
    const std::vector<Packet> packets = reader.readBlock(out);
    EXPECT_EQ(out, piece);
    checkBlock(packets, 0, 100, W);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].kind, PACKET_LITERAL);
}

TEST(ParserDeferral, BoundsOfTheOnePositionLookahead) {
    const Scenario scenarios[] = {
        // Bucket 30 at distance 100 scores 230: deferred; the next position's 32 bytes
        // (246, above 230) are taken at once and the deferred byte becomes a literal.
        {"score 230 is deferred", 1, {{0, 30, 100}, {1, 32, 61}}, {{LIT, 0, 1, 0}, {MATCH, 1, 32, 61}}},
        {"level 0 never defers", 0, {{0, 30, 100}, {1, 32, 61}}, {{MATCH, 0, 30, 100}}},
        // Bucket 32 at distance 33000 scores 256 - 10 - 15 = 231: coded at once.
        {"score 231 is coded at once", 1, {{0, 32, 33000}, {1, 40, 61}}, {{MATCH, 0, 32, 33000}}},
        // Deferred 20 at distance 100 (150); next position 21 at distance 61 (158 = +8).
        {"lookahead exactly 8 better keeps the deferred candidate", 1,
         {{0, 20, 100}, {1, 21, 61}}, {{MATCH, 0, 20, 100}}},
        // Deferred 20 at distance 300 (147); next position 158 = +11 takes over.
        {"lookahead 11 better takes over", 1,
         {{0, 20, 300}, {1, 21, 61}}, {{LIT, 0, 1, 0}, {MATCH, 1, 21, 61}}},
        {"level 0 takes the first candidate", 0, {{0, 20, 300}, {1, 21, 61}}, {{MATCH, 0, 20, 300}}},
        // ... and again one position further (174 > 158 + 8): two literals, then 23 bytes.
        {"deferrals chain", 1,
         {{0, 20, 300}, {1, 21, 61}, {2, 23, 40}}, {{LIT, 0, 1, 0}, {LIT, 1, 1, 0}, {MATCH, 2, 23, 40}}},
        {"deferrals chain at level 4", 4,
         {{0, 20, 300}, {1, 21, 61}, {2, 23, 40}}, {{LIT, 0, 1, 0}, {LIT, 1, 1, 0}, {MATCH, 2, 23, 40}}},
        // Repeat 28 (227) is deferred, repeat 29 (235) is not; the next position offers a
        // bucket match of 40 bytes (310) in both cases.
        {"repeat match of 28 is deferred", 1,
         {{0, 28, 3000, 0}, {1, 40, 61}}, {{LIT, 0, 1, 0}, {MATCH, 1, 40, 61}}},
        {"repeat match of 29 is coded at once", 1,
         {{0, 29, 3000, 0}, {1, 40, 61}}, {{REP, 0, 29, 0}}},
        // A deferred repeat match of 10 lowers the bar to 9, a deferred match of 10 keeps it
        // at 10. The bar shows through the bucket scan: a 10-byte lookahead candidate, once
        // let in, ends the scan before an older but closer entry of 20 bytes.
        {"deferred repeat 10: a 10-byte bucket match enters and hides a closer 20", 2,
         {{0, 10, 3000, 0}, {1, 20, 50}, {1, 10, 61}}, {{REP, 0, 10, 0}}},
        {"deferred match 10: a 10-byte bucket match stays out", 2,
         {{0, 10, 100}, {1, 20, 50}, {1, 10, 61}}, {{LIT, 0, 1, 0}, {MATCH, 1, 20, 50}}},
        // Lookahead best reaching the piece's end: the deferred candidate is dropped even
        // when that best is the literal.
        {"one-byte piece: short repeat at once", 1, {{0, 1, 10, 0}}, {{SHORT, 0, 1, 0}}, 1},
        {"two-byte piece: deferred short repeat dropped for two literals", 1,
         {{0, 1, 10, 0}}, {{LIT, 0, 1, 0}, {LIT, 1, 1, 0}}, 2},
        {"two-byte piece at level 0", 0, {{0, 1, 10, 0}}, {{SHORT, 0, 1, 0}, {LIT, 1, 1, 0}}, 2},
        // 20 bytes at distance 140000 (132) reach the piece's end: coded at once, although
        // the next position's 19 bytes (142) would have taken over.
        {"match reaching the piece's end is never deferred", 1,
         {{0, 20, 140000}, {1, 19, 61}}, {{MATCH, 0, 20, 140000}}, 20, 200000, 200000 - 20},
    };
    for (const Scenario& sc : scenarios) runScenario(sc);
}

}  // namespace
