// The decompression run in its two steps: the start (the header read and checked, the
// memory the file needs weighed against the caller's limit, the codec set up) and the rest
// (every block decoded and written, on this thread or with the block writer's, and the end
// of the stream checked: its size, its last chunks, its checksum in the header or in a
// trailer). Every failure is a code and a report, never a result that looks complete.
#include <algorithm>
#include <cassert>
#include <memory>
#include <new>
#include <string>

#include "blocks/block_dispatch.h"
#include "common/block_types.h"
#include "common/messages.h"
#include "container/container.h"
#include "run/block_writer.h"
#include "run/codec_run.h"
#include "run/run_messages.h"
#include "run/run_support.h"

namespace morvel {

namespace {

constexpr uint32_t DECODE_PROGRESS_STEP = 6291456;
constexpr RunSide SIDE = RunSide::decompressing;

// The file runs add that the output was removed when they removed one: an output written
// through (standard output, a device, a caller's writer) keeps what was written.
Report interrupted() { return tableLine(ERR_INTERRUPTED, SIDE, true); }
Report damagedLine() { return tableLine(ERR_DAMAGED_INPUT, SIDE); }
Report holdLimitLine(uint64_t limit, bool afterProgress) {
    return ownLine(lineWith(message_forms::HOLD_LIMIT, (long long)limit), LineKind::error, afterProgress);
}

}  // namespace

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
        setReport(outcome, ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
        return nullptr;
    }
    run->env = &env;
    run->input = &input;
    run->holdLimit = limits.hold;
    Container& container = run->container;
    const int rc = attachContainer(container, input);
    if (rc != 0) {
        setReport(outcome, rc, rc == ERR_DAMAGED_INPUT ? damagedLine() : tableLine(ERR_BAD_MAGIC, SIDE));
        return nullptr;
    }
    const uint64_t needed = decodeMemoryNeeded(container.header, container.fileSize);
    if (needed > limits.memory) {
        setReport(outcome, ERR_MEMORY_LIMIT,
                  ownLine(lineWith(message_forms::MEMORY_LIMIT, (unsigned long long)needed,
                                   (unsigned long long)limits.memory)));
        outcome.memoryNeeded = needed;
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
        setReport(outcome, ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
        return nullptr;
    }
    CodecContext& ctx = *run->holder.ctx;
    ctx.coder.readRangeChunk = readRangeChunk;
    ctx.coder.readBitChunk = readBitChunk;
    ctx.coder.chunkStore = &container;
    if (!setUpDecoder(ctx, container)) {
        setReport(outcome, ERR_NO_MEMORY, tableLine(ERR_NO_MEMORY, SIDE));
        return nullptr;
    }
    if (ctx.coder.failed) {
        if (container.hold.limitReached())
            setReport(outcome, ERR_HOLD_LIMIT, holdLimitLine(limits.hold, false));
        else if (container.hold.spillFailed())
            setReport(outcome, ERR_WRITE_OUTPUT, ownLine(message_forms::SPILL_FAILED));
        else
            setReport(outcome, ERR_DAMAGED_INPUT, damagedLine());
        return nullptr;
    }
    return run;
}

StreamEnd decodedStreamEnd(const DecodeRun& run) { return run.end; }

uint32_t decompressionThreads(uint32_t requested) { return compressionThreads(requested) > 1 ? 2 : 1; }

namespace {

// The rest of one decompression, its state and its steps in the order finishDecompression
// takes them. Each step returns false once it has set the outcome to a failure; every block
// written before a failure stays written, with or without the writer.
class DecodeJob {
public:
    DecodeJob(DecodeRun& run, ByteSink* output, const DecodeHooks* hooks, uint32_t threads)
        : run_(run),
          env_(*run.env),
          ctx_(*run.holder.ctx),
          container_(run.container),
          h_(container_.header),
          output_(output),
          hooks_(hooks),
          threads_(threads),
          compressedLength_(run.input->length()),
          maxOutput_(hooks ? hooks->maxOutput : UINT64_MAX),
          sized_(h_.uncompressedSize != SIZE_UNKNOWN),
          expected_(h_.uncompressedSize),
          limit_(sized_ ? expected_ : UINT64_MAX) {}

