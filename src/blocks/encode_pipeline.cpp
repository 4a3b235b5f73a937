// The compression pipeline: slots handed round from the caller to the deciding thread to
// the coding thread, under one lock. The lock is taken a few times per megabyte, never per
// byte; all the work on a slot is done outside it.
#include "blocks/encode_pipeline.h"

#include <sched.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "common/block_types.h"
#include "common/constants.h"
#include "blocks/delta.h"
#include "blocks/block_dispatch.h"
#include "blocks/stored.h"

namespace morvel {

namespace {

// Three stages; a fourth thread would have nothing to do.
constexpr uint32_t MAX_PIPELINE_THREADS = 3;
constexpr uint32_t PIECES_PER_BUFFER = IO_BUFFER_SIZE / PIECE_SIZE;
constexpr uint32_t LOG_CAPACITY = IO_BUFFER_SIZE + LOG_WORDS_PER_BLOCK * (PIECES_PER_BUFFER + 2);

}  // namespace

bool replayLog(CodecContext& ctx, const uint32_t* w, size_t count, const uint8_t* base) {
    SymbolModel& m = ctx.model;
    DualStreamCoder& c = ctx.coder;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t x = w[i];
        switch (x & 7) {
            case LOG_LITERAL:
                encodeLiteral(m, uint8_t(x >> 8));
                break;
            case LOG_MATCH:
                assert(i + 1 < count);  // the distance word
                encodeMatch(m, loggedLengthCode(x), w[++i]);
                m.literalContext = (x >> 24) & 7;
                break;
            case LOG_REP_MATCH:
                encodeRepMatch(m, (x >> 3) & 3, loggedLengthCode(x));
                m.literalContext = (x >> 24) & 7;
                break;
            case LOG_SHORT_REP:
                encodeShortRep(m);
                m.literalContext = (x >> 24) & 7;
                break;
            case LOG_END_OF_BLOCK:
                encodeEndOfBlock(m);
                break;
            case LOG_RAW_BITS:
                writeRawBits(c, (x >> 8) & 0xFFFF, (x >> 3) & 31);
                break;
            case LOG_STORED:
                assert(i + 2 < count);  // offset and length
                encodeStoredBlock(m, base + w[i + 1], w[i + 2]);
                i += 2;
                break;
            default:  // LOG_ORDER1
                assert(i + 2 < count);
                if (!ensureOrder1Table(m, ctx.order1Table)) return false;
                encodeOrder1(m, base + w[i + 1], w[i + 2]);
                i += 2;
                break;
        }
    }
    return true;
}

namespace {

bool replay(CodecContext& ctx, const PacketLog& log) { return replayLog(ctx, log.words, log.count, log.base); }

// Buffers pass the stages in the order given, and no more are in flight than there are
// slots: so buffer i can live in slot i % slotCount from hand-over to coding.
inline void assertInTurn(uint64_t submitted, uint64_t decided, uint64_t coded, uint32_t slotCount) {
    assert(coded <= decided && decided <= submitted && submitted - coded <= slotCount);
    (void)submitted, (void)decided, (void)coded, (void)slotCount;
}

}  // namespace

struct EncodePipeline::Slot {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint8_t classes[PIECES_PER_BUFFER] = {};
    bool classified = false;
    PacketLog log;
    ~Slot() {
        std::free(data);
        std::free(log.words);
    }
};

uint32_t availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return uint32_t(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

uint32_t compressionThreads(uint32_t requested) {
    uint32_t n = requested ? requested : availableCores();
    if (n > MAX_PIPELINE_THREADS) n = MAX_PIPELINE_THREADS;
    return n ? n : 1;
}

EncodePipeline::EncodePipeline(CodecContext& ctx, uint32_t threads, PipelineHooks hooks)
    : ctx_(ctx), threads_(threads < 3 ? 2 : 3), hooks_(hooks) {}

bool EncodePipeline::allocate() {
    // One slot per stage, and one more so that no stage waits for another's hand-over.
    slotCount_ = threads_ + 1;
    slots_.reset(new (std::nothrow) Slot[slotCount_]);
    if (!slots_) return false;
    for (uint32_t i = 0; i < slotCount_; ++i) {
        Slot& s = slots_[i];
        s.data = static_cast<uint8_t*>(std::malloc(IO_BUFFER_SIZE));
        s.log.words = static_cast<uint32_t*>(std::malloc(size_t(LOG_CAPACITY) * sizeof(uint32_t)));
        if (!s.data || !s.log.words) return false;
        s.log.capacity = LOG_CAPACITY;
        s.log.base = s.data;
    }
    return true;
}

uint64_t EncodePipeline::memoryBytes() const {
    return uint64_t(slotCount_) * (IO_BUFFER_SIZE + uint64_t(LOG_CAPACITY) * sizeof(uint32_t) + sizeof(Slot));
}

std::unique_ptr<EncodePipeline> EncodePipeline::start(CodecContext& ctx, uint32_t threads, PipelineHooks hooks) {
    // The ultra mode prices with a model's live probabilities, so its decisions cannot be
    // split from the coding this way: it has a pipeline of its own, by segments.
    if (ctx.ultra) return nullptr;
    std::unique_ptr<EncodePipeline> p(new (std::nothrow) EncodePipeline(ctx, threads, hooks));
    if (!p || !p->allocate()) return nullptr;
    try {
        p->coder_ = std::thread(&EncodePipeline::codeLoop, p.get());
        if (p->threads_ == 3) p->decider_ = std::thread(&EncodePipeline::decideLoop, p.get());
    } catch (const std::system_error&) {
        return nullptr;  // the destructor joins what did start
    }
    p->prefault(0);
    return p;
}

EncodePipeline::~EncodePipeline() {
    stopThreads();
    ctx_.packetLog = nullptr;
    ctx_.pieceClasses = nullptr;
}

void EncodePipeline::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (decider_.joinable()) decider_.join();
    if (coder_.joinable()) coder_.join();
}

