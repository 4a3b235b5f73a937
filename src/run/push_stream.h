// One of the pull-driven runs (compressRun, or the two decompression steps) turned inside
// out for callers that push bytes in as they come and take bytes out as they are ready: an
// event loop, a server, a language binding.
//
// The run keeps its shape and its bytes: it runs on a thread of its own, reading from an
// inbox and writing to an outbox that the caller's exchange() fills and empties. Both boxes
// are bounded (BOX_BYTES each), so memory stays that of the run plus 2 MB whatever the
// caller does; the run waits while the outbox is full, exchange() waits while the inbox is
// full and the caller still has room for output. A run that needs no more than its first
// inbox (a caller that hands in the whole input and ends it at once) can instead be run on
// the calling thread by the owner, with no thread at all (see pending()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/byte_io.h"
#include "run/codec_run.h"

namespace morvel {

class PushStream {
public:
    using Body = std::function<RunOutcome(RunEnvironment& env, ByteSource& in, ByteSink& out)>;

    static constexpr size_t BOX_BYTES = 1048576;

    enum Step { STEP_MORE, STEP_END };

    PushStream() = default;
    PushStream(const PushStream&) = delete;
    PushStream& operator=(const PushStream&) = delete;
    // Stops a run still going (its reads end as failures and its writes fail) and waits for it.
    ~PushStream();

    // `body` runs on the worker once start() is called; `keepTail` keeps the last bytes the
    // run read ahead, so that the bytes past a compressed file can be handed back. False
    // when memory for the boxes is short.
    bool prepare(Body body, bool keepTail);
    // Queues input without starting the worker, while it fits the inbox: returns how much
    // was taken. The owner calls start() once it wants the run going.
    size_t stash(const uint8_t* in, size_t size);
    // The stashed input, in one piece while the worker has not started.
    const uint8_t* pending() const { return inbox_.data.get(); }
    size_t pendingBytes() const { return inbox_.count; }
    bool started() const { return thread_.joinable() || finished_; }
    // False when no thread could be had (the outcome then says ERR_NO_MEMORY).
    bool start();
    // Hands in what fits of `in` (all of it when the inbox has room) and takes out what is
    // ready, up to `capacity`; `end` says that no input follows `in`. Returns once the run
    // waits for input the caller does not have, the caller's output is full, or (with
    // `end`) the run has ended: so what a call hands out depends on the bytes alone, never
    // on the timing. STEP_END once the run has ended and all its output is taken; its
    // outcome is then final.
    Step exchange(const uint8_t* in, size_t inSize, bool end, uint8_t* out, size_t capacity, size_t& consumed,
                  size_t& produced);
    const RunOutcome& outcome() const { return outcome_; }
    // The input the run took in past `offset` (the end of the compressed file), as far as
    // it is still held: the read-ahead of its last reads and the inbox.
    std::vector<uint8_t> inputAfter(uint64_t offset) const;
    uint64_t inputTaken() const { return handedIn_; }
    // The input's length when the caller knows it in advance (before start()): the run then
    // sees a source of that length.
    void declareLength(uint64_t length) { declaredLength_ = length; }

private:
    class InboxSource;
    class OutboxSink;
    void work();

    Body body_;
    bool keepTail_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // any of the fields below changed
    // A fixed ring of bytes: the boxes are handed single bytes as readily as megabytes.
    struct Ring {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
        size_t head = 0;
        size_t count = 0;
        bool allocate(size_t bytes);
        size_t room() const { return capacity - count; }
        void push(const uint8_t* from, size_t n);
        void pop(uint8_t* to, size_t n);
    };
    Ring inbox_;
    Ring outbox_;
    bool inputEnded_ = false;
    bool finished_ = false;
    bool waiting_ = false;       // the run waits for input and the inbox is empty
    uint64_t declaredLength_ = SIZE_UNKNOWN;
    bool stop_ = false;          // the owner goes: reads fail, writes fail
    uint64_t handedIn_ = 0;      // bytes of input accepted from the caller
    uint64_t pulled_ = 0;        // bytes the run has read from the inbox
    Ring tail_;  // the last TAIL_BYTES the run read, when keepTail_
    RunOutcome outcome_;
    std::unique_ptr<uint8_t[]> ioBuffer_;

    static constexpr size_t TAIL_BYTES = 131072;
};

}  // namespace morvel
