// Block analyzer: an order-0 entropy estimate in hundredths of a bit, a signature test for
// x86 code (register moves, zero bytes, calls) and six stride costs for numeric data.
// All integer arithmetic except the one comparison of Q with 0.3 n.
#include "blocks/analyzer.h"

#include <cmath>

#include "common/block_types.h"

namespace morvel {

namespace {

constexpr uint32_t STRIDES[6] = {1, 2, 3, 4, 8, 12};

}  // namespace

void buildLog2Table(Log2Table& table) {
    // Computed once in a process and copied: its 513 logarithms took 3 us, a quarter of
    // what compressing 63 bytes costs in all.
    static const Log2Table built = [] {
        Log2Table t;
        const float ln2 = float(std::log(2.0));
        for (uint32_t i = 0; i < LOG2_TABLE_SIZE; ++i) {
            const double x = i == 512 ? 8192.0 : 16.0 * i + 8.0;
            const float lnx = float(std::log(x));
            t.entries[i] = uint32_t(double(lnx) * 100.0 / double(ln2));
        }
        return t;
    }();
    table = built;
}

uint32_t analyzePiece(const Log2Table& table, const uint8_t* d, uint32_t n) {
    if (n > 8192) n = 8192;
    if (n < 512) return PIECE_TOO_SHORT;

    // Four partial histograms: a run of one byte value would otherwise make every
    // increment wait for the one before it.
    uint32_t part[4][256] = {};
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++part[0][d[i]];
        ++part[1][d[i + 1]];
        ++part[2][d[i + 2]];
        ++part[3][d[i + 3]];
    }
    for (; i < n; ++i) ++part[0][d[i]];
    uint32_t h[256];
    for (uint32_t v = 0; v < 256; ++v) h[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    const uint32_t* T = table.entries;
    uint32_t e = T[n / 16] * n;
    uint32_t distinct = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        e -= T[h[v] / 16] * h[v];
        distinct += h[v] > 0;
    }

    if (h[0x8B] > n / 256 && h[0x00] > 2 * (n / 256) && h[0xE8] > 6) return BLOCK_X86;
    if (e < 700 * n && distinct < 245) return BLOCK_LZ;

    // One pass for the six stride costs and Q, two positions per iteration (in separate
    // sums, joined at the end) and a last step for an odd count.
    uint32_t c0[6] = {}, c1[6] = {};
    uint32_t q0 = 0, q1 = 0;
    const uint32_t count = n - 12;  // positions 0 .. n - 13
    auto step = [d](uint32_t p, uint32_t* c, uint32_t& q) {
        const int x = d[p];
        c[0] += uint32_t(std::abs(x - d[p + 1]));
        c[1] += uint32_t(std::abs(x - d[p + 2]));
        c[2] += uint32_t(std::abs(x - d[p + 3]));
        c[3] += uint32_t(std::abs(x - d[p + 4]));
        c[4] += uint32_t(std::abs(x - d[p + 8]));
        c[5] += uint32_t(std::abs(x - d[p + 12]));
        q += x == d[p + 1];
    };
    uint32_t p = 0;
    for (; p + 2 <= count; p += 2) {
        step(p, c0, q0);
        step(p + 1, c1, q1);
    }
    if (p < count) step(p, c0, q0);
    uint32_t cost[6];
    for (uint32_t k = 0; k < 6; ++k) cost[k] = c0[k] + c1[k];
    const uint32_t q = q0 + q1;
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
