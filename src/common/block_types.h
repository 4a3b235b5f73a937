// How a block starts: its type code (a raw field at the start of every block) and the raw
// length field that opens stored, literal-only and delta payloads. The sizes the layers
// agree on (buffers, pieces, windows, chunks) are in constants.h, the file header's layout
// in container/container.h.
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
// The length field of a stored, literal-only or delta payload; the largest length it holds
// is far above any block (one 1 MB buffer at most).
constexpr uint32_t BLOCK_LENGTH_BITS = 23;
constexpr uint32_t MAX_BLOCK_LENGTH = (1u << BLOCK_LENGTH_BITS) - 1;

inline bool isDeltaType(uint32_t type) { return type >= BLOCK_DELTA_FIRST && type <= BLOCK_DELTA_LAST; }

// The codes a decoder accepts at the start of a block.
inline bool isBlockCode(uint32_t code) {
    return code == BLOCK_LZ || code == BLOCK_STORED || code == BLOCK_X86 || code == BLOCK_LITERAL ||
           code == BLOCK_END || isDeltaType(code);
}

}  // namespace morvel
