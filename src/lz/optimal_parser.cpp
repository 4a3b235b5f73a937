// The ultra mode's parser: a binary-tree match finder (bt_finder.h) and a price-based parse.
//
// Finder. Every position of an input buffer is entered once, in window order, into a
// binary tree of the strings starting at the last `span` positions (a cyclic array of two
// links per position, rooted in a table hashed by the first five bytes), and the tree walk
// that enters it also yields the matches at that position: one per length at which a
// longer match was met, so the list is strictly increasing in length. Two small tables by the
// first three and four bytes add the nearest 3- and 4-byte matches, which the format codes
// cheaply at short distances. The lists are kept for the buffer, so pricing a range and
// coding it later both read them without walking the tree again.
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
// Parse. Forward dynamic programming over stretches of up to STRETCH positions: each node
// holds the cheapest known price of reaching that position, the step that reached it, and
// (once it is the next node to leave) the repeat distances and packet-kind state of that
// path. From every node the steps tried are the literal, the short repeat, every length of
// every repeat distance and every length of every match of the finder's list, and three
// combined steps that a single-step parse undervalues because they keep a distance alive:
// match + literal + repeat 0, repeat + literal + repeat 0 and literal + repeat 0. Flag and
// literal prices read the model's probabilities as they stand when the stretch begins;
// length and distance prices are tabled from them when a stretch begins and at least
// PRICE_REFRESH bytes have passed since the last table. A match of TAKE_LENGTH bytes or
// more is taken at once: the parse has little to gain there.
//
// Text. On a buffer that is nearly all printable ASCII, where almost every byte is coded
// by a match and the model drifts a long way within a stretch, the parse works harder:
// stretches are four times as long, a stretch ends only where no step of any path crosses
// its end (or a long match's length past it), and every stretch is parsed twice. The
// second parse prices each position with the model as the first parse's packets leave it
// there (length and distance tables rebuilt every PRICE_REFRESH bytes), not as it stood
// at the stretch's start; its packets are the ones coded.
#include "lz/optimal_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "coder/price.h"
#include "common/constants.h"
#include "lz/bt_finder.h"
#include "lz/ultra_prices.h"
#include "lz/match_parser.h"

namespace morvel {

namespace {

// The parse takes a match or repeat at least this long at once, as it stands: weighing
// every length of such matches costs much and finds little.
constexpr uint32_t TAKE_LENGTH = 273;
constexpr uint32_t MAX_SPAN = 1u << 26;    // tree positions kept: 64 Mi (512 MB of links)
constexpr uint32_t STRETCH = 4096;         // positions per dynamic-programming stretch
constexpr uint32_t TEXT_STRETCH = 16384;   // the same on text
constexpr uint32_t PRICE_REFRESH = 256;    // bytes between refreshes of length and distance prices
constexpr uint32_t INFINITE_PRICE = 0xFFFFFFFFu;
// The estimate's own finder: one buffer of bytes and no history.
constexpr uint32_t ESTIMATE_SPAN = 1u << 20;
constexpr uint32_t ESTIMATE_HEAD_BITS = 18;

enum StepKind : uint8_t {
    STEP_LITERAL,
    STEP_SHORT_REP,
    STEP_REP,             // dist = repeat index
    STEP_MATCH,           // dist = distance
    STEP_MATCH_LIT_REP0,  // match (length, dist), literal, repeat 0 of length2
    STEP_REP_LIT_REP0,    // repeat (length, index dist), literal, repeat 0 of length2
    STEP_LIT_REP0,        // literal, repeat 0 of length2
};

// A node of the parse; its price lives in an array of its own, which the loops over every
// length of a match read and write in a row.
struct Node {
    uint32_t prev;  // node the step left from
    uint32_t length;
    uint32_t dist;
    uint32_t length2;
    uint32_t reps[4];
    uint8_t kind;
    uint8_t state;
};

// One decided packet.
struct Packet {
    uint8_t kind;  // PacketKind
    uint32_t length;
    uint32_t dist;  // distance or repeat index
};

// A match of this length may be coded at this distance: 3 bytes only below 256 (so never
// in the end marker's form), 4 bytes only below 1536, as the symbol coder expects.
inline bool lengthAllowed(uint32_t len, uint32_t distance) {
    if (len >= 5) return true;
    return distance < (len == 4 ? SHORT_DISTANCE_LIMIT : END_MARKER_DISTANCE);
}

}  // namespace

struct UltraParserState {
    LzEngine* lz = nullptr;
    uint32_t windowSize = 0;

    TreeFinder finder;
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
    uint32_t takeLength = TAKE_LENGTH;  // a match or repeat this long is taken at once
    bool allLengths = true;  // every length of a long match weighed, or only its full length
    bool combined = true;    // the three combined steps tried
    std::vector<uint32_t> matchStart;  // per position: index of its first match, n + 1 entries
    std::vector<Match> matches;

