// The compressed file as a container: a 28-byte header, the stored input name, then the
// chunks that carry the two coder streams interleaved in the order their buffers filled.
//
// One Container object exists per run (created by the caller, never global). It reads a
// ByteSource or writes a ByteSink (a file, memory, a pipe), and holds the header record and
// the two chunk read positions. A source that can seek is read at those two positions; one
// that cannot (a pipe) is read straight through, and the chunks of one stream met on the
// way to the other's are held (ChunkHold) until their reader asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/byte_io.h"
#include "common/chunk_hold.h"
#include "common/codes.h"
#include "common/constants.h"
#include "container/trailer.h"

namespace morvel {

constexpr uint8_t CONTAINER_VERSION = 4;
constexpr uint32_t HEADER_FIXED_BYTES = 28;
// The fixed header, field by field (every number little-endian): "qvz" at 0, the version at
// 3, then these.
// Offset of the reserved bytes, which may hold a checksum written at the end of a run.
constexpr uint32_t HEADER_CHECKSUM_OFFSET = 4;
// Offset of uncompressedSize in the header, rewritten at the end of a run that learnt the
// length only while it read.
constexpr uint32_t HEADER_SIZE_OFFSET = 12;
constexpr uint32_t HEADER_DICTIONARY_OFFSET = 20;  // 4 bytes
constexpr uint32_t HEADER_CHUNK_UNIT_OFFSET = 24;  // 2 bytes
constexpr uint32_t HEADER_NAME_LENGTH_OFFSET = 26; // 2 bytes; the name and a 0 byte follow

constexpr uint8_t CHUNK_RANGE = 0x80;
constexpr uint8_t CHUNK_FULL = 0x40;

struct ContainerHeader {
    uint8_t magic[3] = {'q', 'v', 'z'};
    uint8_t version = CONTAINER_VERSION;
    // All zero, or the checksum of the uncompressed bytes (container/checksum.h).
    uint8_t reserved[8] = {};
    uint64_t uncompressedSize = 0;
    uint32_t dictionarySize = 0;
    uint16_t chunkUnit = 256;
    uint16_t nameLength = 0;
    std::string name;
};

struct Container {
    ByteSource* source = nullptr;  // reading
    ByteSink* sink = nullptr;      // writing
    // What openContainer and createContainer opened by path; closed by closeContainer.
    std::unique_ptr<ByteSource> ownedSource;
    std::unique_ptr<FdSink> ownedSink;
    uint64_t rangeReadPos = 0;
    uint64_t bitReadPos = 0;
    ContainerHeader header;
    // Set by the chunk writers when a write fails; the runs check it, since the coder
    // itself never looks at results.
    bool writeFailed = false;
    // Set by the readers when the chunk layout is damaged, so that neither stream reads on
    // past it; the coder learns of it as a refused chunk (its `failed` state).
    bool readDamaged = false;
    // Length of the input when reading, so that no chunk is read past its end; SIZE_UNKNOWN
    // for a source that cannot seek, whose chunks are read in order.
    uint64_t fileSize = 0;
    ChunkHold hold;
    // What the chunks read so far count for (the headers met by either reader and the
    // payloads taken or held), and how far they may go: a file that states its size needs no more than
    // chunkBytesBound of it, so a stream that goes on past that is damaged.
    uint64_t chunkBytes = 0;
    uint64_t chunkBudget = UINT64_MAX;
    // Per stream (0 RawBitStream, 1 RangeStream): an empty chunk of it has been met. No byte
    // can come from an empty chunk, so the stream's later chunks are never read: a reader in
    // order passes over them instead of holding them.
    bool streamEnded[2] = {false, false};
    // Read-ahead of a seekable source, one per stream, so that chunk headers cost no
    // system call each: a file of a million 1-byte chunks is read in a few hundred reads.
    struct ReadAhead {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t start = 0;
        uint32_t size = 0;
    };
    ReadAhead ahead[2];
};

// The most a file of `size` uncompressed bytes can need of its chunks, as Container counts
// them: the encoder's worst case is stored data (8 bits a byte and block headers, about
// 1.002 times the size, in the RawBitStream) or near-random literals (about 1.02 times, in
// the RangeStream); twice the size for each stream and 16 MB leave room for any encoder of
// the format that is not far worse than ours. Saturates instead of wrapping.
uint64_t chunkBytesBound(uint64_t size);

// Open the file and read its header: 0; ERR_BAD_MAGIC or ERR_BAD_VERSION for a file that is
// not a compressed file; ERR_DAMAGED_INPUT when the magic and version are right but the
// rest of the header is cut short or holds values no compressor writes.
int openContainer(Container& c, const char* path);
// Like openContainer, on a source the caller owns; reads the header from its current start.
int attachContainer(Container& c, ByteSource& source);
int createContainer(Container& c, const char* path);
// Like createContainer, on a sink the caller owns: writes the header.
int startContainer(Container& c, ByteSink& sink);
// Flushes what is written and closes what was opened by path; returns false when a write
// or the close failed (a lost write). A caller's own source or sink stays open.
bool closeContainer(Container& c);
int readHeader(Container& c);
int writeHeader(Container& c);
// Rewrites uncompressedSize in the header already written; needs a sink that can patch.
bool rewriteUncompressedSize(Container& c, uint64_t size);
// The checksum field kept in the reserved bytes, little-endian; 0 when the file has none.
uint64_t headerChecksum(const ContainerHeader& h);
void setHeaderChecksum(ContainerHeader& h, uint64_t field);
// Writes the checksum field into the header already written; needs a sink that can patch.
bool rewriteChecksum(Container& c, uint64_t field);

// Writes a trailer after the chunks written so far (for a sink that cannot patch the header).
bool writeTrailer(Container& c, const Trailer& trailer);
// Reads what follows the chunks: from the later of the two read positions (seekable) or
// where reading stopped (in order), it passes over at most `maxChunks` small chunks that no
// reader took (after a decode, the last chunk of each stream may be one, so 2) and tells
// what comes after them. It stops before the start of another file ("qvz" and 4) or a chunk
// of more than a few bytes, and takes nothing of those from a source read in order;
// `endOffset` (may be null) gets the offset past what it passed over and the trailer.
TrailerKind readTrailer(Container& c, uint64_t maxChunks, Trailer& out, uint64_t* endOffset = nullptr);
// From the first chunk of a file just opened, passes over every chunk by its header (reading
// the payloads of a source read in order into `scratch`, chunkUnit * 1024 bytes) and tells
// what follows the last one: what --list shows of a file without reading its streams.
TrailerKind findTrailer(Container& c, uint8_t* scratch, Trailer& out);

// Chunk callbacks handed to the coder; `store` is the Container.
void writeRangeChunk(void* store, const uint8_t* data, uint32_t count);
void writeBitChunk(void* store, const uint8_t* data, uint32_t count);
// Fill `data` with the next chunk of the stream; its capacity must be chunkUnit * 1024 bytes,
// or the file's length if that is known and smaller (no payload is longer than the file).
// Return false and set readDamaged when the file holds no further well-formed chunk of that stream.
bool readRangeChunk(void* store, uint8_t* data, uint32_t* countOut);
bool readBitChunk(void* store, uint8_t* data, uint32_t* countOut);

}  // namespace morvel
