// The ultra mode's parser: a binary-tree match finder (bt_finder.h), the price-based parse
// of a stretch (optimal_parse.h), and the driver in this file that cuts each buffer into
// stretches, applies their packets (coding them, or pricing them on a model copy) and
// records what it codes.
//
// Finder. Every position of an input buffer is entered once, in window order, into a
// binary tree of the strings starting at the last `span` positions (a cyclic array of two
// links per position, rooted in a table hashed by the first five bytes), and the tree walk
// that enters it also yields the matches at that position: one per length at which a
// longer match was met, so the list is strictly increasing in length. Two small tables by the
// first three and four bytes add the nearest 3- and 4-byte matches, which the format codes
// cheaply at short distances. The lists are kept for the buffer, so pricing a range and
// coding it later both read them without walking the tree again: five bytes a match
// (CandidateList in bt_finder.h), about 16 MB for a megabyte of text, with a byte and an
// eighth a position for where each position's matches start (CandidateStarts).
//
// Positions are virtual: the count of bytes entered so far, plus one (0 means empty),
// renumbered before it could overflow. Distances are differences of virtual positions;
// the window position of a source follows from the distance by the same rule the decoder
// uses, so no mapping between the two numberings is kept.
//
// The buffer is copied into the window as soon as it arrives, before any of it is coded.
// The decoder at position p still holds, at every position from p up to the end of the
// buffer, older bytes that the early copy has overwritten; a source is therefore usable
// only if it lies at most windowSize - (bytes from p to the buffer's end) back, which the
// finder and the repeat-distance tests both enforce. Sources and packets never cross the
// ring's end: the finder compares no further than the ring's end on either side, and the
// parse works on one ring pass of a block at a time.
//
// Stretches. A range is parsed in stretches of up to STRETCH positions (optimal_parse.h
// describes the parse of one); length and distance prices are tabled from the model when a
// stretch begins and at least PRICE_REFRESH bytes have passed since the last table.
//
// Text. On a buffer that is nearly all printable ASCII, where almost every byte is coded
// by a match and the model drifts a long way within a stretch, the parse works harder:
// stretches are four times as long, a stretch ends only where no step of any path crosses
// its end (or a long match's length past it), and every stretch is parsed twice. The
// second parse prices each position with the model as the first parse's packets leave it
// there (length and distance tables rebuilt every PRICE_REFRESH bytes), not as it stood
// at the stretch's start; its packets are the ones coded.
#include "lz/ultra_parser.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "coder/price.h"
#include "common/constants.h"
#include "lz/bt_finder.h"
#include "lz/match_parser.h"
#include "lz/optimal_parse.h"
#include "lz/ultra_prices.h"

namespace morvel {

namespace {

constexpr uint32_t MAX_SPAN = 1u << 26;    // tree positions kept: 64 Mi (512 MB of links)
static_assert(MAX_SPAN <= (1u << CANDIDATE_DISTANCE_BITS), "every distance fits a candidate's entry");
// The estimate's own finder: one buffer of bytes and no history.
constexpr uint32_t ESTIMATE_SPAN = 1u << 20;
constexpr uint32_t ESTIMATE_HEAD_BITS = 18;

}  // namespace

struct UltraParserState {
    LzEngine* lz = nullptr;
    uint32_t windowSize = 0;

    TreeFinder finder;
    uint32_t finderRoom = 0;    // positions the finder's links have room for: its span or more
    uint64_t entered = 0;       // bytes entered into the window so far
    uint32_t history = 0;       // bytes given by ultraPrime, not yet in the finder
    uint32_t historyRing = 0;   // window position of the first of them

    // The current buffer.
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t bufferRing = 0;      // window position of the buffer's first byte
    uint64_t bufferEntered = 0;   // `entered` at the buffer's first byte
    uint32_t coded = 0;           // bytes of the buffer coded or fed so far
    // The buffer is longer than the window: it cannot lie in the ring all at once, and the
    // greedy parser, which copies as it goes, codes it instead.
    bool greedy = false;
    bool text = false;  // parsed as text (see the top of this file)
    bool textTwice = true;  // text stretches parsed twice (the strongest form only)
    uint32_t skipWithin = 0;  // a match this long has its inner positions skipped (0: never)
    uint32_t textSkipWithin = 0;  // the same in a buffer that looks like text
    uint32_t depth = TREE_DEPTH, textDepth = TREE_DEPTH;  // tree walks of other buffers and of text
    CandidateStarts matchStart;  // per position: index of its first match, n + 1 entries
    CandidateList matches;
    // The next buffer's candidates, found by ultraFindAhead while this one was coded, and
    // what they were found for.
    CandidateStarts aheadStart;
    CandidateList aheadMatches;
    const uint8_t* aheadBytes = nullptr;
    uint32_t aheadLength = 0, aheadRing = 0;
    uint64_t aheadEntered = 0;
    bool aheadReady = false;
    bool aheadText = false;  // whether those bytes look like text