    // Parse.
    // Room for a text stretch: nodes are left up to TAKE_LENGTH - 1 past its end, and a
    // step from one reaches at most 2 * TAKE_LENGTH further (a match or repeat shorter than
    // TAKE_LENGTH, a literal and a repeat of at most TAKE_LENGTH).
    Node nodes[TEXT_STRETCH + 3 * TAKE_LENGTH + 8];
    uint32_t nodePrice[TEXT_STRETCH + 3 * TAKE_LENGTH + 8];
    uint32_t sinceRefresh = 0;  // bytes parsed since `prices` was last refreshed
    PriceSnapshot prices;
    std::vector<Packet> packets;
    // The second parse of a text stretch: the first parse's packets, and the model and
    // tables as those packets advance them.
    std::vector<Packet> guidePackets;
    SymbolModel guideModel;
    PriceSnapshot guidePrices;
    // The packets of the last range priced from the coder's own state, which coding that
    // range next would find again: the parse is a function of that state alone.
    std::vector<Packet> pricedPackets;
    uint32_t pricedOffset = 0, pricedLength = 0;
    bool pricedValid = false;

    // The model ultraEstimateLz prices with: as set up, so that an estimate depends on the
    // bytes alone and not on what was coded before.
    SymbolModel freshModel;
    // Where coded blocks are recorded, if anywhere.
    SegmentLog* log = nullptr;
    std::vector<Packet> logPackets;

    // Local finder of ultraEstimateLz.
    std::vector<uint8_t> estimateBytes;
    TreeFinder estimateFinder;
    std::vector<uint32_t> estimateStart;
    std::vector<Match> estimateMatches;
};

namespace {

inline void moveToFront(uint32_t* reps, uint32_t i) {
    useRepeatDistance(reps, i);
}

inline void pushDistance(uint32_t* reps, uint32_t d) {
    pushRepeatDistance(reps, d);
}

// The same packet on a model copy: probabilities change as the coder would change them;
// returns the packet's price.
inline uint32_t pricePacket(SymbolModel& m, uint32_t* reps, const uint8_t* w, const Packet& k, uint32_t p) {
    Probability* flags = m.flagProbs[m.state];
    uint32_t price;
    switch (k.kind) {
        case PACKET_LITERAL: {
            price = simBitPriced(flags[0], 0);
            m.state = nextState(m.state, STATE_CODE_LITERAL);
            price += simTree(m.literalProbs[m.literalContext], 8, w[p]);
            m.literalContext = literalContextOf(w[p]);
            return price;
        }
        case PACKET_SHORT_REP:
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 0) + simBitPriced(flags[2], 0);
            m.state = nextState(m.state, STATE_CODE_SHORT_REP);
            break;
        case PACKET_REP_MATCH:
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 0) + simBitPriced(flags[2], 1);
            price += simTree(m.repIndexProbs[m.state], 2, k.dist);
            price += simLength(m, k.length - 2);
            m.state = nextState(m.state, STATE_CODE_REP_MATCH);
            moveToFront(reps, k.dist);
            break;
        default: {
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 1);
            const uint32_t lc = k.length - 2;
            price += simLength(m, lc);
            if (lc <= 2) {
                const uint32_t slot = shortDistSlot(k.dist);
                price += simTree(m.shortDistProbs[lc - 1], 4, slot) + SHORT_DIST_EXTRA[slot] * PRICE_ONE_BIT;
            } else {
                const uint32_t context = (lc < 6 ? lc : 6) - 3;
                const uint32_t slot = distSlot(k.dist);
                price += simTree(m.distSlotProbs[context], 6, slot) + DIST_EXTRA[slot] * PRICE_ONE_BIT;
            }
            m.state = nextState(m.state, STATE_CODE_MATCH);
            pushDistance(reps, k.dist);
            break;
        }
    }
    m.literalContext = literalContextOf(w[p + k.length - 1]);
    return price;
}

// What a parse reads: the bytes as a ring pass, the candidates, and the coding state.
struct ParseView {
    const uint8_t* window;      // window (or the estimate's own bytes)
    uint32_t windowSize;
    uint32_t ring;              // window position of the first byte parsed
    uint64_t entered;           // bytes before it
    uint32_t bufferRest;        // bytes from the first parsed byte to the buffer's end
    const uint32_t* matchStart; // candidates of the parsed positions, indexed from 0
    const Match* matches;
};

// Window position of the source of repeat distance d at parse position j, or windowSize
// when d is unusable there: it must reach bytes that exist and that the early copy of the
// buffer has not overwritten (callers cap lengths at the ring's end).
inline uint32_t repeatSource(const ParseView& v, uint32_t j, uint32_t d) {
    if (d == 0 || d > v.entered + j || uint64_t(d) + (v.bufferRest - j) > v.windowSize) return v.windowSize;
    const uint32_t p = v.ring + j;
    return repeatSourceIn(v.windowSize, p, d);
}

inline uint32_t flagLiteral(const SymbolModel& m, uint32_t s) { return bitPrice(m.flagProbs[s][0], 0); }
inline uint32_t flagMatch(const SymbolModel& m, uint32_t s) {
    return bitPrice(m.flagProbs[s][0], 1) + bitPrice(m.flagProbs[s][1], 1);
}
inline uint32_t flagShortRep(const SymbolModel& m, uint32_t s) {
    return bitPrice(m.flagProbs[s][0], 1) + bitPrice(m.flagProbs[s][1], 0) + bitPrice(m.flagProbs[s][2], 0);
}
inline uint32_t flagRep(const SymbolModel& m, uint32_t s, uint32_t index) {
    return bitPrice(m.flagProbs[s][0], 1) + bitPrice(m.flagProbs[s][1], 0) + bitPrice(m.flagProbs[s][2], 1) +
           bitTreePrice(m.repIndexProbs[s], 2, index);
}

