// The tail of decompression on a thread of its own: each finished block has its x86
// transform undone, is counted and summed, and is written, while the next block decodes
// into the other of two buffers. The window keeps the transformed bytes, so the undo works
// on the block's copy in its buffer. One block at most is in hand: the decoder waits for it
// before it hands over the next, so it never decodes into a buffer still being written.
//
// It also asks the system for the window's pages a few megabytes ahead of the decoder, so
// that the decoder does not stop at the first write to each page while the system clears
// it. Only that far ahead: a damaged file that states a large size costs no more memory
// than it decodes to.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/byte_io.h"
#include "common/constants.h"
#include "run/codec_run.h"

namespace morvel {

class BlockWriter {
public:
    // Null when no thread or no second buffer could be had: the caller then does it all.
    static std::unique_ptr<BlockWriter> start(ByteSink* output, PlainBytes& plain, uint8_t* window,
                                              uint64_t prefaultBytes);

    ~BlockWriter() { finish(); }

    // Hands over the n bytes at data (one of the two buffers), still x86-transformed when
    // x86 is set, and returns the buffer to decode the next block into. Waits for the block
    // before. Null once a write has failed.
    uint8_t* submit(uint8_t* data, uint32_t n, bool x86, uint8_t* ioBuffer);

    // Waits for the last block and ends the thread. False when any write failed.
    bool finish();

private:
    struct Job {
        uint8_t* data;
        uint32_t n;
        bool x86;
    };

    BlockWriter(ByteSink* output, PlainBytes& plain) : output_(output), plain_(plain) {}

    void prefaultUntil(uint64_t until);
    void work();

    static constexpr uint64_t PREFAULT_AHEAD = 4 * uint64_t(IO_BUFFER_SIZE);

    ByteSink* const output_;
    PlainBytes& plain_;
    std::unique_ptr<uint8_t[]> spare_;
    uint8_t* prefault_ = nullptr;
    uint64_t prefaultBytes_ = 0;
    uint64_t prefaulted_ = 0;  // bytes from the window's start asked for so far
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job job_ = {nullptr, 0, false};
    bool hasJob_ = false;
    bool stop_ = false;
    bool failed_ = false;
};

}  // namespace morvel
