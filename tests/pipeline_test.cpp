// The threaded compression pipeline: the bytes must be those of the single-threaded coder
// for every thread count, level, filter setting and window, and a pipeline that stops
// early (its output failed, or the run gave up) must end all its threads.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "blocks/encode_pipeline.h"
#include "blocks/block_dispatch.h"
#include "common/block_types.h"
#include "common/constants.h"
#include "fixtures/datagen.h"
#include "morvel/morvel.h"
#include "memory_streams.h"
#include "blocks/block_codec.h"
#include "run/memory_codec.h"
#include "test_util.h"

namespace {

using morvel_test::Bytes;
using morvel_test::threadsOfProcess;
using morvel_test::threadsOfProcessSettledTo;

// Over four buffers of every kind the segmenter tells apart, with repeats the redundancy
// check finds, so that every slot of a pipeline is used more than once.
Bytes mixedInput() { return morvel_datagen::mixed(4200000, 13); }

const Bytes& input() {
    static const Bytes bytes = mixedInput();
    return bytes;
}

Bytes compress(uint32_t level, bool filters, uint32_t window, uint32_t threads) {
    morvel::CompressOptions options;
    options.methodLevel = level;
    options.analysisEnabled = filters;
    options.dictionarySize = window;
    options.threads = threads;
    options.name = "mixed";
    Bytes out;
    EXPECT_EQ(morvel::compressBuffer(input().data(), input().size(), options, out), 0);
    return out;
}

struct ThreadsCase {
    uint32_t level;
    bool filters;
    uint32_t window;
};
void PrintTo(const ThreadsCase& c, std::ostream* os) {
    *os << "level " << c.level << (c.filters ? "" : " -fo") << " window " << c.window;
}

// 256 KB wraps the ring many times over the input.
const ThreadsCase THREADS_CASES[] = {{0, true, 1u << 26}, {1, true, 1u << 26}, {2, true, 1u << 26},
                                     {3, true, 1u << 26}, {4, true, 1u << 26}, {1, false, 1u << 26},
                                     {1, true, 262144},   {4, true, 262144}};

class PipelineThreads : public testing::TestWithParam<ThreadsCase> {};

TEST_P(PipelineThreads, SameBytesForEveryThreadCount) {
    const ThreadsCase& c = GetParam();
    const Bytes single = compress(c.level, c.filters, c.window, 1);
    ASSERT_FALSE(single.empty());
    for (uint32_t threads : {2u, 3u}) EXPECT_EQ(compress(c.level, c.filters, c.window, threads), single);
    // The fixture must reach every kind of block the segmenter writes.
    std::set<uint32_t> kinds;
    morvel::BlockObserver observer;
    observer.onBlock = [](void* user, uint32_t type, uint64_t, uint32_t) {
        static_cast<std::set<uint32_t>*>(user)->insert(type >= morvel::BLOCK_DELTA_FIRST ? morvel::BLOCK_DELTA_FIRST : type);
    };
    observer.user = &kinds;
    Bytes back;
    ASSERT_EQ(morvel::decompressBuffer(single.data(), single.size(), back, &observer), 0);
    EXPECT_EQ(back, input());
    if (c.filters) {
        for (uint32_t kind : {uint32_t(morvel::BLOCK_LZ), uint32_t(morvel::BLOCK_X86), uint32_t(morvel::BLOCK_STORED),
                              morvel::BLOCK_DELTA_FIRST})
            EXPECT_TRUE(kinds.count(kind)) << "no block of type " << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineThreads, testing::ValuesIn(THREADS_CASES),
                         [](const testing::TestParamInfo<ThreadsCase>& c) {
                             return "m" + std::to_string(c.param.level) + (c.param.filters ? "" : "_fo") +
                                    "_window" + std::to_string(c.param.window);
                         });

TEST(Pipeline, ThreadCountsStayWithinTheCores) {
    const uint32_t cores = morvel::availableCores();
    EXPECT_GE(cores, 1u);
    EXPECT_EQ(morvel::compressionThreads(1), 1u);
    EXPECT_EQ(morvel::compressionThreads(2), 2u);
    EXPECT_LE(morvel::compressionThreads(0), cores);
    EXPECT_LE(morvel::compressionThreads(64), 3u);
}

// A context set up for encoding into memory, as a run sets it up.
struct EncodingContext {
    morvel_test::MemoryStreams streams;
    std::unique_ptr<morvel::CodecContext> ctx{new morvel::CodecContext};
    explicit EncodingContext(uint32_t level) {
        morvel::createContext(*ctx);
        ctx->coder.writeRangeChunk = morvel_test::MemoryStreams::putRange;
        ctx->coder.writeBitChunk = morvel_test::MemoryStreams::putBits;
        ctx->coder.chunkStore = &streams;
        EXPECT_TRUE(morvel::setUp(*ctx, morvel::MODE_ENCODE, 262144, level, 1u << 24, true));
    }
    ~EncodingContext() { morvel::destroyContext(*ctx); }
};

TEST(Pipeline, StopsWhenTheOutputFailsAndLeavesNoThread) {
    const size_t before = threadsOfProcess();
    for (uint32_t threads : {2u, 3u}) {
        EncodingContext e(1);
        int calls = 0;
        morvel::PipelineHooks hooks;
        hooks.outputFailed = [](void* user) { return ++*static_cast<int*>(user) >= 2; };
        hooks.user = &calls;
        auto pipeline = morvel::EncodePipeline::start(*e.ctx, threads, hooks);
        ASSERT_TRUE(pipeline);
        int status = morvel::PIPELINE_OK;
        size_t offset = 0;
        // The submission after the second coded buffer at the latest sees the failure.
        for (int i = 0; i < 8 && status == morvel::PIPELINE_OK; ++i, offset = (offset + morvel::IO_BUFFER_SIZE) % 3000000)
            status = pipeline->submit(input().data() + offset, morvel::IO_BUFFER_SIZE);
        if (status == morvel::PIPELINE_OK) status = pipeline->finish();
        EXPECT_EQ(status, morvel::PIPELINE_OUTPUT_FAILED);
        EXPECT_EQ(calls, 2);
        pipeline.reset();
        EXPECT_EQ(threadsOfProcessSettledTo(before), before);
    }
}

TEST(Pipeline, DroppedMidRunEndsItsThreadsAndTheContextIsUsableAgain) {
    const size_t before = threadsOfProcess();
    for (uint32_t threads : {2u, 3u}) {
        EncodingContext e(4);
        auto pipeline = morvel::EncodePipeline::start(*e.ctx, threads, {});
        ASSERT_TRUE(pipeline);
        EXPECT_GT(threadsOfProcess(), before);
        ASSERT_EQ(pipeline->submit(input().data(), morvel::IO_BUFFER_SIZE), morvel::PIPELINE_OK);
        ASSERT_EQ(pipeline->submit(input().data() + morvel::IO_BUFFER_SIZE, morvel::IO_BUFFER_SIZE),
                  morvel::PIPELINE_OK);
        const auto start = std::chrono::steady_clock::now();
        pipeline.reset();
        // At most the buffers in hand are finished: well under the time of a whole run.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(threadsOfProcessSettledTo(before), before);
        EXPECT_EQ(e.ctx->packetLog, nullptr);
    }
}

// The same through the library's file call: a run that is cancelled, whose callback throws
// or whose output fails ends with its threads gone and no output left behind.
TEST(Pipeline, StoppedFileRunsLeaveNoThread) {
    morvel_test::ScratchDir dir;
    const std::string in = (dir / "in.bin").string(), out = (dir / "out.qvz").string();
    morvel_test::writeFile(in, Bytes(input().begin(), input().begin() + 3 * morvel::IO_BUFFER_SIZE + 7));
    const size_t before = threadsOfProcess();
    morvel::api::EncodeOptions options;
    options.threads = 3;

    morvel::api::RunCallbacks cancelling;
    cancelling.progress = [](uint64_t done, uint64_t) { return done < 2 * morvel::IO_BUFFER_SIZE; };
    EXPECT_EQ(morvel::api::encodeFile(in, out, options, cancelling).status, morvel::api::Status::cancelled);
    EXPECT_EQ(threadsOfProcessSettledTo(before), before);
    EXPECT_FALSE(std::filesystem::exists(out));

    morvel::api::RunCallbacks throwing;
    throwing.progress = [](uint64_t, uint64_t) -> bool { throw std::runtime_error("stop"); };
    EXPECT_THROW(morvel::api::encodeFile(in, out, options, throwing), std::runtime_error);
    EXPECT_EQ(threadsOfProcessSettledTo(before), before);
    EXPECT_FALSE(std::filesystem::exists(out));

    // The chunks are written on the coding thread; the failure still reaches the caller.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(morvel::api::encodeFile(in, "/dev/full", options, {}).status, morvel::api::Status::writeOutput);
        EXPECT_EQ(threadsOfProcessSettledTo(before), before);
    }
}

// A stream call's reader and writer are the caller's and stay on the calling thread.
TEST(Pipeline, StreamWriterIsCalledOnTheCallingThread) {
    const Bytes& data = input();
    size_t at = 0;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    morvel::api::Reader reader = [&](void* out, size_t size) -> std::ptrdiff_t {
        elsewhere |= std::this_thread::get_id() != caller;
        const size_t n = std::min(size, data.size() - at);
        std::memcpy(out, data.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    Bytes written;
    morvel::api::Writer writer = [&](const void* p, size_t size) {
        elsewhere |= std::this_thread::get_id() != caller;
        written.insert(written.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
        return true;
    };
    morvel::api::EncodeOptions options;
    options.threads = 3;
    ASSERT_TRUE(morvel::api::encodeStream(reader, writer, options).ok());
    EXPECT_FALSE(elsewhere);
    EXPECT_GT(written.size(), 1000u);
}

}  // namespace