// Repeat distances and state after the step that reached node j.
inline void settleNode(Node* nodes, uint32_t j) {
    Node& n = nodes[j];
    const Node& from = nodes[n.prev];
    std::memcpy(n.reps, from.reps, sizeof n.reps);
    uint32_t s = from.state;
    switch (n.kind) {
        case STEP_LITERAL: s = nextState(s, STATE_CODE_LITERAL); break;
        case STEP_SHORT_REP: s = nextState(s, STATE_CODE_SHORT_REP); break;
        case STEP_REP: moveToFront(n.reps, n.dist); s = nextState(s, STATE_CODE_REP_MATCH); break;
        case STEP_MATCH: pushDistance(n.reps, n.dist); s = nextState(s, STATE_CODE_MATCH); break;
        case STEP_MATCH_LIT_REP0: pushDistance(n.reps, n.dist); s = nextState(s, STATE_CODE_MATCH, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH); break;
        case STEP_REP_LIT_REP0: moveToFront(n.reps, n.dist); s = nextState(s, STATE_CODE_REP_MATCH, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH); break;
        case STEP_LIT_REP0: s = nextState(s, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH); break;
    }
    n.state = uint8_t(s);
}

inline void offer(uint32_t* prices, Node* nodes, uint32_t k, uint32_t price, uint32_t prev, uint8_t kind,
                  uint32_t length, uint32_t dist, uint32_t length2 = 0) {
    if (price < prices[k]) {
        prices[k] = price;
        Node& n = nodes[k];
        n.prev = prev;
        n.kind = kind;
        n.length = length;
        n.dist = dist;
        n.length2 = length2;
    }
}

// How a stretch is parsed: its length, where it may end, and the packets of a first parse
// whose effect on the model the prices follow (none: the model as it stands).
struct StretchPlan {
    uint32_t length = STRETCH;
    bool endWherePathsMeet = false;
    const std::vector<Packet>* guide = nullptr;
};

