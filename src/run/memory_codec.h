// Whole-buffer compression and decompression in the container format, in process: the same
// two runs as the program's, on a memory source and a memory sink. Used by the library's
// buffer calls, tests, fuzzers and benchmarks, where a decoder must run many times on
// arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/constants.h"
#include "run/codec_run.h"

namespace morvel {

using CompressOptions = CompressSettings;

// Returns 0 and fills `out` with a complete compressed file, or a negative ERR_ code
// (ERR_BAD_DICTIONARY for a wrapping window that is empty or not a multiple of 8192 bytes).
int compressBuffer(const uint8_t* data, size_t size, const CompressOptions& options, std::vector<uint8_t>& out);

// The same from any source; one that cannot seek is read ahead up to the window (see
// compressRun), so the chunks equal those of compressBuffer on the same bytes.
int compressSource(ByteSource& source, const CompressOptions& options, std::vector<uint8_t>& out);

// Called for every block decoded, in stream order (BLOCK_END included, with length 0).
struct BlockObserver {
    void (*onBlock)(void* user, uint32_t type, uint64_t offset, uint32_t length) = nullptr;
    void* user = nullptr;
};

// Returns 0 and fills `out`, or ERR_BAD_MAGIC / ERR_BAD_VERSION for a file that is not a
// compressed file, ERR_DAMAGED_INPUT for a damaged one (a checksum that does not match
// included), ERR_NO_MEMORY, or ERR_OUTPUT_LIMIT when the data would be longer than
// `maxOutput` (refused at once when the header says so).
int decompressBuffer(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     const BlockObserver* observer = nullptr, uint64_t maxOutput = UINT64_MAX);

// The same on any source (a reader that hands out short pieces, for instance); the source
// is read once, in order, when it cannot seek. `threads` as for finishDecompression (the
// observer is called on the calling thread either way).
int decompressSource(ByteSource& source, std::vector<uint8_t>& out, const BlockObserver* observer = nullptr,
                     uint64_t maxOutput = UINT64_MAX, uint32_t threads = 1);

}  // namespace morvel
