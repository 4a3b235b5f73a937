// Redundancy check: four repeat-distance probes and one bucket probe per position for the
// first 1024 positions, each bounded, so that incompressible input stays cheap to check.
#include "lz/redundancy.h"

#include <cassert>

#include "common/block_types.h"

namespace morvel {

namespace {

inline uint32_t leadingEqual(const uint8_t* w, uint32_t c, uint32_t q, uint32_t from, uint32_t limit) {
    uint32_t i = from;
    while (i < limit && w[c + i] == w[q + i]) ++i;
    return i;
}

}  // namespace

int isRedundant(LzEngine& lz, const uint8_t* bytes, uint32_t length, uint32_t blockType) {
    uint8_t* const w = lz.window;
    const uint32_t s = lz.pos;
    const uint32_t e = s + length;
    assert(length <= PIECE_SIZE && e <= lz.windowSize);
    auto usable = [&](uint32_t c) { return c < s || c > e; };
    std::memcpy(w + s, bytes, length);

    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t c = repSource(lz, s, lz.repDist[i]);
        if (!usable(c)) continue;
        uint32_t limit = lz.windowSize - c;
        if (limit > length) limit = length;
        if (limit > 42) limit = 42;
        // The byte at offset 33 is tested before counting and is part of the rule.
        if (readLe16(w + c) != readLe16(w + s) || limit < 32 || w[c + 33] != w[s + 33] || w[c + 16] != w[s + 16])
            continue;
        if (leadingEqual(w, c, s, 2, limit) > 32) return REDUNDANT;
    }

    // The probes and the entries below read and write table lines all over the tables;
    // they are asked for PREFETCH_DISTANCE positions ahead (see prefetchPosition).
    const uint32_t probes = length < 1024 ? length : 1024;
    for (uint32_t j = 0; j < PREFETCH_DISTANCE && j < length; ++j) prefetchPosition(lz, s + j);
    for (uint32_t j = 0; j < probes; ++j) {
        const uint32_t q = s + j;
        if (j + PREFETCH_DISTANCE < probes) prefetchPosition(lz, q + PREFETCH_DISTANCE);
        const uint32_t x = lz.bucketTable[size_t(bucketHash(lz, q)) * lz.slotsPerBucket];
        const uint32_t c = x & POSITION_MASK;
        if (!usable(c) || (x >> 29) != entryTag(w[q])) continue;
        uint32_t limit = lz.windowSize - c;
        if (limit > length - j) limit = length - j;
        if (limit > 72) limit = 72;
        if (readLe32(w + c) != readLe32(w + q) || limit < 32 || w[c + 33] != w[q + 33] || w[c + 16] != w[q + 16])
            continue;
        if (leadingEqual(w, c, q, 2, limit) >= 32) return REDUNDANT;
    }

    if (blockType == BLOCK_STORED) {
        for (uint32_t j = 0; j < length; j += 5) {
            if (j + 5 * PREFETCH_DISTANCE < length) prefetchPosition(lz, s + j + 5 * PREFETCH_DISTANCE);
            pushBucket(lz, bucketHash(lz, s + j), s + j);
        }
    } else {
        for (uint32_t j = 0; j < PREFETCH_DISTANCE && j < length; ++j) prefetchPosition(lz, s + j);
        for (uint32_t j = 0; j < length; ++j) {
            if (j + PREFETCH_DISTANCE < length) prefetchPosition(lz, s + j + PREFETCH_DISTANCE);
            pushBucket(lz, bucketHash(lz, s + j), s + j);
            lz.directTable[directHash(lz, s + j)] = s + j;
        }
    }
    lz.pos = e >= lz.windowSize ? 0 : e;
    return NOT_REDUNDANT;
}

}  // namespace morvel
