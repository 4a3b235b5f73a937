// Chunks of one stream held while a reader that cannot seek looks ahead for the other
// stream's next chunk. The two streams of a compressed file are read at two positions; on
// a pipe, the chunks passed over on the way must be kept until their own reader asks for
// them. Incompressible data puts nearly the whole file into the raw stream before the
// first range chunk, so the hold keeps at most `memoryLimit` bytes in memory and puts the
// rest into a temporary file that is unlinked as soon as it is created ($TMPDIR, else
// /tmp), which the system reclaims however the process ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "common/byte_io.h"

namespace morvel {

class ChunkHold {
public:
    explicit ChunkHold(uint64_t memoryLimit = STREAM_HOLD_LIMIT) : memoryLimit_(memoryLimit) {}
    ~ChunkHold();
    ChunkHold(const ChunkHold&) = delete;
    ChunkHold& operator=(const ChunkHold&) = delete;

    void setMemoryLimit(uint64_t bytes) { memoryLimit_ = bytes; }
    bool empty() const { return entries_.empty(); }
    // Which stream the held chunks belong to: only one stream is ever held at a time, since
    // a reader looks ahead only when nothing of its own is held.
    bool holdsRange() const { return range_; }
    // Moves the next `length` payload bytes of `source` into the hold. False when the
    // source ends first (the file is cut short) or the temporary file fails (spillFailed).
    bool push(bool range, ByteSource& source, uint32_t length);
    // Takes the oldest held chunk's payload into `data` and its length into `count`.
    bool pop(uint8_t* data, uint32_t& count);
    bool spillFailed() const { return spillFailed_; }
    uint64_t memoryBytes() const { return memoryBytes_; }

private:
    // A chunk held in memory, or a run of consecutive chunks in the temporary file, each
    // stored there behind its 4-byte length: a stream of empty chunks, which costs nothing
    // but headers, then grows the file alone and never the memory.
    struct Entry {
        uint32_t length = 0;
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t fileChunks = 0;  // > 0: this entry stands for that many chunks in the file
    };
    // What a held chunk costs in memory beyond its payload (the entry, the allocation).
    static constexpr uint64_t ENTRY_COST = 128;
    bool openSpill();
    bool writeFile(const uint8_t* data, size_t size);
    bool readFile(uint8_t* data, size_t size);
    bool pushToFile(ByteSource& source, uint32_t length);

    uint64_t memoryLimit_;
    std::deque<Entry> entries_;
    bool range_ = false;
    uint64_t memoryBytes_ = 0;
    int spillFd_ = -1;
    uint64_t fileRead_ = 0;
    uint64_t fileWrite_ = 0;
    uint64_t fileChunks_ = 0;
    bool spillFailed_ = false;
};

}  // namespace morvel