    // Parse.
    StretchParser parse;
    uint32_t sinceRefresh = 0;  // bytes parsed since parse.prices was last refreshed
    std::vector<Packet> packets;
    // The second parse of a text stretch follows the first parse's packets.
    std::vector<Packet> guidePackets;
    // The packets of the last range priced from the coder's own state, which coding that
    // range next would find again: the parse is a function of that state alone.
    std::vector<Packet> pricedPackets;
    uint32_t pricedOffset = 0, pricedLength = 0;
    bool pricedValid = false;
    // The models ultraEstimateLz prices with: as set up, or as ultraLearnEstimates trained
    // it on given bytes, so that an estimate depends on bytes alone and not on what was
    // coded before. Kept here: a model is large for a caller's small stack.
    SymbolModel freshModel;
    SymbolModel learntModel;
    // Where coded blocks are recorded, if anywhere.
    SegmentLog* log = nullptr;
    std::vector<Packet> logPackets;

    // Local finder of ultraEstimateLz.
    std::vector<uint8_t> estimateBytes;
    TreeFinder estimateFinder;
    CandidateStarts estimateStart;
    CandidateList estimateMatches;
};

namespace {

// ---- Applying packets ----

// Codes one packet at window position p through the live model.
inline void codePacket(LzEngine& lz, const Packet& packet, uint32_t p) {
    assert(packet.length >= 1 && p + packet.length <= lz.windowSize);  // within one ring pass
    SymbolModel& model = *lz.model;
    const uint8_t* window = lz.window;
    switch (packet.kind) {
        case PACKET_LITERAL: encodeLiteral(model, window[p]); return;
        case PACKET_SHORT_REP: encodeShortRep(model); break;
        case PACKET_REP_MATCH:
            encodeRepMatch(model, packet.dist, packet.length - 2);
            useRepeatDistance(lz.repDist, packet.dist);
            break;
        default:
            encodeMatch(model, packet.length - 2, packet.dist);
            pushRepeatDistance(lz.repDist, packet.dist);
            break;
    }
    model.literalContext = literalContextOf(window[p + packet.length - 1]);
}

// The bytes a range is parsed in and their candidates: the window and the buffer's lists,
// or the estimate's own bytes and lists.
struct ParseSource {
    const uint8_t* window;
    uint32_t windowSize;
    uint32_t bufferLength;       // positions the candidates cover
    StartsView matchStart;       // per position, n + 1 entries
    CandidateView matches;
    bool text;                   // parsed as text (see the top of this file)
};

ParseSource bufferSource(const UltraParserState& ultra) {
    return {ultra.lz->window, ultra.windowSize, ultra.length, viewOf(ultra.matchStart), viewOf(ultra.matches), ultra.text};
}

// Parses and codes (or, with `sim`, prices on *sim) `length` bytes of the source from
// `offset`, starting at window position ring with `entered` bytes before it; the packets
// are also appended to `record`, if given.
uint64_t runParse(UltraParserState& ultra, SymbolModel* sim, uint32_t* reps, const ParseSource& source, uint32_t ring,
                  uint64_t entered, uint32_t offset, uint32_t length, std::vector<Packet>* record) {
    LzEngine& lz = *ultra.lz;
    const uint8_t* window = source.window;
    const uint32_t windowSize = source.windowSize;
    const bool text = source.text;
    uint64_t total = 0;
    uint32_t done = 0;
    ultra.sinceRefresh = PRICE_REFRESH;
    StretchPlan plan;
    if (text) {
        plan.length = TEXT_STRETCH;
        plan.endWherePathsMeet = true;
        plan.text = true;
    }
    while (done < length) {
        const uint32_t segment = std::min(length - done, windowSize - ring);
        uint32_t k = 0;
        while (k < segment) {
            ParseView view;
            view.window = window;
            view.windowSize = windowSize;
            view.ring = ring;
            view.entered = entered;
            view.bufferRest = source.bufferLength - (offset + done + k);
            view.starts = source.matchStart;
            view.first = offset + done + k;
            view.matches = source.matches;
            ultra.packets.clear();
            const SymbolModel& model = sim ? *sim : *lz.model;
            if (ultra.sinceRefresh >= PRICE_REFRESH) {
                ultra.parse.prices.refresh(model);
                ultra.sinceRefresh = 0;
            }
            uint32_t covered = parseStretch(ultra.parse, view, model, reps, segment - k, plan, ultra.packets);
            if (text && ultra.textTwice && ultra.packets.size() > 1) {
                ultra.guidePackets.swap(ultra.packets);
                ultra.packets.clear();
                StretchPlan second = plan;
                second.guide = &ultra.guidePackets;
                covered = parseStretch(ultra.parse, view, model, reps, segment - k, second, ultra.packets);
            }
            uint32_t p = ring;
            for (const Packet& packet : ultra.packets) {
                if (sim)
                    total += pricePacket(*sim, reps, window, packet, p);
                else
                    codePacket(lz, packet, p);
                p += packet.length;
            }
            // The packets cover the positions the parse said, at least one, and stay in the ring pass.
            assert(covered >= 1 && covered <= segment - k && p - ring == covered);
            if (record) record->insert(record->end(), ultra.packets.begin(), ultra.packets.end());
            k += covered;
            ultra.sinceRefresh += covered;
            ring += covered;
            entered += covered;
        }
        done += segment;
        if (ring >= windowSize) ring = 0;
    }
    return total;
}

uint32_t otherBytes(const uint8_t* bytes, uint32_t n) {
    uint32_t other = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        other += (b < 32 || b > 126) && b != '\t' && b != '\n' && b != '\r';
    }
    return other;
}

// Nearly all printable ASCII, tabs and line ends: prose, markup, source code, logs.
bool looksLikeText(const uint8_t* bytes, uint32_t n) { return uint64_t(otherBytes(bytes, n)) * 10 <= n; }

uint32_t spanFor(uint32_t windowSize) { return windowSize < MAX_SPAN ? (windowSize ? windowSize : 1) : MAX_SPAN; }

// The positions a finder holds: the window's, or only the reach a segment's parse needs.
uint32_t spanWithin(uint32_t windowSize, uint32_t reach) {
    return reach && reach < spanFor(windowSize) ? reach : spanFor(windowSize);
}

// The history given by ultraPrime goes into the finder at once, or, where the finder
// already holds bytes, one position after another, by the parse's own walk, its matches
// dropped (this is the rare path: the tree's walk is written once, for the hot one).
void enterPendingHistory(UltraParserState& ultra) {
    const uint32_t n = ultra.history;
    ultra.history = 0;
    if (enterHistory(ultra.finder, ultra.historyRing, n)) return;
    CandidateList unused;
    unused.prepare(MAX_MATCHES);
    ultra.finder.depth = ultra.depth;
    uint32_t ring = ultra.historyRing;
    for (uint32_t i = 0; i < n;) {
        const uint32_t segment = std::min(n - i, ultra.windowSize - ring);
        for (uint32_t k = 0; k < segment; ++k) {
            findAndEnter(ultra.finder, ring + k, segment - k, ultra.windowSize, unused);
            unused.clear();
            advanceFinder(ultra.finder);
        }
        i += segment;
        ring += segment;
        if (ring >= ultra.windowSize) ring = 0;
    }
}

uint32_t headBitsFor(uint32_t span) {
    if (span <= (1u << 22)) return 20;
    if (span <= (1u << 25)) return 22;
    return 24;
}

// Copies n bytes into the ring window from position `ring` on, going on at its start when
// they pass its end.
inline void copyIntoRing(uint8_t* window, uint32_t windowSize, uint32_t ring, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        const uint32_t k = std::min(n - i, windowSize - ring);
        std::memcpy(window + ring, bytes + i, k);
        i += k;
        ring += k;
        if (ring >= windowSize) ring = 0;
    }
}

}  // namespace

