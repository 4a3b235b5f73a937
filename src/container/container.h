// The compressed file as a container: a 28-byte header, the stored input name, then the
// chunks that carry the two coder streams interleaved in the order their buffers filled.
//
// One Container object exists per process (created by the caller, never global). It owns
// the one open file of this layer, the header record and the two chunk read positions.
// The file is a FILE* so that a decoder can run just as well on a memory buffer (fmemopen).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace morvel {

// Result codes shared by the container and the runs; negative values are failures.
enum : int {
    ERR_OPEN_INPUT = -100,
    ERR_CREATE_OUTPUT = -99,
    ERR_BAD_MAGIC = -98,
    ERR_BAD_VERSION = -97,
    LZ_DATA_ERROR = -96,
    ERR_WRITE_OUTPUT = -95,
    ERR_DAMAGED_INPUT = -94,
    ERR_NO_MEMORY = -93,
    ERR_SAME_FILE = -92,
    ERR_INPUT_CHANGED = -91,
    ERR_READ_INPUT = -90,
    ERR_INTERRUPTED = -89,
    ERR_NAME_TOO_LONG = -88,
};

constexpr uint8_t CONTAINER_VERSION = 4;
constexpr uint32_t HEADER_FIXED_BYTES = 28;
// The largest window any compressor writes (-d9); a header asking for more is damaged.
constexpr uint32_t MAX_DICTIONARY_SIZE = 335544320;
constexpr uint32_t MAX_NAME_LENGTH = 65535;

constexpr uint8_t CHUNK_RANGE = 0x80;
constexpr uint8_t CHUNK_FULL = 0x40;

struct ContainerHeader {
    uint8_t magic[3] = {'q', 'v', 'z'};
    uint8_t version = CONTAINER_VERSION;
    uint8_t reserved[8] = {};
    uint64_t uncompressedSize = 0;
    uint32_t dictionarySize = 0;
    uint16_t chunkUnit = 256;
    uint16_t nameLength = 0;
    std::string name;
};

struct Container {
    FILE* file = nullptr;
    uint64_t rangeReadPos = 0;
    uint64_t bitReadPos = 0;
    ContainerHeader header;
    // Set by readHeader when the magic and version are right but the rest of the header is
    // cut short or holds values no compressor writes; the decompression run refuses such a file.
    bool headerDamaged = false;
    // Set by the chunk writers when a write fails, and by the readers when the chunk layout
    // is damaged. The runs check them; the coder itself never looks at results.
    bool writeFailed = false;
    bool readDamaged = false;
    // Length of the open file when reading, so that no chunk is read past its end.
    uint64_t fileSize = 0;
};

int openContainer(Container& c, const char* path);
// Like openContainer, on a file that the caller already opened (memory streams, tests).
int attachContainer(Container& c, FILE* file);
int createContainer(Container& c, const char* path);
// Closes the held file; returns false when the close reported an error (a lost write).
bool closeContainer(Container& c);
int readHeader(Container& c);
int writeHeader(Container& c);
// Rewrites uncompressedSize in the header of the file being written, then returns to its end.
bool rewriteUncompressedSize(Container& c, uint64_t size);

// Chunk callbacks handed to the coder; `store` is the Container.
void writeRangeChunk(void* store, const uint8_t* data, uint32_t count);
void writeBitChunk(void* store, const uint8_t* data, uint32_t count);
// Fill `data` (capacity chunkUnit * 1024) with the next chunk of the stream. Return false
// and set readDamaged when the file holds no further well-formed chunk of that stream.
bool readRangeChunk(void* store, uint8_t* data, uint32_t* countOut);
bool readBitChunk(void* store, uint8_t* data, uint32_t* countOut);

}  // namespace morvel
