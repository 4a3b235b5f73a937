// The ultra mode's coding of an input buffer: the planner's survey and plan, then the
// planned blocks written one after another, every byte reaching the window through the
// ultra parser. A decoder reads these blocks like any others; only the choice of blocks and
// packets is the ultra mode's.
#pragma once

#include <cstdint>

#include "blocks/block_codec.h"
#include "blocks/block_planner.h"

namespace morvel {

// Sets up the ultra parser for the context's engine (after setUp, before the first buffer)
// and turns the mode on. False when memory is short.
bool setUpUltra(CodecContext& ctx);
// Codes the n bytes at `data` (at most 1 MB) as the cheapest blocks found; may rewrite
// them in place. False only when memory for a filter or for pricing ran out.
bool encodeInputUltra(CodecContext& ctx, uint8_t* data, uint32_t n);
// encodeInputUltra in its three steps, for a caller that has the next buffer's candidates
// found on another thread (findUltraInputAhead) while one buffer is planned and coded:
// settle the bytes' form (x86 runs rewritten in place), find their candidates, then plan
// and code them. The next buffer may be settled before the current one is coded.
void settleUltraInput(CodecContext& ctx, uint8_t* data, uint32_t n, BufferSurvey& survey);
bool beginUltraInput(CodecContext& ctx, const uint8_t* data, uint32_t n);
bool codeUltraInput(CodecContext& ctx, uint8_t* data, uint32_t n, BufferSurvey& survey);
// Whether the next buffer's candidates can be found ahead, and finding them: the one call
// that may run while codeUltraInput codes the buffer before (ultraFindAhead).
bool canFindUltraInputAhead(const CodecContext& ctx, uint32_t n);
bool ultraInputIsText(const CodecContext& ctx);  // the buffer begun last is parsed twice
bool findUltraInputAhead(CodecContext& ctx, const uint8_t* data, uint32_t n);
// Takes the n bytes at `data` (at most 1 MB and the window) as history that later buffers
// look back on: given the form encodeInputUltra would give them (rewritten in place) and
// entered into the window and the finder, with nothing coded. False when memory is short.
bool primeUltra(CodecContext& ctx, uint8_t* data, uint32_t n);
// The same for bytes that already have that form: settled for the same buffer earlier
// (settleUltraInput), since the form is a function of the bytes alone.
bool primeUltraSettled(CodecContext& ctx, const uint8_t* data, uint32_t n);

}  // namespace morvel
