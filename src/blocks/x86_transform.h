// x86 CALL/JMP operand transform. A 4-byte displacement after 0xE8 or 0xE9 whose top byte
// is 0x00 or 0xFF is replaced by the absolute target (block offset plus displacement),
// most significant bits first, so that calls to one routine become one repeated string.
// Offsets count from the start of the block; nothing carries from block to block.
#pragma once

#include <cstdint>

namespace morvel {

void x86Encode(uint8_t* buffer, uint32_t n);
void x86Decode(uint8_t* buffer, uint32_t n);

}  // namespace morvel
