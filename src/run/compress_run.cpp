// The compression run: the checks before anything is written, the window chosen from the
// input's length, the header and the codec set up, the read/code loop (on this thread, the
// pipeline's or the ultra segments'), and the end of the stream, where the size and the
// checksum are patched in or follow as a trailer. Every failure is a code and a report,
// never a file that looks complete.
#include <cassert>
#include <memory>
#include <string>

#include "blocks/block_dispatch.h"
#include "blocks/encode_pipeline.h"
#include "common/block_types.h"
#include "common/messages.h"
#include "container/container.h"
#include "run/codec_run.h"
#include "run/run_messages.h"
#include "run/run_support.h"
#include "run/stream_start.h"
#include "run/ultra_segments.h"

namespace morvel {

namespace {

constexpr RunSide SIDE = RunSide::compressing;

// One compression, its state and its steps in the order compressRun takes them. Each step
// returns false once it has set the outcome to a failure. The members are declared in the
// order the steps create them, so they are released in the reverse one: the threads before
// the context they work on, the context before the container.
class CompressJob {
public:
    CompressJob(RunEnvironment& env, ByteSource& input, ByteSink& output, const CompressSettings& settings,
                CodecContext* kept)
        : env_(env), input_(input), output_(output), settings_(settings), kept_(kept) {}

    RunOutcome run() {
        if (checkSettings() && measureInput() && startStream() && startCoding() && codeAll() && endStream())
            summarize();
        return r_;
    }

private:
    bool fail(int code, const Report& report) {
        setReport(r_, code, report);
        return false;
    }
    // A failure once coding has begun: the threads end before the context goes, and the
    // output holds no file that looks complete.
    bool failRun(int code, const Report& report) {
        ultra_.reset();
        pipeline_.reset();  // its threads end before the context goes
        tearDown(*ctx_);
        closeContainer(container_);
        r_.inputBytes = 0;
        return fail(code, report);
    }
    bool failAfterProgress(int code) { return failRun(code, tableLine(code, SIDE, true)); }

