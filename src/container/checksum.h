// The checksum a compressed file may carry: a 64-bit XXH3 hash of the uncompressed bytes,
// kept little-endian in the header's 8 reserved bytes.
//
// Those bytes are zero in every file written without one, and every reader keeps them
// without interpreting them, so a file with a checksum still decodes anywhere. Zero thus
// means "no checksum"; a hash that happens to be 0 is stored as 1 (checksumField), and a
// reader compares checksumField of what it computed with the stored value. That folds two
// of the 2^64 hash values together and costs nothing measurable in detection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvel {

// The running hash of one run. The state lives on the heap (it is 576 bytes with 64-byte
// alignment); an object that failed to start hashes nothing and reports false from ok().
class Checksum {
public:
    Checksum() = default;
    ~Checksum();
    Checksum(const Checksum&) = delete;
    Checksum& operator=(const Checksum&) = delete;

    // Starts a new hash; false when memory is short.
    bool start();
    bool ok() const { return state_ != nullptr; }
    void update(const uint8_t* data, size_t size);
    // The header field for the bytes hashed so far: never 0.
    uint64_t field() const;

private:
    void* state_ = nullptr;
};

// The header field for a whole-buffer hash.
uint64_t checksumOf(const uint8_t* data, size_t size);
// The stored form of a hash: 0 is reserved for "no checksum".
inline uint64_t checksumField(uint64_t hash) { return hash == 0 ? 1 : hash; }

}  // namespace morvel
