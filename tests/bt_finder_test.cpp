// The ultra finder's tree of history bytes, built at once from the sorted positions: it must
// hold every position in the bucket of its first five bytes, in string order (up to the
// compared length, equal strings oldest first) with every node newer than the nodes below
// it, since the walks that later enter and search the window count on exactly that. Small
// root tables put many strings, of different first bytes, in one bucket, and long ones
// reach the paths for buckets too large to keep keys for.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "datagen.h"
// The finder's header belongs to the parser, which uses all of it; here only the tree is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "lz/bt_finder.h"
#pragma GCC diagnostic pop

namespace {

using morvel_datagen::Bytes;

struct Tree {
    morvel::TreeFinder f;
    Bytes window;
    ~Tree() { f.release(); }
};

// The history at window position `ring` of a window of `windowSize` bytes (it may wrap).
// The finder holds `span` positions (the sorted offsets go into its free links when there
// is room, into memory of their own when not).
bool build(Tree& t, const Bytes& history, uint32_t windowSize, uint32_t ring, uint32_t headBits, uint32_t nice,
           uint32_t span) {
    t.window.assign(windowSize + 16, 0);
    for (size_t i = 0; i < history.size(); ++i) t.window[(ring + i) % windowSize] = history[i];
    t.f.window = t.window.data();
    t.f.windowSize = windowSize;
    t.f.nice = nice;
    if (!t.f.allocate(span, headBits)) return false;
    return morvel::enterHistory(t.f, ring, uint32_t(history.size()));
}

// The string at history offset i up to `nice` bytes, as the sort compares it.
std::string stringAt(const Bytes& history, uint32_t i, uint32_t nice) {
    std::string s;
    for (uint32_t k = 0; k < nice; ++k) s += char(i + k < history.size() ? history[i + k] : 0);
    return s;
}

// Walks every bucket in order, checking the order and the ages; returns the nodes seen.
size_t checkTree(const Tree& t, const Bytes& history, uint32_t ring, uint32_t nice) {
    const morvel::TreeFinder& f = t.f;
    size_t seen = 0;
    std::vector<bool> met(history.size(), false);
    for (size_t b = 0; b < (size_t(1) << f.headBits); ++b) {
        if (f.head[b] == 0) continue;
        // In-order walk with an explicit stack; each entry: node, newest allowed.
        std::vector<std::pair<uint32_t, uint32_t>> stack;
        uint32_t node = f.head[b], bound = f.vpos;
        std::string last;
        uint32_t lastPos = 0;
        bool first = true;
        while (node != 0 || !stack.empty()) {
            while (node != 0) {
                EXPECT_LT(node, bound) << "a node newer than the one above it";
                if (node >= bound || node > history.size()) return seen;
                stack.push_back({node, node});
                node = f.links[2 * size_t(node - 1)];
                bound = stack.back().second;
            }
            const uint32_t at = stack.back().first;
            stack.pop_back();
            const uint32_t i = at - 1;
            EXPECT_FALSE(met[i]) << "offset " << i << " in the tree twice";
            met[i] = true;
            ++seen;
            EXPECT_EQ(morvel::rootHash(t.window.data() + (ring + i) % f.windowSize, f.headBits), b)
                << "offset " << i << " under another root";
            const std::string s = stringAt(history, i, nice);
            if (!first) {
                EXPECT_TRUE(last < s || (last == s && lastPos < i)) << "offsets " << lastPos << " and " << i
                                                                    << " out of order";
            }
            first = false;
            last = s;
            lastPos = i;
            node = f.links[2 * size_t(i) + 1];
            bound = at;
        }
    }
    return seen;
}

struct HistoryCase {
    const char* name;
    Bytes bytes;
    uint32_t headBits;
    uint32_t windowSize;  // 0: twice the history
    uint32_t ring;
    bool tightSpan;  // the finder holds the history only
};

Bytes records(size_t count, uint64_t seed) {
    // Five equal bytes and one random one: one bucket whose first key has no majority.
    morvel_datagen::Rng rng{seed};
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), {0, 0, 0, 0, 0});
        out.push_back(uint8_t(rng.next()));
    }
    return out;
}

Bytes rareChanges(size_t count, uint64_t seed) {
    // One byte with a random one about every 1000: one bucket far over the size whose keys
    // are kept beside the offsets, in which one key holds a majority at every depth.
    morvel_datagen::Rng rng{seed};
    Bytes out(count, 'a');
    for (size_t i = rng.below(1000); i < count; i += 1 + rng.below(2000)) out[i] = uint8_t(rng.next());
    return out;
}

Bytes repeatedBlock(size_t copies, uint64_t seed) {
    // One random block of 100 bytes again and again, each copy with a random tail: ranges of
    // many offsets whose strings agree for tens of bytes and then part.
    morvel_datagen::Rng rng{seed};
    Bytes block(100);
    for (uint8_t& b : block) b = uint8_t(rng.next());
    Bytes out;
    for (size_t i = 0; i < copies; ++i) {
        morvel_datagen::append(out, block);
        for (size_t k = 0; k < 1 + rng.below(30); ++k) out.push_back(uint8_t(rng.next()));
    }
    return out;
}

