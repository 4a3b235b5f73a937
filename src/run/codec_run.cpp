// The compression and decompression loops: context life cycle, read/code/write, progress
// lines, and the checks that make every failure visible (a code and a message, never a
// result that looks complete).
#include "run/codec_run.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "blocks/encode_pipeline.h"
#include "blocks/block_planner.h"
#include "blocks/block_dispatch.h"
#include "blocks/x86_transform.h"
#include "common/block_types.h"
#include "common/messages.h"
#include "container/container.h"
#include "blocks/block_codec.h"
#include "run/ultra_segments.h"

namespace morvel {

namespace {

constexpr uint32_t DECODE_PROGRESS_STEP = 6291456;
constexpr double MB = 1048576.0;

constexpr const char* DAMAGED = consoleLine(ERR_DAMAGED_INPUT, RunSide::decompressing);
constexpr const char* NO_MEMORY = consoleLine(ERR_NO_MEMORY, RunSide::compressing);
constexpr const char* OUTPUT_LIMIT = consoleLine(ERR_OUTPUT_LIMIT, RunSide::decompressing);
const char* const CHECKSUM_MISMATCH = " Error:The restored data does not match the file's checksum.\n";
// The file runs add that the output was removed when they removed one: an output written
// through (standard output, a device, a caller's writer) keeps what was written.
constexpr const char* INTERRUPTED = consoleLineAfterProgress(ERR_INTERRUPTED, RunSide::compressing);
const char* const SPILL_FAILED = " Error:Can't write the temporary file that holds the stream.\n";
const char* const HOLD_LIMIT =
    " Error:The stream needs more held for it than the hold limit of %lld bytes (the file states no size).\n";

int64_t clockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool isInterrupted(const RunEnvironment& env) { return env.interrupted && *env.interrupted; }

// Owns a run's context; destruction releases everything on every way out.
struct ContextHolder {
    std::unique_ptr<CodecContext> ctx{new CodecContext};
    ContextHolder() { createContext(*ctx); }
    ~ContextHolder() { destroyContext(*ctx); }
};

std::string formatted(const char* format, long long value) {
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The start of a stream whose length is unknown, read ahead in work-buffer steps until it
// ends or is longer than the window: only then is the window's size known. Each step is
// released once it has been coded.
struct StreamStart {
    std::vector<std::unique_ptr<uint8_t[]>> steps;
    std::vector<uint32_t> lengths;
    uint64_t total = 0;
    bool ended = false;

    // False when a read fails or memory is short (`noMemory`).
    bool fill(ByteSource& input, uint64_t limit, bool& noMemory) {
        while (!ended && total <= limit) {
            std::unique_ptr<uint8_t[]> step(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
            if (!step) {
                noMemory = true;
                return false;
            }
            const size_t n = input.read(step.get(), IO_BUFFER_SIZE);
            if (n < IO_BUFFER_SIZE && input.failed()) return false;
            if (n < IO_BUFFER_SIZE) ended = true;
            if (n == 0) break;
            total += n;
            try {
                steps.push_back(std::move(step));
                lengths.push_back(uint32_t(n));
            } catch (const std::bad_alloc&) {
                noMemory = true;
                return false;
            }
        }
        return true;
    }
};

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
class BlockWriter {
public:
    // Null when no thread or no second buffer could be had: the caller then does it all.
    static std::unique_ptr<BlockWriter> start(ByteSink* output, PlainBytes& plain, uint8_t* window,
                                              uint64_t prefaultBytes) {
        std::unique_ptr<BlockWriter> w(new (std::nothrow) BlockWriter(output, plain));
        if (!w) return nullptr;
        w->spare_.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
        if (!w->spare_) return nullptr;
        w->prefault_ = window;
        w->prefaultBytes_ = prefaultBytes;
        try {
            w->thread_ = std::thread([p = w.get()] { p->work(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
        return w;
    }

    ~BlockWriter() { finish(); }

    // Hands over the n bytes at data (one of the two buffers), still x86-transformed when
    // x86 is set, and returns the buffer to decode the next block into. Waits for the block
    // before. Null once a write has failed.
    uint8_t* submit(uint8_t* data, uint32_t n, bool x86, uint8_t* ioBuffer) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !hasJob_; });
        if (failed_) return nullptr;
        job_ = {data, n, x86};
        hasJob_ = true;
        lock.unlock();
        wake_.notify_one();
        return data == ioBuffer ? spare_.get() : ioBuffer;
    }

    // Waits for the last block and ends the thread. False when any write failed.
    bool finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        return !failed_;
    }

private:
    struct Job {
        uint8_t* data;
        uint32_t n;
        bool x86;
    };

    BlockWriter(ByteSink* output, PlainBytes& plain) : output_(output), plain_(plain) {}

    // Asks for the window's pages up to `until` bytes from its start (a window of stated
    // size fills from its start and never wraps). The request leaves every byte as it is,
    // so it may overlap the decoder's writes; a system without it answers with an error, and
    // nothing is lost. It takes whole pages: the partial ones at either end are left to the
    // decoder.
    void prefaultUntil(uint64_t until) {
#ifdef MADV_POPULATE_WRITE
        if (until > prefaultBytes_) until = prefaultBytes_;
        if (until <= prefaulted_) return;
        const uintptr_t page = 4096;
        const uintptr_t base = reinterpret_cast<uintptr_t>(prefault_);
        const uintptr_t from = (base + prefaulted_ + page - 1) & ~(page - 1);
        const uintptr_t to = until == prefaultBytes_ ? (base + until) & ~(page - 1) : base + until;
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        prefaulted_ = to > from ? to - base : prefaulted_;
#else
        (void)until;
#endif
    }

    void work() {
        uint64_t handled = 0;
        prefaultUntil(PREFAULT_AHEAD);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return hasJob_ || stop_; });
            if (!hasJob_) return;
            const Job job = job_;
            const bool failed = failed_;
            lock.unlock();
            bool ok = true;
            if (!failed) {
                if (job.x86) x86Decode(job.data, job.n);
                plain_.add(job.data, job.n);
                ok = !output_ || job.n == 0 || output_->write(job.data, job.n);
                // The decoder is one block past this one at most.
                handled += job.n;
                prefaultUntil(handled + PREFAULT_AHEAD);
            }
            lock.lock();
            if (!ok) failed_ = true;
            hasJob_ = false;
            idle_.notify_one();
        }
    }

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

}  // namespace

RunOutcome compressRun(RunEnvironment& env, ByteSource& input, ByteSink& output, const CompressSettings& settings,
                       CodecContext* kept) {
    const Console& out = env.console;
    RunOutcome r;
    auto fail = [&](int code, const std::string& message) {
        r.code = code;
        r.message = message;
        return r;
    };
    if (settings.name.size() > MAX_NAME_LENGTH)
        return fail(ERR_NAME_TOO_LONG, consoleLine(ERR_NAME_TOO_LONG, RunSide::compressing));

    // The header goes out first, so the checksum is patched into it once the last byte has
    // been coded; an output that cannot seek gets it in a trailer after the chunks instead.
    Checksum sum;
    if (settings.checksum && !sum.start()) return fail(ERR_NO_MEMORY, NO_MEMORY);

    const bool lengthGiven = input.length() != SIZE_UNKNOWN;
    uint64_t length = input.length();
    StreamStart start;
    if (!lengthGiven) {
        bool noMemory = false;
        if (!start.fill(input, settings.dictionarySize, noMemory)) {
            if (noMemory) return fail(ERR_NO_MEMORY, NO_MEMORY);
            if (isInterrupted(env)) return fail(ERR_INTERRUPTED, INTERRUPTED + 1);
            return fail(ERR_READ_INPUT, consoleLine(ERR_READ_INPUT, RunSide::compressing));
        }
        if (start.ended) length = start.total;
    }
    const bool lengthKnown = length != SIZE_UNKNOWN;
    uint32_t dictionarySize = settings.dictionarySize;
    if (dictionarySize > length) dictionarySize = uint32_t(length);
    // A window smaller than the input wraps, and then it must hold whole pieces: pieces
    // start at multiples of PIECE_SIZE in the input and none may cross the ring's end.
    if (dictionarySize < length && (dictionarySize == 0 || dictionarySize % PIECE_SIZE != 0))
        return fail(ERR_BAD_DICTIONARY, consoleLine(ERR_BAD_DICTIONARY, RunSide::compressing));

    Container container;
    ContainerHeader& h = container.header;
    h.name = settings.name;
    h.nameLength = uint16_t(settings.name.size());
    h.chunkUnit = DEFAULT_CHUNK_UNIT;
    h.dictionarySize = dictionarySize;
    h.uncompressedSize = length;
    startContainer(container, output);

    std::unique_ptr<ContextHolder> holder;
    if (!kept) holder.reset(new ContextHolder);
    CodecContext& ctx = kept ? *kept : *holder->ctx;
    ctx.coder.writeRangeChunk = writeRangeChunk;
    ctx.coder.writeBitChunk = writeBitChunk;
    ctx.coder.chunkStore = &container;
    const uint32_t level = settings.ultra ? ULTRA_METHOD_LEVEL : settings.methodLevel;
    // A kept context keeps full-size tables for the inputs after this one.
    const bool tablesByInput =
        settings.tablesByInput && !kept && !settings.ultra && lengthKnown && length <= SIZED_TABLES_MAX_INPUT;
    if (!(kept ? setUpAgain(ctx, ENCODER_CHUNK_BYTES, level, dictionarySize, settings.analysisEnabled)
               : setUp(ctx, MODE_ENCODE, ENCODER_CHUNK_BYTES, level, dictionarySize, settings.analysisEnabled,
                       tablesByInput)))
        return fail(ERR_NO_MEMORY, NO_MEMORY);
    // Threads change the speed, never the bytes. While the pipeline runs, the coder and the
    // container (the chunk writers) are its coding thread's; the loop below only hands it
    // buffers and reads its figures.
    std::unique_ptr<EncodePipeline> pipeline;
    // The ultra mode parses segment by segment, each from its own start, on as many threads
    // as the memory the system has free allows; its bytes are the same on every count, and
    // it always runs through its segments, even on one thread.
    std::unique_ptr<UltraPipeline> ultra;
    PipelineHooks hooks;
    hooks.outputFailed = [](void* c) { return static_cast<Container*>(c)->writeFailed; };
    hooks.user = &container;
    if (settings.ultra) {
        const UltraLayout layout =
            settings.ultraLayout.segment ? settings.ultraLayout : ultraLayoutFor(settings.ultraStrength);
        const uint32_t threads = ultraThreads(settings.threads, dictionarySize, length, availableMemory(), layout);
        r.threads = threads;
        ultra = UltraPipeline::start(ctx, threads, settings.ultraStrength, hooks, layout);
        if (!ultra) {
            tearDown(ctx);
            return fail(ERR_NO_MEMORY, NO_MEMORY);
        }
    } else {
        const bool small = lengthKnown && length <= PIPELINE_MIN_INPUT;
        const uint32_t threads = small ? 1 : compressionThreads(settings.threads);
        r.threads = threads;
        if (threads > 1) pipeline = EncodePipeline::start(ctx, threads, hooks);  // null: code on this thread
    }
    auto failRun = [&](int code, const std::string& message) {
        ultra.reset();
        pipeline.reset();  // its threads end before the context goes
        tearDown(ctx);
        closeContainer(container);
        r.inputBytes = 0;
        return fail(code, message);
    };

    const int64_t startMs = clockMs();
    // Single precision on purpose: the progress texts are fixed output; doubles print other digits.
    const float lengthF = float(length);
    PlainBytes plain;
    if (settings.checksum) plain.checksum = &sum;
    uint64_t readSoFar = 0;
    size_t step = 0;
    size_t n;
    do {
        uint8_t* data = env.ioBuffer;
        if (step < start.steps.size()) {
            data = start.steps[step].get();
            n = start.lengths[step];
        } else {
            uint64_t want = lengthKnown ? length - readSoFar : IO_BUFFER_SIZE;
            if (want > IO_BUFFER_SIZE) want = IO_BUFFER_SIZE;
            n = input.read(data, size_t(want));
            if (n < want && input.failed())
                return isInterrupted(env) ? failRun(ERR_INTERRUPTED, INTERRUPTED)
                                          : failRun(ERR_READ_INPUT, consoleLineAfterProgress(ERR_READ_INPUT, RunSide::compressing));
        }
        plain.add(data, n);
        if (ultra) {
            int status = ultra->submit(data, uint32_t(n));
            if (status == PIPELINE_OK && n != IO_BUFFER_SIZE) status = ultra->finish();
            if (status == PIPELINE_NO_MEMORY) return failRun(ERR_NO_MEMORY, consoleLineAfterProgress(ERR_NO_MEMORY, RunSide::compressing));
            if (status != PIPELINE_OK) return failRun(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::compressing));
        } else if (pipeline) {
            int status = pipeline->submit(data, uint32_t(n));
            // After the last buffer the pipeline is finished at once, so that the last
            // progress line shows the whole output as without threads.
            if (status == PIPELINE_OK && n != IO_BUFFER_SIZE) status = pipeline->finish();
            if (status == PIPELINE_NO_MEMORY) return failRun(ERR_NO_MEMORY, consoleLineAfterProgress(ERR_NO_MEMORY, RunSide::compressing));
            if (status != PIPELINE_OK) return failRun(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::compressing));
            if (n != IO_BUFFER_SIZE) pipeline.reset();
        } else if (!encodeInput(ctx, data, uint32_t(n))) {
            return failRun(ERR_NO_MEMORY, consoleLineAfterProgress(ERR_NO_MEMORY, RunSide::compressing));
        }
        if (step < start.steps.size()) start.steps[step++].reset();
        readSoFar += n;
        // Through float, as lengthF: the printed ratio and percentage must keep their digits.
        const double coded = float(ultra ? ultra->codedBytes() : pipeline ? pipeline->codedBytes() : codedBytes(ctx.coder));
        const double readF = float(readSoFar);
        const double ratio = readSoFar ? coded / readF * 100.0 : 0.0;
        if (lengthKnown) {
            // An empty input is wholly read and codes to nothing.
            const double percent = length ? readF / lengthF * 100.0 : 100.0;
            say(out, "\r Compress %lld MB (%.2f%%)--> %.2f MB Ratio:%.2f%%", (long long)(readSoFar / 1048576),
                percent, coded / MB, ratio);
        } else {
            say(out, "\r Compress %lld MB--> %.2f MB Ratio:%.2f%%", (long long)(readSoFar / 1048576), coded / MB,
                ratio);
        }
        if (env.progress) env.progress(env.progressUser, readSoFar, lengthKnown ? length : 0);
        // A signal may have cut a write short too: the interruption is the one to report.
        if (isInterrupted(env)) return failRun(ERR_INTERRUPTED, INTERRUPTED);
        if (!pipeline && !ultra && container.writeFailed)
            return failRun(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::compressing));
    } while (n == IO_BUFFER_SIZE);
    const int64_t endMs = clockMs();

    writeRawBits(ctx.coder, BLOCK_END, BLOCK_TYPE_BITS);
    flushCoder(ctx.coder);
    // A length measured in advance sized the window; bytes beyond it are not compressed.
    bool grew = false;
    if (lengthGiven && readSoFar == length) {
        uint8_t probe;
        grew = input.read(&probe, 1) == 1;
    }
    // A file cut while it was read: what could be read is coded into a complete file, and
    // the run says so as for one that grew.
    const bool shrank = lengthGiven && readSoFar < length && input.shrank();
    if (readSoFar != length && !rewriteUncompressedSize(container, readSoFar) && lengthKnown)
        return failRun(ERR_READ_INPUT, consoleLineAfterProgress(ERR_READ_INPUT, RunSide::compressing));
    if (settings.checksum) {
        Trailer trailer;
        trailer.uncompressedSize = readSoFar;
        trailer.checksum = sum.field();
        const bool written = output.canPatch() ? rewriteChecksum(container, sum.field()) : writeTrailer(container, trailer);
        if (!written) return failRun(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::compressing));
    }
    if (kept)
        cleanForReuse(ctx, readSoFar);
    else
        tearDown(ctx);
    const bool closed = closeContainer(container);
    if (container.writeFailed || !closed) return fail(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::compressing));

    r.inputBytes = plain.count;
    r.outputBytes = output.written();
    r.seconds = double(endMs - startMs) / 1000.0;
    if (grew) {
        r.code = ERR_INPUT_CHANGED;
        r.message = formatted(" Warning:The input grew while it was read; only its first %lld bytes were compressed.\n",
                              (long long)readSoFar);
    } else if (shrank) {
        r.code = ERR_INPUT_CHANGED;
        r.message = formatted(" Warning:The input shrank while it was read; only its first %lld bytes were compressed.\n",
                              (long long)readSoFar);
    }
    return r;
}

