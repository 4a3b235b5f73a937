// Sizes that several layers must agree on.
#pragma once

#include <cstdint>

namespace morvel {

// The work buffer: every read of the input and every decoded block is at most this long.
constexpr uint32_t IO_BUFFER_SIZE = 1048576;
// The analyzer's unit, and the longest copy any writer makes into the window: pieces start
// at multiples of it in the input, and none may straddle the end of a ring that wraps.
constexpr uint32_t PIECE_SIZE = 8192;
// Chunks are chunkUnit * 1024 bytes; compression always writes 256, chunks of 256 KB.
constexpr uint16_t DEFAULT_CHUNK_UNIT = 256;
constexpr uint32_t ENCODER_CHUNK_BYTES = uint32_t(DEFAULT_CHUNK_UNIT) * 1024;
// Window sizes: -dn asks for (n + 1) * 32 MB; 64 MB by default; 320 MB at most.
constexpr uint32_t DICTIONARY_STEP = 33554432;
constexpr uint32_t DEFAULT_DICTIONARY_SIZE = 2 * DICTIONARY_STEP;
constexpr uint32_t MAX_DICTIONARY_SIZE = 10 * DICTIONARY_STEP;
constexpr uint32_t MAX_NAME_LENGTH = 65535;
// uncompressedSize of a file written to an output that could not seek back to the header
// once the length was known; the end block still ends the data.
constexpr uint64_t SIZE_UNKNOWN = UINT64_MAX;
// A decoder reading a stream that cannot seek keeps at most this many bytes of one stream's
// chunks in memory while it looks for the other's; the rest go to a temporary file.
constexpr uint64_t STREAM_HOLD_LIMIT = 64ull << 20;
// What a file of unknown size (compressed from a pipe to a pipe) may make such a reader
// hold at once, in memory and in the temporary file together, unless the caller raises it:
// without a size nothing in the file bounds it. Incompressible data leaves one stream
// nearly empty, so the whole file can be held; 4 GB covers every such file of up to 4 GB
// and keeps a hostile stream from filling the disk.
constexpr uint64_t DEFAULT_HOLD_LIMIT = 4ull << 30;

}  // namespace morvel
