// The ultra parser's prices: the length and distance prices tabled from the model as it
// stands when a stretch begins, and the model's updates simulated without coding, which a
// second parse and the range estimates price with. A header of ultra_parser.cpp alone:
// its contents stay internal to it, so that they inline as before.
#pragma once

#include <cstdint>

#include "coder/price.h"
#include "coder/symbol_model.h"

namespace morvel {

namespace {

// Lengths priced directly; longer ones all use length slot 15.
constexpr uint32_t LENGTH_TABLE_SIZE = 272;

// The model's prices as they stand at the start of a stretch.
struct PriceSnapshot {
    uint32_t length[LENGTH_TABLE_SIZE];  // by lengthCode
    uint32_t lengthSlot15;               // slot 15 with its 16 extra bits
    uint32_t distSlotPrice[4][64];       // slot tree price plus extra bits
    uint32_t shortDist[2][16];

    void refresh(const SymbolModel& m) {
        uint32_t slots[64];
        leafPrices(m.lengthSlotProbs, 4, slots);
        for (uint32_t lc = 1; lc < LENGTH_TABLE_SIZE; ++lc) {
            const uint32_t slot = lengthSlot(lc);
            length[lc] = slots[slot] + LEN_EXTRA[slot] * PRICE_ONE_BIT;
        }
        lengthSlot15 = slots[15] + 16 * PRICE_ONE_BIT;
        for (uint32_t c = 0; c < 4; ++c) {
            leafPrices(m.distSlotProbs[c], 6, slots);
            for (uint32_t s = 0; s < 64; ++s) distSlotPrice[c][s] = slots[s] + DIST_EXTRA[s] * PRICE_ONE_BIT;
        }
        for (uint32_t c = 0; c < 2; ++c) {
            leafPrices(m.shortDistProbs[c], 4, slots);
            for (uint32_t s = 0; s < 16; ++s) shortDist[c][s] = slots[s] + SHORT_DIST_EXTRA[s] * PRICE_ONE_BIT;
        }
    }

    // The price of every value of a bit tree of n <= 6 bits, each inner node's bit prices
    // read once: the same sums as bitTreePrice value by value.
    static void leafPrices(const Probability* probs, uint32_t n, uint32_t* out) {
        uint32_t acc[128];
        acc[1] = 0;
        for (uint32_t node = 1; node < (1u << n); ++node) {
            acc[2 * node] = acc[node] + bitPrice(probs[node], 0);
            acc[2 * node + 1] = acc[node] + bitPrice(probs[node], 1);
        }
        for (uint32_t v = 0; v < (1u << n); ++v) out[v] = acc[(1u << n) + v];
    }

    uint32_t lengthPrice(uint32_t lengthCode) const {
        return lengthCode < LENGTH_TABLE_SIZE ? length[lengthCode] : lengthSlot15;
    }

    // Price of the length and distance of a match of `len` bytes (len >= 3, legal distance).
    uint32_t matchTail(uint32_t len, uint32_t distance) const {
        const uint32_t lc = len - 2;
        if (lc <= 2) return lengthPrice(lc) + shortDist[lc - 1][shortDistSlot(distance)];
        const uint32_t context = (lc < 6 ? lc : 6) - 3;
        return lengthPrice(lc) + distSlotPrice[context][distSlot(distance)];
    }
};

// Probability updates of encodeBit without coding: the model as the coder would leave it.
inline void simBit(Probability& p, uint32_t bit) {
    if (bit)
        p += (4095 - p) >> 5;
    else
        p -= p >> 5;
}

inline uint32_t simBitPriced(Probability& p, uint32_t bit) {
    const uint32_t price = bitPrice(p, bit);
    simBit(p, bit);
    return price;
}

inline uint32_t simTree(Probability* probs, uint32_t n, uint32_t value) {
    uint32_t price = 0, node = 1;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1;
        price += simBitPriced(probs[node], bit);
        node = 2 * node + bit;
    }
    return price;
}

inline uint32_t simLength(SymbolModel& m, uint32_t lengthCode) {
    const uint32_t slot = lengthSlot(lengthCode);
    return simTree(m.lengthSlotProbs, 4, slot) + LEN_EXTRA[slot] * PRICE_ONE_BIT;
}

}  // namespace

}  // namespace morvel
