// Whole-buffer compression and decompression in the container format, in process: the
// same coder, segmenter and container code as the file runs, on memory streams. Used by
// tests, fuzzers and benchmarks, where a decoder must run many times on arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvel {

struct CompressOptions {
    uint32_t methodLevel = 1;
    uint32_t dictionarySize = 67108864;
    bool analysisEnabled = true;
    std::string name;  // stored in the header as given
};

// A window smaller than the input wraps, and then it must hold whole 8 KB pieces: the
// pieces start at multiples of 8192 in the input and none may cross the ring's end (the
// redundancy check copies a whole piece into the ring). The command line only ever asks
// for multiples of 32 MB, or for the input's length.
enum : int { ERR_BAD_DICTIONARY = -86 };

// Returns 0 and fills `out` with a complete compressed file, or a negative ERR_ code
// (ERR_BAD_DICTIONARY for a wrapping window that is empty or not a multiple of 8192 bytes).
int compressBuffer(const uint8_t* data, size_t size, const CompressOptions& options, std::vector<uint8_t>& out);

// Called for every block decoded, in stream order (BLOCK_END included, with length 0).
struct BlockObserver {
    void (*onBlock)(void* user, uint32_t type, uint64_t offset, uint32_t length) = nullptr;
    void* user = nullptr;
};

// Returns 0 and fills `out`, or ERR_BAD_MAGIC / ERR_BAD_VERSION for a file that is not a
// compressed file, ERR_DAMAGED_INPUT for a damaged one, ERR_NO_MEMORY. Output beyond
// `maxOutput` bytes counts as damage (the header states the size; this bounds memory).
int decompressBuffer(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     const BlockObserver* observer = nullptr, uint64_t maxOutput = UINT64_MAX);

}  // namespace morvel
