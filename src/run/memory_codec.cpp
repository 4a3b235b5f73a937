/*
 * Runs the codec between a byte source and a vector by lending each run a heap work buffer and a
 * sink that appends to the caller's vector. The buffer calls wrap their bytes in a memory source
 * and pass it to the source calls, which clear the vector first and again on failure, so an error
 * never leaves partial output.
 */
#include "run/memory_codec.h"

#include <memory>
#include <new>

namespace morvel {

namespace {

// Allocation does not throw: on failure `bytes` is null, so callers test it before lending the
// pointer to a run.
struct WorkBuffer {
    explicit WorkBuffer(size_t size = IO_BUFFER_SIZE) : bytes(new (std::nothrow) uint8_t[size]) {}
    std::unique_ptr<uint8_t[]> bytes;
};

}  // namespace

int compressBuffer(const uint8_t* data, size_t size, const CompressOptions& options, std::vector<uint8_t>& out) {
    MemorySource source(data, size);
    return compressSource(source, options, out);
}

int compressSource(ByteSource& source, const CompressOptions& options, std::vector<uint8_t>& out) {
    out.clear();
    // A compression reads no more than a known length: a small input needs no 1 MB buffer,
    // whose allocation and page faults cost more than the coding of a few bytes.
    const uint64_t length = source.length();
    // The extra byte keeps an empty source from asking for a zero-length array: length 0 allocates
    // 1 byte, length 5 allocates 6.
    WorkBuffer io(length < IO_BUFFER_SIZE ? size_t(length) + 1 : IO_BUFFER_SIZE);
    if (!io.bytes) return ERR_NO_MEMORY;
    RunEnvironment env;
    env.ioBuffer = io.bytes.get();
    VectorSink sink(out);
    const RunOutcome r = compressRun(env, source, sink, options);
    if (r.code != 0) out.clear();
    // A memory sink fails only when it cannot grow.
    return r.code == ERR_WRITE_OUTPUT ? ERR_NO_MEMORY : r.code;
}

int decompressSource(ByteSource& source, std::vector<uint8_t>& out, const BlockObserver* observer,
                     uint64_t maxOutput, uint32_t threads) {
    out.clear();
    WorkBuffer io;
    if (!io.bytes) return ERR_NO_MEMORY;
    RunEnvironment env;
    env.ioBuffer = io.bytes.get();
    RunOutcome r;
    DecodeRunPtr run = startDecompression(env, source, r);
    // Without a run, `r` already holds the refusal code and decoding is skipped.
    if (run) {
        DecodeHooks hooks;
        if (observer) {
            hooks.onBlock = observer->onBlock;
            hooks.user = observer->user;
        }
        hooks.maxOutput = maxOutput;
        VectorSink sink(out);
        r = finishDecompression(*run, &sink, &hooks, threads);
        if (r.code == ERR_WRITE_OUTPUT && sink.failed()) r.code = ERR_NO_MEMORY;
    }
    if (r.code != 0) out.clear();
    return r.code;
}

int decompressBuffer(const uint8_t* data, size_t size, std::vector<uint8_t>& out, const BlockObserver* observer,
                     uint64_t maxOutput) {
    // Answered before `data` is used, so it may be null here.
    if (size == 0) {
        out.clear();
        return ERR_BAD_MAGIC;
    }
    MemorySource source(data, size);
    return decompressSource(source, out, observer, maxOutput);
}

}  // namespace morvel