void EncodePipeline::fail(int status) {
    assert(status != PIPELINE_OK);
    if (status_ == PIPELINE_OK) status_ = status;
    stop_ = true;
}

// The kernel clears every fresh page of the window and the tables on first touch, and at
// the highest level the bucket table alone takes 256 MB for a large input: the parser
// would do that work itself, page by page, since hashed positions reach every page almost
// at once. Each thread of the pipeline clears a share first instead, so that the clearing
// takes a fraction of the time, and the parser waits for all shares before its first buffer.
void EncodePipeline::prefault(uint32_t part) {
    prefaultLzEngine(ctx_.lz, part, threads_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++prefaulted_;
        assert(prefaulted_ <= threads_);  // one share per thread
    }
    changed_.notify_all();
}

void EncodePipeline::waitForPrefault() {
    if (prefaultWaited_) return;
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return stop_ || prefaulted_ == threads_; });
    prefaultWaited_ = true;
}

// Segments and parses one buffer into its log; the context's coder is not touched.
void EncodePipeline::decide(Slot& slot) {
    waitForPrefault();
    slot.log.count = 0;
    ctx_.packetLog = &slot.log;
    ctx_.pieceClasses = slot.classified ? slot.classes : nullptr;
    const bool ok = encodeInput(ctx_, slot.data, slot.n);
    // LOG_CAPACITY's bound: a word per input byte and a few per block.
    assert(slot.log.count <= slot.log.capacity);
    ctx_.packetLog = nullptr;
    ctx_.pieceClasses = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!ok) fail(PIPELINE_NO_MEMORY);
        ++decided_;
        assertInTurn(submitted_, decided_, codedCount_, slotCount_);
    }
    changed_.notify_all();
}

void EncodePipeline::decideLoop() {
    prefault(2);
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mu_);
            changed_.wait(lock, [&] { return stop_ || decided_ < submitted_; });
            if (stop_) return;
            slot = &slots_[decided_ % slotCount_];
        }
        decide(*slot);
    }
}

void EncodePipeline::codeLoop() {
    prefault(1);
    for (;;) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mu_);
            changed_.wait(lock, [&] { return stop_ || codedCount_ < decided_; });
            if (stop_) return;
            slot = &slots_[codedCount_ % slotCount_];
        }
        const bool ok = replay(ctx_, slot->log);
        coded_.store(morvel::codedBytes(ctx_.coder), std::memory_order_relaxed);
        const bool outputFailed = hooks_.outputFailed && hooks_.outputFailed(hooks_.user);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!ok) fail(PIPELINE_NO_MEMORY);
            if (outputFailed) fail(PIPELINE_OUTPUT_FAILED);
            ++codedCount_;
            assertInTurn(submitted_, decided_, codedCount_, slotCount_);
        }
        changed_.notify_all();
    }
}

int EncodePipeline::submit(const uint8_t* data, uint32_t n) {
    assert(n <= IO_BUFFER_SIZE);  // a slot's size
    Slot* slot;
    {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return stop_ || submitted_ - codedCount_ < slotCount_; });
        if (stop_) return status_;
        slot = &slots_[submitted_ % slotCount_];
    }
    // The slot is free: its last buffer has been coded, and nobody else touches it now.
    if (n) std::memcpy(slot->data, data, n);
    slot->n = n;
    slot->classified = false;
    if (threads_ == 3 && ctx_.analysisEnabled) {
        // The classes depend on the bytes alone, so they are found here, ahead of the
        // deciding thread.
        for (uint32_t offset = 0, i = 0; offset < n; offset += PIECE_SIZE, ++i) {
            const uint32_t p = n - offset < PIECE_SIZE ? n - offset : PIECE_SIZE;
            slot->classes[i] = uint8_t(analyzePiece(ctx_.log2Table, slot->data + offset, p));
        }
        slot->classified = true;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++submitted_;
        assertInTurn(submitted_, decided_, codedCount_, slotCount_);
    }
    changed_.notify_all();
    if (threads_ == 2) decide(*slot);
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
}

int EncodePipeline::finish() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return stop_ || codedCount_ == submitted_; });
    }
    stopThreads();
    return status_;
}

}  // namespace morvel
