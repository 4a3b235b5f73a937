// The public library calls, built on the same runs as the program.
//
// A file call owns everything the program's main owns for one run: the 1 MB work buffer
// and the run environment. The run's console hands every text to the caller's message
// callback; the run's progress hook is a trampoline that also turns a refusal from the
// caller (or a raised stop flag) into the run's interruption request, which the run checks
// right after every progress call. The Result's message is the run's own report, in the
// library's form: its sentences without the console's frame (run/run_messages.h).
#include "morvel/morvel.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "common/codes.h"
#include "common/constants.h"
#include "common/messages.h"
#include "api/api_internal.h"
#include "container/container.h"
#include "run/memory_codec.h"
#include "run/file_runs.h"
#include "run/run_messages.h"


namespace morvel {
namespace api {

// The public header spells its sizes out, since it includes nothing of the library's own.
static_assert(DICTIONARY_STEP == morvel::DICTIONARY_STEP && MAX_DICTIONARY == MAX_DICTIONARY_SIZE &&
                  DICTIONARY_UNIT == PIECE_SIZE,
              "the public sizes are the library's");

Status statusFromCode(int code) {
    switch (code) {
        case 0: return Status::ok;
        case ERR_OPEN_INPUT: return Status::openInput;
        case ERR_CREATE_OUTPUT: return Status::createOutput;
        case ERR_BAD_MAGIC:
        case ERR_BAD_VERSION: return Status::notCompressed;
        case ERR_DAMAGED_INPUT: return Status::damaged;
        case ERR_WRITE_OUTPUT: return Status::writeOutput;
        case ERR_NO_MEMORY: return Status::noMemory;
        case ERR_SAME_FILE: return Status::sameFile;
        case ERR_INPUT_CHANGED: return Status::inputChanged;
        case ERR_READ_INPUT: return Status::readInput;
        case ERR_INTERRUPTED: return Status::cancelled;
        case ERR_NAME_TOO_LONG: return Status::nameTooLong;
        case ERR_OUTPUT_CANNOT_SEEK: return Status::invalidArgument;
        case ERR_OUTPUT_LIMIT:
        case ERR_MEMORY_LIMIT:
        case ERR_HOLD_LIMIT: return Status::tooLarge;
        default: return Status::failed;
    }
}

uint32_t roundedDictionarySize(uint32_t dictionarySize) noexcept {
    // A ring that wraps must hold whole pieces: pieces start at multiples of 8192 bytes of
    // the input, and the redundancy check copies a whole piece into the ring.
    if (dictionarySize < DICTIONARY_UNIT) return DICTIONARY_UNIT;
    if (dictionarySize > MAX_DICTIONARY) return MAX_DICTIONARY;
    return dictionarySize - dictionarySize % DICTIONARY_UNIT;
}

std::string optionProblem(const EncodeOptions& o) {
    if (o.level > 4) return "level " + std::to_string(o.level) + " is out of range (0 to 4)";
    if (o.ultra && (o.ultraStrength < 1 || o.ultraStrength > 3))
        return "ultraStrength " + std::to_string(o.ultraStrength) + " is out of range (1 to 3)";
    return {};
}

CompressSettings settingsOf(const EncodeOptions& options) {
    CompressSettings s;
    s.methodLevel = uint32_t(options.level);
    s.dictionarySize = roundedDictionarySize(options.dictionarySize);
    s.analysisEnabled = options.filters;
    s.threads = options.threads;
    s.ultra = options.ultra;
    s.ultraStrength = options.ultraStrength;
    s.checksum = options.checksum;
    return s;
}

namespace {

// Everything one file call shares between its console sink, its progress trampoline and
// the code that builds the Result. Lives on the caller's stack for the call's length.
struct CallState {
    const RunCallbacks* callbacks = nullptr;
    std::exception_ptr callbackError;  // the first exception a callback threw
    volatile std::sig_atomic_t stop = 0;
    uint64_t done = 0;
};

// The caller's callbacks run inside the codec's loops, which hold C resources (open
// files, the container) that only an orderly return releases; so an exception is kept,
// the run is asked to stop, and the exception is rethrown once the run has cleaned up.
void keepCallbackError(CallState& s) {
    if (!s.callbackError) s.callbackError = std::current_exception();
    s.stop = 1;
}

void sinkWrite(void* user, const char* text, size_t length) {
    CallState& s = *static_cast<CallState*>(user);
    if (!s.callbacks->messages) return;
    try {
        s.callbacks->messages(std::string_view(text, length));
    } catch (...) {
        keepCallbackError(s);
    }
}

void progressTrampoline(void* user, uint64_t done, uint64_t total) {
    CallState& s = *static_cast<CallState*>(user);
    s.done = done;
    if (s.callbacks->progress) {
        try {
            if (!s.callbacks->progress(done, total)) s.stop = 1;
        } catch (...) {
            keepCallbackError(s);
        }
    }
    if (s.callbacks->stop && *s.callbacks->stop) s.stop = 1;
}

}  // namespace

Result resultOf(const RunOutcome& outcome, uint64_t inputBytes, uint64_t outputBytes) {
    Result r;
    r.status = statusFromCode(outcome.code);
    r.inputBytes = inputBytes;
    r.outputBytes = outputBytes;
    r.systemError = outcome.systemError;
    r.path = outcome.failedPath;
    if (!r.ok()) {
        // The run reports in both forms at once (run/run_messages.h); the library's is the
        // sentences alone, to which the path and the system's reason are added here.
        assert(outcome.message.empty() == outcome.reason.empty());
        r.message = outcome.reason;
        if (r.message.empty()) r.message = statusText(r.status);
        // "Can't open the file to compress: /tmp/in: No such file or directory"
        if (r.systemError != 0 || !r.path.empty()) {
            if (!r.message.empty() && r.message.back() == '.') r.message.pop_back();
            if (!r.path.empty()) r.message += ": " + r.path;
            if (r.systemError != 0) r.message += std::string(": ") + std::strerror(r.systemError);
        }
    }
    return r;
}

Result failure(Status status, std::string message) {
    Result r;
    r.status = status;
    r.message = message.empty() ? std::string(statusText(status)) : std::move(message);
    return r;
}

namespace {

// A file call's environment: console sink and progress trampoline wired to `state`.
struct FileCall {
    CallState state;
    std::unique_ptr<uint8_t[]> ioBuffer{new (std::nothrow) uint8_t[IO_BUFFER_SIZE]};
    RunEnvironment env;

