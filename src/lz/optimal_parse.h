// The ultra parser's parse of one stretch: forward dynamic programming over up to a few
// thousand positions that finds the cheapest sequence of packets from the model's prices,
// and the pricing of packets on a model copy that the second text parse and the range
// estimates use. The driver (ultra_parser.cpp) cuts a buffer into stretches, feeds them the
// finder's candidates and applies the packets.
//
// Each node holds the cheapest known price of reaching its position, the step that reached
// it, and (once it is the next node to leave) the repeat distances and packet-kind state of
// that path. From every node the steps tried are the literal, the short repeat, every
// length of every repeat distance and every length of every match of the finder's list, and
// three combined steps that a single-step parse undervalues because they keep a distance
// alive: match + literal + repeat 0, repeat + literal + repeat 0 and literal + repeat 0.
// Flag and literal prices read the model's probabilities as they stand when the stretch
// begins (or, on a second parse, as the first parse's packets leave them); length and
// distance prices come from a table of them. A match of `takeLength` bytes or more is taken
// at once: the parse has little to gain there.
//
// A header of ultra_parser.cpp alone, like the finder it reads the candidates of: its
// contents stay internal to that file, so that the whole stretch loop inlines into one
// function as it did before the split (the steps below are small functions for the reader,
// not for the compiler).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coder/packet_rules.h"
#include "coder/price.h"
#include "coder/symbol_model.h"
#include "lz/bt_finder.h"
#include "lz/ultra_prices.h"

namespace morvel {

namespace {

// The parse takes a match or repeat at least this long at once, as it stands: weighing
// every length of such matches costs much and finds little.
constexpr uint32_t TAKE_LENGTH = 273;
constexpr uint32_t STRETCH = 4096;         // positions per dynamic-programming stretch
constexpr uint32_t TEXT_STRETCH = 16384;   // the same on text
constexpr uint32_t PRICE_REFRESH = 256;    // bytes between refreshes of length and distance prices
constexpr uint32_t INFINITE_PRICE = 0xFFFFFFFFu;
// Nodes of one stretch. A text stretch leaves nodes up to TAKE_LENGTH - 1 past its end,
// and a step from one reaches at most 2 * TAKE_LENGTH further (a match or repeat shorter
// than TAKE_LENGTH, a literal and a repeat of at most TAKE_LENGTH).
constexpr uint32_t STRETCH_NODES = TEXT_STRETCH + 3 * TAKE_LENGTH + 8;
static_assert(STRETCH <= TEXT_STRETCH, "a stretch's nodes fit the text stretch's room");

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

// ---- Pricing packets on a model copy ----

// The same packet on a model copy: probabilities change as the coder would change them;
// returns the packet's price. window[p] is the packet's first byte.
inline uint32_t pricePacket(SymbolModel& model, uint32_t* reps, const uint8_t* window, const Packet& packet,
                            uint32_t p) {
    Probability* flags = model.flagProbs[model.state];
    uint32_t price;
    switch (packet.kind) {
        case PACKET_LITERAL: {
            price = simBitPriced(flags[0], 0);
            model.state = nextState(model.state, STATE_CODE_LITERAL);
            price += simTree(model.literalProbs[model.literalContext], 8, window[p]);
            model.literalContext = literalContextOf(window[p]);
            return price;
        }
        case PACKET_SHORT_REP:
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 0) + simBitPriced(flags[2], 0);
            model.state = nextState(model.state, STATE_CODE_SHORT_REP);
            break;
        case PACKET_REP_MATCH:
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 0) + simBitPriced(flags[2], 1);
            price += simTree(model.repIndexProbs[model.state], 2, packet.dist);
            price += simLength(model, packet.length - 2);
            model.state = nextState(model.state, STATE_CODE_REP_MATCH);
            useRepeatDistance(reps, packet.dist);
            break;
        default: {
            price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 1);
            const uint32_t lc = packet.length - 2;
            price += simLength(model, lc);
            if (lc <= 2) {
                const uint32_t slot = shortDistSlot(packet.dist);
                price += simTree(model.shortDistProbs[lc - 1], 4, slot) + SHORT_DIST_EXTRA[slot] * PRICE_ONE_BIT;
            } else {
                const uint32_t context = (lc < 6 ? lc : 6) - 3;
                const uint32_t slot = distSlot(packet.dist);
                price += simTree(model.distSlotProbs[context], 6, slot) + DIST_EXTRA[slot] * PRICE_ONE_BIT;
            }
            model.state = nextState(model.state, STATE_CODE_MATCH);
            pushRepeatDistance(reps, packet.dist);
            break;
        }
    }
    model.literalContext = literalContextOf(window[p + packet.length - 1]);
    return price;
}

