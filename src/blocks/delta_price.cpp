#include "blocks/delta_price.h"

#include <algorithm>
#include <cstring>

#include "coder/price.h"

namespace morvel {

namespace {

// Units at the start of a delta price whose price is the mean of the later ones.
constexpr uint32_t DELTA_WARM_UP = 32;
// Bytes per phase on which the cost of a phase change in the order-1 table is measured.
constexpr uint32_t PHASE_SAMPLE = 2048;

// log2 of x in fixed point with 32 fractional bits, by repeated squaring: integer
// arithmetic alone, so every machine prices alike.
uint64_t fixedLog2(uint32_t x) {
    const uint32_t k = 31 - uint32_t(__builtin_clz(x));
    uint64_t result = uint64_t(k) << 32;
    unsigned __int128 y = (unsigned __int128)x << (62 - k);  // x / 2^k in [1, 2), 62 fraction bits
    for (int bit = 31; bit >= 0; --bit) {
        y = (y * y) >> 62;
        if (y >= ((unsigned __int128)2 << 62)) {
            y >>= 1;
            result |= uint64_t(1) << bit;
        }
    }
    return result;
}

// Order-0 entropy of a histogram over n bytes (n <= PIECE_SIZE), in price units.
uint64_t histogramPrice(const CountLogTable& t, const uint32_t* h, uint32_t n) {
    if (n == 0) return 0;
    uint64_t sum = uint64_t(n) * t.countLog[n];
    for (uint32_t v = 0; v < 256; ++v)
        if (h[v]) sum -= uint64_t(h[v]) * t.countLog[h[v]];
    return sum * PLAN_PRICE_SCALE >> 16;
}

// The difference a delta block of stride s codes for byte i of the buffer (taken against
// the byte s earlier, or 0 before the buffer starts).
inline uint8_t strideDifference(const uint8_t* data, uint32_t i, uint32_t s) {
    return i >= s ? uint8_t(data[i] - data[i - s]) : data[i];
}

// The price of coding difference x in `context` through `row`, adapting it as the coder does.
inline uint64_t codeDifference(Probability* row, uint32_t x) {
    uint64_t price = 0;
    uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
        const uint32_t bit = (x >> b) & 1;
        const uint32_t p = row[node];
        price += bitPrice(p, bit);
        row[node] = bit ? p + ((4095 - p) >> 5) : p - (p >> 5);
        node = 2 * node + bit;
    }
    return price;
}

}  // namespace

const CountLogTable& countLogTable() {
    static const CountLogTable table = [] {
        CountLogTable t{};
        for (uint32_t c = 1; c <= PIECE_SIZE; ++c) t.countLog[c] = uint32_t(fixedLog2(c) >> 16);
        return t;
    }();
    return table;
}

void surveyPiece(const CountLogTable& t, const uint8_t* data, uint32_t start, uint32_t k, PieceSurvey& out) {
    uint32_t h[256];
    std::memset(h, 0, sizeof h);
    for (uint32_t i = start; i < start + k; ++i) ++h[data[i]];
    out.raw = histogramPrice(t, h, k);
    // Four partial histograms, so that equal neighbouring differences do not wait on each
    // other's counts.
    uint32_t hs[4][256];
    for (uint32_t s = 1; s <= MAX_STRIDE; ++s) {
        std::memset(hs, 0, sizeof hs);
        uint32_t i = start;
        for (; i < start + k && i < s; ++i) ++hs[0][data[i]];
        for (; i + 4 <= start + k; i += 4) {
            ++hs[0][uint8_t(data[i] - data[i - s])];
            ++hs[1][uint8_t(data[i + 1] - data[i + 1 - s])];
            ++hs[2][uint8_t(data[i + 2] - data[i + 2 - s])];
            ++hs[3][uint8_t(data[i + 3] - data[i + 3 - s])];
        }
        for (; i < start + k; ++i) ++hs[0][uint8_t(data[i] - data[i - s])];
        for (uint32_t v = 0; v < 256; ++v) h[v] = hs[0][v] + hs[1][v] + hs[2][v] + hs[3][v];
        out.delta[s] = histogramPrice(t, h, k);
    }
}

void priceDeltaUnits(const uint8_t* data, uint32_t n, uint32_t s, const std::vector<bool>& wanted,
                     const Order1Table& start, Order1Table* phaseProbs, std::vector<uint64_t>& out) {
    out.assign(unitCount(n), PLAN_NO_PRICE);
    for (uint32_t j = 0; j < s; ++j) std::memcpy(phaseProbs[j], start, sizeof(Order1Table));
    for (uint32_t u = 0; u < out.size(); ++u) {
        if (!wanted[u]) continue;
        const uint32_t first = u * PLAN_UNIT;
        const uint32_t end = std::min(n, first + PLAN_UNIT);
        uint64_t price = 0;
        uint32_t phase = first % s;
        for (uint32_t i = first; i < end; ++i) {
            const uint32_t context = i >= s ? strideDifference(data, i - s, s) : 0;
            price += codeDifference(phaseProbs[phase][context], strideDifference(data, i, s));
            if (++phase == s) phase = 0;
        }
        // One price unit a byte for what the simulation cannot see (rounded bit prices, the
        // phase order): on near-random bytes delta and stored price alike, and stored must win.
        out[u] = price + (end - first);
    }
    // A delta block pays for the tables' learning wherever it starts; charged to the first
    // units alone it would push the block's start back behind a few needless LZ units. So
    // the first DELTA_WARM_UP priced units get the mean price of those after them, when
    // there are enough of those to say.
    std::vector<uint32_t> priced;
    for (uint32_t u = 0; u < out.size(); ++u)
        if (wanted[u]) priced.push_back(u);
    if (priced.size() < 4 * DELTA_WARM_UP) return;
    uint64_t laterPrice = 0, laterBytes = 0;
    for (size_t i = DELTA_WARM_UP; i < priced.size(); ++i) {
        laterPrice += out[priced[i]];
        laterBytes += std::min(n, (priced[i] + 1) * PLAN_UNIT) - priced[i] * PLAN_UNIT;
    }
    for (size_t i = 0; i < DELTA_WARM_UP; ++i) {
        const uint32_t u = priced[i];
        out[u] = laterPrice * (std::min(n, (u + 1) * PLAN_UNIT) - u * PLAN_UNIT) / laterBytes;
    }
}

uint64_t phaseChangePrice(const uint8_t* data, uint32_t end, uint32_t s, const Order1Table* phaseProbs,
                          Order1Table& scratch) {
    if (s == 1) return 0;
    const uint32_t span = PHASE_SAMPLE * s;
    const uint32_t begin = end > span ? end - span : 0;
    uint64_t total = 0;
    for (uint32_t j = 0; j < s; ++j) {
        uint64_t price[2] = {0, 0};
        for (uint32_t own = 0; own < 2; ++own) {
            std::memcpy(scratch, phaseProbs[own ? j : (j + s - 1) % s], sizeof(Order1Table));
            for (uint32_t i = begin + (j + s - begin % s) % s; i < end; i += s) {
                const uint32_t context = i >= s ? strideDifference(data, i - s, s) : 0;
                price[own] += codeDifference(scratch[context], strideDifference(data, i, s));
            }
        }
        if (price[0] > price[1]) total += price[0] - price[1];
    }
    return total;
}

}  // namespace morvel
