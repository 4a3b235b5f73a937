// The public library calls, built on the same runs as the program.
//
// A file call owns everything the program's main owns for one run: the 1 MB work buffer
// and the run environment. The run's console hands every text to the caller's message
// callback; the run's progress hook is a trampoline that also turns a refusal from the
// caller (or a raised stop flag) into the run's interruption request, which the run checks
// right after every progress call. The Result's message is the run's own error text.
#include "morvel/morvel.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "common/codes.h"
#include "common/constants.h"
#include "container/container.h"
#include "run/memory_codec.h"
#include "run/runs.h"

#ifndef MORVEL_VERSION_STRING
#error "MORVEL_VERSION_STRING must be defined by the build"
#endif

namespace morvel {
namespace api {

// The public header spells its sizes out, since it includes nothing of the library's own.
static_assert(DICTIONARY_STEP == morvel::DICTIONARY_STEP && MAX_DICTIONARY == MAX_DICTIONARY_SIZE &&
                  DICTIONARY_UNIT == PIECE_SIZE,
              "the public sizes are the library's");

namespace {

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
        case ERR_OUTPUT_LIMIT: return Status::tooLarge;
        default: return Status::failed;
    }
}

// The segmenter cuts the input into pieces at multiples of 8192 bytes and the redundancy
// check copies a whole piece into the ring, so a ring that wraps must hold whole pieces.
bool validOptions(const EncodeOptions& o) {
    return o.level <= 4 && (!o.ultra || (o.ultraStrength >= 1 && o.ultraStrength <= 3)) &&
           o.dictionarySize >= DICTIONARY_UNIT && o.dictionarySize <= MAX_DICTIONARY &&
           o.dictionarySize % DICTIONARY_UNIT == 0;
}

// The run's settings for the library's options; callers add what is theirs (name, threads).
CompressSettings settingsOf(const EncodeOptions& options) {
    CompressSettings s;
    s.methodLevel = uint32_t(options.level);
    s.dictionarySize = options.dictionarySize;
    s.analysisEnabled = options.filters;
    s.threads = options.threads;
    s.ultra = options.ultra;
    s.ultraStrength = options.ultraStrength;
    s.checksum = options.checksum;
    return s;
}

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

// The run's error lines without their leading blanks and line breaks, one per line.
std::string tidyLines(const std::string& text) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        size_t b = i, e = end;
        while (b < e && (text[b] == ' ' || text[b] == '\r' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\r' || text[e - 1] == '\t')) --e;
        if (e > b) {
            if (!result.empty()) result += '\n';
            result.append(text, b, e - b);
        }
        i = end + 1;
    }
    return result;
}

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
        Result r;
        r.status = statusFromCode(outcome.code);
        r.inputBytes = inputBytes;
        r.outputBytes = outputBytes;
        if (!r.ok()) {
            r.message = tidyLines(outcome.message);
            if (r.message.empty()) r.message = statusText(r.status);
        }
        return r;
    }
};

RunOutcome outcomeOf(int code, const char* message) {
    RunOutcome o;
    o.code = code;
    o.message = message;
    return o;
}

Result failure(Status status) {
    Result r;
    r.status = status;
    r.message = statusText(status);
    return r;
}

}  // namespace

const char* statusText(Status status) noexcept {
    switch (status) {
        case Status::ok: return "success";
        case Status::openInput: return "the input cannot be opened";
        case Status::createOutput: return "the output cannot be created";
        case Status::readInput: return "the input cannot be read";
        case Status::writeOutput: return "the output cannot be written";
        case Status::notCompressed: return "the input is not a Morvel compressed file";
        case Status::damaged: return "the compressed data is damaged";
        case Status::noMemory: return "not enough memory";
        case Status::sameFile: return "the output is the input";
        case Status::inputChanged: return "the input changed while it was compressed";
        case Status::cancelled: return "the run was stopped";
        case Status::nameTooLong: return "the name is too long to be stored";
        case Status::invalidArgument: return "an option is out of range";
        case Status::tooLarge: return "the decompressed data would pass the bound";
        case Status::failed: break;
    }
    return "the run failed";
}

Result encodeFile(const std::string& input, const std::string& output, const EncodeOptions& options,
                  const RunCallbacks& callbacks) {
    if (!validOptions(options)) return failure(Status::invalidArgument);
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY, " Error:Not enough memory.\n"), 0, 0);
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
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY, " Error:Not enough memory.\n"), 0, 0);
    InputFile in;
    openInput(in, input, false, &call.state.stop);
    OutputChoice out;
    out.path = options.testOnly ? nullptr : output.c_str();
    const RunOutcome r = decompressFile(call.env, in, out, options.verifyChecksum, options.threads);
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
    if (!validOptions(options) || !input || !output) return failure(Status::invalidArgument);
    FileCall call(callbacks);
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY, " Error:Not enough memory.\n"), 0, 0);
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
    if (!call.ioBuffer) return call.finish(outcomeOf(ERR_NO_MEMORY, " Error:Not enough memory.\n"), 0, 0);
    ReaderSource source(input, call.state);
    WriterSink sink(output, call.state);
    RunOutcome r;
    DecodeRunPtr run = startDecompression(call.env, source, r, options.verifyChecksum);
    if (run) r = finishDecompression(*run, options.testOnly ? nullptr : &sink);
    run.reset();
    if (r.code == 0) sayDecompressSummary(call.env.console, r);
    if (!r.message.empty()) say(call.env.messages, "%s", r.message.c_str());
    return call.finish(r, r.inputBytes, r.code == 0 ? r.outputBytes : 0);
}

Result encodeBuffer(const void* data, size_t size, std::vector<uint8_t>& out, const EncodeOptions& options,
                    std::string_view storedName) {
    out.clear();
    if (!validOptions(options) || (!data && size)) return failure(Status::invalidArgument);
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
    out.clear();
    if (!data && size) return failure(Status::invalidArgument);
    const int code = decompressBuffer(static_cast<const uint8_t*>(data), size, out, nullptr, maxOutput);
    if (code != 0) return failure(statusFromCode(code));
    Result r;
    r.inputBytes = size;
    r.outputBytes = out.size();
    return r;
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