// Parses positions [0, limit) of the view (limit <= the bytes left in the ring pass and
// the block) from the model's state and repeat distances; appends the packets of the
// cheapest path found to `out` and returns how many positions they cover (at most limit).
// The stretch covers plan.length positions, or, with endWherePathsMeet, runs on from
// there to the first position that every path reaches (no step crosses it), at most
// TAKE_LENGTH further.
uint32_t parseStretch(UltraParserState& u, const ParseView& v, const SymbolModel& start, const uint32_t* reps,
                      uint32_t limit, const StretchPlan& plan, std::vector<Packet>& out) {
    Node* nodes = u.nodes;
    const uint8_t* w = v.window;
    const uint32_t base = v.ring;
    const uint32_t end = limit < plan.length ? limit : plan.length;  // nodes we leave from
    const uint32_t hardEnd = plan.endWherePathsMeet ? end + TAKE_LENGTH : end;
    // With a guide, the prices come from a copy of the model that takes the guide's packets
    // as the parse passes their ends.
    const std::vector<Packet>* guide = plan.guide;
    size_t guideNext = 0;
    uint32_t guideAt = 0, guideTabled = 0;
    uint32_t guideReps[4];
    if (guide) {
        u.guideModel = start;
        u.guidePrices = u.prices;
        std::memcpy(guideReps, reps, sizeof guideReps);
    }
    SymbolModel& gm = u.guideModel;
    const SymbolModel& m = guide ? gm : start;
    PriceSnapshot& pr = guide ? u.guidePrices : u.prices;

    uint32_t reach = 0;  // furthest node offered so far
    uint32_t* np = u.nodePrice;
    np[0] = 0;
    std::memcpy(nodes[0].reps, reps, sizeof nodes[0].reps);
    nodes[0].state = uint8_t(start.state);
    np[1] = INFINITE_PRICE;

    uint32_t last = 0;  // the node the path ends at
    for (uint32_t j = 0;; ++j) {
        if (j > 0) {
            if (j > reach || (j >= end && (reach == j || j >= hardEnd))) {
                last = j;
                break;
            }
            if (guide) {
                while (guideNext < guide->size() && guideAt + (*guide)[guideNext].length <= j) {
                    const Packet& g = (*guide)[guideNext++];
                    pricePacket(gm, guideReps, w, g, base + guideAt);
                    guideAt += g.length;
                }
                if (guideAt - guideTabled >= PRICE_REFRESH) {
                    pr.refresh(gm);
                    guideTabled = guideAt;
                }
            }
            if (np[j] == INFINITE_PRICE) continue;
            settleNode(nodes, j);
        }
        const Node& node = nodes[j];
        const uint32_t s = node.state;
        const uint32_t price = np[j];
        const uint32_t p = base + j;
        const uint32_t maxLen0 = limit - j < MAX_LENGTH ? limit - j : MAX_LENGTH;
        const uint8_t* cur = w + p;

        // Make sure the nodes we may reach are initialised.
        auto touch = [&](uint32_t k) {
            while (reach < k) np[++reach] = INFINITE_PRICE;
        };

        // Literal. Its price does not depend on the path: the context is the byte before.
        const uint32_t literalCtx = j == 0 ? m.literalContext : literalContextOf(cur[-1]);
        const uint32_t literalPrice = bitTreePrice(m.literalProbs[literalCtx], 8, cur[0]);
        touch(j + 1);
        offer(np, nodes, j + 1, price + flagLiteral(m, s) + literalPrice, j, STEP_LITERAL, 1, 0);

        // Repeat distances.
        uint32_t repLengths[4] = {0, 0, 0, 0};
        uint32_t repPriceBase[4] = {0, 0, 0, 0};
        uint32_t longestRep = 0, longestRepIndex = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t d = node.reps[i];
            bool dup = false;
            for (uint32_t k = 0; k < i; ++k) dup |= node.reps[k] == d;
            if (dup) continue;
            const uint32_t c = repeatSource(v, j, d);
            if (c >= v.windowSize) continue;
            uint32_t cap = v.windowSize - c;
            if (cap > maxLen0) cap = maxLen0;
            if (i == 0 && cap >= 1 && w[c] == cur[0]) {
                offer(np, nodes, j + 1, price + flagShortRep(m, s), j, STEP_SHORT_REP, 1, 0);
            }
            if (cap < 3 || w[c] != cur[0] || w[c + 1] != cur[1] || w[c + 2] != cur[2]) continue;
            const uint32_t len = extend(w + c, cur, 3, cap);
            repLengths[i] = len;
            repPriceBase[i] = price + flagRep(m, s, i);
            if (len > longestRep) longestRep = len, longestRepIndex = i;
        }

        // A long repeat is taken whole.
        const uint32_t mStart = v.matchStart[j], mEnd = v.matchStart[j + 1];
        uint32_t longestMatch = 0, longestMatchDist = 0;
        if (mEnd > mStart) {
            const Match& lm = v.matches[mEnd - 1];
            longestMatch = lm.length < maxLen0 ? lm.length : maxLen0;
            longestMatchDist = lm.distance;
        }
        if (longestRep >= u.takeLength || longestMatch >= u.takeLength) {
            if (j > 0) {
                last = j;
                break;
            }
            // From the stretch's first position: take it and end the stretch there.
            if (longestRep + 1 >= longestMatch) {
                out.push_back({PACKET_REP_MATCH, longestRep, longestRepIndex});
                return longestRep;
            }
            out.push_back({PACKET_MATCH, longestMatch, longestMatchDist});
            return longestMatch;
        }

        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t len = repLengths[i];
            if (len < 3) continue;
            touch(j + len);
            for (uint32_t l = u.allLengths ? 3 : len; l <= len; ++l)
                offer(np, nodes, j + l, repPriceBase[i] + pr.lengthPrice(l - 2), j, STEP_REP, l, i);
            // Repeat, literal, repeat 0 (the same distance).
            const uint32_t after = j + len;
            if (u.combined && after + 4 <= limit) {
                const uint32_t c = repeatSource(v, after + 1, node.reps[i]);
                if (c < v.windowSize) {
                    uint32_t cap = v.windowSize - c;
                    if (cap > limit - after - 1) cap = limit - after - 1;
                    if (cap > TAKE_LENGTH) cap = TAKE_LENGTH;
                    if (cap >= 3) {
                        const uint32_t len2 = extend(w + c, cur + len + 1, 0, cap);
                        if (len2 >= 3) {
                            const uint32_t s1 = nextState(s, STATE_CODE_REP_MATCH), s2 = nextState(s1, STATE_CODE_LITERAL);
                            const uint32_t ctx = literalContextOf(cur[len - 1]);
                            const uint32_t total = repPriceBase[i] + pr.lengthPrice(len - 2) + flagLiteral(m, s1) +
                                                   bitTreePrice(m.literalProbs[ctx], 8, cur[len]) +
                                                   flagRep(m, s2, 0) + pr.lengthPrice(len2 - 2);
                            touch(after + 1 + len2);
                            offer(np, nodes, after + 1 + len2, total, j, STEP_REP_LIT_REP0, len, i, len2);
                        }
                    }
                }
            }
        }

        // Matches: every length of each, from one past the previous match's length.
        if (mEnd > mStart) {
            const uint32_t matchFlags = price + flagMatch(m, s);
            uint32_t l = 3;
            for (uint32_t k = mStart; k < mEnd; ++k) {
                const uint32_t d = v.matches[k].distance;
                uint32_t len = v.matches[k].length;
                if (len > maxLen0) len = maxLen0;
                if (len < l) break;
                touch(j + len);
                // The distance's price by length context, once per match.
                const uint32_t slot = distSlot(d);
                uint32_t distPrice[7];
                const bool near = d < SHORT_DISTANCE_LIMIT;
                const uint32_t shortSlot = near ? shortDistSlot(d) : 0;
                distPrice[1] = near ? pr.shortDist[0][shortSlot] : INFINITE_PRICE;
                distPrice[2] = near ? pr.shortDist[1][shortSlot] : INFINITE_PRICE;
                for (uint32_t c = 0; c < 4; ++c) distPrice[3 + c] = pr.distSlotPrice[c][slot];
                for (; l < 9 && l <= len; ++l) {
                    if (!lengthAllowed(l, d)) continue;
                    offer(np, nodes, j + l, matchFlags + pr.lengthPrice(l - 2) + distPrice[l - 2], j, STEP_MATCH, l, d);
                }
                const uint32_t farBase = matchFlags + distPrice[6];
                if (!u.allLengths && l < len) l = len;
                for (; l <= len; ++l) offer(np, nodes, j + l, farBase + pr.lengthPrice(l - 2), j, STEP_MATCH, l, d);
                // Match, literal, repeat 0 at the match's distance.
                const uint32_t after = j + len;
                if (u.combined && after + 4 <= limit) {
                    const uint32_t c = repeatSource(v, after + 1, d);
                    if (c < v.windowSize) {
                        uint32_t cap = v.windowSize - c;
                        if (cap > limit - after - 1) cap = limit - after - 1;
                        if (cap > TAKE_LENGTH) cap = TAKE_LENGTH;
                        if (cap >= 3) {
                            const uint32_t len2 = extend(w + c, cur + len + 1, 0, cap);
                            if (len2 >= 3 && lengthAllowed(len, d)) {
                                const uint32_t s1 = nextState(s, STATE_CODE_MATCH), s2 = nextState(s1, STATE_CODE_LITERAL);
                                const uint32_t ctx = literalContextOf(cur[len - 1]);
                                const uint32_t total = matchFlags + pr.matchTail(len, d) + flagLiteral(m, s1) +
                                                       bitTreePrice(m.literalProbs[ctx], 8, cur[len]) +
                                                       flagRep(m, s2, 0) + pr.lengthPrice(len2 - 2);
                                touch(after + 1 + len2);
                                offer(np, nodes, after + 1 + len2, total, j, STEP_MATCH_LIT_REP0, len, d, len2);
                            }
                        }
                    }
                }
            }
        }

        // Literal, repeat 0.
        if (u.combined && j + 4 <= limit && repLengths[0] == 0) {
            const uint32_t c = repeatSource(v, j + 1, node.reps[0]);
            if (c < v.windowSize) {
                uint32_t cap = v.windowSize - c;
                if (cap > limit - j - 1) cap = limit - j - 1;
                if (cap > TAKE_LENGTH) cap = TAKE_LENGTH;
                if (cap >= 3 && w[c] == cur[1]) {
                    const uint32_t len2 = extend(w + c, cur + 1, 0, cap);
                    if (len2 >= 3) {
                        const uint32_t s1 = nextState(s, STATE_CODE_LITERAL);
                        const uint32_t total = price + flagLiteral(m, s) + literalPrice + flagRep(m, s1, 0) +
                                               pr.lengthPrice(len2 - 2);
                        touch(j + 1 + len2);
                        offer(np, nodes, j + 1 + len2, total, j, STEP_LIT_REP0, 1, 0, len2);
                    }
                }
            }
        }
    }

    // Back from the last node: the steps in reverse, then expanded into packets.
    const size_t first = out.size();
    for (uint32_t k = last; k > 0; k = nodes[k].prev) {
        const Node& n = nodes[k];
        switch (n.kind) {
            case STEP_LITERAL: out.push_back({PACKET_LITERAL, 1, 0}); break;
            case STEP_SHORT_REP: out.push_back({PACKET_SHORT_REP, 1, 0}); break;
            case STEP_REP: out.push_back({PACKET_REP_MATCH, n.length, n.dist}); break;
            case STEP_MATCH: out.push_back({PACKET_MATCH, n.length, n.dist}); break;
            case STEP_MATCH_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, n.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                out.push_back({PACKET_MATCH, n.length, n.dist});
                break;
            case STEP_REP_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, n.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                out.push_back({PACKET_REP_MATCH, n.length, n.dist});
                break;
            case STEP_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, n.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                break;
        }
    }
    std::reverse(out.begin() + long(first), out.end());
    return last;
}

}  // namespace

