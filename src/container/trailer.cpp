/*
 * Turns a trailer into bytes and back: the magic, then size and checksum as little-endian 64-bit
 * numbers.
 */
#include "container/trailer.h"

#include <cstring>

namespace morvel {

namespace {

uint64_t getLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void writeTrailerBytes(const Trailer& trailer, uint8_t out[TRAILER_BYTES]) {
    std::memcpy(out, TRAILER_MAGIC, sizeof TRAILER_MAGIC);
    putLe64(out + 4, trailer.uncompressedSize);
    putLe64(out + 12, trailer.checksum);
}

TrailerKind readTrailerBytes(const uint8_t* bytes, size_t size, Trailer& out) {
    const size_t magic = sizeof TRAILER_MAGIC;
    // Compares only the bytes present, so memcmp stays within `size`; a zero-length compare would
    // match, hence the separate test.
    if (size == 0 || std::memcmp(bytes, TRAILER_MAGIC, size < magic ? size : magic) != 0) return TrailerKind::none;
    // A part of the magic alone at the end is a trailer cut short as well.
    if (size < TRAILER_BYTES) return TrailerKind::damaged;
    out.uncompressedSize = getLe64(bytes + 4);
    out.checksum = getLe64(bytes + 12);
    // checksumField never yields 0, so a stored 0 is damage; `out` has been overwritten even then.
    return out.checksum == 0 ? TrailerKind::damaged : TrailerKind::trailer;
}

}  // namespace morvel