    RunOutcome run() {
        if (startWriter() && decodeAll() && checkEnd() && locateEnd()) summarize();
        return r_;
    }

private:
    bool fail(int code, const Report& report) {
        if (writer_) writer_->finish();
        if (output_) output_->flush();
        tearDown(ctx_);
        closeContainer(container_);
        setReport(r_, code, report);
        r_.outputBytes = plain_.count;
        return false;
    }
    bool failAfterProgress(int code) { return fail(code, tableLine(code, SIDE, true)); }
    bool writeFailed() {
        return isInterrupted(env_) ? fail(ERR_INTERRUPTED, interrupted()) : failAfterProgress(ERR_WRITE_OUTPUT);
    }
    // The stream's bytes ran out or made no sense; `before` is a line that comes first.
    bool damaged(const Report& before = Report()) {
        // A read that a signal cut short looks like a stream that ends early.
        if (isInterrupted(env_)) return fail(ERR_INTERRUPTED, interrupted());
        if (run_.input->failed()) return failAfterProgress(ERR_READ_INPUT);
        if (container_.hold.spillFailed()) return fail(ERR_WRITE_OUTPUT, before + ownLine(message_forms::SPILL_FAILED));
        if (container_.hold.limitReached()) return fail(ERR_HOLD_LIMIT, holdLimitLine(run_.holdLimit, true));
        return fail(ERR_DAMAGED_INPUT, before + damagedLine());
    }

    bool startWriter() {
        if (run_.checksum.ok()) plain_.checksum = &run_.checksum;
        // The window of a file of stated size is wholly written, so its pages may be asked for
        // at once; without a size the ring may stay mostly unused.
        const uint64_t windowBytes = sized_ ? ctx_.lz.windowSize : 0;
        if (decompressionThreads(threads_) > 1)
            writer_ = BlockWriter::start(output_, plain_, ctx_.lz.window, windowBytes);
        // A stated size beyond the caller's bound is refused before anything is decoded.
        if (sized_ && expected_ > maxOutput_) return fail(ERR_OUTPUT_LIMIT, tableLine(ERR_OUTPUT_LIMIT, SIDE));
        return true;
    }

    // Every block up to the end block, each handed to the writer or written here.
    bool decodeAll() {
        uint32_t sinceLine = DECODE_PROGRESS_STEP;
        startMs_ = clockMs();
        uint64_t decoded = 0;  // plain_.count once the writer has caught up
        uint8_t* buffer = env_.ioBuffer;
        uint32_t n;
        do {
            n = 0;
            uint32_t type = 0;
            // A block longer than what may still come is refused before it is decoded.
            const uint64_t room = limit_ - decoded;
            const uint32_t capacity = room < IO_BUFFER_SIZE ? uint32_t(room) : IO_BUFFER_SIZE;
            const int rc = decodeBlock(ctx_, buffer, capacity, n, type, !writer_);
            if (rc == ERR_NO_MEMORY) return failAfterProgress(ERR_NO_MEMORY);
            // Damage at a block's start, where its code is one no encoder writes, has its own line.
            if (rc != 0 && !isBlockCode(type))
                return damaged(ownLine(lineWith(message_forms::UNKNOWN_BLOCK_CODE, int(type)), LineKind::bare));
            // A decoded block fits the buffer it was given, whatever the file says.
            assert(rc != 0 || n <= capacity);
            // More bytes than the header states is as sure a sign of damage as a bad block; so
            // is data in a file whose window is empty, which only an empty input gets.
            if (rc != 0 || n > limit_ - decoded || (n && ctx_.lz.windowSize == 0)) return damaged();
            if (n > maxOutput_ - decoded) return fail(ERR_OUTPUT_LIMIT, tableLine(ERR_OUTPUT_LIMIT, SIDE));
            if (hooks_ && hooks_->onBlock) hooks_->onBlock(hooks_->user, type, decoded, n);
            decoded += n;
            if (writer_) {
                buffer = writer_->submit(buffer, n, type == BLOCK_X86, env_.ioBuffer);
                if (!buffer) return writeFailed();
            } else {
                plain_.add(buffer, n);
                if (output_ && n && !output_->write(buffer, n)) return writeFailed();
            }
            sinceLine += n;
            if (sinceLine > DECODE_PROGRESS_STEP) {
                sayDecompressProgress(env_.console, codedBytes(ctx_.coder), compressedLength_, decoded);
                sinceLine = 0;
            }
            if (env_.progress) env_.progress(env_.progressUser, decoded, sized_ ? expected_ : 0);
            if (isInterrupted(env_)) return fail(ERR_INTERRUPTED, interrupted());
        } while (n != 0);
        if (writer_ && !writer_->finish()) return writeFailed();
        endMs_ = clockMs();
        // With the writer finished, every decoded byte has been counted and summed.
        assert(plain_.count == decoded);
        return true;
    }