// The end-of-block marker's price on a model copy.
inline uint32_t priceEndMarker(SymbolModel& model) {
    Probability* flags = model.flagProbs[model.state];
    uint32_t price = simBitPriced(flags[0], 1) + simBitPriced(flags[1], 1);
    price += simLength(model, END_MARKER_LENGTH_CODE);
    const uint32_t slot = shortDistSlot(END_MARKER_DISTANCE);
    price += simTree(model.shortDistProbs[0], 4, slot) + SHORT_DIST_EXTRA[slot] * PRICE_ONE_BIT;
    model.state = nextState(model.state, STATE_CODE_MATCH);
    return price;
}

// Flag prices of each packet kind in packet state `state`, from the live probabilities.
inline uint32_t flagLiteral(const SymbolModel& model, uint32_t state) { return bitPrice(model.flagProbs[state][0], 0); }
inline uint32_t flagMatch(const SymbolModel& model, uint32_t state) {
    return bitPrice(model.flagProbs[state][0], 1) + bitPrice(model.flagProbs[state][1], 1);
}
inline uint32_t flagShortRep(const SymbolModel& model, uint32_t state) {
    return bitPrice(model.flagProbs[state][0], 1) + bitPrice(model.flagProbs[state][1], 0) +
           bitPrice(model.flagProbs[state][2], 0);
}
inline uint32_t flagRep(const SymbolModel& model, uint32_t state, uint32_t index) {
    return bitPrice(model.flagProbs[state][0], 1) + bitPrice(model.flagProbs[state][1], 0) +
           bitPrice(model.flagProbs[state][2], 1) + bitTreePrice(model.repIndexProbs[state], 2, index);
}

// ---- The parse of one stretch ----

// What a parse reads: the bytes as a ring pass, the candidates, and the coding state.
struct ParseView {
    const uint8_t* window;      // window (or the estimate's own bytes)
    uint32_t windowSize;
    uint32_t ring;              // window position of the first byte parsed
    uint64_t entered;           // bytes before it
    uint32_t bufferRest;        // bytes from the first parsed byte to the buffer's end
    StartsView starts;          // where the candidates of each position start
    uint32_t first;             // the first parsed position's index in `starts`
    CandidateView matches;
};

// How a stretch is parsed: its length, where it may end, and the packets of a first parse
// whose effect on the model the prices follow (none: the model as it stands).
struct StretchPlan {
    uint32_t length = STRETCH;
    bool endWherePathsMeet = false;
    const std::vector<Packet>* guide = nullptr;
    bool text = false;  // a stretch of text, parsed with the strength's text choices
};

// The strength's choices of steps.
struct StepChoices {
    uint32_t takeLength = TAKE_LENGTH;  // a match or repeat this long is taken at once
    bool allLengths = true;  // every length of a long match weighed, or only its full length
    bool combined = true;    // the three combined steps tried
};

// What the parse of a stretch works in, kept from stretch to stretch: the nodes, the length
// and distance prices, the model a second parse follows the first one's packets on, and
// the strength's choices.
struct StretchParser {
    Node nodes[STRETCH_NODES];
    uint32_t nodePrice[STRETCH_NODES];
    PriceSnapshot prices;           // tabled from the model by the driver
    SymbolModel guideModel;         // a second parse: the model as the guide's packets leave it
    PriceSnapshot guidePrices;      // and its tables
    StepChoices choices;
    StepChoices textChoices;  // for a stretch of text
};

// Window position of the source of repeat distance d at parse position j, or windowSize
// when d is unusable there: it must reach bytes that exist and that the early copy of the
// buffer has not overwritten (callers cap lengths at the ring's end).
inline uint32_t repeatSource(const ParseView& view, uint32_t j, uint32_t d) {
    if (d == 0 || d > view.entered + j || uint64_t(d) + (view.bufferRest - j) > view.windowSize)
        return view.windowSize;
    const uint32_t p = view.ring + j;
    return repeatSourceIn(view.windowSize, p, d);
}