TEST(BtFinder, HistoryTreeHoldsEveryPositionInOrder) {
    Bytes mixed = morvel_datagen::text(40000, 11);
    morvel_datagen::append(mixed, morvel_datagen::runs(30000, 12));
    morvel_datagen::append(mixed, morvel_datagen::x86(30000, 13));
    const std::vector<HistoryCase> cases = {
        {"text", morvel_datagen::text(60000, 1), 12, 0, 0, false},
        {"text in four buckets", morvel_datagen::text(60000, 2), 2, 0, 0, true},
        {"random", morvel_datagen::random(50000, 3), 10, 0, 0, false},
        {"one byte", Bytes(40000, 'a'), 10, 0, 0, false},
        {"mixed, wrapping the ring", mixed, 8, 150000, 120000, false},
        // Over a million offsets in each of two buckets, with no key of a majority.
        {"records in two buckets", records(400000, 4), 1, 0, 0, false},
        {"one byte with rare changes, wrapping the ring", rareChanges(300000, 6), 1, 400000, 250000, false},
        {"a block repeated with different tails", repeatedBlock(300, 7), 12, 0, 0, false},
    };
    for (const HistoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        const uint32_t n = uint32_t(c.bytes.size());
        const uint32_t windowSize = c.windowSize ? c.windowSize : 2 * n;
        ASSERT_TRUE(build(t, c.bytes, windowSize, c.ring, c.headBits, 64, c.tightSpan ? n : 2 * n));
        EXPECT_EQ(t.f.vpos, n + 1);
        EXPECT_EQ(checkTree(t, c.bytes, c.ring, 64), n);
    }
}

TEST(BtFinder, HistoryGoesOnlyIntoAnEmptyFinder) {
    Tree t;
    const Bytes text = morvel_datagen::text(5000, 5);
    t.window.assign(text.begin(), text.end());
    t.window.resize(text.size() + 16, 0);
    t.f.window = t.window.data();
    t.f.windowSize = uint32_t(text.size());
    ASSERT_TRUE(t.f.allocate(uint32_t(text.size()), 10));
    morvel::advanceFinder(t.f);
    EXPECT_FALSE(morvel::enterHistory(t.f, 0, 100));
}

// The lists keep a match in five bytes, and a match of 16 KB or more whole beside them:
// every length and distance must come back as it went in, at the edges of each field.
TEST(BtFinder, CandidateListsGiveBackEveryLengthAndDistance) {
    const morvel::Match cases[] = {
        {3, 1},       {255, 1u << 25}, {256, 7},     {16382, (1u << 26) - 1}, {16383, 2}, {16384, (1u << 26) - 1},
        {65697, 1},   {127, 1536},     {65535, 300}, {4, (1u << 26) - 1},
    };
    morvel::CandidateList list;
    list.prepare(std::size(cases));
    for (const morvel::Match& m : cases) list.append(&m, 1);
    ASSERT_EQ(list.size(), std::size(cases));
    const morvel::CandidateView view = morvel::viewOf(list);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const morvel::Match m = morvel::candidateAt(view, k);
        EXPECT_EQ(m.length, cases[k].length) << k;
        EXPECT_EQ(m.distance, cases[k].distance) << k;
    }
    // A list taken for the next buffer starts empty, its long matches with it.
    list.prepare(4);
    const morvel::Match run{40000, 9};
    list.append(&run, 1);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(morvel::candidateAt(morvel::viewOf(list), 0).length, 40000u);
}

// Where each position's matches start, over groups of positions with none, with the most
// a position can have (the largest offset within a group), and with runs of empty ones.
TEST(BtFinder, CandidateStartsGiveBackEveryIndex) {
    std::vector<uint32_t> counts;
    for (uint32_t j = 0; j < 200; ++j) counts.push_back(j < 64 ? morvel::MAX_MATCHES : j % 7 == 0 ? 3 : j % 3);
    morvel::CandidateStarts starts;
    starts.resize(counts.size() + 1);
    std::vector<uint32_t> expected;
    uint32_t index = 0;
    for (size_t j = 0; j <= counts.size(); ++j) {
        starts.set(j, index);
        expected.push_back(index);
        if (j < counts.size()) index += counts[j];
    }
    const morvel::StartsView view = morvel::viewOf(starts);
    for (size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(morvel::startAt(view, j), expected[j]) << j;
}

// A long run: its match at distance 1 runs on past the nice length to the longest a packet
// can code, and the list gives back that length exactly.
TEST(BtFinder, LongRunKeepsItsFullLength) {
    Tree t;
    Bytes bytes = morvel_datagen::random(1000, 9);
    bytes.resize(100000, 'a');
    t.window = bytes;
    t.window.resize(bytes.size() + 16, 0);
    t.f.window = t.window.data();
    t.f.windowSize = uint32_t(bytes.size());
    ASSERT_TRUE(t.f.allocate(1u << 17, 12));
    morvel::CandidateList list;
    const uint32_t at = 1100;
    list.prepare(size_t(at + 1) * morvel::MAX_MATCHES);
    size_t first = 0;
    for (uint32_t p = 0; p <= at; ++p) {
        first = list.size();
        morvel::findAndEnter(t.f, p, t.f.windowSize - p, p, list);
        morvel::advanceFinder(t.f);
    }
    ASSERT_EQ(list.size(), first + 1);
    const morvel::Match m = morvel::candidateAt(morvel::viewOf(list), first);
    EXPECT_EQ(m.length, morvel::MAX_LENGTH);
    EXPECT_EQ(m.distance, 1u);
}

}  // namespace
