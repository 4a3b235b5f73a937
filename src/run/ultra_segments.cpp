// The segmented ultra run: segments filled by the caller, parsed by a pool of threads in
// any order, coded by the caller in input order. The lock is taken a few times per
// segment, never per byte.
#include "run/ultra_segments.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "blocks/ultra_blocks.h"
#include "lz/ultra_parser.h"
#include "common/constants.h"
#include "blocks/block_codec.h"

namespace morvel {

// A stretch of input bytes as read; once its segment is handed over, nobody writes to it,
// and the segments after it read it as their history.
struct UltraPipeline::Piece {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    size_t offset = 0, length = 0;
};

struct UltraPipeline::Settled {
    uint64_t at = 0;  // input offset
    std::vector<uint8_t> bytes;
};

struct UltraPipeline::Job {
    uint64_t start = 0;  // input offset of the segment's first byte
    // Its input, in chunks of one buffer length from `start` on (which is a whole number of
    // them into the input), so that no buffer spans two. The parse lets each chunk go as soon
    // as it has copied the last of its bytes; the segments after it that read it as history
    // hold references of their own.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> chunks;
    size_t size = 0;
    std::vector<Piece> history;  // the input bytes just before it, in order
    size_t historyBytes = 0;
    SegmentLog log;
    bool taken = false, done = false, ok = true;
};

namespace {

void discardChunk(void*, const uint8_t*, uint32_t) {}

// Buffers a segment is parsed in: whole pieces, never more than the window holds at once.
uint32_t bufferFor(uint32_t windowSize, const UltraLayout& layout) {
    uint32_t b = IO_BUFFER_SIZE;
    if (layout.buffer >= PIECE_SIZE && layout.buffer < b) b = layout.buffer - layout.buffer % PIECE_SIZE;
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

// The length at which a segment of text ends, 0 when none is shorter than the others.
uint32_t textSegmentFor(uint32_t buffer, const UltraLayout& layout) {
    const uint32_t t = wholeBuffers(layout.textSegment, buffer);
    return t < segmentFor(buffer, layout) ? t : 0;
}

}  // namespace

UltraLayout ultraLayoutFor(uint32_t strength) {
    UltraLayout layout;
    if (strength < 3) {
        // 4 MB and 1 MB. On the corpus tar, 8 MB rather than 4 would make =2 0.26 %
        // smaller and 7 % slower; 4 MB rather than 1 would make =1 0.34 % smaller and
        // about a sixth slower.
        layout.history = ULTRA_HISTORY_BYTES >> (strength == 2 ? 2 : 4);
        layout.textSegment = 0;  // text is parsed once
    }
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
        // As many segments as the input could have, were it all text.
        const uint32_t buffer = bufferFor(windowSize, layout);
        const uint32_t text = textSegmentFor(buffer, layout);
        const uint64_t segment = text ? text : segmentFor(buffer, layout);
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
    textSegment_ = textSegmentFor(buffer_, layout);
}

std::unique_ptr<UltraPipeline> UltraPipeline::start(CodecContext& ctx, uint32_t threads, uint32_t strength,
                                                    PipelineHooks hooks, UltraLayout layout) {
    std::unique_ptr<UltraPipeline> p(new (std::nothrow) UltraPipeline(ctx, threads, strength, hooks, layout));
    if (!p) return nullptr;
    try {
        p->filling_.reset(new Job);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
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
    releaseUltraParser(kept_);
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
bool UltraPipeline::parse(Job& job, UltraParser* kept, std::deque<Settled>* settled) {
    const uint32_t w = ctx_.lz.windowSize;
    // On the heap: the caller's thread may have a small stack, and a context is large.
    std::unique_ptr<CodecContext> owned(new (std::nothrow) CodecContext);
    if (!owned) return false;
    CodecContext& c = *owned;
    createContext(c);
    c.coder.writeRangeChunk = discardChunk;
    c.coder.writeBitChunk = discardChunk;
    const uint32_t reach = uint32_t(job.historyBytes + job.size);
    bool ok = setUp(c, MODE_ENCODE, ENCODER_CHUNK_BYTES, ULTRA_METHOD_LEVEL, w, ctx_.analysisEnabled) &&
              (kept ? initUltraParser(c.ultraParser, c.lz, reach, *kept) : initUltraParser(c.ultraParser, c.lz, reach)) &&
              setUpUltra(c);
    // Each buffer is parsed from a copy: the planner rewrites what it codes as x86 in place,
    // and the input bytes are shared with the segments that read them as history.
    std::vector<uint8_t> scratch;
    try {
        scratch.resize(buffer_);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) {
        setUltraStrength(c.ultraParser, strength_);
        uint64_t at = job.start - job.historyBytes;
        c.lz.pos = uint32_t(at % w);
        // Pieces start at cuts or at the history's start, all on buffer boundaries. Settling
        // a buffer's form prices samples, whose lists may find memory short: the segment then
        // fails as a parse does, rather than throwing out of a worker thread.
        try {
            for (const Piece& piece : job.history) {
                for (size_t i = 0, n; ok && i < piece.length; i += n, at += n) {
                    n = bufferAt(at, buffer_, piece.length - i);
                    while (settled && !settled->empty() && settled->front().at < at) settled->pop_front();
                    if (settled && !settled->empty() && settled->front().at == at &&
                        settled->front().bytes.size() == n) {
                        // Settled by the last segment's parse: the same form, 3 s of the tar's 220.
                        ok = primeUltraSettled(c, settled->front().bytes.data(), uint32_t(n));
                        continue;
                    }
                    std::memcpy(scratch.data(), piece.bytes->data() + piece.offset + i, n);
                    ok = primeUltra(c, scratch.data(), uint32_t(n));
                }
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (settled) settled->clear();
        // The history is in the window now: the input it came from can go as soon as no
        // other segment holds it (16 MB a segment in flight).
        job.history.clear();
        c.ultraLog = &job.log;
        ultraRecordInto(c.ultraParser, &job.log);
        try {
            job.log.words.reserve(job.size / 2);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (ok) ok = parseBuffers(c, job, scratch, settled);
    }
    c.ultraLog = nullptr;
    if (ok && kept) keepUltraParser(c.ultraParser, *kept);
    destroyContext(c);
    // The bytes are in the log where the coding needs them; the input goes once the
    // segments that read it as history have taken it too.
    job.history.clear();
    job.chunks.clear();
    return ok;
}

// The segment's buffers, each settled before the one ahead of it is coded, so that with a
// core to spare its candidates are found on a thread of their own meanwhile: the finder is
// about half of a parse (56 % of it on text), and the last segments of a run, or one of
// text among faster ones, would otherwise go on one core each while others idle. The
// candidates, and so the bytes, are the same either way.
bool UltraPipeline::parseBuffers(CodecContext& c, Job& job, std::vector<uint8_t>& scratch,
                                 std::deque<Settled>* settled) {
    const size_t size = job.size;
    if (size == 0) return true;
    // The buffers the next segment looks back on are kept as settled, if asked to.
    const auto keep = [this, &job, size, settled](size_t i, const uint8_t* bytes, uint32_t n) {
        if (settled && i + n + history_ > size) settled->push_back(Settled{job.start + i, std::vector<uint8_t>(bytes, bytes + n)});
    };
    // The buffer at offset i of the segment into `to`; the chunk goes once all of it is
    // copied (8 segments in flight held 128 MB of input at their ends otherwise).
    const auto copyIn = [this, &job](size_t i, uint32_t n, uint8_t* to) {
        std::shared_ptr<std::vector<uint8_t>>& chunk = job.chunks[i / buffer_];
        const size_t at = i % buffer_;
        assert(at + n <= chunk->size());
        std::memcpy(to, chunk->data() + at, n);
        if (at + n == chunk->size()) chunk.reset();
    };
    std::vector<uint8_t> second;
    BufferSurvey surveys[2];
    uint8_t* bytes[2] = {scratch.data(), nullptr};
    uint32_t n = bufferAt(job.start, buffer_, size);
    bool ok = true;
    try {
        second.resize(buffer_);
        bytes[1] = second.data();
        copyIn(0, n, bytes[0]);
        settleUltraInput(c, bytes[0], n, surveys[0]);
        keep(0, bytes[0], n);
        ok = beginUltraInput(c, bytes[0], n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0, cur = 0; ok && !abandon_; cur ^= 1) {
        const size_t next = i + n;
        const uint32_t m = next < size ? bufferAt(job.start + next, buffer_, size - next) : 0;
        uint8_t* ahead = bytes[cur ^ 1];
        std::thread finder;
        bool found = true;
        try {
            if (m) {
                copyIn(next, m, ahead);
                settleUltraInput(c, ahead, m, surveys[cur ^ 1]);
                keep(next, ahead, m);
                if (canFindUltraInputAhead(c, m) && takeSpareCore(ultraInputIsText(c))) {
                    try {
                        finder = std::thread([&c, &found, ahead, m] { found = findUltraInputAhead(c, ahead, m); });
                    } catch (const std::system_error&) {
                        busy_--;
                    }
                }
            }
            ok = codeUltraInput(c, bytes[cur], n, surveys[cur]);
        } catch (const std::bad_alloc&) {
            ok = false;  // the log could not grow
        }
        if (finder.joinable()) {
            finder.join();
            busy_--;
            ok = ok && found;
        }
        if (!m) break;
        i = next;
        n = m;
        if (ok) {
            try {
                ok = beginUltraInput(c, ahead, n);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    return ok;
}

// One more thread at work, if fewer than the run's count are; for a buffer parsed as text
// (twice, so its segment is among the dearest, 24 to 29 s of gcide.dict against 9 to 17 s
// of most others), up to twice the count, so that the segments that decide when a run
// ends get two threads' share of the cores from the start. Never on a run of one thread.
bool UltraPipeline::takeSpareCore(bool dear) {
    const uint32_t limit = dear && threads_ > 1 ? 2 * threads_ : threads_;
    uint32_t b = busy_.load();
    while (b < limit)
        if (busy_.compare_exchange_weak(b, b + 1)) return true;
    return false;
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
            busy_++;
        }
        changed_.notify_all();  // the caller may read the next segment now
        const bool ok = parse(*job, nullptr, nullptr);
        busy_--;
        {
            std::lock_guard<std::mutex> lock(mu_);
            job->ok = ok;
            job->done = true;
        }
        changed_.notify_all();
    }
}

// The filled segment goes to the pool (or, on one thread, is parsed at once), with the
// input's last history_ bytes before it. False, with the pipeline stopped, when the lists
// that hold it could not grow.
bool UltraPipeline::dispatch() {
    std::unique_ptr<Job> job = std::move(filling_);
    job->start = submitted_ - job->size;
    try {
        // Its history: the last history_ bytes of the segments before it.
        size_t want = history_;
        for (auto it = recent_.rbegin(); it != recent_.rend() && want > 0; ++it) {
            const size_t k = (*it)->size() < want ? (*it)->size() : want;
            job->history.insert(job->history.begin(), Piece{*it, (*it)->size() - k, k});
            job->historyBytes += k;
            want -= k;
        }
        for (const auto& chunk : job->chunks) recent_.push_back(chunk);
    } catch (const std::bad_alloc&) {
        status_ = PIPELINE_NO_MEMORY;
        return false;
    }
    size_t held = 0;
    for (const auto& r : recent_) held += r->size();
    while (!recent_.empty() && held - recent_.front()->size() >= history_) {
        held -= recent_.front()->size();
        recent_.pop_front();
    }
    if (threads_ == 1) {
        busy_++;
        // On one thread the tables of one segment's parse go to the next: each segment
        // would otherwise fault in and zero a quarter gigabyte afresh (6 % of --ultra=1's
        // time). On several they would stay resident in threads that wait.
        job->ok = parse(*job, &kept_, &settled_);
        busy_--;
        job->taken = job->done = true;
    }
    try {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        status_ = PIPELINE_NO_MEMORY;
        return false;
    }
    changed_.notify_all();
    return true;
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
        Job& job = *filling_;
        // A segment is filled to the text length first, and ends there if it is text.
        const size_t end = textSegment_ && job.size < textSegment_ ? textSegment_ : segment_;
        uint32_t k;
        try {
            if (job.chunks.empty() || job.chunks.back()->size() == buffer_) {
                job.chunks.push_back(std::make_shared<std::vector<uint8_t>>());
                job.chunks.back()->reserve(buffer_);
            }
            std::vector<uint8_t>& chunk = *job.chunks.back();
            const size_t room = std::min(end - job.size, buffer_ - chunk.size());
            k = uint32_t(n < room ? n : room);
            chunk.insert(chunk.end(), data, data + k);
        } catch (const std::bad_alloc&) {
            status_ = PIPELINE_NO_MEMORY;
            return status_;
        }
        data += k;
        n -= k;
        submitted_ += k;
        job.size += k;
        if (job.size < end) continue;
        if (end < segment_) {
            uint64_t other = 0;
            for (const auto& chunk : job.chunks) other += ultraOtherBytes(chunk->data(), uint32_t(chunk->size()));
            if (other * 10 > job.size) continue;  // not text: it goes on to the full length
        }
        if (!dispatch()) return status_;
        try {
            filling_.reset(new Job);
        } catch (const std::bad_alloc&) {
            status_ = PIPELINE_NO_MEMORY;
            return status_;
        }
        if (!waitForRoom()) return status_;
    }
    return status_;
}

// Codes what is ready, and waits until the next segment may be read: once no segment
// waits for a thread (one read ahead is enough for the next thread that is free, and the
// input of seven more, 112 MB, sat there through the first round of an eight-thread run
// on the corpus tar), and while at most twice as many segments as threads are handed over
// and not yet coded. Segments differ several times over in their cost (text against audio),
// and a thread that is done takes one further on while the one before is still parsed (on
// the corpus tar on seven cores, 58 to 67 s with one more than threads, 47 to 49 s with
// twice as many).
bool UltraPipeline::waitForRoom() {
    for (;;) {
        if (!codeReady(false)) return false;
        std::unique_lock<std::mutex> lock(mu_);
        const auto roomy = [this] {
            return jobs_.size() <= 2 * size_t(threads_) && (jobs_.empty() || jobs_.back()->taken);
        };
        const auto codable = [this] { return !jobs_.empty() && jobs_.front()->done; };
        changed_.wait(lock, [&] { return roomy() || codable(); });
        if (!codable()) return true;
    }
}

int UltraPipeline::finish() {
    if (status_ == PIPELINE_OK && filling_ && filling_->size > 0) dispatch();  // sets status_ if it fails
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
