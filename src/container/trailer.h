// The checksum trailer: what a compressed file written to an output that cannot seek (a
// pipe) carries in place of the header's checksum slot, right after its last chunk.
//
//   offset 0   4 bytes  magic 0x71 0x76 0x74 0x01 ("qvt", then 1)
//   offset 4   8 bytes  the uncompressed size, little-endian
//   offset 12  8 bytes  the checksum field (container/checksum.h), little-endian, never 0
//
// A reader of the format stops at the data's end code and never looks past the last chunk,
// so a file with a trailer decodes anywhere. The magic can never be taken for anything a
// reader meets there: not for the start of a file ("qvz" and 4), and not for a chunk, since
// its first byte as a chunk's flag would mean a full chunk, at least 1024 bytes, which a
// 20-byte trailer cannot hold. A program that reads files one after another finds the next
// one right after the trailer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvel {

constexpr size_t TRAILER_BYTES = 20;
constexpr uint8_t TRAILER_MAGIC[4] = {0x71, 0x76, 0x74, 0x01};

struct Trailer {
    uint64_t uncompressedSize = 0;
    uint64_t checksum = 0;  // the checksum field: never 0 in a trailer that was written
};

void writeTrailerBytes(const Trailer& trailer, uint8_t out[TRAILER_BYTES]);

// What the bytes after a file's last chunk hold.
enum class TrailerKind {
    none,     // they do not begin with the magic (or there are none): no trailer
    trailer,  // a trailer of TRAILER_BYTES bytes, read into `out`
    damaged,  // the magic, but cut short or with a checksum field of 0
};
TrailerKind readTrailerBytes(const uint8_t* bytes, size_t size, Trailer& out);

}  // namespace morvel