// Repeat distances and state after the step that reached node j.
inline void settleNode(Node* nodes, uint32_t j) {
    Node& node = nodes[j];
    const Node& from = nodes[node.prev];
    std::memcpy(node.reps, from.reps, sizeof node.reps);
    uint32_t state = from.state;
    switch (node.kind) {
        case STEP_LITERAL: state = nextState(state, STATE_CODE_LITERAL); break;
        case STEP_SHORT_REP: state = nextState(state, STATE_CODE_SHORT_REP); break;
        case STEP_REP:
            useRepeatDistance(node.reps, node.dist);
            state = nextState(state, STATE_CODE_REP_MATCH);
            break;
        case STEP_MATCH:
            pushRepeatDistance(node.reps, node.dist);
            state = nextState(state, STATE_CODE_MATCH);
            break;
        case STEP_MATCH_LIT_REP0:
            pushRepeatDistance(node.reps, node.dist);
            state = nextState(state, STATE_CODE_MATCH, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH);
            break;
        case STEP_REP_LIT_REP0:
            useRepeatDistance(node.reps, node.dist);
            state = nextState(state, STATE_CODE_REP_MATCH, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH);
            break;
        case STEP_LIT_REP0: state = nextState(state, STATE_CODE_LITERAL, STATE_CODE_REP_MATCH); break;
    }
    node.state = uint8_t(state);
}

// The nodes of a stretch as the parse fills them. Every node up to `reach` has a price
// (INFINITE_PRICE while no step has reached it); a step may only be offered to a node
// touched before.
struct StretchNodes {
    Node* nodes;
    uint32_t* price;
    uint32_t reach;  // furthest node touched so far

    __attribute__((always_inline)) void touch(uint32_t k) {
        // The room argued at STRETCH_NODES; a step past it would overwrite the prices.
        assert(k < STRETCH_NODES);
        while (reach < k) price[++reach] = INFINITE_PRICE;
    }
    // Node k is reached by this step from `prev` if no cheaper step reached it before: on a
    // tie the step offered first stays, so the order of the offers below is part of the
    // parse's result.
    __attribute__((always_inline)) void offer(uint32_t k, uint32_t stepPrice, uint32_t prev, uint8_t kind,
                                              uint32_t length, uint32_t dist, uint32_t length2 = 0) {
        assert(k <= reach);
        if (stepPrice < price[k]) {
            price[k] = stepPrice;
            Node& node = nodes[k];
            node.prev = prev;
            node.kind = kind;
            node.length = length;
            node.dist = dist;
            node.length2 = length2;
        }
    }
};

// The node a parse leaves from, as every step from it reads it.
struct FromNode {
    uint32_t j;             // parse position
    const Node* node;
    uint32_t state;         // packet state of the path that reached it
    uint32_t price;         // of that path
    const uint8_t* bytes;   // the window at position j
    uint32_t maxLength;     // longest packet from here: the stretch's limit or MAX_LENGTH
};

// The second parse of a text stretch: its prices come from a copy of the model that takes
// the guide's packets as the parse passes their ends, with length and distance tables
// rebuilt every PRICE_REFRESH bytes.
struct GuideFollower {
    const std::vector<Packet>* packets = nullptr;
    size_t next = 0;
    uint32_t at = 0;      // parse position of the next guide packet
    uint32_t tabled = 0;  // position of the last table refresh
    uint32_t reps[4] = {0, 0, 0, 0};

    __attribute__((always_inline)) void catchUp(StretchParser& parser, const uint8_t* window, uint32_t ring,
                                                uint32_t j) {
        while (next < packets->size() && at + (*packets)[next].length <= j) {
            const Packet& packet = (*packets)[next++];
            pricePacket(parser.guideModel, reps, window, packet, ring + at);
            at += packet.length;
        }
        if (at - tabled >= PRICE_REFRESH) {
            parser.guidePrices.refresh(parser.guideModel);
            tabled = at;
        }
    }
};

// The repeat distances usable at a node: the length each matches (0 when under 3, or a
// duplicate of a nearer one), with the price of its flags and index.
struct RepeatSurvey {
    uint32_t length[4] = {0, 0, 0, 0};
    uint32_t basePrice[4] = {0, 0, 0, 0};
    uint32_t longest = 0, longestIndex = 0;
};

