// The rules every LZ coder and decoder applies after a packet, in one place: how the packet
// state and the literal context move on, how the repeat distances are kept, and where a
// distance points in the window. The decoder, the greedy parser, the price-based parser, the
// symbol model and the other block coders use these alone, so that encoder and decoder cannot
// drift apart on any of them.
#pragma once

#include <cstdint>

namespace morvel {

// What a packet is, as the symbol model codes and returns it.
enum PacketKind : uint32_t {
    PACKET_LITERAL = 0,
    PACKET_MATCH = 1,
    PACKET_REP_MATCH = 2,
    PACKET_SHORT_REP = 3,
};

// The packet state holds the codes of the last four packets, two bits each, newest lowest; it
// selects the flag and repeat-index probabilities. The codes follow the flag bits' order (a
// literal is flag 0; a match 1,1; a short repeat 1,0,0; a repeat match 1,0,1), which is not
// the order of PacketKind: a repeat match shifts in 3 and a short repeat 2.
constexpr uint32_t STATE_CODE_LITERAL = 0;
constexpr uint32_t STATE_CODE_MATCH = 1;
constexpr uint32_t STATE_CODE_SHORT_REP = 2;
constexpr uint32_t STATE_CODE_REP_MATCH = 3;
constexpr uint32_t PACKET_STATES = 256;

constexpr uint32_t stateCode(PacketKind kind) {
    return kind == PACKET_LITERAL     ? STATE_CODE_LITERAL
           : kind == PACKET_MATCH     ? STATE_CODE_MATCH
           : kind == PACKET_REP_MATCH ? STATE_CODE_REP_MATCH
                                      : STATE_CODE_SHORT_REP;
}

// The state after a packet whose code is `code`: the oldest of the four codes drops out.
__attribute__((always_inline)) constexpr uint32_t nextState(uint32_t state, uint32_t code) {
    return (state * 4 + code) & (PACKET_STATES - 1);
}
// After two or three packets, the first code first.
constexpr uint32_t nextState(uint32_t state, uint32_t first, uint32_t second) {
    return nextState(nextState(state, first), second);
}
constexpr uint32_t nextState(uint32_t state, uint32_t first, uint32_t second, uint32_t third) {
    return nextState(nextState(state, first, second), third);
}

// A literal is coded in the context of the byte before it, by that byte's top three bits;
// the first packet of a run has no byte before it and context 8 of its own.
constexpr uint32_t LITERAL_CONTEXTS = 9;
constexpr uint32_t FIRST_LITERAL_CONTEXT = 8;
// (byte is below 256.)
__attribute__((always_inline)) constexpr uint32_t literalContextOf(uint32_t byte) { return byte >> 5; }

// The four repeat distances, newest first (r0 to r3). A new match puts its distance in front
// and the oldest drops out.
__attribute__((always_inline)) inline void pushRepeatDistance(uint32_t& r0, uint32_t& r1, uint32_t& r2, uint32_t& r3,
                                                              uint32_t distance) {
    r3 = r2;
    r2 = r1;
    r1 = r0;
    r0 = distance;
}

// A repeat match with index i moves distance i to the front, the ones before it one place
// back; returns that distance.
__attribute__((always_inline)) inline uint32_t useRepeatDistance(uint32_t& r0, uint32_t& r1, uint32_t& r2, uint32_t& r3,
                                                                 uint32_t i) {
    uint32_t distance = r0;
    if (i >= 1) {
        distance = r1;
        if (i >= 2) {
            distance = i == 2 ? r2 : r3;
            if (i == 3) r3 = r2;
            r2 = r1;
        }
        r1 = r0;
        r0 = distance;
    }
    return distance;
}

// The same on the four distances as an array. The decoder keeps its four in variables of
// their own instead, which the compiler holds in registers from packet to packet (an array
// member cost its loop 1 % more instructions).
__attribute__((always_inline)) inline void pushRepeatDistance(uint32_t* reps, uint32_t distance) {
    pushRepeatDistance(reps[0], reps[1], reps[2], reps[3], distance);
}
__attribute__((always_inline)) inline uint32_t useRepeatDistance(uint32_t* reps, uint32_t i) {
    return useRepeatDistance(reps[0], reps[1], reps[2], reps[3], i);
}

// The window position `distance` back from position p of a ring of windowSize bytes. The two
// rules differ only at distance == p: a new match then reads position 0, a repeat distance the
// first guard byte past the ring (always 0). The size is read only on the branch that wraps,
// which is rare: read up front, it made the decoder compute both sides (1 % more instructions).
__attribute__((always_inline)) constexpr uint32_t matchSourceIn(const uint32_t& windowSize, uint32_t p,
                                                                uint32_t distance) {
    return distance <= p ? p - distance : p - distance + windowSize;
}

__attribute__((always_inline)) constexpr uint32_t repeatSourceIn(const uint32_t& windowSize, uint32_t p,
                                                                 uint32_t distance) {
    return distance < p ? p - distance : p - distance + windowSize;
}

}  // namespace morvel