    explicit FileCall(const RunCallbacks& callbacks) {
        state.callbacks = &callbacks;
        env.ioBuffer = ioBuffer.get();
        env.console.write = sinkWrite;
        env.console.user = &state;
        env.messages = env.console;
        env.interrupted = &state.stop;
        env.progress = progressTrampoline;
        env.progressUser = &state;
    }
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;

    Result finish(const RunOutcome& outcome, uint64_t inputBytes, uint64_t outputBytes) {
        if (state.callbackError) std::rethrow_exception(state.callbackError);
        return resultOf(outcome, inputBytes, outputBytes);
    }
};

RunOutcome outcomeOf(int code) {
    RunOutcome o;
    setReport(o, code, tableLine(code, RunSide::compressing));
    return o;
}

}  // namespace

namespace {

// The one table of texts, indexed by the status's value (the C codes).
const char* const STATUS_TEXTS[] = {
    "success",
    "the input cannot be opened",
    "the output cannot be created",
    "the input cannot be read",
    "the output cannot be written",
    "the input is not a Morvel compressed file",
    "the compressed data is damaged",
    "not enough memory",
    "the output is the input",
    "the input changed while it was compressed",
    "the run was stopped",
    "the name is too long to be stored",
    "an argument is out of range",
    "the run failed",
    "the decompressed data would pass the bound",
    "the output buffer is too small",
    "the end of the compressed file",
};
static_assert(sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0] == size_t(Status::streamEnd) + 1, "a text per status");

}  // namespace

const char* statusText(Status status) noexcept {
    const unsigned i = unsigned(status);
    return i < sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0] ? STATUS_TEXTS[i] : STATUS_TEXTS[int(Status::failed)];
}

