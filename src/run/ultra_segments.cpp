// The segmented ultra run: segments filled by the caller, parsed by a pool of threads in
// any order, coded by the caller in input order. The lock is taken a few times per
// segment, never per byte.
#include "run/ultra_segments.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "blocks/block_planner.h"
#include "common/constants.h"
#include "run/codec_context.h"

namespace morvel {

struct UltraPipeline::Job {
    uint64_t start = 0;             // input offset of the segment's first byte
    std::vector<uint8_t> history;   // the input bytes just before it, as read
    std::vector<uint8_t> data;      // the segment, as read
    SegmentLog log;
    bool taken = false, done = false, ok = true;
};

namespace {

void discardChunk(void*, const uint8_t*, uint32_t) {}

// Buffers a segment is parsed in: whole pieces, never more than the window holds at once.
uint32_t bufferFor(uint32_t windowSize, const UltraLayout& layout) {
    uint32_t b = IO_BUFFER_SIZE;
    if (layout.segment < b) b = layout.segment - layout.segment % PIECE_SIZE;
    // A window that is not a whole number of pieces is the input's own length and never
    // wraps: no buffer can be longer than it.
    if (windowSize < b && windowSize % PIECE_SIZE == 0) b = windowSize;
    return b ? b : PIECE_SIZE;
}

uint32_t wholeBuffers(uint32_t bytes, uint32_t buffer) { return bytes - bytes % buffer; }

// The length of the buffer that starts at input offset x, of the `rest` bytes from there:
// buffers end at multiples of `buffer` and of 1 MB, so none spans two of the input's
// megabytes and each one lies in the window at once.
uint32_t bufferAt(uint64_t x, uint32_t buffer, size_t rest) {
    const uint64_t a = buffer - x % buffer, b = IO_BUFFER_SIZE - x % IO_BUFFER_SIZE;
    uint64_t n = a < b ? a : b;
    if (n > rest) n = rest;
    return uint32_t(n);
}

uint32_t historyFor(uint32_t windowSize, uint32_t buffer, const UltraLayout& layout) {
    // History beyond the window could not be reached anyway.
    const uint32_t h = layout.history < windowSize ? layout.history : windowSize;
    return wholeBuffers(h, buffer);
}

uint32_t segmentFor(uint32_t buffer, const UltraLayout& layout) {
    const uint32_t s = wholeBuffers(layout.segment, buffer);
    return s ? s : buffer;
}

}  // namespace

UltraLayout ultraLayoutFor(uint32_t strength) {
    UltraLayout layout;
    if (strength < 3) layout.history = ULTRA_HISTORY_BYTES >> (strength == 2 ? 1 : 2);
    return layout;
}

uint64_t ultraThreadMemory(uint32_t windowSize, const UltraLayout& layout) {
    const uint32_t buffer = bufferFor(windowSize, layout);
    const uint64_t segment = segmentFor(buffer, layout), history = historyFor(windowSize, buffer, layout);
    // The window's pages that the segment and its history fill, the parser, the coder's
    // two buffers, and one segment waiting to be coded: its bytes, its history and a log
    // of about two words a byte.
    return segment + history + ultraParserMemory(windowSize, uint32_t(segment + history)) +
           2 * uint64_t(ENCODER_CHUNK_BYTES) + segment + history + 8 * segment;
}

uint64_t availableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v;
        if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
            kb = v;
            break;
        }
    }
    std::fclose(f);
    return kb * 1024;
}

uint32_t ultraThreads(uint32_t requested, uint32_t windowSize, uint64_t inputLength, uint64_t available,
                      const UltraLayout& layout) {
    uint64_t n = requested ? requested : availableCores();
    if (inputLength != SIZE_UNKNOWN) {
        const uint64_t segment = segmentFor(bufferFor(windowSize, layout), layout);
        const uint64_t segments = (inputLength + segment - 1) / segment;
        if (n > segments) n = segments;
    }
    if (available) {
        const uint64_t fit = available / ultraThreadMemory(windowSize, layout);
        if (n > fit) n = fit;
    }
    return n ? uint32_t(n) : 1;
}

UltraPipeline::UltraPipeline(CodecContext& ctx, uint32_t threads, uint32_t strength, PipelineHooks hooks,
                             UltraLayout layout)
    : ctx_(ctx), threads_(threads ? threads : 1), strength_(strength), hooks_(hooks) {
    const uint32_t w = ctx.lz.windowSize;
    buffer_ = bufferFor(w, layout);
    segment_ = segmentFor(buffer_, layout);
    history_ = historyFor(w, buffer_, layout);
}

std::unique_ptr<UltraPipeline> UltraPipeline::start(CodecContext& ctx, uint32_t threads, uint32_t strength,
                                                    PipelineHooks hooks, UltraLayout layout) {
    std::unique_ptr<UltraPipeline> p(new (std::nothrow) UltraPipeline(ctx, threads, strength, hooks, layout));
    if (!p) return nullptr;
    p->filling_.reset(new (std::nothrow) Job);
    if (!p->filling_) return nullptr;
    if (p->threads_ > 1) {
        try {
            for (uint32_t i = 0; i < p->threads_; ++i) p->workers_.emplace_back(&UltraPipeline::parseLoop, p.get());
        } catch (const std::system_error&) {
            return nullptr;  // the destructor joins what did start
        }
    }
    return p;
}

UltraPipeline::~UltraPipeline() {
    abandon_ = true;
    stopThreads();
}

void UltraPipeline::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

