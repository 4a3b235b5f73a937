// Block segmentation and dispatch: cuts each input buffer into 8 KB pieces, groups runs of
// pieces of one class into blocks, and dispatches block types to their coders and decoders.
#pragma once

#include <cstdint>

#include "blocks/block_codec.h"
#include "common/codes.h"
#include "common/constants.h"

namespace morvel {

// Codes the n bytes at `data` (at most 1 MB) as zero or more blocks; may rewrite them in
// place. Returns false only when memory for a filter could not be obtained.
bool encodeInput(CodecContext& ctx, uint8_t* data, uint32_t n);
// Writes one block; a length of 0 writes nothing, not even the type code.
bool encodeBlock(CodecContext& ctx, uint32_t type, uint8_t* data, uint32_t length);

// Reads one block into buffer[0 .. capacity) and sets length (0 for BLOCK_END); typeOut
// receives the block code. Returns 0; ERR_DAMAGED_INPUT for a code no encoder writes
// (isBlockCode tells that case apart by typeOut) or a damaged payload; ERR_NO_MEMORY. On
// any failure length is left as it was. With undoX86 false a BLOCK_X86 block is left
// transformed in the buffer, for the caller to undo with x86Decode (on another thread).
int decodeBlock(CodecContext& ctx, uint8_t* buffer, uint32_t capacity, uint32_t& length, uint32_t& typeOut,
                bool undoX86 = true);

}  // namespace morvel