uint64_t ultraParserMemory(uint32_t windowSize, uint32_t reach) {
    const uint32_t span = spanWithin(windowSize, reach);
    return sizeof(UltraParserState) + 8 * uint64_t(span) + (uint64_t(4) << headBitsFor(span)) +
           8 * uint64_t(ESTIMATE_SPAN) + (uint64_t(4) << ESTIMATE_HEAD_BITS) + (uint64_t(16) << HASH3_BITS) +
           uint64_t(IO_BUFFER_SIZE + 1) + uint64_t(IO_BUFFER_SIZE / 32 + 1) * 4 + uint64_t(IO_BUFFER_SIZE) * MAX_MATCHES * 5 +
           uint64_t(IO_BUFFER_SIZE) * sizeof(Match);
}

namespace {

UltraParserState* newState(LzEngine& lz) {
    UltraParserState* ultra = new (std::nothrow) UltraParserState;
    if (!ultra) return nullptr;
    ultra->lz = &lz;
    ultra->windowSize = lz.windowSize;
    ultra->finder.window = lz.window;
    ultra->finder.windowSize = lz.windowSize;
    resetModel(ultra->freshModel);
    return ultra;
}

// Moves `from`'s tables into `to`, for `span` positions (from's links have room for them).
// The root and short-match tables start empty again; the links need not: a position's
// pair is written when the position is entered (the history's tree writes every one of
// its own), and a walk only reaches positions entered since, so nothing the last parse
// left in them is read.
void takeTables(TreeFinder& to, TreeFinder& from, uint32_t span) {
    to.head = from.head;
    to.hash3Table = from.hash3Table;
    to.links = from.links;
    to.headBits = from.headBits;
    to.span = span;
    from.head = from.hash3Table = from.links = nullptr;
    std::memset(to.head, 0, sizeof(uint32_t) << to.headBits);
    std::memset(to.hash3Table, 0, sizeof(uint32_t) << (HASH3_BITS + 1));
}

template <class List>
void takeList(List& to, List& from) {
    to.swap(from);
    to.clear();
}

}  // namespace