// Measures the four repeat distances from the node and offers the short repeat (one byte
// at repeat 0).
__attribute__((always_inline)) inline RepeatSurvey surveyRepeats(const ParseView& view, const SymbolModel& model,
                                                                 const FromNode& from, StretchNodes& stretch) {
    RepeatSurvey reps;
    const uint8_t* window = view.window;
    const uint8_t* cur = from.bytes;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t d = from.node->reps[i];
        bool duplicate = false;
        for (uint32_t k = 0; k < i; ++k) duplicate |= from.node->reps[k] == d;
        if (duplicate) continue;
        const uint32_t source = repeatSource(view, from.j, d);
        if (source >= view.windowSize) continue;
        uint32_t cap = view.windowSize - source;
        if (cap > from.maxLength) cap = from.maxLength;
        if (i == 0 && cap >= 1 && window[source] == cur[0]) {
            stretch.offer(from.j + 1, from.price + flagShortRep(model, from.state), from.j, STEP_SHORT_REP, 1, 0);
        }
        if (cap < 3 || window[source] != cur[0] || window[source + 1] != cur[1] || window[source + 2] != cur[2])
            continue;
        const uint32_t len = extend(window + source, cur, 3, cap);
        reps.length[i] = len;
        reps.basePrice[i] = from.price + flagRep(model, from.state, i);
        if (len > reps.longest) reps.longest = len, reps.longestIndex = i;
    }
    return reps;
}

// The length of repeat distance d at parse position `at` (just past a literal), capped at
// TAKE_LENGTH and the stretch's limit; 0 when d is unusable there or matches less than 3
// bytes.
__attribute__((always_inline)) inline uint32_t rep0LengthAt(const ParseView& view, uint32_t at, uint32_t d,
                                                            uint32_t limit) {
    const uint32_t source = repeatSource(view, at, d);
    if (source >= view.windowSize) return 0;
    uint32_t cap = view.windowSize - source;
    if (cap > limit - at) cap = limit - at;
    if (cap > TAKE_LENGTH) cap = TAKE_LENGTH;
    const uint8_t* cur = view.window + view.ring + at;
    if (cap < 3 || view.window[source] != cur[0]) return 0;
    const uint32_t len = extend(view.window + source, cur, 0, cap);
    return len >= 3 ? len : 0;
}

// The price of the literal at `at` and then repeat 0 for len2 bytes, after a packet that
// left the state `state`: the tail of the combined steps after a repeat and after a match.
__attribute__((always_inline)) inline uint32_t literalThenRep0(const SymbolModel& model, const PriceSnapshot& prices,
                                                               uint32_t state, const uint8_t* at, uint32_t len2) {
    return flagLiteral(model, state) + bitTreePrice(model.literalProbs[literalContextOf(at[-1])], 8, at[0]) +
           flagRep(model, nextState(state, STATE_CODE_LITERAL), 0) + prices.lengthPrice(len2 - 2);
}

// Every length of every usable repeat, and repeat + literal + repeat 0.
__attribute__((always_inline)) inline void offerRepeats(const StepChoices& choices, const ParseView& view,
                                                        const SymbolModel& model, const PriceSnapshot& prices,
                                                        const FromNode& from, const RepeatSurvey& reps, uint32_t limit,
                                                        StretchNodes& stretch) {
    const uint32_t j = from.j;
    const uint8_t* cur = from.bytes;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t len = reps.length[i];
        if (len < 3) continue;
        stretch.touch(j + len);
        for (uint32_t l = choices.allLengths ? 3 : len; l <= len; ++l)
            stretch.offer(j + l, reps.basePrice[i] + prices.lengthPrice(l - 2), j, STEP_REP, l, i);
        const uint32_t after = j + len;
        if (!choices.combined || after + 4 > limit) continue;
        const uint32_t len2 = rep0LengthAt(view, after + 1, from.node->reps[i], limit);
        if (len2 == 0) continue;
        const uint32_t total = reps.basePrice[i] + prices.lengthPrice(len - 2) +
                               literalThenRep0(model, prices, nextState(from.state, STATE_CODE_REP_MATCH), cur + len, len2);
        stretch.touch(after + 1 + len2);
        stretch.offer(after + 1 + len2, total, j, STEP_REP_LIT_REP0, len, i, len2);
    }
}