uint64_t encodeBound(uint64_t size, const EncodeOptions&, size_t nameLength) noexcept {
    // Data that does not compress is stored, and a stored block costs a few bytes besides
    // its own; with analysis off it is LZ-coded as literals, a little over 8 bits a byte.
    // Every chunk of either stream adds its header. size / 32 covers both with room to spare
    // (measured: random data of 1 KB to 3 MB at every level grows by 1.66 % at most, with
    // analysis off; the fixed part, header aside, is under 100 bytes).
    const uint64_t slack = size / 32 + 256;
    const uint64_t header = uint64_t(HEADER_FIXED_BYTES) + nameLength + 1;
    if (size > UINT64_MAX - slack - header) return UINT64_MAX;
    return size + slack + header;
}

Result encodeFile(const std::string& input, const std::string& output, const EncodeOptions& options,
                  const RunCallbacks& callbacks) {
    const std::string problem = optionProblem(options);
    if (!problem.empty()) return failure(Status::invalidArgument, problem);
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY), 0, 0);
    const CompressSettings settings = settingsOf(options);
    InputFile in;
    openInput(in, input, false, &call.state.stop);
    OutputChoice out;
    out.path = output.c_str();
    const RunOutcome r = compressFile(call.env, in, out, settings);
    const bool wrote = r.code == 0 || r.code == ERR_INPUT_CHANGED;
    return call.finish(r, r.inputBytes, wrote ? r.outputBytes : 0);
}

Result decodeFile(const std::string& input, const std::string& output, const DecodeOptions& options,
                  const RunCallbacks& callbacks) {
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY), 0, 0);
    InputFile in;
    openInput(in, input, false, &call.state.stop);
    OutputChoice out;
    out.path = options.testOnly ? nullptr : output.c_str();
    DecodeLimits limits;
    limits.memory = options.memoryLimit;
    const RunOutcome r = decompressFile(call.env, in, out, options.verifyChecksum, options.threads, limits);
    return call.finish(r, r.inputBytes, r.code == 0 ? r.outputBytes : 0);
}

namespace {

// The caller's reader and writer as the runs' source and sink. A failure or an exception
// makes the run stop at its next check; the exception is rethrown by FileCall::finish.
class ReaderSource final : public ByteSource {
public:
    ReaderSource(const Reader& reader, CallState& state) : reader_(reader), state_(state) {}

private:
    size_t fill(uint8_t* data, size_t size) override {
        std::ptrdiff_t n = -1;
        try {
            n = reader_(data, size);
        } catch (...) {
            keepCallbackError(state_);
        }
        if (n < 0 || size_t(n) > size) {
            failed_ = true;
            return 0;
        }
        return size_t(n);
    }
    const Reader& reader_;
    CallState& state_;
};

class WriterSink final : public ByteSink {
public:
    WriterSink(const Writer& writer, CallState& state) : writer_(writer), state_(state) {}

private:
    bool put(const uint8_t* data, size_t size) override {
        try {
            return writer_(data, size);
        } catch (...) {
            keepCallbackError(state_);
            return false;
        }
    }
    const Writer& writer_;
    CallState& state_;
};

}  // namespace