    // The stream's size, its last chunks and its checksum in the header or a trailer.
    bool checkEnd() {
        if (sized_ && plain_.count != expected_) return damaged();
        if (!fetchTrailingChunks(ctx_.coder)) return damaged();
        const uint64_t stated = headerChecksum(h_);
        if (run_.checksum.ok() && stated != 0 && run_.checksum.field() != stated)
            return fail(ERR_DAMAGED_INPUT, damagedLine() + ownLine(message_forms::CHECKSUM_MISMATCH));
        // All the data goes out before anything past the chunks is looked at: that may wait
        // for bytes a caller pushing its input does not have yet.
        if (output_ && !output_->flush()) return failAfterProgress(ERR_WRITE_OUTPUT);
        // Past the last chunk of each stream, which the readers may have left untaken, a file
        // written to a pipe may carry its checksum in a trailer (one with the header's has none).
        kind_ = stated ? TrailerKind::none : readTrailer(container_, 2, trailer_, &trailerEnd_);
        if (kind_ == TrailerKind::damaged && run_.checksum.ok()) return damaged();
        trailerChecked_ = kind_ == TrailerKind::trailer && run_.checksum.ok();
        if (trailerChecked_ && (trailer_.checksum != run_.checksum.field() || trailer_.uncompressedSize != plain_.count))
            return fail(ERR_DAMAGED_INPUT, damagedLine() + ownLine(message_forms::CHECKSUM_MISMATCH));
        return true;
    }

    // Where the stream ends in its source, for the caller that looks for a further one.
    bool locateEnd() {
        // A source that seeks is read at the two readers' own offsets; one read in order stands
        // past the last chunk that either reader needed.
        run_.end.offset = run_.input->seekable() ? std::max(container_.rangeReadPos, container_.bitReadPos)
                                                 : run_.input->position();
        // A trailer read above, and the chunks before it, are passed over already.
        if (kind_ != TrailerKind::none || trailerEnd_ > run_.end.offset) run_.end.offset = trailerEnd_;
        run_.end.chunkBytes = uint32_t(h_.chunkUnit) * 1024;
        run_.end.checked = run_.checksum.ok() && (headerChecksum(h_) != 0 || trailerChecked_);
        tearDown(ctx_);
        closeContainer(container_);
        return true;
    }

    void summarize() {
        r_.inputBytes = compressedLength_ != SIZE_UNKNOWN ? compressedLength_ : run_.input->position();
        // Read in order, the source stands right after the last chunk; read by seeking, the
        // file ends where the later of the two streams' chunk searches stopped.
        r_.fileEnd = !run_.input->seekable()                        ? run_.input->position()
                     : container_.rangeReadPos > container_.bitReadPos ? container_.rangeReadPos
                                                                     : container_.bitReadPos;
        // A trailer, and the chunks before it that no reader took, belong to the file.
        if (kind_ != TrailerKind::none || trailerEnd_ > r_.fileEnd) r_.fileEnd = trailerEnd_;
        r_.outputBytes = plain_.count;
        r_.seconds = double(endMs_ - startMs_) / 1000.0;
    }

    DecodeRun& run_;
    RunEnvironment& env_;
    CodecContext& ctx_;
    Container& container_;
    const ContainerHeader& h_;
    ByteSink* const output_;
    const DecodeHooks* const hooks_;
    const uint32_t threads_;
    const uint64_t compressedLength_;
    const uint64_t maxOutput_;
    // A header written to a pipe may not know the size; the end block still ends the data.
    const bool sized_;
    const uint64_t expected_;
    const uint64_t limit_;

    RunOutcome r_;
    PlainBytes plain_;
    std::unique_ptr<BlockWriter> writer_;  // after plain_, which it adds to
    int64_t startMs_ = 0;
    int64_t endMs_ = 0;
    Trailer trailer_;
    uint64_t trailerEnd_ = 0;
    TrailerKind kind_ = TrailerKind::none;
    bool trailerChecked_ = false;
};

}  // namespace

RunOutcome finishDecompression(DecodeRun& run, ByteSink* output, const DecodeHooks* hooks, uint32_t threads) {
    return DecodeJob(run, output, hooks, threads).run();
}

}  // namespace morvel
