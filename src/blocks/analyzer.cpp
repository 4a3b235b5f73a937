// Block analyzer: an order-0 entropy estimate in hundredths of a bit, a signature test for
// x86 code (register moves, zero bytes, calls) and six stride costs for numeric data.
// All integer arithmetic except the one comparison of Q with 0.3 n.
#include "blocks/analyzer.h"

#include <cmath>

#include "blocks/block_types.h"

namespace morvel {

namespace {

constexpr uint32_t STRIDES[6] = {1, 2, 3, 4, 8, 12};

}  // namespace

void buildLog2Table(Log2Table& table) {
    const float ln2 = float(std::log(2.0));
    for (uint32_t i = 0; i < LOG2_TABLE_SIZE; ++i) {
        const double x = i == 512 ? 8192.0 : 16.0 * i + 8.0;
        const float lnx = float(std::log(x));
        table.entries[i] = uint32_t(double(lnx) * 100.0 / double(ln2));
    }
}

uint32_t analyzePiece(const Log2Table& table, const uint8_t* d, uint32_t n) {
    if (n > 8192) n = 8192;
    if (n < 512) return PIECE_TOO_SHORT;

    uint32_t h[256] = {};
    for (uint32_t i = 0; i < n; ++i) ++h[d[i]];
    const uint32_t* T = table.entries;
    uint32_t e = T[n / 16] * n;
    uint32_t distinct = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        e -= T[h[v] / 16] * h[v];
        distinct += h[v] > 0;
    }

    if (h[0x8B] > n / 256 && h[0x00] > 2 * (n / 256) && h[0xE8] > 6) return BLOCK_X86;
    if (e < 700 * n && distinct < 245) return BLOCK_LZ;

    uint32_t cost[6] = {};
    uint32_t q = 0;
    const uint32_t last = n - 13;
    for (uint32_t p = 0; p <= last; ++p) {
        const int x = d[p];
        cost[0] += uint32_t(std::abs(x - d[p + 1]));
        cost[1] += uint32_t(std::abs(x - d[p + 2]));
        cost[2] += uint32_t(std::abs(x - d[p + 3]));
        cost[3] += uint32_t(std::abs(x - d[p + 4]));
        cost[4] += uint32_t(std::abs(x - d[p + 8]));
        cost[5] += uint32_t(std::abs(x - d[p + 12]));
        q += x == d[p + 1];
    }
    uint32_t best = 0, worst = 0;
    for (uint32_t k = 1; k < 6; ++k) {
        if (cost[k] < cost[best]) best = k;
        if (cost[k] > cost[worst]) worst = k;
    }
    if ((cost[worst] > 4 * cost[best] || cost[worst] > cost[best] + 40 * n) && (e > 700 * n || distinct > 245) &&
        double(q) < 0.3 * double(n))
        return BLOCK_DELTA + STRIDES[best];
    if (e > 792 * n) return BLOCK_STORED;
    return BLOCK_LZ;
}

}  // namespace morvel