bool initUltraParser(UltraParser& parser, LzEngine& lz, uint32_t reach) {
    UltraParserState* ultra = newState(lz);
    if (!ultra) return false;
    parser.state = ultra;
    const uint32_t span = spanWithin(lz.windowSize, reach);
    ultra->finderRoom = span;
    if (!ultra->finder.allocate(span, headBitsFor(span)) ||
        !ultra->estimateFinder.allocate(ESTIMATE_SPAN, ESTIMATE_HEAD_BITS)) {
        releaseUltraParser(parser);
        return false;
    }
    return true;
}

bool initUltraParser(UltraParser& parser, LzEngine& lz, uint32_t reach, UltraParser& kept) {
    UltraParser last = kept;
    kept.state = nullptr;
    UltraParserState* old = last.state;
    const uint32_t span = spanWithin(lz.windowSize, reach);
    if (!old || old->finderRoom < span || old->finder.headBits != headBitsFor(span)) {
        releaseUltraParser(last);
        return initUltraParser(parser, lz, reach);
    }
    UltraParserState* ultra = newState(lz);
    if (!ultra) {
        releaseUltraParser(last);
        return false;
    }
    takeTables(ultra->finder, old->finder, span);
    ultra->finderRoom = old->finderRoom;
    takeTables(ultra->estimateFinder, old->estimateFinder, ESTIMATE_SPAN);
    takeList(ultra->matchStart, old->matchStart);
    takeList(ultra->matches, old->matches);
    takeList(ultra->aheadStart, old->aheadStart);
    takeList(ultra->aheadMatches, old->aheadMatches);
    takeList(ultra->packets, old->packets);
    takeList(ultra->guidePackets, old->guidePackets);
    takeList(ultra->pricedPackets, old->pricedPackets);
    takeList(ultra->logPackets, old->logPackets);
    takeList(ultra->estimateBytes, old->estimateBytes);
    takeList(ultra->estimateStart, old->estimateStart);
    takeList(ultra->estimateMatches, old->estimateMatches);
    releaseUltraParser(last);
    parser.state = ultra;
    return true;
}

void keepUltraParser(UltraParser& parser, UltraParser& kept) {
    releaseUltraParser(kept);
    kept.state = parser.state;
    parser.state = nullptr;
}

