// Window and match finder: sizing, reset, position entry and window feeding.
#include "lz/lz_engine.h"

#include <cstdlib>

#include "common/large_pages.h"

namespace morvel {

namespace {

constexpr uint32_t SLOTS_BY_LEVEL[5] = {1, 1, 3, 6, 16};

size_t bucketTableBytes(const LzEngine& lz) {
    return (size_t(1) << lz.hashBits) * lz.slotsPerBucket * sizeof(uint32_t);
}

}  // namespace

uint32_t hashBitsForWindow(uint32_t windowSize) {
    if (windowSize <= 4194304u) return 20;
    if (windowSize <= 16777216u) return 21;
    if (windowSize <= 67108864u) return 22;
    return 23;
}

bool initLzEngine(LzEngine& lz, uint32_t methodLevel, uint32_t dictionarySize, bool decoderMode) {
    lz.decoderMode = decoderMode;
    lz.windowSize = dictionarySize;
    if (methodLevel > 4) methodLevel = 4;
    lz.slotsPerBucket = SLOTS_BY_LEVEL[methodLevel];
    lz.lazyEnabled = methodLevel != 0;
    lz.hashBits = hashBitsForWindow(lz.windowSize);
    // calloc hands large blocks out as fresh zero pages, so memory is only touched where data
    // goes: a small input costs little whatever window and level were asked for.
    lz.window = static_cast<uint8_t*>(std::calloc(size_t(lz.windowSize) + WINDOW_GUARD_BYTES, 1));
    if (!lz.window) return false;
    adviseLargePages(lz.window, size_t(lz.windowSize) + WINDOW_GUARD_BYTES);
    if (!decoderMode) {
        lz.directTable = static_cast<uint32_t*>(std::calloc(size_t(1) << DIRECT_HASH_BITS, sizeof(uint32_t)));
        lz.bucketTableBlock = std::calloc(bucketTableBytes(lz) + 128, 1);
        if (!lz.directTable || !lz.bucketTableBlock) {
            releaseLzEngine(lz);
            return false;
        }
        // Hashed positions touch the table's small pages at random: once there are a few
        // times as many positions as small pages, all of them are touched anyway and large
        // pages cost no memory. Below that (a small input and a large table) they would.
        if (lz.windowSize >= bucketTableBytes(lz) / 1024)
            adviseLargePages(lz.bucketTableBlock, bucketTableBytes(lz) + 128);
        const uintptr_t start = reinterpret_cast<uintptr_t>(lz.bucketTableBlock);
        lz.bucketTable = reinterpret_cast<uint32_t*>((start & ~uintptr_t(63)) + 64);
    }
    lz.memoryZero = true;
    resetLzEngine(lz);
    return true;
}

void resetLzEngine(LzEngine& lz) {
    lz.pos = 0;
    if (!lz.memoryZero) {
        std::memset(lz.window, 0, size_t(lz.windowSize) + WINDOW_GUARD_BYTES);
        if (!lz.decoderMode) {
            std::memset(lz.directTable, 0, (size_t(1) << DIRECT_HASH_BITS) * sizeof(uint32_t));
            std::memset(lz.bucketTable, 0, bucketTableBytes(lz));
        }
    }
    lz.memoryZero = false;
    for (auto& d : lz.repDist) d = 0;
    for (auto& set : lz.candidateSets) {
        set.count = 1;
        set.items[0] = {PACKET_LITERAL, 1, 0, 14};
    }
    lz.lookahead = false;
    resetModel(*lz.model);
}

void releaseLzEngine(LzEngine& lz) {
    std::free(lz.window);
    lz.window = nullptr;
    std::free(lz.directTable);
    lz.directTable = nullptr;
    std::free(lz.bucketTableBlock);
    lz.bucketTableBlock = nullptr;
    lz.bucketTable = nullptr;
}

void insertPositions(LzEngine& lz, uint32_t b, uint32_t f, uint32_t n) { insertPositionsAhead(lz, b, f, n, 0); }

void feedWindow(LzEngine& lz, const uint8_t* bytes, uint32_t length) {
    if (lz.windowSize == 0) return;  // an empty input's window holds nothing
    while (length > 0) {
        uint32_t k = lz.windowSize - lz.pos;
        if (k > length) k = length;
        if (k > PIECE_SIZE) k = PIECE_SIZE;
        std::memcpy(lz.window + lz.pos, bytes, k);
        bytes += k;
        length -= k;
        lz.pos += k;
        if (lz.pos >= lz.windowSize) lz.pos = 0;
    }
}

}  // namespace morvel