struct DecodeRun {
    RunEnvironment* env = nullptr;
    ByteSource* input = nullptr;
    Container container;
    ContextHolder holder;
    Checksum checksum;  // started when the file's checksum is to be verified
    uint64_t holdLimit = DEFAULT_HOLD_LIMIT;
    StreamEnd end;      // set when the decoding succeeded
};

void DecodeRunDeleter::operator()(DecodeRun* run) const {
    if (!run) return;
    tearDown(*run->holder.ctx);
    closeContainer(run->container);
    delete run;
}

uint64_t decodeMemoryNeeded(const ContainerHeader& header, uint64_t fileSize) {
    const uint64_t full = uint64_t(header.chunkUnit) * 1024;
    const uint64_t buffer = fileSize < full ? fileSize : full;
    return uint64_t(decoderWindowSize(header)) + 5 + 2 * buffer;
}

DecodeRunPtr startDecompression(RunEnvironment& env, ByteSource& input, RunOutcome& outcome, bool verifyChecksum,
                                const DecodeLimits& limits) {
    outcome = RunOutcome();
    DecodeRunPtr run(new (std::nothrow) DecodeRun);
    if (!run) {
        outcome.code = ERR_NO_MEMORY;
        outcome.message = NO_MEMORY;
        return nullptr;
    }
    run->env = &env;
    run->input = &input;
    run->holdLimit = limits.hold;
    Container& container = run->container;
    const int rc = attachContainer(container, input);
    if (rc != 0) {
        outcome.code = rc;
        outcome.message = rc == ERR_DAMAGED_INPUT ? DAMAGED : consoleLine(ERR_BAD_MAGIC, RunSide::decompressing);
        return nullptr;
    }
    const uint64_t needed = decodeMemoryNeeded(container.header, container.fileSize);
    if (needed > limits.memory) {
        outcome.code = ERR_MEMORY_LIMIT;
        outcome.memoryNeeded = needed;
        char text[200];
        std::snprintf(text, sizeof text,
                      " Error:Decompressing this file needs %llu bytes of memory, more than the limit of %llu bytes.\n",
                      (unsigned long long)needed, (unsigned long long)limits.memory);
        outcome.message = text;
        return nullptr;
    }
    if (!input.seekable()) {
        const uint64_t room = limits.memory - needed;
        container.hold.setMemoryLimit(room < STREAM_HOLD_LIMIT ? room : STREAM_HOLD_LIMIT);
        if (container.header.uncompressedSize == SIZE_UNKNOWN) container.hold.setLimit(limits.hold);
    }
    // Also without a checksum in the header: one may follow the chunks in a trailer, which
    // a source read in order shows only at the end. The hash costs little beside decoding.
    if (verifyChecksum && !run->checksum.start()) {
        outcome.code = ERR_NO_MEMORY;
        outcome.message = NO_MEMORY;
        return nullptr;
    }
    CodecContext& ctx = *run->holder.ctx;
    ctx.coder.readRangeChunk = readRangeChunk;
    ctx.coder.readBitChunk = readBitChunk;
    ctx.coder.chunkStore = &container;
    if (!setUpDecoder(ctx, container)) {
        outcome.code = ERR_NO_MEMORY;
        outcome.message = NO_MEMORY;
        return nullptr;
    }
    if (ctx.coder.failed) {
        outcome.code = container.hold.spillFailed() ? ERR_WRITE_OUTPUT : ERR_DAMAGED_INPUT;
        outcome.message = container.hold.spillFailed() ? SPILL_FAILED : DAMAGED;
        if (container.hold.limitReached()) {
            outcome.code = ERR_HOLD_LIMIT;
            outcome.message = formatted(HOLD_LIMIT, (long long)limits.hold);
        }
        return nullptr;
    }
    return run;
}