// Every length of each of the finder's matches, from one past the previous match's length,
// and match + literal + repeat 0 at the match's distance.
__attribute__((always_inline)) inline void offerMatches(const StepChoices& choices, const ParseView& view,
                                                        const SymbolModel& model, const PriceSnapshot& prices,
                                                        const FromNode& from, uint32_t limit, StretchNodes& stretch) {
    const uint32_t j = from.j;
    const uint32_t first = startAt(view.starts, view.first + j), end = startAt(view.starts, view.first + j + 1);
    if (end <= first) return;
    const uint8_t* cur = from.bytes;
    const uint32_t matchFlags = from.price + flagMatch(model, from.state);
    uint32_t l = 3;
    for (uint32_t k = first; k < end; ++k) {
        const Match match = candidateAt(view.matches, k);
        const uint32_t d = match.distance;
        uint32_t len = match.length;
        if (len > from.maxLength) len = from.maxLength;
        if (len < l) break;
        stretch.touch(j + len);
        // The distance's price by length context, once per match.
        const uint32_t slot = distSlot(d);
        uint32_t distPrice[7];
        const bool near = d < SHORT_DISTANCE_LIMIT;
        const uint32_t shortSlot = near ? shortDistSlot(d) : 0;
        distPrice[1] = near ? prices.shortDist[0][shortSlot] : INFINITE_PRICE;
        distPrice[2] = near ? prices.shortDist[1][shortSlot] : INFINITE_PRICE;
        for (uint32_t c = 0; c < 4; ++c) distPrice[3 + c] = prices.distSlotPrice[c][slot];
        for (; l < 9 && l <= len; ++l) {
            if (!lengthAllowed(l, d)) continue;
            stretch.offer(j + l, matchFlags + prices.lengthPrice(l - 2) + distPrice[l - 2], j, STEP_MATCH, l, d);
        }
        const uint32_t farBase = matchFlags + distPrice[6];
        if (!choices.allLengths && l < len) l = len;
        for (; l <= len; ++l) stretch.offer(j + l, farBase + prices.lengthPrice(l - 2), j, STEP_MATCH, l, d);
        const uint32_t after = j + len;
        if (!choices.combined || after + 4 > limit) continue;
        const uint32_t len2 = rep0LengthAt(view, after + 1, d, limit);
        if (len2 == 0 || !lengthAllowed(len, d)) continue;
        const uint32_t total = matchFlags + prices.matchTail(len, d) +
                               literalThenRep0(model, prices, nextState(from.state, STATE_CODE_MATCH), cur + len, len2);
        stretch.touch(after + 1 + len2);
        stretch.offer(after + 1 + len2, total, j, STEP_MATCH_LIT_REP0, len, d, len2);
    }
}

// Literal + repeat 0, where repeat 0 does not already match here.
__attribute__((always_inline)) inline void offerLiteralRep0(const StepChoices& choices, const ParseView& view,
                                                            const SymbolModel& model, const PriceSnapshot& prices,
                                                            const FromNode& from, uint32_t literalPrice,
                                                            const RepeatSurvey& reps, uint32_t limit,
                                                            StretchNodes& stretch) {
    const uint32_t j = from.j;
    if (!choices.combined || j + 4 > limit || reps.length[0] != 0) return;
    const uint32_t len2 = rep0LengthAt(view, j + 1, from.node->reps[0], limit);
    if (len2 == 0) return;
    const uint32_t stateAfterLiteral = nextState(from.state, STATE_CODE_LITERAL);
    const uint32_t total = from.price + flagLiteral(model, from.state) + literalPrice +
                           flagRep(model, stateAfterLiteral, 0) + prices.lengthPrice(len2 - 2);
    stretch.touch(j + 1 + len2);
    stretch.offer(j + 1 + len2, total, j, STEP_LIT_REP0, 1, 0, len2);
}

// Appends the packets of the path that ends at node `last` to `out`, in coding order.
inline void tracePath(const Node* nodes, uint32_t last, std::vector<Packet>& out) {
    const size_t first = out.size();
    for (uint32_t k = last; k > 0; k = nodes[k].prev) {
        const Node& node = nodes[k];
        switch (node.kind) {
            case STEP_LITERAL: out.push_back({PACKET_LITERAL, 1, 0}); break;
            case STEP_SHORT_REP: out.push_back({PACKET_SHORT_REP, 1, 0}); break;
            case STEP_REP: out.push_back({PACKET_REP_MATCH, node.length, node.dist}); break;
            case STEP_MATCH: out.push_back({PACKET_MATCH, node.length, node.dist}); break;
            case STEP_MATCH_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, node.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                out.push_back({PACKET_MATCH, node.length, node.dist});
                break;
            case STEP_REP_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, node.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                out.push_back({PACKET_REP_MATCH, node.length, node.dist});
                break;
            case STEP_LIT_REP0:
                out.push_back({PACKET_REP_MATCH, node.length2, 0});
                out.push_back({PACKET_LITERAL, 1, 0});
                break;
        }
    }
    std::reverse(out.begin() + long(first), out.end());
}