namespace {

// ---- Applying packets ----

// Codes one packet at window position p through the live model.
inline void codePacket(LzEngine& lz, const Packet& k, uint32_t p) {
    SymbolModel& m = *lz.model;
    const uint8_t* w = lz.window;
    switch (k.kind) {
        case PACKET_LITERAL: encodeLiteral(m, w[p]); return;
        case PACKET_SHORT_REP: encodeShortRep(m); break;
        case PACKET_REP_MATCH:
            encodeRepMatch(m, k.dist, k.length - 2);
            moveToFront(lz.repDist, k.dist);
            break;
        default:
            encodeMatch(m, k.length - 2, k.dist);
            pushDistance(lz.repDist, k.dist);
            break;
    }
    m.literalContext = literalContextOf(w[p + k.length - 1]);
}

// Parses and codes (or, with `sim`, prices on *sim) `length` bytes of the buffer from
// `offset`, starting at window position ring with `entered` bytes before it; `text`
// chooses the text parse.
uint64_t runParse(UltraParserState& u, SymbolModel* sim, uint32_t* reps, uint32_t ring, uint64_t entered,
                  const uint8_t* window, uint32_t windowSize, uint32_t bufferLength, const uint32_t* matchStart,
                  const Match* matches, uint32_t offset, uint32_t length, bool text, std::vector<Packet>* record) {
    LzEngine& lz = *u.lz;
    uint64_t total = 0;
    uint32_t done = 0;
    u.sinceRefresh = PRICE_REFRESH;
    StretchPlan plan;
    if (text) {
        plan.length = TEXT_STRETCH;
        plan.endWherePathsMeet = true;
    }
    while (done < length) {
        const uint32_t segment = std::min(length - done, windowSize - ring);
        uint32_t k = 0;
        while (k < segment) {
            ParseView v;
            v.window = window;
            v.windowSize = windowSize;
            v.ring = ring;
            v.entered = entered;
            v.bufferRest = bufferLength - (offset + done + k);
            v.matchStart = matchStart + offset + done + k;
            v.matches = matches;
            u.packets.clear();
            const SymbolModel& m = sim ? *sim : *lz.model;
            if (u.sinceRefresh >= PRICE_REFRESH) {
                u.prices.refresh(m);
                u.sinceRefresh = 0;
            }
            uint32_t covered = parseStretch(u, v, m, reps, segment - k, plan, u.packets);
            if (text && u.textTwice && u.packets.size() > 1) {
                u.guidePackets.swap(u.packets);
                u.packets.clear();
                StretchPlan second = plan;
                second.guide = &u.guidePackets;
                covered = parseStretch(u, v, m, reps, segment - k, second, u.packets);
            }
            uint32_t p = ring;
            for (const Packet& pk : u.packets) {
                if (sim)
                    total += pricePacket(*sim, reps, window, pk, p);
                else
                    codePacket(lz, pk, p);
                p += pk.length;
            }
            if (record) record->insert(record->end(), u.packets.begin(), u.packets.end());
            k += covered;
            u.sinceRefresh += covered;
            ring += covered;
            entered += covered;
        }
        done += segment;
        if (ring >= windowSize) ring = 0;
    }
    return total;
}

// The end-of-block marker's price on a model copy.
uint32_t priceEndMarker(SymbolModel& m) {
    Probability* flags = m.flagProbs[m.state];
    uint32_t price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 1);
    price += simLength(m, END_MARKER_LENGTH_CODE);
    const uint32_t slot = shortDistSlot(END_MARKER_DISTANCE);
    price += simTree(m.shortDistProbs[0], 4, slot) + SHORT_DIST_EXTRA[slot] * PRICE_ONE_BIT;
    m.state = nextState(m.state, STATE_CODE_MATCH);
    return price;
}