StreamEnd decodedStreamEnd(const DecodeRun& run) { return run.end; }

uint32_t decompressionThreads(uint32_t requested) { return compressionThreads(requested) > 1 ? 2 : 1; }

RunOutcome finishDecompression(DecodeRun& run, ByteSink* output, const DecodeHooks* hooks, uint32_t threads) {
    RunEnvironment& env = *run.env;
    const Console& out = env.console;
    CodecContext& ctx = *run.holder.ctx;
    Container& container = run.container;
    const ContainerHeader& h = container.header;
    const uint64_t compressedLength = run.input->length();
    const uint64_t maxOutput = hooks ? hooks->maxOutput : UINT64_MAX;
    // A header written to a pipe may not know the size; the end block still ends the data.
    const bool sized = h.uncompressedSize != SIZE_UNKNOWN;
    const uint64_t expected = h.uncompressedSize;
    const uint64_t limit = sized ? expected : UINT64_MAX;

    RunOutcome r;
    PlainBytes plain;
    if (run.checksum.ok()) plain.checksum = &run.checksum;
    // The window of a file of stated size is wholly written, so its pages may be asked for
    // at once; without a size the ring may stay mostly unused.
    const uint64_t windowBytes = sized ? ctx.lz.windowSize : 0;
    std::unique_ptr<BlockWriter> writer;
    if (decompressionThreads(threads) > 1) writer = BlockWriter::start(output, plain, ctx.lz.window, windowBytes);
    // Every block written before a failure stays written, with or without the writer.
    auto fail = [&](int code, const std::string& message) {
        if (writer) writer->finish();
        if (output) output->flush();
        tearDown(ctx);
        closeContainer(container);
        r.code = code;
        r.message = message;
        r.outputBytes = plain.count;
        return r;
    };
    auto writeFailed = [&] {
        return isInterrupted(env) ? fail(ERR_INTERRUPTED, INTERRUPTED)
                                  : fail(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::decompressing));
    };
    auto damaged = [&](const std::string& before) {
        // A read that a signal cut short looks like a stream that ends early.
        if (isInterrupted(env)) return fail(ERR_INTERRUPTED, INTERRUPTED);
        if (run.input->failed()) return fail(ERR_READ_INPUT, consoleLineAfterProgress(ERR_READ_INPUT, RunSide::decompressing));
        if (container.hold.spillFailed()) return fail(ERR_WRITE_OUTPUT, before + SPILL_FAILED);
        if (container.hold.limitReached())
            return fail(ERR_HOLD_LIMIT, "\n" + formatted(HOLD_LIMIT, (long long)run.holdLimit));
        return fail(ERR_DAMAGED_INPUT, before + DAMAGED);
    };

    // A stated size beyond the caller's bound is refused before anything is decoded.
    if (sized && expected > maxOutput) return fail(ERR_OUTPUT_LIMIT, OUTPUT_LIMIT);

    uint32_t sinceLine = DECODE_PROGRESS_STEP;
    const int64_t startMs = clockMs();
    uint64_t decoded = 0;  // plain.count once the writer has caught up
    uint8_t* buffer = env.ioBuffer;
    uint32_t n;
    do {
        n = 0;
        uint32_t type = 0;
        // A block longer than what may still come is refused before it is decoded.
        const uint64_t room = limit - decoded;
        const int rc = decodeBlock(ctx, buffer, room < IO_BUFFER_SIZE ? uint32_t(room) : IO_BUFFER_SIZE, n, type,
                                   !writer);
        if (rc == ERR_NO_MEMORY) return fail(ERR_NO_MEMORY, consoleLineAfterProgress(ERR_NO_MEMORY, RunSide::decompressing));
        // Damage at a block's start, where its code is one no encoder writes, has its own line.
        if (rc != 0 && !isBlockCode(type)) return damaged(formatted("Error No such type :%d\n", (long long)type));
        // More bytes than the header states is as sure a sign of damage as a bad block; so
        // is data in a file whose window is empty, which only an empty input gets.
        if (rc != 0 || n > limit - decoded || (n && ctx.lz.windowSize == 0)) return damaged("");
        if (n > maxOutput - decoded) return fail(ERR_OUTPUT_LIMIT, OUTPUT_LIMIT);
        if (hooks && hooks->onBlock) hooks->onBlock(hooks->user, type, decoded, n);
        decoded += n;
        if (writer) {
            buffer = writer->submit(buffer, n, type == BLOCK_X86, env.ioBuffer);
            if (!buffer) return writeFailed();
        } else {
            plain.add(buffer, n);
            if (output && n && !output->write(buffer, n)) return writeFailed();
        }
        sinceLine += n;
        if (sinceLine > DECODE_PROGRESS_STEP) {
            // Through float, as in compression: the printed progress figures are fixed output.
            const double coded = float(codedBytes(ctx.coder));
            if (compressedLength != SIZE_UNKNOWN)
                say(out, "\r Decompress %.2f MB (%.2f%%)--> %lld MB", coded / MB,
                    compressedLength ? coded / double(compressedLength) * 100.0 : 0.0,
                    (long long)(decoded / 1048576));
            else
                say(out, "\r Decompress %.2f MB--> %lld MB", coded / MB, (long long)(decoded / 1048576));
            sinceLine = 0;
        }
        if (env.progress) env.progress(env.progressUser, decoded, sized ? expected : 0);
        if (isInterrupted(env)) return fail(ERR_INTERRUPTED, INTERRUPTED);
    } while (n != 0);
    if (writer && !writer->finish()) return writeFailed();
    const int64_t endMs = clockMs();

    if (sized && plain.count != expected) return damaged("");
    if (!fetchTrailingChunks(ctx.coder)) return damaged("");
    if (run.checksum.ok() && headerChecksum(h) != 0 && run.checksum.field() != headerChecksum(h))
        return fail(ERR_DAMAGED_INPUT, std::string(DAMAGED) + CHECKSUM_MISMATCH);
    // All the data goes out before anything past the chunks is looked at: that may wait
    // for bytes a caller pushing its input does not have yet.
    if (output && !output->flush()) return fail(ERR_WRITE_OUTPUT, consoleLineAfterProgress(ERR_WRITE_OUTPUT, RunSide::decompressing));
    // Past the last chunk of each stream, which the readers may have left untaken, a file
    // written to a pipe may carry its checksum in a trailer (one with the header's has none).
    Trailer trailer;
    uint64_t end = 0;
    const TrailerKind kind =
        headerChecksum(h) ? TrailerKind::none : readTrailer(container, 2, trailer, &end);
    if (kind == TrailerKind::damaged && run.checksum.ok()) return damaged("");
    const bool trailerChecked = kind == TrailerKind::trailer && run.checksum.ok();
    if (trailerChecked && (trailer.checksum != run.checksum.field() || trailer.uncompressedSize != plain.count))
        return fail(ERR_DAMAGED_INPUT, std::string(DAMAGED) + CHECKSUM_MISMATCH);
    // A source that seeks is read at the two readers' own offsets; one read in order stands
    // past the last chunk that either reader needed.
    run.end.offset = run.input->seekable() ? std::max(container.rangeReadPos, container.bitReadPos)
                                           : run.input->position();
    // A trailer read above, and the chunks before it, are passed over already.
    if (kind != TrailerKind::none || end > run.end.offset) run.end.offset = end;
    run.end.chunkBytes = uint32_t(h.chunkUnit) * 1024;
    run.end.checked = run.checksum.ok() && (headerChecksum(h) != 0 || trailerChecked);
    tearDown(ctx);
    closeContainer(container);
    r.inputBytes = compressedLength != SIZE_UNKNOWN ? compressedLength : run.input->position();
    // Read in order, the source stands right after the last chunk; read by seeking, the
    // file ends where the later of the two streams' chunk searches stopped.
    r.fileEnd = !run.input->seekable()                   ? run.input->position()
                : container.rangeReadPos > container.bitReadPos ? container.rangeReadPos
                                                               : container.bitReadPos;
    // A trailer, and the chunks before it that no reader took, belong to the file.
    if (kind != TrailerKind::none || end > r.fileEnd) r.fileEnd = end;
    r.outputBytes = plain.count;
    r.seconds = double(endMs - startMs) / 1000.0;
    return r;
}

void sayCompressSummary(const Console& console, const RunOutcome& outcome) {
    say(console, "\r Compression complete,compressed size: %lld.                  \n", (long long)outcome.outputBytes);
    say(console, " Time: %.2fs\n", outcome.seconds);
}

void sayDecompressSummary(const Console& console, const RunOutcome& outcome) {
    say(console, "\r Decompression complete,decompressed size: %lld.                  \n",
        (long long)outcome.outputBytes);
    say(console, " Time: %.2fs\n", outcome.seconds);
}

}  // namespace morvel
