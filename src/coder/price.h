// Bit prices for encoders that choose between codings by their cost: -log2 of a coded
// bit's chance, in fixed point, read from a table built at compile time. A price is an
// estimate of what the range coder spends on the bit with the probability as it stands;
// sums of prices compare plans without coding them.
#pragma once

#include <cstdint>

#include "coder/range_coder.h"

namespace morvel {

// Prices are in 1/16 bit: fine enough that summing the prices of a whole block still
// ranks close plans correctly, small enough that a block's total fits 32 bits.
constexpr uint32_t PRICE_SHIFT = 4;
constexpr uint32_t PRICE_ONE_BIT = 1u << PRICE_SHIFT;

struct PriceTable {
    // price[p] = -log2(p / 4096) in 1/16 bit, for p in 1..4095 (0 unused).
    uint16_t price[4096];
    constexpr PriceTable() : price() {
        for (uint32_t p = 1; p < 4096; ++p) {
            // log2(p / 4096) by repeated squaring of the mantissa, 20 fractional bits.
            uint64_t x = uint64_t(p) << 20;  // p / 4096 scaled by 2^32 (p << 20 is p * 2^32 / 4096)
            int64_t logValue = 0;            // log2 in 2^-20 units
            // Normalise to [2^32, 2^33): count the whole powers of two below 1.
            while (x < (uint64_t(1) << 32)) {
                x <<= 1;
                logValue -= int64_t(1) << 20;
            }
            for (int bit = 19; bit >= 0; --bit) {
                x = (x >> 16) * (x >> 16);  // square, keeping the 2^32 scale
                if (x >= (uint64_t(1) << 33)) {
                    x >>= 1;
                    logValue += int64_t(1) << bit;
                }
            }
            const int64_t neg = -logValue;  // >= 0
            price[p] = uint16_t((neg + (int64_t(1) << (19 - PRICE_SHIFT))) >> (20 - PRICE_SHIFT));
        }
    }
};

extern const PriceTable PRICE_TABLE;

// Price of coding `bit` with probability p (the chance of a 1 bit, 12 bits).
inline uint32_t bitPrice(Probability p, uint32_t bit) {
    return PRICE_TABLE.price[bit ? p : 4096 - p];
}

// Price of a value coded through a bit tree of n bits (most significant bit first).
inline uint32_t bitTreePrice(const Probability* probs, uint32_t n, uint32_t value) {
    uint32_t price = 0, node = 1;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1;
        price += bitPrice(probs[node], bit);
        node = 2 * node + bit;
    }
    return price;
}

}  // namespace morvel
