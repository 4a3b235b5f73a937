#include "blocks/delta.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "blocks/stored.h"
#include "common/block_types.h"
#include "common/damage.h"

namespace morvel {

namespace {

bool growScratch(DeltaScratch& scratch, uint32_t n) {
    if (scratch.capacity >= n) return true;
    std::free(scratch.data);
    scratch.data = static_cast<uint8_t*>(std::malloc(n));
    scratch.capacity = scratch.data ? n : 0;
    return scratch.data != nullptr;
}

}  // namespace

// The stride comes from a block code (BLOCK_DELTA + 1 to 20); stride 0 would never end.
bool deltaEncode(DeltaScratch& scratch, uint8_t* data, uint32_t n, uint32_t stride) {
    assert(stride >= 1 && stride <= BLOCK_DELTA_LAST - BLOCK_DELTA);
    if (!growScratch(scratch, n)) return false;
    if (n == 0) return true;
    std::memcpy(scratch.data, data, n);
    uint8_t prev = 0;
    uint32_t i = 0;
    for (uint32_t j = 0; j < stride && j < n; ++j) {
        for (uint32_t p = j; p < n; p += stride) {
            data[i++] = uint8_t(scratch.data[p] - prev);
            prev = scratch.data[p];
        }
    }
    return true;
}

bool deltaDecode(DeltaScratch& scratch, uint8_t* buffer, uint32_t n, uint32_t stride) {
    assert(stride >= 1 && stride <= BLOCK_DELTA_LAST - BLOCK_DELTA);
    if (!growScratch(scratch, n)) return false;
    if (n == 0) return true;
    std::memcpy(scratch.data, buffer, n);
    uint8_t sum = 0;
    uint32_t i = 0;
    for (uint32_t j = 0; j < stride && j < n; ++j) {
        for (uint32_t p = j; p < n; p += stride) {
            sum = uint8_t(sum + scratch.data[i++]);
            buffer[p] = sum;
        }
    }
    return true;
}

void releaseDeltaScratch(DeltaScratch& scratch) {
    std::free(scratch.data);
    scratch.data = nullptr;
    scratch.capacity = 0;
}

bool ensureOrder1Table(SymbolModel& m, Order1Table*& table) {
    if (!table) {
        // Rows on cache-line boundaries: the first 16 probabilities of a row (the top
        // four levels of its tree) then share one line.
        table = static_cast<Order1Table*>(std::aligned_alloc(64, sizeof(Order1Table)));
        if (!table) return false;
    }
    if (!m.order1Probs) {
        for (auto& row : *table)
            for (auto& p : row) p = PROB_INIT;
        m.order1Probs = table;
    }
    return true;
}

// The order-1 table is 256 KB, too large for the first-level cache, and the row of every
// byte depends on the byte before, so the probabilities of a byte come from the second
// level on the critical path of the coder. Each byte's tree touches one line per depth from
// depth 4 on; once the top bits of the value are known, those lines are asked for ahead.
namespace {

__attribute__((always_inline)) inline void prefetchTreeBelow(const Probability* row, size_t node) {
    // node is a depth-3 node (8..15): its subtree at depths 4..7.
    __builtin_prefetch(row + 2 * node);
    __builtin_prefetch(row + 4 * node);
    __builtin_prefetch(row + 8 * node);
    __builtin_prefetch(row + 16 * node);
    __builtin_prefetch(row + 16 * node + 15);
}

}  // namespace

void encodeOrder1(SymbolModel& m, const uint8_t* data, uint32_t n) {
    DualStreamCoder& c = *m.coder;
    Order1Table& probs = *m.order1Probs;
    writeBlockLength(c, n);
    LocalEncoder e(c);
    uint32_t context = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The encoder knows the bytes ahead: the row of the byte after next and the whole
        // path of the next byte are asked for in advance.
        if (i + 2 < n) __builtin_prefetch(probs[data[i + 1]]);
        if (i + 1 < n) prefetchTreeBelow(probs[data[i]], 8 + (data[i + 1] >> 5));
        e.tree(probs[context], 8, data[i]);
        context = data[i];
    }
    e.done();
}

int decodeOrder1(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length) {
    DualStreamCoder& c = *m.coder;
    Order1Table& probs = *m.order1Probs;
    const uint32_t n = readBlockLength(c);
    MORVEL_DAMAGED_IF(n > capacity);
    LocalDecoder d(c);
    uint32_t context = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Probability* row = probs[context];
        size_t node = 1;
        uint32_t p = row[1];
        d.treeStep(row, node, p, false);
        d.treeStep(row, node, p, false);
        d.treeStep(row, node, p, false);
        prefetchTreeBelow(row, node);
        d.treeStep(row, node, p, false);
        d.treeStep(row, node, p, false);
        d.treeStep(row, node, p, false);
        // Six bits known: the byte, and so the next row, is one of four.
        const Probability* next = probs[(node - 64) * 4];
        __builtin_prefetch(next);
        __builtin_prefetch(next + 256);
        __builtin_prefetch(next + 512);
        __builtin_prefetch(next + 768);
        d.treeStep(row, node, p, false);
        d.treeStep(row, node, p, true);
        context = uint32_t(node) - 256;
        buffer[i] = uint8_t(context);
    }
    d.done();
    length = n;
    return 0;
}

}  // namespace morvel
