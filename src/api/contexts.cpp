// Encoder and Decoder objects: the runs of the free calls, with the memory kept between
// inputs, the caller's own output buffers, and input pushed in piece by piece.
//
// Pushed input goes through a PushStream (run/push_stream.h), which runs the ordinary pull
// run on a thread of the object's, so a pushed file is the file the one-shot call writes.
// The encoder starts that thread only once the input passes the stream's first inbox
// (1 MB): a stream that is shorter by the time finish() is called is coded on the calling
// thread, from the same source type, with no thread at all.
#include <cstring>
#include <memory>
#include <new>

#include "api/api_internal.h"
#include "morvel/morvel.h"
#include "blocks/block_codec.h"
#include "common/messages.h"
#include "run/run_messages.h"
#include "run/codec_run.h"
#include "run/push_stream.h"

namespace morvel {
namespace api {

namespace {


// The bytes a stream's first inbox holds, seen as a pipe: the length is the one the
// caller declared, else unknown, so the run reads ahead as the thread's run does.
class StashSource final : public ByteSource {
public:
    StashSource(const uint8_t* data, size_t size, uint64_t declared) : data_(data), size_(size) { length_ = declared; }

private:
    size_t fill(uint8_t* data, size_t size) override {
        const size_t n = size < size_ - at_ ? size : size_ - at_;
        if (n) std::memcpy(data, data_ + at_, n);
        at_ += n;
        return n;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Appends to a vector but cannot patch, as the thread's outbox cannot: a stream's header
// keeps what was known when it was written.
class AppendSink final : public ByteSink {
public:
    explicit AppendSink(std::vector<uint8_t>& out) : out_(out) {}

private:
    bool put(const uint8_t* data, size_t size) override {
        try {
            out_.insert(out_.end(), data, data + size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    std::vector<uint8_t>& out_;
};

// Writes into the caller's buffer while it has room and goes on counting past it, so that
// a buffer that is too small learns the size it needs.
class SpanSink final : public ByteSink {
public:
    SpanSink(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) { canPatch_ = true; }
    uint64_t total() const { return total_; }

private:
    bool put(const uint8_t* data, size_t size) override {
        if (total_ < capacity_) {
            const size_t n = size < capacity_ - total_ ? size : size_t(capacity_ - total_);
            std::memcpy(out_ + total_, data, n);
        }
        total_ += size;
        return true;
    }
    bool putAt(uint64_t offset, const uint8_t* data, size_t size) override {
        for (size_t i = 0; i < size; ++i)
            if (offset + i < capacity_) out_[offset + i] = data[i];
        return true;
    }
    uint8_t* out_;
    uint64_t capacity_;
    uint64_t total_ = 0;
};

struct ContextDeleter {
    void operator()(CodecContext* ctx) const {
        destroyContext(*ctx);
        delete ctx;
    }
};

// One compressed file held in memory, decoded into `sink`.
RunOutcome decodeMemory(const uint8_t* data, size_t size, ByteSink& sink, uint8_t* ioBuffer,
                        const DecodeOptions& options) {
    RunEnvironment env;
    env.ioBuffer = ioBuffer;
    MemorySource source(data, size);
    RunOutcome r;
    if (size == 0) {
        r.code = ERR_BAD_MAGIC;
        return r;
    }
    DecodeLimits limits;
    limits.memory = options.memoryLimit;
    DecodeRunPtr run = startDecompression(env, source, r, options.verifyChecksum, limits);
    if (!run) return r;
    DecodeHooks hooks;
    hooks.maxOutput = options.maxOutput;
    return finishDecompression(*run, &sink, &hooks);
}

Result decodeResult(const RunOutcome& r, size_t size) {
    Result result = resultOf(r, r.code == 0 ? r.fileEnd : size, r.code == 0 ? r.outputBytes : 0);
    result.trailingData = r.code == 0 && r.fileEnd < size;
    return result;
}

}  // namespace

Result decodeBufferWith(const void* data, size_t size, std::vector<uint8_t>& out, const DecodeOptions& options) {
    out.clear();
    if (!data && size) return failure(Status::invalidArgument, "no data at a size above 0");
    std::unique_ptr<uint8_t[]> io(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    if (!io) return failure(Status::noMemory);
    VectorSink sink(out);
    RunOutcome r = decodeMemory(static_cast<const uint8_t*>(data), size, sink, io.get(), options);
    if (r.code == ERR_WRITE_OUTPUT && sink.failed()) r.code = ERR_NO_MEMORY;
    if (r.code != 0) out.clear();
    return decodeResult(r, size);
}

// ---- Encoder ------------------------------------------------------------------------------

struct Encoder::State {
    EncodeOptions options;
    std::string name;
    uint64_t inputSize = UINT64_MAX;
    std::unique_ptr<CodecContext, ContextDeleter> ctx;
    std::unique_ptr<uint8_t[]> ioBuffer;
    std::vector<uint8_t> scratch;
    Result result;
    // The push stream in progress: the thread's, or (before it starts) the inbox alone.
    std::unique_ptr<PushStream> push;
    // A stream coded on the calling thread at finish(), handed out from here.
    std::vector<uint8_t> finished;
    size_t finishedTaken = 0;
    bool finishedReady = false;

    bool ready() {
        if (!ctx) {
            CodecContext* c = new (std::nothrow) CodecContext;
            if (!c) return false;
            createContext(*c);
            ctx.reset(c);
        }
        if (!ioBuffer) ioBuffer.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
        return ioBuffer != nullptr;
    }

    CompressSettings settings() const {
        CompressSettings s = settingsOf(options);
        s.name = name;
        return s;
    }

    void endStream() {
        push.reset();
        finished.clear();
        finished.shrink_to_fit();
        finishedTaken = 0;
        finishedReady = false;
        inputSize = UINT64_MAX;
    }

    // A stream's outcome as a Result: a declared size that the input did not keep to is
    // the caller's error.
    Result streamResult(const RunOutcome& r, uint64_t declared) {
        if (declared != UINT64_MAX && r.code != 0 && (r.code == ERR_INPUT_CHANGED || r.code == ERR_READ_INPUT))
            return failure(Status::invalidArgument,
                           "the input was not the " + std::to_string(declared) + " bytes declared for it");
        return resultOf(r, r.inputBytes, r.outputBytes);
    }
};

Encoder::Encoder(const EncodeOptions& options) : state_(new State) {
    if (optionProblem(options).empty()) state_->options = options;
}

Encoder::~Encoder() { delete state_; }
Encoder::Encoder(Encoder&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

const Result& Encoder::result() const noexcept { return state_->result; }

Result Encoder::reset(const EncodeOptions& options) {
    State& s = *state_;
    s.endStream();
    const std::string problem = optionProblem(options);
    if (!problem.empty()) return s.result = failure(Status::invalidArgument, problem);
    s.options = options;
    return s.result = Result();
}

Result Encoder::setName(std::string_view storedName) {
    State& s = *state_;
    if (storedName.size() > MAX_NAME_LENGTH)
        return s.result = failure(Status::nameTooLong, "the name is too long to be stored (at most 65535 bytes)");
    s.name.assign(storedName.data(), storedName.size());
    return s.result = Result();
}

Result Encoder::setInputSize(uint64_t size) {
    state_->inputSize = size;
    return state_->result = Result();
}

Result Encoder::encode(const void* data, size_t size, std::vector<uint8_t>& out) {
    State& s = *state_;
    s.endStream();
    out.clear();
    if (!data && size) return s.result = failure(Status::invalidArgument, "no data at a size above 0");
    if (!s.ready()) return s.result = failure(Status::noMemory);
    RunEnvironment env;
    env.ioBuffer = s.ioBuffer.get();
    MemorySource source(static_cast<const uint8_t*>(data), size);
    VectorSink sink(out);
    RunOutcome r = compressRun(env, source, sink, s.settings(), s.ctx.get());
    if (r.code == ERR_WRITE_OUTPUT) r.code = ERR_NO_MEMORY;  // a memory sink fails only when it cannot grow
    if (r.code != 0) out.clear();
    return s.result = resultOf(r, r.code == 0 ? size : 0, out.size());
}

Result Encoder::encode(const void* data, size_t size, void* out, size_t capacity) {
    State& s = *state_;
    if (!out && capacity) return s.result = failure(Status::invalidArgument, "no output buffer at a capacity above 0");
    // Coded into the encoder's own vector (its capacity kept from call to call) and copied:
    // the compressed size is known only at the end.
    std::vector<uint8_t> packed = std::move(s.scratch);
    Result r = encode(data, size, packed);
    if (r.ok() && packed.size() > capacity) {
        r = failure(Status::tooSmall);
        r.outputBytes = packed.size();
    } else if (r.ok() && !packed.empty()) {
        std::memcpy(out, packed.data(), packed.size());
    }
    s.scratch = std::move(packed);
    return s.result = r;
}

Status Encoder::update(const void* in, size_t inSize, void* out, size_t outCapacity, size_t& consumed,
                       size_t& produced) {
    State& s = *state_;
    consumed = produced = 0;
    if ((!in && inSize) || (!out && outCapacity)) {
        s.endStream();
        return (s.result = failure(Status::invalidArgument, "a null buffer at a size above 0")).status;
    }
    if (s.finishedReady) return (s.result = failure(Status::invalidArgument, "the stream is being finished")).status;
    if (!s.push) {
        s.push.reset(new (std::nothrow) PushStream);
        if (!s.push || !s.ready()) {
            s.endStream();
            return (s.result = failure(Status::noMemory)).status;
        }
        const CompressSettings settings = s.settings();
        CodecContext* ctx = s.ctx.get();
        if (!s.push->prepare([settings, ctx](RunEnvironment& env, ByteSource& src,
                                             ByteSink& sink) { return compressRun(env, src, sink, settings, ctx); },
                             false)) {
            s.endStream();
            return (s.result = failure(Status::noMemory)).status;
        }
        s.push->declareLength(s.inputSize);
    }
    PushStream& p = *s.push;
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    if (!p.started()) {
        consumed = p.stash(bytes, inSize);
        if (consumed == inSize) return (s.result = Result()).status;
        if (!p.start()) {
            const RunOutcome r = p.outcome();
            s.endStream();
            return (s.result = resultOf(r, 0, 0)).status;
        }
    }
    size_t more = 0;
    const PushStream::Step step =
        p.exchange(bytes + consumed, inSize - consumed, false, static_cast<uint8_t*>(out), outCapacity, more, produced);
    consumed += more;
    if (step == PushStream::STEP_END) {
        // The run ended before its input did: a failure (it reads to the end otherwise).
        const RunOutcome r = p.outcome();
        const uint64_t declared = s.inputSize;
        s.endStream();
        s.result = s.streamResult(r, declared);
        if (s.result.ok()) s.result = failure(Status::failed);
        return s.result.status;
    }
    return (s.result = Result()).status;
}

Status Encoder::finish(void* out, size_t outCapacity, size_t& produced) {
    State& s = *state_;
    produced = 0;
    if (!out && outCapacity) {
        s.endStream();
        return (s.result = failure(Status::invalidArgument, "a null buffer at a size above 0")).status;
    }
    if (!s.push && !s.finishedReady) {
        size_t consumed = 0;
        const Status st = update(nullptr, 0, nullptr, 0, consumed, produced);
        if (st != Status::ok) return st;
    }
    if (s.push && !s.push->started()) {
        // Short enough to have stayed in the inbox: coded here, without a thread.
        const uint64_t declared = s.inputSize;
        StashSource source(s.push->pending(), s.push->pendingBytes(), declared);
        RunEnvironment env;
        env.ioBuffer = s.ioBuffer.get();
        AppendSink sink(s.finished);
        const RunOutcome r = compressRun(env, source, sink, s.settings(), s.ctx.get());
        s.push.reset();
        if (r.code != 0) {
            s.endStream();
            return (s.result = s.streamResult(r, declared)).status;
        }
        s.finishedReady = true;
        s.result = resultOf(r, r.inputBytes, r.outputBytes);
    }
    if (s.finishedReady) {
        const size_t left = s.finished.size() - s.finishedTaken;
        const size_t n = left < outCapacity ? left : outCapacity;
        if (n) std::memcpy(out, s.finished.data() + s.finishedTaken, n);
        s.finishedTaken += n;
        produced = n;
        if (s.finishedTaken < s.finished.size()) return Status::ok;
        const Result done = s.result;
        s.endStream();
        s.result = done;
        return Status::streamEnd;
    }
    size_t consumed = 0;
    const PushStream::Step step =
        s.push->exchange(nullptr, 0, true, static_cast<uint8_t*>(out), outCapacity, consumed, produced);
    if (step == PushStream::STEP_MORE) return (s.result = Result()).status;
    const RunOutcome r = s.push->outcome();
    const uint64_t declared = s.inputSize;
    s.endStream();
    s.result = s.streamResult(r, declared);
    return s.result.ok() ? Status::streamEnd : s.result.status;
}

// ---- Decoder ------------------------------------------------------------------------------

struct Decoder::State {
    DecodeOptions options;
    std::unique_ptr<uint8_t[]> ioBuffer;
    Result result;
    std::unique_ptr<PushStream> push;
    bool ended = false;  // the pushed file is complete; update() takes nothing more
    std::vector<uint8_t> trailing;

    void endStream() {
        push.reset();
        ended = false;
        trailing.clear();
    }
};

Decoder::Decoder(const DecodeOptions& options) : state_(new State) { state_->options = options; }
Decoder::~Decoder() { delete state_; }
Decoder::Decoder(Decoder&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

const Result& Decoder::result() const noexcept { return state_->result; }
const std::vector<uint8_t>& Decoder::trailing() const noexcept { return state_->trailing; }

Result Decoder::reset(const DecodeOptions& options) {
    state_->endStream();
    state_->options = options;
    return state_->result = Result();
}

Result Decoder::decode(const void* data, size_t size, std::vector<uint8_t>& out) {
    State& s = *state_;
    s.endStream();
    out.clear();
    if (!data && size) return s.result = failure(Status::invalidArgument, "no data at a size above 0");
    if (!s.ioBuffer) s.ioBuffer.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    if (!s.ioBuffer) return s.result = failure(Status::noMemory);
    VectorSink sink(out);
    RunOutcome r = decodeMemory(static_cast<const uint8_t*>(data), size, sink, s.ioBuffer.get(), s.options);
    if (r.code == ERR_WRITE_OUTPUT && sink.failed()) r.code = ERR_NO_MEMORY;
    if (r.code != 0) out.clear();
    return s.result = decodeResult(r, size);
}

Result Decoder::decode(const void* data, size_t size, void* out, size_t capacity) {
    State& s = *state_;
    s.endStream();
    if ((!data && size) || (!out && capacity))
        return s.result = failure(Status::invalidArgument, "a null buffer at a size above 0");
    if (!s.ioBuffer) s.ioBuffer.reset(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    if (!s.ioBuffer) return s.result = failure(Status::noMemory);
    // A header that states the size answers at once; otherwise the decoding goes on past
    // the buffer's end, counting, so that the answer says how much room is needed.
    HeaderInfo info;
    if (readBufferHeader(data, size, info) == Status::ok && info.uncompressedSize != UINT64_MAX &&
        info.uncompressedSize > capacity && info.uncompressedSize <= s.options.maxOutput) {
        s.result = failure(Status::tooSmall);
        s.result.outputBytes = info.uncompressedSize;
        return s.result;
    }
    SpanSink sink(static_cast<uint8_t*>(out), capacity);
    const RunOutcome r = decodeMemory(static_cast<const uint8_t*>(data), size, sink, s.ioBuffer.get(), s.options);
    s.result = decodeResult(r, size);
    if (s.result.ok() && sink.total() > capacity) {
        s.result = failure(Status::tooSmall);
        s.result.outputBytes = sink.total();
    }
    return s.result;
}

Status Decoder::update(const void* in, size_t inSize, void* out, size_t outCapacity, size_t& consumed,
                       size_t& produced) {
    State& s = *state_;
    consumed = produced = 0;
    if ((!in && inSize) || (!out && outCapacity)) {
        s.endStream();
        return (s.result = failure(Status::invalidArgument, "a null buffer at a size above 0")).status;
    }
    if (s.ended) return Status::streamEnd;
    if (!s.push) {
        s.push.reset(new (std::nothrow) PushStream);
        const DecodeOptions options = s.options;
        if (!s.push ||
            !s.push->prepare(
                [options](RunEnvironment& env, ByteSource& src, ByteSink& sink) {
                    RunOutcome r;
                    DecodeLimits limits;
                    limits.memory = options.memoryLimit;
                    DecodeRunPtr run = startDecompression(env, src, r, options.verifyChecksum, limits);
                    if (!run) return r;
                    DecodeHooks hooks;
                    hooks.maxOutput = options.maxOutput;
                    return finishDecompression(*run, &sink, &hooks);
                },
                true) ||
            !s.push->start()) {
            s.endStream();
            return (s.result = failure(Status::noMemory)).status;
        }
    }
    return step(in, inSize, false, out, outCapacity, consumed, produced);
}

Status Decoder::finish(void* out, size_t outCapacity, size_t& produced) {
    State& s = *state_;
    size_t consumed = 0;
    produced = 0;
    if (!out && outCapacity) {
        s.endStream();
        return (s.result = failure(Status::invalidArgument, "a null buffer at a size above 0")).status;
    }
    if (s.ended) return Status::streamEnd;
    if (!s.push) {
        // Nothing was ever handed in: a file of no bytes is no compressed file.
        RunOutcome none;
        setReport(none, ERR_BAD_MAGIC, tableLine(ERR_BAD_MAGIC, RunSide::decompressing));
        s.result = resultOf(none, 0, 0);
        return s.result.status;
    }
    return step(nullptr, 0, true, out, outCapacity, consumed, produced);
}

Status Decoder::step(const void* in, size_t inSize, bool end, void* out, size_t outCapacity, size_t& consumed,
                     size_t& produced) {
    State& s = *state_;
    const PushStream::Step next = s.push->exchange(static_cast<const uint8_t*>(in), inSize, end,
                                                   static_cast<uint8_t*>(out), outCapacity, consumed, produced);
    if (next == PushStream::STEP_MORE) return (s.result = Result()).status;
    RunOutcome r = s.push->outcome();
    if (r.code == ERR_BAD_MAGIC && s.push->inputTaken() == 0)
        setReport(r, ERR_BAD_MAGIC, tableLine(ERR_BAD_MAGIC, RunSide::decompressing));
    if (r.code != 0) {
        s.endStream();
        return (s.result = resultOf(r, 0, 0)).status;
    }
    s.trailing = s.push->inputAfter(r.fileEnd);
    s.result = resultOf(r, r.fileEnd, r.outputBytes);
    s.result.trailingData = s.push->inputTaken() > r.fileEnd || consumed < inSize;
    s.push.reset();
    s.ended = true;
    return Status::streamEnd;
}

}  // namespace api
}  // namespace morvel