// One segment, in a context of its own that starts as a run's does, its window positions
// those of the run. Nothing here depends on the other segments' parses or on timing.
bool UltraPipeline::parse(Job& job) {
    const uint32_t w = ctx_.lz.windowSize;
    // On the heap: the caller's thread may have a small stack, and a context is large.
    std::unique_ptr<CodecContext> owned(new (std::nothrow) CodecContext);
    if (!owned) return false;
    CodecContext& c = *owned;
    createContext(c);
    c.coder.writeRangeChunk = discardChunk;
    c.coder.writeBitChunk = discardChunk;
    bool ok = setUp(c, MODE_ENCODE, ENCODER_CHUNK_BYTES, ULTRA_METHOD_LEVEL, w, ctx_.analysisEnabled) &&
              initUltraParser(c.ultraParser, c.lz, uint32_t(job.history.size() + job.data.size())) &&
              setUpUltra(c);
    if (ok) {
        setUltraStrength(c.ultraParser, strength_);
        const uint64_t first = job.start - job.history.size();
        c.lz.pos = uint32_t(first % w);
        for (size_t i = 0, n; ok && i < job.history.size(); i += n) {
            n = bufferAt(first + i, buffer_, job.history.size() - i);
            ok = primeUltra(c, job.history.data() + i, uint32_t(n));
        }
        c.ultraLog = &job.log;
        ultraRecordInto(c.ultraParser, &job.log);
        try {
            job.log.words.reserve(job.data.size() / 2);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        for (size_t i = 0, n; ok && i < job.data.size() && !abandon_; i += n) {
            n = bufferAt(job.start + i, buffer_, job.data.size() - i);
            try {
                ok = encodeInputUltra(c, job.data.data() + i, uint32_t(n));
            } catch (const std::bad_alloc&) {
                ok = false;  // the log could not grow
            }
        }
    }
    c.ultraLog = nullptr;
    destroyContext(c);
    // The bytes are in the log where the coding needs them; the rest can go now.
    std::vector<uint8_t>().swap(job.history);
    std::vector<uint8_t>().swap(job.data);
    return ok;
}

void UltraPipeline::parseLoop() {
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu_);
            changed_.wait(lock, [&] {
                if (stop_) return true;
                for (const auto& j : jobs_)
                    if (!j->taken) return true;
                return false;
            });
            if (stop_) return;
            for (const auto& j : jobs_)
                if (!j->taken) {
                    job = j.get();
                    break;
                }
            job->taken = true;
        }
        const bool ok = parse(*job);
        {
            std::lock_guard<std::mutex> lock(mu_);
            job->ok = ok;
            job->done = true;
        }
        changed_.notify_all();
    }
}

// The filled segment goes to the pool (or, on one thread, is parsed at once), with the
// input's last history_ bytes before it.
void UltraPipeline::dispatch() {
    std::unique_ptr<Job> job = std::move(filling_);
    job->start = submitted_ - job->data.size();
    job->history = tail_;
    // The next segment's history: the last history_ bytes of the input so far.
    if (history_) {
        if (job->data.size() >= history_) {
            tail_.assign(job->data.end() - history_, job->data.end());
        } else {
            tail_.insert(tail_.end(), job->data.begin(), job->data.end());
            if (tail_.size() > history_) tail_.erase(tail_.begin(), tail_.end() - history_);
        }
    }
    if (threads_ == 1) {
        job->ok = parse(*job);
        job->taken = job->done = true;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

// Codes the parsed segments at the front, in order; with `wait`, waits for the first one
// to be parsed. False once the run has failed.
bool UltraPipeline::codeReady(bool wait) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (jobs_.empty()) return status_ == PIPELINE_OK;
            if (wait) changed_.wait(lock, [&] { return jobs_.front()->done; });
            if (!jobs_.front()->done) return status_ == PIPELINE_OK;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        wait = false;
        if (!job->ok) {
            status_ = PIPELINE_NO_MEMORY;
            return false;
        }
        const SegmentLog& log = job->log;
        if (!replayLog(ctx_, log.words.data(), log.words.size(), log.payload.data())) {
            status_ = PIPELINE_NO_MEMORY;
            return false;
        }
        coded_ = morvel::codedBytes(ctx_.coder);
        if (hooks_.outputFailed && hooks_.outputFailed(hooks_.user)) {
            status_ = PIPELINE_OUTPUT_FAILED;
            return false;
        }
    }
}

int UltraPipeline::submit(const uint8_t* data, uint32_t n) {
    if (status_ != PIPELINE_OK) return status_;
    while (n > 0) {
        const size_t room = segment_ - filling_->data.size();
        const uint32_t k = uint32_t(n < room ? n : room);
        try {
            filling_->data.insert(filling_->data.end(), data, data + k);
        } catch (const std::bad_alloc&) {
            status_ = PIPELINE_NO_MEMORY;
            return status_;
        }
        data += k;
        n -= k;
        submitted_ += k;
        if (filling_->data.size() < segment_) break;
        dispatch();
        filling_.reset(new (std::nothrow) Job);
        if (!filling_) {
            status_ = PIPELINE_NO_MEMORY;
            return status_;
        }
        // As many segments parsed at once as there are threads, and one more waiting, so
        // that no thread is left without work while the caller codes.
        bool ok = codeReady(false);
        while (ok) {
            size_t pending;
            {
                std::lock_guard<std::mutex> lock(mu_);
                pending = jobs_.size();
            }
            if (pending <= threads_) break;
            ok = codeReady(true);
        }
        if (!ok) return status_;
    }
    return status_;
}

int UltraPipeline::finish() {
    if (status_ == PIPELINE_OK && filling_ && !filling_->data.empty()) dispatch();
    while (status_ == PIPELINE_OK) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (jobs_.empty()) break;
        }
        codeReady(true);
    }
    stopThreads();
    return status_;
}

}  // namespace morvel