// Nearly all printable ASCII, tabs and line ends: prose, markup, source code, logs.
bool looksLikeText(const uint8_t* bytes, uint32_t n) {
    uint32_t other = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        other += (b < 32 || b > 126) && b != '\t' && b != '\n' && b != '\r';
    }
    return uint64_t(other) * 10 <= n;
}

uint32_t spanFor(uint32_t windowSize) { return windowSize < MAX_SPAN ? (windowSize ? windowSize : 1) : MAX_SPAN; }

// The history given by ultraPrime goes into the finder at once, or, where the finder
// already holds bytes, one position after another.
void enterPendingHistory(UltraParserState& u) {
    const uint32_t n = u.history;
    u.history = 0;
    if (enterHistory(u.finder, u.historyRing, n)) return;
    uint32_t ring = u.historyRing;
    for (uint32_t i = 0; i < n;) {
        const uint32_t segment = std::min(n - i, u.windowSize - ring);
        for (uint32_t k = 0; k < segment; ++k) {
            enterOnly(u.finder, ring + k, segment - k, u.finder.depth);
            advanceFinder(u.finder);
        }
        i += segment;
        ring += segment;
        if (ring >= u.windowSize) ring = 0;
    }
}

uint32_t headBitsFor(uint32_t span) {
    if (span <= (1u << 22)) return 20;
    if (span <= (1u << 25)) return 22;
    return 24;
}

}  // namespace

uint64_t ultraParserMemory(uint32_t windowSize, uint32_t reach) {
    const uint32_t span = reach && reach < spanFor(windowSize) ? reach : spanFor(windowSize);
    return sizeof(UltraParserState) + 8 * uint64_t(span) + (uint64_t(4) << headBitsFor(span)) +
           8 * uint64_t(ESTIMATE_SPAN) + (uint64_t(4) << ESTIMATE_HEAD_BITS) + (uint64_t(16) << HASH3_BITS) +
           uint64_t(IO_BUFFER_SIZE + 1) * 4 + uint64_t(IO_BUFFER_SIZE) * MAX_MATCHES * sizeof(Match);
}

bool initUltraParser(UltraParser& parser, LzEngine& lz, uint32_t reach) {
    UltraParserState* u = new (std::nothrow) UltraParserState;
    if (!u) return false;
    parser.state = u;
    u->lz = &lz;
    u->windowSize = lz.windowSize;
    u->finder.window = lz.window;
    u->finder.windowSize = lz.windowSize;
    resetModel(u->freshModel);
    const uint32_t span = reach && reach < spanFor(lz.windowSize) ? reach : spanFor(lz.windowSize);
    if (!u->finder.allocate(span, headBitsFor(span)) ||
        !u->estimateFinder.allocate(ESTIMATE_SPAN, ESTIMATE_HEAD_BITS)) {
        releaseUltraParser(parser);
        return false;
    }
    return true;
}

