// Block type codes: the 5-bit raw field at the start of every block.
#pragma once

#include <cstdint>

namespace morvel {

enum BlockType : uint32_t {
    PIECE_TOO_SHORT = 1,  // the analyzer's answer for a piece under 512 bytes; never written
    BLOCK_LZ = 2,
    BLOCK_STORED = 3,
    BLOCK_X86 = 4,
    BLOCK_LITERAL = 5,
    BLOCK_END = 9,
    BLOCK_DELTA = 10,  // BLOCK_DELTA + stride, strides 1..20 (codes 11..30)
};

constexpr uint32_t BLOCK_DELTA_FIRST = 11;
constexpr uint32_t BLOCK_DELTA_LAST = 30;
constexpr uint32_t BLOCK_TYPE_BITS = 5;

inline bool isDeltaType(uint32_t type) { return type >= BLOCK_DELTA_FIRST && type <= BLOCK_DELTA_LAST; }

// The codes a decoder accepts at the start of a block.
inline bool isBlockCode(uint32_t code) {
    return code == BLOCK_LZ || code == BLOCK_STORED || code == BLOCK_X86 || code == BLOCK_LITERAL ||
           code == BLOCK_END || isDeltaType(code);
}

}  // namespace morvel
