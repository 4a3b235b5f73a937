// The plan of a buffer from its unit prices: the cheapest sequence of ways, a shortest
// path over the units that pays a block's fixed cost each time the way changes, and the
// yardstick plan the analyzer's classes alone would make, priced by the same rules.
#include "blocks/block_planner.h"

#include <algorithm>

#include "common/block_types.h"

namespace morvel {

namespace {

// A block's fixed cost in bits: the type code and the length fields of a delta or stored
// payload (an LZ block's end marker is in its price).
constexpr uint64_t BLOCK_START_BITS = BLOCK_TYPE_BITS + BLOCK_LENGTH_BITS;

uint64_t startPrice(const PlanPrices& prices, uint32_t type) {
    if (type == BLOCK_LZ || type == BLOCK_X86) return BLOCK_TYPE_BITS * PLAN_PRICE_SCALE + prices.endMarker;
    uint64_t price = BLOCK_START_BITS * PLAN_PRICE_SCALE;
    for (size_t i = 0; i < prices.strides.size(); ++i)
        if (type == BLOCK_DELTA + prices.strides[i] && i < prices.deltaStart.size()) price += prices.deltaStart[i];
    return price;
}

// The ways a unit can be coded, as rows of the price table: LZ, x86, stored, then the
// priced strides in order.
struct Ways {
    std::vector<uint32_t> types;
    std::vector<const std::vector<uint64_t>*> prices;
};

Ways waysOf(const PlanPrices& prices) {
    Ways w;
    w.types.push_back(BLOCK_LZ);
    w.prices.push_back(&prices.lz);
    if (!prices.x86.empty()) {
        w.types.push_back(BLOCK_X86);
        w.prices.push_back(&prices.x86);
    }
    w.types.push_back(BLOCK_STORED);
    w.prices.push_back(&prices.stored);
    for (size_t i = 0; i < prices.strides.size(); ++i) {
        w.types.push_back(BLOCK_DELTA + prices.strides[i]);
        w.prices.push_back(&prices.delta[i]);
    }
    return w;
}

void appendUnits(std::vector<PlannedBlock>& plan, uint32_t type, uint32_t start, uint32_t length) {
    if (!plan.empty() && plan.back().type == type && plan.back().start + plan.back().length == start)
        plan.back().length += length;
    else
        plan.push_back({type, start, length});
}

}  // namespace

std::vector<PlannedBlock> choosePlan(const PlanPrices& prices) {
    const uint32_t n = prices.length;
    const uint32_t units = unitCount(n);
    std::vector<PlannedBlock> plan;
    if (units == 0) return plan;
    const Ways w = waysOf(prices);
    const size_t k = w.types.size();
    std::vector<uint64_t> start(k);
    for (size_t j = 0; j < k; ++j) start[j] = startPrice(prices, w.types[j]);

    // best[j]: the cheapest price of units 0..u with unit u coded the j-th way; from[u][j]:
    // the way of unit u - 1 on that path.
    std::vector<uint64_t> best(k), next(k);
    std::vector<uint8_t> from(size_t(units) * k);
    for (size_t j = 0; j < k; ++j) best[j] = std::min((*w.prices[j])[0], PLAN_NO_PRICE) + start[j];
    for (uint32_t u = 1; u < units; ++u) {
        size_t cheapest = 0;
        for (size_t j = 1; j < k; ++j)
            if (best[j] < best[cheapest]) cheapest = j;
        for (size_t j = 0; j < k; ++j) {
            size_t f = j;
            uint64_t v = best[j];
            if (best[cheapest] + start[j] < v) f = cheapest, v = best[cheapest] + start[j];
            next[j] = v + std::min((*w.prices[j])[u], PLAN_NO_PRICE);
            from[size_t(u) * k + j] = uint8_t(f);
        }
        best.swap(next);
    }
    size_t j = 0;
    for (size_t i = 1; i < k; ++i)
        if (best[i] < best[j]) j = i;
    std::vector<uint8_t> way(units);
    for (uint32_t u = units; u-- > 0;) {
        way[u] = uint8_t(j);
        if (u > 0) j = from[size_t(u) * k + j];
    }
    for (uint32_t u = 0; u < units; ++u) {
        const uint32_t unitStart = u * PLAN_UNIT;
        appendUnits(plan, w.types[way[u]], unitStart, std::min(n, unitStart + PLAN_UNIT) - unitStart);
    }
    return plan;
}

uint64_t planPrice(const PlanPrices& prices, const std::vector<PlannedBlock>& plan) {
    const Ways w = waysOf(prices);
    uint64_t total = 0;
    for (const PlannedBlock& b : plan) {
        const auto it = std::find(w.types.begin(), w.types.end(), b.type);
        if (it == w.types.end()) return PLAN_NO_PRICE;
        const std::vector<uint64_t>& p = *w.prices[size_t(it - w.types.begin())];
        total += startPrice(prices, b.type);
        for (uint32_t u = b.start / PLAN_UNIT; u < unitCount(b.start + b.length); ++u) {
            if (p[u] >= PLAN_NO_PRICE) return PLAN_NO_PRICE;
            total += p[u];
        }
    }
    return total;
}

std::vector<PlannedBlock> analyzerPlan(const PlanPrices& prices) {
    // The default segmentation's runs: pieces of one class join, a short piece joins
    // whatever run is open.
    std::vector<PlannedBlock> plan;
    const uint32_t n = prices.length;
    for (uint32_t i = 0; i < prices.analyzerTypes.size(); ++i) {
        const uint32_t start = i * PIECE_SIZE;
        const uint32_t length = std::min(n - start, PIECE_SIZE);
        uint32_t type = prices.analyzerTypes[i];
        if (type == PIECE_TOO_SHORT) type = plan.empty() ? uint32_t(BLOCK_LZ) : plan.back().type;
        appendUnits(plan, type, start, length);
    }
    return plan;
}

}  // namespace morvel