Result encodeStream(const Reader& input, const Writer& output, const EncodeOptions& options,
                    std::string_view storedName, const RunCallbacks& callbacks) {
    const std::string problem = optionProblem(options);
    if (!problem.empty()) return failure(Status::invalidArgument, problem);
    if (!input || !output) return failure(Status::invalidArgument, "a reader and a writer are needed");
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY), 0, 0);
    // A checksum is refused by the run: a writer cannot seek back.
    CompressSettings settings = settingsOf(options);
    // The writer is the caller's, promised to be called on the calling thread; a pipeline
    // would call it from its coding thread.
    settings.threads = 1;
    settings.name.assign(storedName.data(), storedName.size());
    ReaderSource source(input, call.state);
    WriterSink sink(output, call.state);
    RunOutcome r = compressRun(call.env, source, sink, settings);
    if (r.code == ERR_INPUT_CHANGED) r.code = 0;  // a stream has no length to outgrow
    if (r.code == 0) sayCompressSummary(call.env.console, r);
    if (!r.message.empty()) say(call.env.messages, "%s", r.message.c_str());
    return call.finish(r, r.inputBytes, r.code == 0 ? r.outputBytes : 0);
}

Result decodeStream(const Reader& input, const Writer& output, const DecodeOptions& options,
                    const RunCallbacks& callbacks) {
    if (!input || (!output && !options.testOnly)) return failure(Status::invalidArgument);
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY), 0, 0);
    ReaderSource source(input, call.state);
    WriterSink sink(output, call.state);
    RunOutcome r;
    DecodeLimits limits;
    limits.memory = options.memoryLimit;
    DecodeRunPtr run = startDecompression(call.env, source, r, options.verifyChecksum, limits);
    DecodeHooks hooks;
    hooks.maxOutput = options.maxOutput;
    if (run) r = finishDecompression(*run, options.testOnly ? nullptr : &sink, &hooks);
    run.reset();
    if (r.code == 0) sayDecompressSummary(call.env.console, r);
    if (!r.message.empty()) say(call.env.messages, "%s", r.message.c_str());
    return call.finish(r, r.inputBytes, r.code == 0 ? r.outputBytes : 0);
}

Result encodeBuffer(const void* data, size_t size, std::vector<uint8_t>& out, const EncodeOptions& options,
                    std::string_view storedName) {
    out.clear();
    const std::string problem = optionProblem(options);
    if (!problem.empty()) return failure(Status::invalidArgument, problem);
    if (!data && size) return failure(Status::invalidArgument, "no data at a size above 0");
    CompressOptions o = settingsOf(options);
    o.name.assign(storedName.data(), storedName.size());
    const uint8_t* bytes = size ? static_cast<const uint8_t*>(data) : nullptr;
    const int code = compressBuffer(bytes, size, o, out);
    if (code != 0) {
        out.clear();
        return failure(statusFromCode(code));
    }
    Result r;
    r.inputBytes = size;
    r.outputBytes = out.size();
    return r;
}

Result decodeBuffer(const void* data, size_t size, std::vector<uint8_t>& out, uint64_t maxOutput) {
    DecodeOptions options;
    options.maxOutput = maxOutput;
    return decodeBufferWith(data, size, out, options);
}

namespace {

Status headerFrom(Container& c, int code, HeaderInfo& info) {
    if (code == 0) {
        const ContainerHeader& h = c.header;
        info.uncompressedSize = h.uncompressedSize;
        info.dictionarySize = h.dictionarySize;
        info.chunkUnit = h.chunkUnit;
        info.name = h.name;
        info.headerBytes = uint64_t(HEADER_FIXED_BYTES) + h.nameLength + 1;
        info.checksum = headerChecksum(h);
        info.hasChecksum = info.checksum != 0;
    }
    closeContainer(c);
    return statusFromCode(code);
}

}  // namespace

Status readFileHeader(const std::string& path, HeaderInfo& info) {
    Container c;
    const int code = openContainer(c, path.c_str());
    return headerFrom(c, code, info);
}

Status readBufferHeader(const void* data, size_t size, HeaderInfo& info) {
    if (size == 0) return Status::notCompressed;
    if (!data) return Status::invalidArgument;
    MemorySource source(static_cast<const uint8_t*>(data), size);
    Container c;
    const int code = attachContainer(c, source);
    return headerFrom(c, code, info);
}

const char* versionString() noexcept { return MORVEL_VERSION_STRING; }

}  // namespace api
}  // namespace morvel
