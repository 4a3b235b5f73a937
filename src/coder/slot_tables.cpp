#include "coder/slot_tables.h"

namespace morvel {

// Distance slots: extra bits 0,0,0, then 1..4 for four slots each, two slots each of
// 5..26, and 28 (not 27) for the last slot. Bases run on without gaps from 1.
constexpr uint8_t DIST_EXTRA[64] = {0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,
                                4,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11,
                                11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19,
                                19, 20, 20, 21, 21, 22, 22, 23, 23, 24, 24, 25, 25, 26, 26, 28};
constexpr uint32_t DIST_BASE[65] = {
    1,        2,        3,        4,        6,         8,         10,        12,       16,       20,
    24,       28,       36,       44,       52,        60,        76,        92,       108,      124,
    156,      188,      252,      316,      444,       572,       828,       1084,     1596,     2108,
    3132,     4156,     6204,     8252,     12348,     16444,     24636,     32828,    49212,    65596,
    98364,    131132,   196668,   262204,   393276,    524348,    786492,    1048636,  1572924,  2097212,
    3145788,  4194364,  6291516,  8388668,  12582972,  16777276,  25165884,  33554492, 50331708, 67108924,
    100663356, 134217788, 201326652, 268435516, 0xFFFFFFFF};

// Slot 13's five extra bits would reach 97, but 96 and 97 scan into slot 14.
constexpr uint32_t LEN_BASE[17] = {1, 2, 3, 4, 5, 6, 8, 10, 14, 18, 26, 34, 50, 66, 96, 160, 0xFFFFFFFF};
constexpr uint8_t LEN_EXTRA[16] = {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 16};

constexpr uint32_t SHORT_DIST_BASE[17] = {1,   2,   4,   8,   16,  32,  48,  64,  96,
                                      128, 192, 256, 384, 512, 768, 1024, 0xFFFFFFFF};
constexpr uint8_t SHORT_DIST_EXTRA[16] = {0, 1, 2, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9};

constexpr SlotTable<160> LEN_SLOT_TABLE(LEN_BASE);
constexpr SlotTable<1536> SHORT_DIST_SLOT_TABLE(SHORT_DIST_BASE);
constexpr SlotTable<124> DIST_SLOT_TABLE(DIST_BASE);

}  // namespace morvel