// Parses positions [0, limit) of the view (limit <= the bytes left in the ring pass and
// the block) from the model's state and repeat distances; appends the packets of the
// cheapest path found to `out` and returns how many positions they cover (at most limit).
// The stretch covers plan.length positions, or, with endWherePathsMeet, runs on from
// there to the first position that every path reaches (no step crosses it), at most
// TAKE_LENGTH further. The prices of `parser.prices` are those of `start`.
inline uint32_t parseStretch(StretchParser& parser, const ParseView& view, const SymbolModel& start,
                             const uint32_t* reps, uint32_t limit, const StretchPlan& plan,
                             std::vector<Packet>& out) {
    assert(limit >= 1 && plan.length <= TEXT_STRETCH);
    const uint32_t end = limit < plan.length ? limit : plan.length;  // nodes we leave from
    const uint32_t hardEnd = plan.endWherePathsMeet ? end + TAKE_LENGTH : end;
    GuideFollower guide;
    guide.packets = plan.guide;
    if (plan.guide) {
        parser.guideModel = start;
        parser.guidePrices = parser.prices;
        std::memcpy(guide.reps, reps, sizeof guide.reps);
    }
    // A copy the compiler may keep in registers: the node arrays' stores could otherwise
    // alias the parser's fields.
    const StepChoices choices = plan.text ? parser.textChoices : parser.choices;
    const SymbolModel& model = plan.guide ? parser.guideModel : start;
    const PriceSnapshot& prices = plan.guide ? parser.guidePrices : parser.prices;

    StretchNodes stretch{parser.nodes, parser.nodePrice, 0};
    Node* nodes = parser.nodes;
    stretch.price[0] = 0;
    std::memcpy(nodes[0].reps, reps, sizeof nodes[0].reps);
    nodes[0].state = uint8_t(start.state);
    stretch.price[1] = INFINITE_PRICE;

    for (uint32_t j = 0;; ++j) {
        if (j > 0) {
            // The stretch ends at the first node no path reaches, or past its end where
            // every path meets (or the paths have run on as far as they may).
            if (j > stretch.reach || (j >= end && (stretch.reach == j || j >= hardEnd))) {
                tracePath(nodes, j, out);
                return j;
            }
            if (plan.guide) guide.catchUp(parser, view.window, view.ring, j);
            if (stretch.price[j] == INFINITE_PRICE) continue;
            settleNode(nodes, j);
        }
        const uint32_t maxLength = limit - j < MAX_LENGTH ? limit - j : MAX_LENGTH;
        const FromNode from{j, &nodes[j], nodes[j].state, stretch.price[j], view.window + view.ring + j, maxLength};

        // Literal. Its price does not depend on the path: the context is the byte before.
        const uint32_t literalContext = j == 0 ? model.literalContext : literalContextOf(from.bytes[-1]);
        const uint32_t literalPrice = bitTreePrice(model.literalProbs[literalContext], 8, from.bytes[0]);
        stretch.touch(j + 1);
        stretch.offer(j + 1, from.price + flagLiteral(model, from.state) + literalPrice, j, STEP_LITERAL, 1, 0);

        const RepeatSurvey repeats = surveyRepeats(view, model, from, stretch);

        // A long repeat or match is taken whole: the stretch ends before it, or, from the
        // stretch's first position, with it.
        const uint32_t matchesEnd = startAt(view.starts, view.first + j + 1);
        uint32_t longestMatch = 0, longestMatchDist = 0;
        if (matchesEnd > startAt(view.starts, view.first + j)) {
            const Match longest = candidateAt(view.matches, matchesEnd - 1);
            longestMatch = longest.length < maxLength ? longest.length : maxLength;
            longestMatchDist = longest.distance;
        }
        if (repeats.longest >= choices.takeLength || longestMatch >= choices.takeLength) {
            if (j > 0) {
                tracePath(nodes, j, out);
                return j;
            }
            if (repeats.longest + 1 >= longestMatch) {
                out.push_back({PACKET_REP_MATCH, repeats.longest, repeats.longestIndex});
                return repeats.longest;
            }
            out.push_back({PACKET_MATCH, longestMatch, longestMatchDist});
            return longestMatch;
        }

        offerRepeats(choices, view, model, prices, from, repeats, limit, stretch);
        offerMatches(choices, view, model, prices, from, limit, stretch);
        offerLiteralRep0(choices, view, model, prices, from, literalPrice, repeats, limit, stretch);
    }
}

}  // namespace

}  // namespace morvel
