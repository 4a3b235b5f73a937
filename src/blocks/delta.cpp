#include "blocks/delta.h"

#include <cstdlib>
#include <cstring>

#include "blocks/stored.h"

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

bool deltaEncode(DeltaScratch& scratch, uint8_t* data, uint32_t n, uint32_t stride) {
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
        table = static_cast<Order1Table*>(std::malloc(sizeof(Order1Table)));
        if (!table) return false;
    }
    if (!m.order1Probs) {
        for (auto& row : *table)
            for (auto& p : row) p = PROB_INIT;
        m.order1Probs = table;
    }
    return true;
}

void encodeOrder1(SymbolModel& m, const uint8_t* data, uint32_t n) {
    DualStreamCoder& c = *m.coder;
    Order1Table& probs = *m.order1Probs;
    writeBlockLength(c, n);
    uint32_t context = 0;
    for (uint32_t i = 0; i < n; ++i) {
        encodeBitTree(c, probs[context], 8, data[i]);
        context = data[i];
    }
}

bool decodeOrder1(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length) {
    DualStreamCoder& c = *m.coder;
    Order1Table& probs = *m.order1Probs;
    const uint32_t n = readBlockLength(c);
    if (n > capacity) return false;
    uint32_t context = 0;
    for (uint32_t i = 0; i < n; ++i) {
        context = decodeBitTree(c, probs[context], 8);
        buffer[i] = uint8_t(context);
    }
    length = n;
    return true;
}

}  // namespace morvel
