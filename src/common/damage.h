// The decoder's one answer to bytes that no encoder writes.
//
// Every check whose outcome depends on the file being read - a length, a distance, a block
// code, a chunk header, a stream that ran out - is written MORVEL_DAMAGED_IF(condition):
// when the condition holds, the function returns ERR_DAMAGED_INPUT, and its callers pass
// that result up unchanged to the run, which alone chooses the message. So each layer has
// a single way to fail on bad data, a damaged file is always the same result whatever
// layer noticed it, and every such check is found by searching for this one name.
//
// What the code itself guarantees (field widths, a piece that never crosses the ring's end,
// a block that fits its length field) is an assert instead: it holds for any input, and the
// sanitizer and fuzzing builds keep asserts on to prove it.
#pragma once

#include "common/codes.h"

// No branch hint: with __builtin_expect the decoder ran 3 % more instructions (callgrind,
// gdb-i386: 1.120 G against 1.088 G) and was no faster.
#define MORVEL_DAMAGED_IF(condition)                       \
    do {                                                   \
        if (condition) return ::morvel::ERR_DAMAGED_INPUT; \
    } while (0)