    bool checkSettings() {
        if (settings_.name.size() > MAX_NAME_LENGTH) return fail(ERR_NAME_TOO_LONG, tableLine(ERR_NAME_TOO_LONG, SIDE));
        // The header goes out first, so the checksum is patched into it once the last byte has
        // been coded; an output that cannot seek gets it in a trailer after the chunks instead.
        if (settings_.checksum && !sum_.start()) return fail(ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
        return true;
    }

    // The input's length, read ahead when the source does not know it, and the window it
    // gets.
    bool measureInput() {
        lengthGiven_ = input_.length() != SIZE_UNKNOWN;
        length_ = input_.length();
        if (!lengthGiven_) {
            bool noMemory = false;
            if (!start_.fill(input_, settings_.dictionarySize, noMemory)) {
                if (noMemory) return fail(ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
                if (isInterrupted(env_)) return fail(ERR_INTERRUPTED, tableLine(ERR_INTERRUPTED, SIDE));
                return fail(ERR_READ_INPUT, tableLine(ERR_READ_INPUT, SIDE));
            }
            if (start_.ended) length_ = start_.total;
        }
        lengthKnown_ = length_ != SIZE_UNKNOWN;
        dictionarySize_ = settings_.dictionarySize;
        if (dictionarySize_ > length_) dictionarySize_ = uint32_t(length_);
        // A window smaller than the input wraps, and then it must hold whole pieces: pieces
        // start at multiples of PIECE_SIZE in the input and none may cross the ring's end.
        if (dictionarySize_ < length_ && (dictionarySize_ == 0 || dictionarySize_ % PIECE_SIZE != 0))
            return fail(ERR_BAD_DICTIONARY, tableLine(ERR_BAD_DICTIONARY, SIDE));
        return true;
    }

    bool startStream() {
        ContainerHeader& h = container_.header;
        h.name = settings_.name;
        h.nameLength = uint16_t(settings_.name.size());
        h.chunkUnit = DEFAULT_CHUNK_UNIT;
        h.dictionarySize = dictionarySize_;
        h.uncompressedSize = length_;
        startContainer(container_, output_);
        return true;
    }

    // The context (the caller's kept one, or the run's own) and the threads that code.
    bool startCoding() {
        if (!kept_) holder_.reset(new ContextHolder);
        ctx_ = kept_ ? kept_ : holder_->ctx.get();
        CodecContext& ctx = *ctx_;
        ctx.coder.writeRangeChunk = writeRangeChunk;
        ctx.coder.writeBitChunk = writeBitChunk;
        ctx.coder.chunkStore = &container_;
        const uint32_t level = settings_.ultra ? ULTRA_METHOD_LEVEL : settings_.methodLevel;
        // A kept context keeps full-size tables for the inputs after this one.
        const bool tablesByInput = settings_.tablesByInput && !kept_ && !settings_.ultra && lengthKnown_ &&
                                   length_ <= SIZED_TABLES_MAX_INPUT;
        if (!(kept_ ? setUpAgain(ctx, ENCODER_CHUNK_BYTES, level, dictionarySize_, settings_.analysisEnabled)
                    : setUp(ctx, MODE_ENCODE, ENCODER_CHUNK_BYTES, level, dictionarySize_, settings_.analysisEnabled,
                            tablesByInput)))
            return fail(ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
        // Threads change the speed, never the bytes. While the pipeline runs, the coder and the
        // container (the chunk writers) are its coding thread's; the loop only hands it
        // buffers and reads its figures.
        // The ultra mode parses segment by segment, each from its own start, on as many threads
        // as the memory the system has free allows; its bytes are the same on every count, and
        // it always runs through its segments, even on one thread.
        hooks_.outputFailed = [](void* c) { return static_cast<Container*>(c)->writeFailed; };
        hooks_.user = &container_;
        if (settings_.ultra) {
            const UltraLayout layout =
                settings_.ultraLayout.segment ? settings_.ultraLayout : ultraLayoutFor(settings_.ultraStrength);
            const uint64_t available = settings_.memoryAvailable ? settings_.memoryAvailable : availableMemory();
            const uint32_t threads = ultraThreads(settings_.threads, dictionarySize_, length_, available, layout);
            const uint32_t unbounded = ultraThreads(settings_.threads, dictionarySize_, length_, 0, layout);
            r_.threads = threads;
            r_.threadsWithoutMemoryBound = threads < unbounded ? unbounded : 0;
            ultra_ = UltraPipeline::start(ctx, threads, settings_.ultraStrength, hooks_, layout);
            if (!ultra_) {
                tearDown(ctx);
                return fail(ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
            }
        } else {
            const bool small = lengthKnown_ && length_ <= PIPELINE_MIN_INPUT;
            const uint32_t threads = small ? 1 : compressionThreads(settings_.threads);
            r_.threads = threads;
            if (threads > 1) pipeline_ = EncodePipeline::start(ctx, threads, hooks_);  // null: code on this thread
        }
        return true;
    }

    // Codes the n bytes at data on whichever coder this run has. After the last buffer (one
    // shorter than a work buffer) a pipeline is finished at once, so that the last progress
    // line shows the whole output as without threads.
    bool codeBuffer(uint8_t* data, size_t n) {
        if (ultra_) {
            int status = ultra_->submit(data, uint32_t(n));
            if (status == PIPELINE_OK && n != IO_BUFFER_SIZE) status = ultra_->finish();
            if (status == PIPELINE_NO_MEMORY) return failAfterProgress(ERR_NO_MEMORY);
            if (status != PIPELINE_OK) return failAfterProgress(ERR_WRITE_OUTPUT);
        } else if (pipeline_) {
            int status = pipeline_->submit(data, uint32_t(n));
            if (status == PIPELINE_OK && n != IO_BUFFER_SIZE) status = pipeline_->finish();
            if (status == PIPELINE_NO_MEMORY) return failAfterProgress(ERR_NO_MEMORY);
            if (status != PIPELINE_OK) return failAfterProgress(ERR_WRITE_OUTPUT);
            if (n != IO_BUFFER_SIZE) pipeline_.reset();
        } else if (!encodeInput(*ctx_, data, uint32_t(n))) {
            return failAfterProgress(ERR_NO_MEMORY);
        }
        return true;
    }

    // The read/code loop: the steps read ahead first, then the source, a work buffer at a
    // time until a read comes back short.
    bool codeAll() {
        startMs_ = clockMs();
        if (settings_.checksum) plain_.checksum = &sum_;
        size_t step = 0;
        size_t n;
        do {
            uint8_t* data = env_.ioBuffer;
            if (step < start_.steps.size()) {
                data = start_.steps[step].get();
                n = start_.lengths[step];
            } else {
                uint64_t want = lengthKnown_ ? length_ - readSoFar_ : IO_BUFFER_SIZE;
                if (want > IO_BUFFER_SIZE) want = IO_BUFFER_SIZE;
                n = input_.read(data, size_t(want));
                if (n < want && input_.failed())
                    return isInterrupted(env_) ? failAfterProgress(ERR_INTERRUPTED) : failAfterProgress(ERR_READ_INPUT);
            }
            // A source of known length is read no further than that length.
            assert(n <= IO_BUFFER_SIZE && (!lengthKnown_ || readSoFar_ + n <= length_));
            plain_.add(data, n);
            if (!codeBuffer(data, n)) return false;
            if (step < start_.steps.size()) start_.steps[step++].reset();
            readSoFar_ += n;
            sayCompressProgress(env_.console, readSoFar_, lengthKnown_, length_,
                                ultra_      ? ultra_->codedBytes()
                                : pipeline_ ? pipeline_->codedBytes()
                                            : codedBytes(ctx_->coder));
            if (env_.progress) env_.progress(env_.progressUser, readSoFar_, lengthKnown_ ? length_ : 0);
            // A signal may have cut a write short too: the interruption is the one to report.
            if (isInterrupted(env_)) return failAfterProgress(ERR_INTERRUPTED);
            if (!pipeline_ && !ultra_ && container_.writeFailed) return failAfterProgress(ERR_WRITE_OUTPUT);
        } while (n == IO_BUFFER_SIZE);
        endMs_ = clockMs();
        // Every byte coded passed through the count and the checksum once.
        assert(plain_.count == readSoFar_);
        return true;
    }

    // The end block, the real size where it differs from the one measured, the checksum,
    // and the container closed.
    bool endStream() {
        CodecContext& ctx = *ctx_;
        writeRawBits(ctx.coder, BLOCK_END, BLOCK_TYPE_BITS);
        flushCoder(ctx.coder);
        // A length measured in advance sized the window; bytes beyond it are not compressed.
        if (lengthGiven_ && readSoFar_ == length_) {
            uint8_t probe;
            grew_ = input_.read(&probe, 1) == 1;
        }
        // A file cut while it was read: what could be read is coded into a complete file, and
        // the run says so as for one that grew.
        shrank_ = lengthGiven_ && readSoFar_ < length_ && input_.shrank();
        if (readSoFar_ != length_ && !rewriteUncompressedSize(container_, readSoFar_) && lengthKnown_)
            return failAfterProgress(ERR_READ_INPUT);
        if (settings_.checksum) {
            Trailer trailer;
            trailer.uncompressedSize = readSoFar_;
            trailer.checksum = sum_.field();
            const bool written =
                output_.canPatch() ? rewriteChecksum(container_, sum_.field()) : writeTrailer(container_, trailer);
            if (!written) return failAfterProgress(ERR_WRITE_OUTPUT);
        }
        if (kept_)
            cleanForReuse(ctx, readSoFar_);
        else
            tearDown(ctx);
        const bool closed = closeContainer(container_);
        if (container_.writeFailed || !closed) return fail(ERR_WRITE_OUTPUT, tableLine(ERR_WRITE_OUTPUT, SIDE, true));
        return true;
    }

    // The figures of a complete file, and the warning of an input that changed while it was
    // read.
    void summarize() {
        r_.inputBytes = plain_.count;
        r_.outputBytes = output_.written();
        r_.seconds = double(endMs_ - startMs_) / 1000.0;
        if (grew_ || shrank_)
            setReport(r_, ERR_INPUT_CHANGED,
                      ownLine(lineWith(grew_ ? message_forms::INPUT_GREW : message_forms::INPUT_SHRANK,
                                       (long long)readSoFar_),
                              LineKind::warning));
    }

    RunEnvironment& env_;
    ByteSource& input_;
    ByteSink& output_;
    const CompressSettings& settings_;
    CodecContext* const kept_;
    RunOutcome r_;

    Checksum sum_;
    bool lengthGiven_ = false;
    bool lengthKnown_ = false;
    uint64_t length_ = 0;
    uint32_t dictionarySize_ = 0;
    StreamStart start_;
    Container container_;
    std::unique_ptr<ContextHolder> holder_;
    CodecContext* ctx_ = nullptr;
    std::unique_ptr<EncodePipeline> pipeline_;
    std::unique_ptr<UltraPipeline> ultra_;
    PipelineHooks hooks_;

    PlainBytes plain_;
    uint64_t readSoFar_ = 0;
    int64_t startMs_ = 0;
    int64_t endMs_ = 0;
    bool grew_ = false;
    bool shrank_ = false;
};

}  // namespace

RunOutcome compressRun(RunEnvironment& env, ByteSource& input, ByteSink& output, const CompressSettings& settings,
                       CodecContext* kept) {
    return CompressJob(env, input, output, settings, kept).run();
}

}  // namespace morvel
