// The transform works directly on the buffer: for each offset c just after a 4-byte operand,
// in increasing order, the opcode test looks at the byte at c - 5 as it stands (already
// converted operands included), and a tested operand blocks the next three offsets. This is
// the net effect of an 8-byte delay line that rewrites an operand before it leaves the line:
// an operand ending on the block's last byte is never converted.
#include "blocks/x86_transform.h"

namespace morvel {

namespace {

inline bool isBranch(uint8_t b) { return (b & 0xFE) == 0xE8; }
inline bool isSmallTop(uint8_t b) { return b == 0x00 || b == 0xFF; }

}  // namespace

void x86Encode(uint8_t* buf, uint32_t n) {
    uint32_t nextCheck = 5;
    for (uint32_t c = 5; c < n; ++c) {
        if (c < nextCheck || !isBranch(buf[c - 5])) continue;
        nextCheck = c + 4;
        if (!isSmallTop(buf[c - 1])) continue;
        const uint32_t r = uint32_t(buf[c - 4]) | uint32_t(buf[c - 3]) << 8 | uint32_t(buf[c - 2]) << 16 |
                           uint32_t(buf[c - 1]) << 24;
        const uint32_t x = (r + 0x1000000u + c) & 0x1FFFFFF;
        buf[c - 4] = uint8_t(x >> 17);
        buf[c - 3] = uint8_t(x >> 9);
        buf[c - 2] = uint8_t(x >> 1);
        buf[c - 1] = (x & 1) ? 0x00 : 0xFF;
    }
}

void x86Decode(uint8_t* buf, uint32_t n) {
    uint32_t nextCheck = 5;
    for (uint32_t c = 5; c < n; ++c) {
        if (c < nextCheck || !isBranch(buf[c - 5])) continue;
        nextCheck = c + 4;
        if (!isSmallTop(buf[c - 1])) continue;
        const uint32_t x = uint32_t(buf[c - 4]) << 17 | uint32_t(buf[c - 3]) << 9 | uint32_t(buf[c - 2]) << 1 |
                           (buf[c - 1] == 0x00 ? 1u : 0u);
        const uint32_t r = ((x - c) & 0x1FFFFFF) - 0x1000000u;
        buf[c - 4] = uint8_t(r);
        buf[c - 3] = uint8_t(r >> 8);
        buf[c - 2] = uint8_t(r >> 16);
        buf[c - 1] = uint8_t(r >> 24);
    }
}

}  // namespace morvel