void setUltraStrength(UltraParser& parser, uint32_t strength) {
    UltraParserState& u = *parser.state;
    const uint32_t s = strength < 1 ? 1 : strength > 3 ? 3 : strength;
    // Depth, nice length, matches kept, second text parse: each form about half the time
    // of the next (the figures are in docs/ultra.md).
    static constexpr uint32_t DEPTH[4] = {0, 4, 12, TREE_DEPTH};
    static constexpr uint32_t NICE[4] = {0, 32, 64, NICE_LENGTH};
    static constexpr uint32_t KEPT[4] = {0, 3, 5, MAX_MATCHES};
    static constexpr uint32_t TAKE[4] = {0, 32, 96, TAKE_LENGTH};
    for (TreeFinder* f : {&u.finder, &u.estimateFinder}) {
        f->depth = DEPTH[s];
        f->nice = NICE[s];
        f->kept = KEPT[s];
    }
    u.textTwice = s == 3;
    u.takeLength = TAKE[s];
    u.allLengths = s >= 3;
    u.combined = s >= 2;
}

void ultraRecordInto(UltraParser& parser, SegmentLog* log) { parser.state->log = log; }

void releaseUltraParser(UltraParser& parser) {
    UltraParserState* u = parser.state;
    if (!u) return;
    u->finder.release();
    u->estimateFinder.release();
    delete u;
    parser.state = nullptr;
}

