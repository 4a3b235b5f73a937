#include "run/push_stream.h"

#include <cstring>
#include <new>
#include <system_error>

#include "common/messages.h"
#include "run/run_messages.h"

namespace morvel {

bool PushStream::Ring::allocate(size_t bytes) {
    data.reset(new (std::nothrow) uint8_t[bytes]);
    capacity = data ? bytes : 0;
    head = count = 0;
    return data != nullptr;
}

void PushStream::Ring::push(const uint8_t* from, size_t n) {
    const size_t at = (head + count) % capacity;
    const size_t first = n < capacity - at ? n : capacity - at;
    std::memcpy(data.get() + at, from, first);
    std::memcpy(data.get(), from + first, n - first);
    count += n;
}

void PushStream::Ring::pop(uint8_t* to, size_t n) {
    const size_t first = n < capacity - head ? n : capacity - head;
    if (to) {
        std::memcpy(to, data.get() + head, first);
        std::memcpy(to + first, data.get(), n - first);
    }
    head = (head + n) % capacity;
    count -= n;
}

// The run's input: what the caller has handed in, waited for while none is there.
class PushStream::InboxSource final : public ByteSource {
public:
    explicit InboxSource(PushStream& s) : s_(s) { length_ = s.declaredLength_; }

private:
    size_t fill(uint8_t* data, size_t size) override {
        std::unique_lock<std::mutex> lock(s_.mutex_);
        if (s_.inbox_.count == 0 && !s_.inputEnded_ && !s_.stop_) {
            s_.waiting_ = true;
            s_.changed_.notify_all();
            s_.changed_.wait(lock, [this] { return s_.inbox_.count > 0 || s_.inputEnded_ || s_.stop_; });
            s_.waiting_ = false;
        }
        if (s_.stop_) {
            failed_ = true;
            return 0;
        }
        const size_t n = size < s_.inbox_.count ? size : s_.inbox_.count;
        s_.inbox_.pop(data, n);
        s_.pulled_ += n;
        if (s_.keepTail_) {
            // Only the last TAIL_BYTES matter: the run reads ahead by less than that.
            const uint8_t* from = data;
            size_t k = n;
            if (k > s_.tail_.capacity) {
                from += k - s_.tail_.capacity;
                k = s_.tail_.capacity;
            }
            if (k > s_.tail_.room()) s_.tail_.pop(nullptr, k - s_.tail_.room());
            s_.tail_.push(from, k);
        }
        s_.changed_.notify_all();
        return n;
    }
    PushStream& s_;
};

// The run's output: handed to the caller as it asks, waited on while the outbox is full.
class PushStream::OutboxSink final : public ByteSink {
public:
    explicit OutboxSink(PushStream& s) : s_(s) {}

private:
    bool put(const uint8_t* data, size_t size) override {
        std::unique_lock<std::mutex> lock(s_.mutex_);
        while (size > 0) {
            s_.changed_.wait(lock, [this] { return s_.outbox_.room() > 0 || s_.stop_; });
            if (s_.stop_) return false;
            const size_t n = size < s_.outbox_.room() ? size : s_.outbox_.room();
            s_.outbox_.push(data, n);
            data += n;
            size -= n;
            s_.changed_.notify_all();
        }
        return true;
    }
    PushStream& s_;
};

PushStream::~PushStream() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool PushStream::prepare(Body body, bool keepTail) {
    body_ = std::move(body);
    keepTail_ = keepTail;
    return inbox_.allocate(BOX_BYTES) && outbox_.allocate(BOX_BYTES) && (!keepTail || tail_.allocate(TAIL_BYTES));
}

size_t PushStream::stash(const uint8_t* in, size_t size) {
    const size_t n = size < inbox_.room() ? size : inbox_.room();
    if (n) inbox_.push(in, n);
    handedIn_ += n;
    return n;
}

bool PushStream::start() {
    ioBuffer_.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    if (ioBuffer_) {
        try {
            thread_ = std::thread([this] { work(); });
            return true;
        } catch (const std::system_error&) {
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    setReport(outcome_, ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, RunSide::compressing));
    finished_ = true;
    return false;
}

void PushStream::work() {
    RunEnvironment env;
    // No interruption flag: a stop reaches the run as a failed read or write, under the
    // boxes' lock, at its next one (a block's coding at most).
    env.ioBuffer = ioBuffer_.get();
    RunOutcome r;
    {
        InboxSource source(*this);
        OutboxSink sink(*this);
        try {
            r = body_(env, source, sink);
        } catch (...) {
            r = RunOutcome();
            setReport(r, ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, RunSide::compressing));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::move(r);
    finished_ = true;
    changed_.notify_all();
}

PushStream::Step PushStream::exchange(const uint8_t* in, size_t inSize, bool end, uint8_t* out, size_t capacity,
                                      size_t& consumed, size_t& produced) {
    consumed = produced = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool moved = false;
        const size_t take = outbox_.count < capacity - produced ? outbox_.count : capacity - produced;
        if (take) {
            outbox_.pop(out + produced, take);
            produced += take;
            moved = true;
        }
        // A run that has ended takes nothing more: what is left is not its input.
        if (!finished_ && !inputEnded_) {
            const size_t left = inSize - consumed;
            const size_t give = left < inbox_.room() ? left : inbox_.room();
            if (give) {
                inbox_.push(in + consumed, give);
                consumed += give;
                handedIn_ += give;
                moved = true;
            }
            if (end && consumed == inSize) {
                inputEnded_ = true;
                moved = true;
            }
        }
        if (moved) changed_.notify_all();
        if (finished_ && outbox_.count == 0) return STEP_END;
        // The caller's output is full: it must take that before anything else happens (the
        // input went in as far as the inbox had room).
        if (produced == capacity) return STEP_MORE;
        // All output is taken here, so a finished run has been reported above.
        if (!end && consumed == inSize && waiting_ && inbox_.count == 0) return STEP_MORE;
        changed_.wait(lock);
    }
}

std::vector<uint8_t> PushStream::inputAfter(uint64_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> bytes;
    if (offset > pulled_ || pulled_ - offset > tail_.count) return bytes;
    const size_t fromTail = size_t(pulled_ - offset);
    bytes.resize(fromTail + inbox_.count);
    for (size_t i = 0; i < fromTail; ++i)
        bytes[i] = tail_.data[(tail_.head + tail_.count - fromTail + i) % tail_.capacity];
    for (size_t i = 0; i < inbox_.count; ++i) bytes[fromTail + i] = inbox_.data[(inbox_.head + i) % inbox_.capacity];
    return bytes;
}

}  // namespace morvel
