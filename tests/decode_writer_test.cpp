// Decompression with the writer thread: each block is undone (x86), summed and written on a
// second thread while the next one decodes. Whatever the file, the outcome must be the one
// of the single-threaded run: the same bytes written, the same code and message, also when
// the damage or the failing write comes after good blocks, and no thread left behind.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/block_types.h"
#include "common/byte_io.h"
#include "container/container.h"
#include "fixtures/datagen.h"
#include "run/codec_run.h"
#include "run/memory_codec.h"
#include "test_util.h"

namespace {

using morvel_test::Bytes;
using morvel_test::threadsOfProcess;
using morvel_test::threadsOfProcessSettledTo;

// Memory that refuses every write once `limit` bytes have been taken.
class LimitedSink final : public morvel::ByteSink {
public:
    explicit LimitedSink(size_t limit) : limit_(limit) {}
    Bytes bytes;

private:
    bool put(const uint8_t* data, size_t size) override {
        if (bytes.size() + size > limit_) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    size_t limit_;
};

struct Decoded {
    morvel::RunOutcome outcome;
    Bytes written;
    std::vector<uint32_t> types;
};

Decoded decode(const Bytes& file, uint32_t threads, size_t sinkLimit = SIZE_MAX) {
    Decoded d;
    std::unique_ptr<uint8_t[]> io(new uint8_t[morvel::IO_BUFFER_SIZE]);
    morvel::RunEnvironment env;
    env.ioBuffer = io.get();
    morvel::MemorySource source(file.data(), file.size());
    morvel::DecodeRunPtr run = morvel::startDecompression(env, source, d.outcome);
    if (!run) return d;
    morvel::DecodeHooks hooks;
    hooks.user = &d.types;
    hooks.onBlock = [](void* user, uint32_t type, uint64_t, uint32_t) {
        static_cast<std::vector<uint32_t>*>(user)->push_back(type);
    };
    LimitedSink sink(sinkLimit);
    d.outcome = morvel::finishDecompression(*run, &sink, &hooks, threads);
    d.written = sink.bytes;
    return d;
}

// Several megabytes of every kind of block, x86 ones among them, with a checksum.
const Bytes& plain() {
    static const Bytes bytes = morvel_datagen::mixed(4200000, 21);
    return bytes;
}

const Bytes& packed() {
    static const Bytes file = [] {
        morvel::CompressOptions options;
        options.checksum = true;
        Bytes out;
        EXPECT_EQ(morvel::compressBuffer(plain().data(), plain().size(), options, out), 0);
        return out;
    }();
    return file;
}

TEST(DecodeWriter, SameOutcomeAsOneThread) {
    if (morvel::decompressionThreads(0) < 2) GTEST_SKIP() << "one processor: no writer thread";
    Bytes lateDamage = packed();
    lateDamage[lateDamage.size() * 9 / 10] ^= 0x10;
    Bytes badSum = packed();
    badSum[morvel::HEADER_CHECKSUM_OFFSET] ^= 1;
    Bytes cut(packed().begin(), packed().begin() + packed().size() * 3 / 4);
    struct Case {
        const char* what;
        const Bytes& file;
        int code;
    } cases[] = {
        {"intact", packed(), 0},
        {"damage after good blocks", lateDamage, morvel::ERR_DAMAGED_INPUT},
        {"checksum that does not match", badSum, morvel::ERR_DAMAGED_INPUT},
        {"file cut short", cut, morvel::ERR_DAMAGED_INPUT},
    };
    const size_t before = threadsOfProcess();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded one = decode(c.file, 1);
        const Decoded two = decode(c.file, 2);
        EXPECT_EQ(one.outcome.code, c.code);
        EXPECT_EQ(two.outcome.code, one.outcome.code);
        EXPECT_EQ(two.outcome.message, one.outcome.message);
        EXPECT_EQ(two.outcome.outputBytes, one.outcome.outputBytes);
        EXPECT_EQ(two.written, one.written);
        EXPECT_EQ(two.types, one.types);
        EXPECT_EQ(threadsOfProcessSettledTo(before), before);
    }
    EXPECT_EQ(decode(packed(), 2).written, plain());
    // The undo on the writer thread is exercised.
    const std::vector<uint32_t> types = decode(packed(), 2).types;
    EXPECT_NE(std::find(types.begin(), types.end(), uint32_t(morvel::BLOCK_X86)), types.end());
}

// An output that fails (a full disk) after some blocks stops the run with the write error.
TEST(DecodeWriter, FailingOutputStopsTheRun) {
    const size_t before = threadsOfProcess();
    for (uint32_t threads : {1u, 2u}) {
        for (size_t limit : {size_t(0), size_t(1) << 20, plain().size() - 1}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(limit) + " bytes");
            const Decoded d = decode(packed(), threads, limit);
            EXPECT_EQ(d.outcome.code, morvel::ERR_WRITE_OUTPUT);
            EXPECT_EQ(d.outcome.message, "\n Error:Can't write the output file.\n");
            EXPECT_LE(d.written.size(), limit);
            EXPECT_EQ(Bytes(plain().begin(), plain().begin() + d.written.size()), d.written);
            EXPECT_EQ(threadsOfProcessSettledTo(before), before);
        }
    }
}

}  // namespace
