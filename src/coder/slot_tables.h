// The slot tables of lengths and distances: a value is coded as its slot (range-coded) and
// its offset from the slot's base (raw bits, as many as the slot's extra). The tables are
// part of the format; the lookups find a value's slot fast, with the results of the scan.
#pragma once

#include <cstdint>

namespace morvel {

extern const uint32_t DIST_BASE[65];
extern const uint8_t DIST_EXTRA[64];
extern const uint32_t LEN_BASE[17];
extern const uint8_t LEN_EXTRA[16];
extern const uint32_t SHORT_DIST_BASE[17];
extern const uint8_t SHORT_DIST_EXTRA[16];

// The largest slot whose base is at most v; each base table ends in a 0xFFFFFFFF sentinel.
inline uint32_t findSlot(const uint32_t* base, uint32_t v) {
    uint32_t slot = 0;
    while (base[slot + 1] <= v) ++slot;
    return slot;
}

// Slot lookups with the same results as findSlot, by table for small values and by the
// position of the highest bit above them (from distance slot 19 on, the bases less 60 are
// 2^k and 3 * 2^(k-1) in turn).
template <uint32_t N>
struct SlotTable {
    uint8_t slot[N];
    // Filled at compile time by the linear scan itself.
    constexpr explicit SlotTable(const uint32_t* base) : slot() {
        for (uint32_t v = 0; v < N; ++v) {
            uint32_t s = 0;
            while (base[s + 1] <= v) ++s;
            slot[v] = uint8_t(s);
        }
    }
};

extern const SlotTable<160> LEN_SLOT_TABLE;
extern const SlotTable<1536> SHORT_DIST_SLOT_TABLE;
extern const SlotTable<124> DIST_SLOT_TABLE;

inline uint32_t lengthSlot(uint32_t lengthCode) {
    return lengthCode < 160 ? LEN_SLOT_TABLE.slot[lengthCode] : 15;
}

inline uint32_t shortDistSlot(uint32_t distance) {
    return distance < 1536 ? SHORT_DIST_SLOT_TABLE.slot[distance] : 15;
}

inline uint32_t distSlot(uint32_t distance) {
    if (distance < 124) return DIST_SLOT_TABLE.slot[distance];
    const uint32_t u = distance - 60;
    const uint32_t k = 31 - uint32_t(__builtin_clz(u));
    const uint32_t slot = 19 + 2 * (k - 6) + ((u >> (k - 1)) & 1);
    return slot < 63 ? slot : 63;
}

}  // namespace morvel
