// The block analyzer: classifies one piece of up to 8192 bytes from its own statistics.
#pragma once

#include <cstdint>

namespace morvel {

constexpr uint32_t LOG2_TABLE_SIZE = 513;

// Entry i is floor(100 * log2(16i + 8)) for i < 512, computed from single-precision
// logarithms, which makes entry 512 1299 rather than 1300.
struct Log2Table {
    uint32_t entries[LOG2_TABLE_SIZE];
};

void buildLog2Table(Log2Table& table);
// Returns PIECE_TOO_SHORT, BLOCK_LZ, BLOCK_STORED, BLOCK_X86 or a delta code 11, 12, 13, 14,
// 18 or 22. Reads the piece and the table only; allocates nothing.
uint32_t analyzePiece(const Log2Table& table, const uint8_t* piece, uint32_t n);

}  // namespace morvel
