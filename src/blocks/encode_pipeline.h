// Compression on several threads with the bytes of one thread.
//
// The segmenter's and the parser's decisions depend only on the data and the match finder;
// the range coder's probabilities play no part in them. So a buffer can be decided on one
// thread, recorded as a PacketLog, and coded later on another thread, which writes exactly
// the bits that coding at once would have written. Three stages, each on its own thread:
//
//   the caller:  copies each input buffer into a free slot and classifies its 8 KB pieces
//   deciding:    segments the buffer and parses its LZ blocks into the slot's log
//   coding:      replays the log into the range coder; the chunk writers run here
//
// With two threads the caller also decides. Slots are used in turn, so buffers are coded
// in the order they were given. Every slot holds one input buffer (1 MB) and its log (at
// most one 32-bit word per input byte plus a few per block, 4 MB + 2 KB): 3 slots with two
// threads, 4 with three, and of the logs only what the data fills is ever touched.
//
// While a pipeline runs, the caller must leave the context's coder, model and chunk store
// alone: they belong to the coding thread until finish() returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "blocks/block_codec.h"

namespace morvel {

// Processors this process may run on (its affinity mask), at least 1.
uint32_t availableCores();
// Threads a compression uses when asked for `requested` (0: as many as help, never more
// than availableCores()). 1 means no pipeline: the caller codes each buffer itself.
uint32_t compressionThreads(uint32_t requested);

// Codes recorded words (packet_log.h) through the context's model and coder: exactly the
// calls that coding at once makes, in the same order. Stored and order-1 entries point
// into `base`. False when the order-1 table could not get memory.
bool replayLog(CodecContext& ctx, const uint32_t* words, size_t count, const uint8_t* base);

enum PipelineStatus : int {
    PIPELINE_OK = 0,
    PIPELINE_NO_MEMORY = 1,     // a filter or the order-1 table could not get memory
    PIPELINE_OUTPUT_FAILED = 2, // outputFailed said so
};

struct PipelineHooks {
    // Asked on the coding thread after each buffer has been coded; true stops the pipeline.
    bool (*outputFailed)(void* user) = nullptr;
    void* user = nullptr;
};

class EncodePipeline {
public:
    // threads is 2 or 3. Returns null, with nothing left running or allocated, when memory
    // or a thread could not be had; the caller then codes on its own thread.
    static std::unique_ptr<EncodePipeline> start(CodecContext& ctx, uint32_t threads, PipelineHooks hooks);
    // Stops and joins every thread: a run that gives up (an error, an interruption) just
    // drops its pipeline. Buffers not yet coded are abandoned.
    ~EncodePipeline();
    EncodePipeline(const EncodePipeline&) = delete;
    EncodePipeline& operator=(const EncodePipeline&) = delete;

    // Hands over the next input buffer (copied; n at most 1 MB). Waits while every slot is
    // in use. Returns PIPELINE_OK, or the status that stopped the pipeline.
    int submit(const uint8_t* data, uint32_t n);
    // Waits until every buffer handed over is coded, then ends the threads. Afterwards the
    // context is the caller's again (the end code and the flush are still to be written).
    int finish();
    // Stream bytes coded so far (they trail the buffers handed over).
    uint64_t codedBytes() const { return coded_.load(std::memory_order_relaxed); }
    // Bytes of memory the slots take at most.
    uint64_t memoryBytes() const;

    struct Slot;

private:
    EncodePipeline(CodecContext& ctx, uint32_t threads, PipelineHooks hooks);
    bool allocate();
    void decide(Slot& slot);
    void decideLoop();
    void codeLoop();
    void fail(int status);  // with mu_ held
    void prefault(uint32_t part);
    void waitForPrefault();
    void stopThreads();

    CodecContext& ctx_;
    const uint32_t threads_;
    const PipelineHooks hooks_;
    uint32_t slotCount_ = 0;
    std::unique_ptr<Slot[]> slots_;

    std::mutex mu_;
    std::condition_variable changed_;
    // Buffers handed over, decided and coded so far; buffer i lives in slot i % slotCount_.
    uint64_t submitted_ = 0, decided_ = 0, codedCount_ = 0;
    bool stop_ = false;
    // Shares of the engine's window and tables made resident so far, one per thread; the
    // parser starts once all are (prefaultWaited_ is the deciding thread's alone).
    uint32_t prefaulted_ = 0;
    bool prefaultWaited_ = false;
    int status_ = PIPELINE_OK;
    std::atomic<uint64_t> coded_{0};

    std::thread decider_, coder_;
};

}  // namespace morvel