void setUltraStrength(UltraParser& parser, uint32_t strength) {
    UltraParserState& ultra = *parser.state;
    const uint32_t s = strength < 1 ? 1 : strength > 3 ? 3 : strength;
    // Depth, nice length, matches kept, second text parse: each form about half the time
    // of the next (the figures are in docs/ultra.md). Text takes deeper walks in the
    // cheaper forms: its strings share long prefixes, so the best match lies deeper among
    // many that agree as far (gcide.dict 3.2 % and kjv.txt 3.9 % smaller at =1 with 5
    // nodes than with 3; the corpus tar takes about 5 % longer).
    static constexpr uint32_t DEPTH[4] = {0, 3, 8, TREE_DEPTH};
    static constexpr uint32_t TEXT_DEPTH[4] = {0, 5, 16, TREE_DEPTH};
    static constexpr uint32_t NICE[4] = {0, 32, 64, NICE_LENGTH};
    static constexpr uint32_t KEPT[4] = {0, 3, 5, MAX_MATCHES};
    static constexpr uint32_t TAKE[4] = {0, 32, 96, TAKE_LENGTH};
    for (TreeFinder* f : {&ultra.finder, &ultra.estimateFinder}) {
        f->depth = DEPTH[s];
        f->nice = NICE[s];
        f->kept = KEPT[s];
    }
    ultra.depth = DEPTH[s];
    ultra.textDepth = TEXT_DEPTH[s];
    ultra.textTwice = s == 3;
    ultra.skipWithin = s == 3 ? 0 : NICE[s];
    ultra.parse.choices.takeLength = TAKE[s];
    ultra.parse.choices.allLengths = s >= 3;
    ultra.parse.choices.combined = s >= 2;
    // Text in the cheaper forms takes a match at once, and skips its inner positions, only
    // from 96 bytes on. Lines that repeat with small changes (logs, tables, markup) give
    // matches of a few dozen bytes that end just short of the change; taken at once, no
    // path that codes the change with a literal and goes on at the same distance is
    // weighed (gdb's test log at =1: 472,684 bytes with 32, 411,898 with 96, against
    // 428,057 at -7; the corpus tar 0.49 % smaller at =1, for about 8 % more time, and
    // 0.10 % at =2, for none measurable).
    static constexpr uint32_t TEXT_TAKE[4] = {0, 96, 96, TAKE_LENGTH};
    ultra.parse.textChoices = ultra.parse.choices;
    ultra.parse.textChoices.takeLength = TEXT_TAKE[s];
    ultra.textSkipWithin = s == 3 ? 0 : TEXT_TAKE[s];
}

void ultraRecordInto(UltraParser& parser, SegmentLog* log) { parser.state->log = log; }

void releaseUltraParser(UltraParser& parser) {
    UltraParserState* ultra = parser.state;
    if (!ultra) return;
    ultra->finder.release();
    ultra->estimateFinder.release();
    delete ultra;
    parser.state = nullptr;
}

