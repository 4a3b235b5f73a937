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
    // At most this much held at once, memory and temporary file together, each chunk
    // counted as its payload and CHUNK_COST; push fails past it and limitReached() says so.
    void setLimit(uint64_t bytes) { limit_ = bytes; }
    bool limitReached() const { return limitReached_; }
    // Counts a chunk passed over unheld (one that can never be read) against the limit for
    // good, so that endless such chunks end the run too. False past the limit.
    bool passOver(uint32_t length) {
        if (uint64_t(length) + CHUNK_COST > limit_ - heldBytes_) {
            limitReached_ = true;
            return false;
        }
        heldBytes_ += uint64_t(length) + CHUNK_COST;
        return true;
    }
    uint64_t heldBytes() const { return heldBytes_; }
    // What a held chunk counts for beyond its payload: its header and bookkeeping, so that
    // a stream of empty chunks is bounded as well as one of full ones.
    static constexpr uint64_t CHUNK_COST = 64;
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
    bool writeRaw(const uint8_t* data, size_t size, uint64_t at);
    bool flushStage();
    bool writeFile(const uint8_t* data, size_t size);
    bool readFile(uint8_t* data, size_t size);
    bool pushToFile(ByteSource& source, uint32_t length);

    uint64_t memoryLimit_;
    uint64_t limit_ = UINT64_MAX;
    uint64_t heldBytes_ = 0;
    bool limitReached_ = false;
    std::deque<Entry> entries_;
    bool range_ = false;
    uint64_t memoryBytes_ = 0;
    int spillFd_ = -1;
    uint64_t fileRead_ = 0;
    uint64_t fileWrite_ = 0;
    uint64_t fileChunks_ = 0;
    static constexpr size_t BUFFER_BYTES = 65536;
    std::unique_ptr<uint8_t[]> stage_;  // written at fileWrite_ - stageLength_
    size_t stageLength_ = 0;
    std::unique_ptr<uint8_t[]> ahead_;  // holds the file's bytes from aheadStart_
    uint64_t aheadStart_ = 0;
    size_t aheadLength_ = 0;
    bool spillFailed_ = false;
};

}  // namespace morvel