bool ultraBeginBuffer(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& u = *parser.state;
    LzEngine& lz = *u.lz;
    u.bytes = bytes;
    u.length = n;
    u.coded = 0;
    u.pricedValid = false;
    u.bufferRing = lz.pos;
    u.bufferEntered = u.entered;
    try {
        u.matchStart.resize(size_t(n) + 1);
        u.matches.clear();
        u.matches.reserve(size_t(n) * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (u.history) enterPendingHistory(u);
    renumber(u.finder);
    u.greedy = n > u.windowSize;
    u.text = looksLikeText(bytes, n);
    if (n == 0 || u.greedy) {
        std::fill(u.matchStart.begin(), u.matchStart.end(), 0);
        return true;
    }
    // The whole buffer goes into the window at once, cut at the ring's end.
    uint32_t ring = lz.pos;
    for (uint32_t i = 0; i < n;) {
        const uint32_t k = std::min(n - i, u.windowSize - ring);
        std::memcpy(lz.window + ring, bytes + i, k);
        i += k;
        ring += k;
        if (ring >= u.windowSize) ring = 0;
    }
    ring = lz.pos;
    try {
        for (uint32_t i = 0; i < n;) {
            const uint32_t segment = std::min(n - i, u.windowSize - ring);
            for (uint32_t k = 0; k < segment; ++k) {
                // The tables are far larger than the caches: ask for the root entry of a
                // position 16 ahead, and for the first tree node and window bytes of the
                // position 8 ahead, whose root has arrived by then.
                if (k + 16 < segment) __builtin_prefetch(u.finder.head + rootHash(lz.window + ring + k + 16, u.finder.headBits));
                if (k + 8 < segment) {
                    const uint32_t root = u.finder.head[rootHash(lz.window + ring + k + 8, u.finder.headBits)];
                    const uint32_t d = u.finder.vpos + 8 - root;
                    if (root != 0 && d < u.finder.span) {
                        const uint32_t cyc = u.finder.cyclic + 8 >= u.finder.span ? u.finder.cyclic + 8 - u.finder.span : u.finder.cyclic + 8;
                        __builtin_prefetch(u.finder.links + 2 * size_t(cyc >= d ? cyc - d : cyc - d + u.finder.span));
                        __builtin_prefetch(lz.window + matchSource(lz, ring + k + 8, d));
                    }
                }
                const uint32_t rest = n - (i + k);
                const uint32_t maxDistance = u.windowSize - rest;
                u.matchStart[i + k] = uint32_t(u.matches.size());
                findAndEnter(u.finder, ring + k, segment - k, maxDistance, u.matches);
                advanceFinder(u.finder);
            }
            i += segment;
            ring += segment;
            if (ring >= u.windowSize) ring = 0;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    u.matchStart[n] = uint32_t(u.matches.size());
    return true;
}

uint64_t ultraPriceLz(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& u = *parser.state;
    LzEngine& lz = *u.lz;
    SymbolModel m = *lz.model;
    uint32_t reps[4];
    std::memcpy(reps, lz.repDist, sizeof reps);
    if (u.greedy) return ultraEstimateLz(parser, u.bytes + offset, length);
    uint64_t total = 0;
    if (length > 0) {
        uint64_t ringAt = uint64_t(u.bufferRing) + offset;
        while (ringAt >= u.windowSize) ringAt -= u.windowSize;
        const bool fromHere = offset == u.coded;
        if (fromHere) u.pricedPackets.clear();
        total = runParse(u, &m, reps, uint32_t(ringAt), u.bufferEntered + offset, lz.window, u.windowSize, u.length,
                         u.matchStart.data(), u.matches.data(), offset, length, u.text,
                         fromHere ? &u.pricedPackets : nullptr);
        if (fromHere) {
            u.pricedOffset = offset;
            u.pricedLength = length;
            u.pricedValid = true;
        }
    }
    return total + priceEndMarker(m);
}

void ultraEncodeLz(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& u = *parser.state;
    LzEngine& lz = *u.lz;
    if (u.greedy) {
        encodeLzBlock(lz, u.bytes + offset, length);
        u.coded += length;
        u.entered += length;
        skipFinder(u.finder, length);
        return;
    }
    if (length > 0) {
        const uint32_t first = lz.pos;
        const std::vector<Packet>* coded = &u.pricedPackets;
        if (u.pricedValid && u.pricedOffset == offset && u.pricedLength == length) {
            uint32_t p = lz.pos;
            for (const Packet& pk : u.pricedPackets) {
                codePacket(lz, pk, p);
                p += pk.length;
                if (p >= u.windowSize) p = 0;
            }
        } else {
            u.logPackets.clear();
            runParse(u, nullptr, lz.repDist, lz.pos, u.entered, lz.window, u.windowSize, u.length,
                     u.matchStart.data(), u.matches.data(), offset, length, u.text, u.log ? &u.logPackets : nullptr);
            coded = &u.logPackets;
        }
        if (u.log) {
            // The packets as the coding thread will code them: the literal's byte and the
            // literal context each packet leaves, from the window as it stands now.
            uint32_t p = first;
            for (const Packet& pk : *coded) {
                const uint8_t last = lz.window[p + pk.length - 1];
                switch (pk.kind) {
                    case PACKET_LITERAL: u.log->literal(last); break;
                    case PACKET_SHORT_REP: u.log->shortRep(last); break;
                    case PACKET_REP_MATCH: u.log->repMatch(pk.dist, pk.length - 2, last); break;
                    default: u.log->match(pk.length - 2, pk.dist, last); break;
                }
                p += pk.length;
                if (p >= u.windowSize) p = 0;
            }
        }
        ultraFeed(parser, offset, length);
    }
    encodeEndOfBlock(*lz.model);
    if (u.log) u.log->endOfBlock();
}

void ultraFeed(UltraParser& parser, uint32_t offset, uint32_t length) {
    UltraParserState& u = *parser.state;
    LzEngine& lz = *u.lz;
    u.pricedValid = false;
    if (u.greedy) {
        feedWindow(lz, u.bytes + offset, length);
        u.coded += length;
        u.entered += length;
        skipFinder(u.finder, length);
        return;
    }
    u.coded += length;
    u.entered += length;
    uint64_t ring = uint64_t(lz.pos) + length;
    while (ring >= u.windowSize) ring -= u.windowSize;
    lz.pos = uint32_t(ring);
}

bool ultraPrime(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& u = *parser.state;
    LzEngine& lz = *u.lz;
    if (n > u.windowSize - u.history) return false;
    // The bytes go into the window now and into the finder all together, once the history
    // is complete (enterPendingHistory).
    if (u.history == 0) u.historyRing = lz.pos;
    uint32_t ring = lz.pos;
    for (uint32_t i = 0; i < n;) {
        const uint32_t k = std::min(n - i, u.windowSize - ring);
        std::memcpy(lz.window + ring, bytes + i, k);
        i += k;
        ring += k;
        if (ring >= u.windowSize) ring = 0;
    }
    u.history += n;
    u.bytes = bytes;
    u.length = n;
    u.coded = 0;
    u.pricedValid = false;
    u.greedy = false;
    ultraFeed(parser, 0, n);
    u.bytes = nullptr;
    return true;
}

uint64_t ultraEstimateLz(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    UltraParserState& u = *parser.state;
    SymbolModel m = u.freshModel;
    uint32_t reps[4] = {0, 0, 0, 0};
    uint64_t total = 0;
    // Pieces of at most the finder's span, each with no history: a buffer is one piece.
    for (uint32_t offset = 0; offset < n;) {
        const uint32_t k = std::min(n - offset, ESTIMATE_SPAN);
        TreeFinder& f = u.estimateFinder;
        u.estimateBytes.assign(bytes + offset, bytes + offset + k);
        u.estimateBytes.resize(size_t(k) + 8, 0);
        std::memset(f.head, 0, sizeof(uint32_t) << f.headBits);
        std::memset(f.hash3Table, 0, sizeof(uint32_t) << (HASH3_BITS + 1));
        f.window = u.estimateBytes.data();
        f.windowSize = k;
        f.vpos = 1;
        f.cyclic = 1;
        u.estimateStart.resize(size_t(k) + 1);
        u.estimateMatches.clear();
        for (uint32_t i = 0; i < k; ++i) {
            u.estimateStart[i] = uint32_t(u.estimateMatches.size());
            findAndEnter(f, i, k - i, i, u.estimateMatches);
            advanceFinder(f);
        }
        u.estimateStart[k] = uint32_t(u.estimateMatches.size());
        total += runParse(u, &m, reps, 0, 0, f.window, k, k, u.estimateStart.data(), u.estimateMatches.data(), 0, k,
                          false, nullptr);
        offset += k;
    }
    return total + priceEndMarker(m);
}

}  // namespace morvel