namespace {

// Puts the n bytes into the window from ring position `ring` on and enters every position
// into the finder, in order, keeping each one's candidates in `start` and `matches`.
// Touches nothing but the finder, those lists and the window's bytes from `ring` to
// ring + n: a buffer's candidates can be found while the one before it is coded.
void findCandidates(UltraParserState& ultra, const uint8_t* bytes, uint32_t n, bool text, uint32_t ring,
                    CandidateStarts& start, CandidateList& matches) {
    uint8_t* window = ultra.lz->window;
    TreeFinder& finder = ultra.finder;
    // The walk's depth follows from the bytes alone (whether they look like text), as
    // everything the finder does.
    finder.depth = text ? ultra.textDepth : ultra.depth;
    const uint32_t skipWithin = text ? ultra.textSkipWithin : ultra.skipWithin;
    start.resize(size_t(n) + 1);
    matches.prepare(size_t(n) * MAX_MATCHES);
    // The whole buffer goes into the window at once, cut at the ring's end.
    copyIntoRing(window, ultra.windowSize, ring, bytes, n);
    for (uint32_t i = 0; i < n;) {
        const uint32_t segment = std::min(n - i, ultra.windowSize - ring);
        for (uint32_t k = 0; k < segment; ++k) {
            // The tables are far larger than the caches: ask for the root entry of a
            // position 16 ahead, and for the first tree node and window bytes of the
            // position 8 ahead, whose root has arrived by then, and for its entries of the
            // 3- and 4-byte tables (half a megabyte, which the walks push out of the
            // core's own cache).
            if (k + 16 < segment) __builtin_prefetch(finder.head + rootHash(window + ring + k + 16, finder.headBits));
            if (k + 8 < segment) {
                const uint32_t root = finder.head[rootHash(window + ring + k + 8, finder.headBits)];
                const uint32_t d = finder.vpos + 8 - root;
                if (root != 0 && d < finder.span) {
                    const uint32_t cyc = finder.cyclic + 8 >= finder.span ? finder.cyclic + 8 - finder.span : finder.cyclic + 8;
                    __builtin_prefetch(finder.links + 2 * size_t(cyc >= d ? cyc - d : cyc - d + finder.span));
                    __builtin_prefetch(window + matchSourceIn(ultra.windowSize, ring + k + 8, d));
                }
                const uint8_t* ahead = window + ring + k + 8;
                __builtin_prefetch(finder.hash3Table + hash3(ahead), 1);
                __builtin_prefetch(finder.hash3Table + (size_t(1) << HASH3_BITS) + hash4(ahead, HASH3_BITS), 1);
            }
            const uint32_t rest = n - (i + k);
            const uint32_t maxDistance = ultra.windowSize - rest;
            const size_t before = matches.size();
            start.set(i + k, uint32_t(before));
            findAndEnter(finder, ring + k, segment - k, maxDistance, matches);
            advanceFinder(finder);
            if (!skipWithin || matches.size() == before) continue;
            const Match longest = candidateAt(viewOf(matches), matches.size() - 1);
            if (longest.length >= skipWithin) {
                // The cheaper forms take a long match's inner positions as they are: no
                // walk and no place in the tree (the walks are half of those forms' time).
                // Each keeps the rest of the match as its one candidate: a path of the
                // parse can still end inside it (a repeat or another match that ends
                // there, or the match itself weighed at a shorter length), and goes on
                // from there with it rather than with literals alone (the corpus tar 0.35 %
                // smaller at both forms, in the same time; with none, skipping from further
                // on than the parse takes a match whole made gdb's log 15 % larger).
                const uint32_t skip = std::min(longest.length, segment - k) - 1;
                for (uint32_t j = 1; j <= skip; ++j) {
                    start.set(i + k + j, uint32_t(matches.size()));
                    if (longest.length - j >= 4) {
                        const Match tail{std::min(longest.length - j, LONG_CANDIDATE - 1), longest.distance};
                        matches.append(&tail, 1);
                    }
                }
                skipFinder(finder, skip);
                k += skip;
            }
        }
        i += segment;
        ring += segment;
        if (ring >= ultra.windowSize) ring = 0;
    }
    start.set(n, uint32_t(matches.size()));
}

}  // namespace

bool ultraBeginBuffer(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& ultra = *parser.state;
    LzEngine& lz = *ultra.lz;
    assert(ultra.coded == ultra.length);  // every byte of the buffer before was coded once
    const bool foundAhead = ultra.aheadReady && ultra.aheadBytes == bytes && ultra.aheadLength == n &&
                            ultra.aheadRing == lz.pos && ultra.aheadEntered == ultra.entered;
    ultra.aheadReady = false;
    ultra.bytes = bytes;
    ultra.length = n;
    ultra.coded = 0;
    ultra.pricedValid = false;
    ultra.bufferRing = lz.pos;
    ultra.bufferEntered = ultra.entered;
    if (foundAhead) {
        // The finder has taken these very bytes at this very place already.
        ultra.matchStart.swap(ultra.aheadStart);
        ultra.matches.swap(ultra.aheadMatches);
        ultra.greedy = false;
        ultra.text = ultra.aheadText;
        return true;
    }
    try {
        if (ultra.history) enterPendingHistory(ultra);
        renumber(ultra.finder);
        ultra.greedy = n > ultra.windowSize;
        ultra.text = looksLikeText(bytes, n);
        if (n == 0 || ultra.greedy) {
            ultra.matchStart.zero(size_t(n) + 1);
            ultra.matches.clear();
            return true;
        }
        findCandidates(ultra, bytes, n, ultra.text, lz.pos, ultra.matchStart, ultra.matches);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ultraCanFindAhead(const UltraParser& parser, uint32_t n) {
    const UltraParserState& ultra = *parser.state;
    // Not for a buffer the greedy parser codes, nor while the history waits to be entered;
    // and only while the window has never been filled: the next buffer's bytes then land
    // where nothing the current one can reach lies.
    return n > 0 && n <= ultra.windowSize && !ultra.greedy && ultra.history == 0 &&
           ultra.bufferEntered + ultra.length + n <= ultra.windowSize;
}

bool ultraLooksLikeText(const uint8_t* bytes, uint32_t n) { return looksLikeText(bytes, n); }

uint32_t ultraOtherBytes(const uint8_t* bytes, uint32_t n) { return otherBytes(bytes, n); }

bool ultraParsesAsText(const UltraParser& parser) {
    const UltraParserState& ultra = *parser.state;
    return ultra.text && ultra.textTwice && !ultra.greedy;
}

bool ultraFindAhead(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& ultra = *parser.state;
    assert(ultraCanFindAhead(parser, n));
    ultra.aheadReady = false;
    uint64_t ring = uint64_t(ultra.bufferRing) + ultra.length;
    if (ring >= ultra.windowSize) ring -= ultra.windowSize;
    // As ultraBeginBuffer would do it for these bytes once the current buffer is coded.
    try {
        renumber(ultra.finder);
        ultra.aheadText = looksLikeText(bytes, n);
        findCandidates(ultra, bytes, n, ultra.aheadText, uint32_t(ring), ultra.aheadStart, ultra.aheadMatches);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ultra.aheadBytes = bytes;
    ultra.aheadLength = n;
    ultra.aheadRing = uint32_t(ring);
    ultra.aheadEntered = ultra.bufferEntered + ultra.length;
    ultra.aheadReady = true;
    return true;
}

uint64_t ultraPriceLz(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& ultra = *parser.state;
    LzEngine& lz = *ultra.lz;
    SymbolModel model = *lz.model;
    uint32_t reps[4];
    std::memcpy(reps, lz.repDist, sizeof reps);
    assert(uint64_t(offset) + length <= ultra.length);
    if (ultra.greedy) return ultraEstimateLz(parser, ultra.bytes + offset, length);
    uint64_t total = 0;
    if (length > 0) {
        uint64_t ringAt = uint64_t(ultra.bufferRing) + offset;
        while (ringAt >= ultra.windowSize) ringAt -= ultra.windowSize;
        const bool fromHere = offset == ultra.coded;
        if (fromHere) ultra.pricedPackets.clear();
        total = runParse(ultra, &model, reps, bufferSource(ultra), uint32_t(ringAt), ultra.bufferEntered + offset,
                         offset, length, fromHere ? &ultra.pricedPackets : nullptr);
        if (fromHere) {
            ultra.pricedOffset = offset;
            ultra.pricedLength = length;
            ultra.pricedValid = true;
        }
    }
    return total + priceEndMarker(model);
}

namespace {

// The buffer is coded range after range with no gap: each range starts where the last one
// ended, as the window and the finder have already taken every byte before it.
inline void assertNextRange(const UltraParserState& ultra, uint32_t offset, uint32_t length) {
    assert(offset == ultra.coded && uint64_t(offset) + length <= ultra.length);
    assert(ultra.entered == ultra.bufferEntered + offset);
    assert(ultra.greedy || ultra.lz->pos == (uint64_t(ultra.bufferRing) + offset) % ultra.windowSize);
    (void)ultra, (void)offset, (void)length;
}

}  // namespace

void ultraEncodeLz(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& ultra = *parser.state;
    LzEngine& lz = *ultra.lz;
    assertNextRange(ultra, offset, length);
    if (ultra.greedy) {
        encodeLzBlock(lz, ultra.bytes + offset, length);
        ultra.coded += length;
        ultra.entered += length;
        skipFinder(ultra.finder, length);
        return;
    }
    if (length > 0) {
        const uint32_t first = lz.pos;
        const std::vector<Packet>* coded = &ultra.pricedPackets;
        if (ultra.pricedValid && ultra.pricedOffset == offset && ultra.pricedLength == length) {
            uint32_t p = lz.pos;
            for (const Packet& packet : ultra.pricedPackets) {
                codePacket(lz, packet, p);
                p += packet.length;
                if (p >= ultra.windowSize) p = 0;
            }
        } else {
            ultra.logPackets.clear();
            runParse(ultra, nullptr, lz.repDist, bufferSource(ultra), lz.pos, ultra.entered, offset, length,
                     ultra.log ? &ultra.logPackets : nullptr);
            coded = &ultra.logPackets;
        }
        if (ultra.log) {
            // The packets as the coding thread will code them: the literal's byte and the
            // literal context each packet leaves, from the window as it stands now.
            uint32_t p = first;
            for (const Packet& packet : *coded) {
                const uint8_t last = lz.window[p + packet.length - 1];
                switch (packet.kind) {
                    case PACKET_LITERAL: ultra.log->literal(last); break;
                    case PACKET_SHORT_REP: ultra.log->shortRep(last); break;
                    case PACKET_REP_MATCH: ultra.log->repMatch(packet.dist, packet.length - 2, last); break;
                    default: ultra.log->match(packet.length - 2, packet.dist, last); break;
                }
                p += packet.length;
                if (p >= ultra.windowSize) p = 0;
            }
        }
        ultraFeed(parser, offset, length);
    }
    encodeEndOfBlock(*lz.model);
    if (ultra.log) ultra.log->endOfBlock();
}

void ultraFeed(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& ultra = *parser.state;
    LzEngine& lz = *ultra.lz;
    assertNextRange(ultra, offset, length);
    ultra.pricedValid = false;
    if (ultra.greedy) {
        feedWindow(lz, ultra.bytes + offset, length);
        ultra.coded += length;
        ultra.entered += length;
        skipFinder(ultra.finder, length);
        return;
    }
    ultra.coded += length;
    ultra.entered += length;
    uint64_t ring = uint64_t(lz.pos) + length;
    while (ring >= ultra.windowSize) ring -= ultra.windowSize;
    lz.pos = uint32_t(ring);
}

bool ultraPrime(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& ultra = *parser.state;
    LzEngine& lz = *ultra.lz;
    if (n > ultra.windowSize - ultra.history) return false;
    // The bytes go into the window now and into the finder all together, once the history
    // is complete (enterPendingHistory).
    if (ultra.history == 0) ultra.historyRing = lz.pos;
    copyIntoRing(lz.window, ultra.windowSize, lz.pos, bytes, n);
    ultra.history += n;
    ultra.bytes = bytes;
    ultra.length = n;
    ultra.bufferRing = lz.pos;
    ultra.bufferEntered = ultra.entered;
    ultra.coded = 0;
    ultra.pricedValid = false;
    ultra.greedy = false;
    ultraFeed(parser, 0, n);
    ultra.bytes = nullptr;
    return true;
}

namespace {

uint64_t estimateOn(UltraParserState& ultra, SymbolModel& model, const uint8_t* bytes, uint32_t n);

}  // namespace

// Not inlined: its copy of the model (17 KB) would join the one of ultraPriceLz in a single
// frame, too much for a caller's small stack.
__attribute__((noinline)) uint64_t ultraEstimateLz(UltraParser& parser, const uint8_t* bytes, uint32_t n,
                                                   bool learnt) {
    SymbolModel model = learnt ? parser.state->learntModel : parser.state->freshModel;
    return estimateOn(*parser.state, model, bytes, n);
}

void ultraLearnEstimates(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& ultra = *parser.state;
    ultra.learntModel = ultra.freshModel;
    estimateOn(ultra, ultra.learntModel, bytes, n);
    ultra.learntModel.state = ultra.freshModel.state;
    ultra.learntModel.literalContext = ultra.freshModel.literalContext;
}

namespace {

uint64_t estimateOn(UltraParserState& ultra, SymbolModel& model, const uint8_t* bytes, uint32_t n) {
    uint32_t reps[4] = {0, 0, 0, 0};
    uint64_t total = 0;
    // Pieces of at most the finder's span, each with no history: a buffer is one piece.
    for (uint32_t offset = 0; offset < n;) {
        const uint32_t k = std::min(n - offset, ESTIMATE_SPAN);
        TreeFinder& f = ultra.estimateFinder;
        ultra.estimateBytes.assign(bytes + offset, bytes + offset + k);
        ultra.estimateBytes.resize(size_t(k) + 8, 0);
        std::memset(f.head, 0, sizeof(uint32_t) << f.headBits);
        std::memset(f.hash3Table, 0, sizeof(uint32_t) << (HASH3_BITS + 1));
        f.window = ultra.estimateBytes.data();
        f.windowSize = k;
        f.vpos = 1;
        f.cyclic = 1;
        ultra.estimateStart.resize(size_t(k) + 1);
        ultra.estimateMatches.prepare(size_t(k) * MAX_MATCHES);
        for (uint32_t i = 0; i < k; ++i) {
            ultra.estimateStart.set(i, uint32_t(ultra.estimateMatches.size()));
            findAndEnter(f, i, k - i, i, ultra.estimateMatches);
            advanceFinder(f);
        }
        ultra.estimateStart.set(k, uint32_t(ultra.estimateMatches.size()));
        const ParseSource own{f.window, k, k, viewOf(ultra.estimateStart), viewOf(ultra.estimateMatches), false};
        total += runParse(ultra, &model, reps, own, 0, 0, 0, k, nullptr);
        offset += k;
    }
    return total + priceEndMarker(model);
}

}  // namespace

}  // namespace morvel
