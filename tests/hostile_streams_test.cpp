// Compressed files built to cost a decoder without end: chunks that never end, a stream
// held without limit, a stated size far below what follows. Each runs as the real program,
// from a file and through a pipe, with the temporary files capped by the shell's file-size
// limit: every one must end in a few seconds with a clear error or a clean success, in
// bounded memory, and never by failing to write its temporary file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "datagen.h"
#include "morvel/morvel.h"
#include "morvel/morvel_c.h"
#include "run/memory_codec.h"
#include "test_util.h"

namespace {

using namespace morvel_test;

const std::string kProgram = MORVEL_PROGRAM;

Bytes header(uint64_t size) {
    Bytes h = {'q', 'v', 'z', 4, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) h.push_back(uint8_t(size >> (8 * i)));
    for (const uint8_t b : {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}) h.push_back(b);  // 64 KB window, unit 256, no name
    return h;
}

// A chunk with a length field (flag 0x80: RangeStream) and its payload.
void chunk(Bytes& b, uint8_t flag, const uint8_t* payload, uint32_t length) {
    b.push_back(flag);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(length >> (8 * i)));
    b.insert(b.end(), payload, payload + length);
}

// The chunks of a compressed file again, every one 1 byte long but the first RangeStream
// chunk (which the decoder needs six bytes of): all RangeStream chunks first, then the
// RawBitStream's. A file any decoder of the format restores.
Bytes oneByteChunks(const Bytes& file) {
    const size_t unit = size_t(file[24] | file[25] << 8) * 1024;
    size_t at = 29 + size_t(file[26] | file[27] << 8);
    Bytes out(file.begin(), file.begin() + long(at)), range, bits;
    while (at < file.size()) {
        const uint8_t flag = file[at++];
        size_t n = unit;
        if (!(flag & 0x40)) {
            n = size_t(file[at]) | size_t(file[at + 1]) << 8 | size_t(file[at + 2]) << 16 | size_t(file[at + 3]) << 24;
            at += 4;
        }
        Bytes& to = flag & 0x80 ? range : bits;
        to.insert(to.end(), file.begin() + long(at), file.begin() + long(at + n));
        at += n;
    }
    chunk(out, 0x80, range.data(), 6);
    for (size_t i = 6; i < range.size(); ++i) chunk(out, 0x80, &range[i], 1);
    for (size_t i = 0; i < bits.size(); ++i) chunk(out, 0x00, &bits[i], 1);
    return out;
}

int shell(const fs::path& dir, const std::string& command) {
    return morvel_test::shellWithProgram(dir, kProgram, command);
}

std::string text(const fs::path& p) { return morvel_test::readText(p); }

TEST(HostileStreams, EndInSecondsWithinTheirBounds) {
    ScratchDir dir;
    // The large files are put together by the shell from small pieces, so that the runs
    // are forked from a small process (a child's peak memory starts from its parent's).
    const Bytes data = morvel_datagen::random(1000000, 21);
    {
        Bytes fullChunk(1 + 262144, 0x00);  // a full RawBitStream chunk: flag 0x40 and 256 KB
        fullChunk[0] = 0x40;
        writeFile(dir / "full", fullChunk);
        Bytes pairs;  // 1-byte chunks of both streams, 1.2 MB of them
        const uint8_t byte = 0x55;
        for (int i = 0; i < 100000; ++i) {
            chunk(pairs, 0x80, &byte, 1);
            chunk(pairs, 0x00, &byte, 1);
        }
        writeFile(dir / "pairs", pairs);
        writeFile(dir / "empty.qvz", header(UINT64_MAX));
        writeFile(dir / "empty-sized.qvz", header(1));
        Bytes packed;
        ASSERT_EQ(morvel::compressBuffer(data.data(), data.size(), {}, packed), 0);
        const Bytes ones = oneByteChunks(packed);
        ASSERT_GT(ones.size(), 6000000u);
        writeFile(dir / "ones.qvz", ones);
    }
    // Stated size 1, then 100 MB of full RawBitStream chunks and no RangeStream chunk: a
    // reader in order would hold them all. The same with no stated size; and 100 MB of
    // 1-byte chunks of both streams after a stated size of 1. Empty chunks follow the
    // empty*.qvz headers (50 MB of them in the file; endless through the pipe).
    ASSERT_EQ(shell(dir.path, "n=0; while [ $n -lt 400 ]; do cat full; n=$((n+1)); done > chunks; "
                              "cat empty-sized.qvz chunks > bomb.qvz; cat empty.qvz chunks > unsized-bomb.qvz; "
                              "n=0; while [ $n -lt 84 ]; do cat pairs; n=$((n+1)); done > chunks; "
                              "cat empty-sized.qvz chunks > tiny.qvz; rm chunks"),
              0);

    const std::string DAMAGED = "Error:The compressed file is damaged.";
    const std::string HOLD = "Error:The stream needs more held for it than the hold limit";
    struct Case {
        const char* what;
        const char* file;
        bool endless;  // followed by zeros without end (empty RawBitStream chunks)
        std::string options;
        int exitCode;
        std::string message;      // in the log; empty: none expected
        std::string fileMessage;  // from a file, if another: it ends, and nothing is held
    };
    const Case cases[] = {
        {"spill bomb of stated size 1", "bomb.qvz", false, "", 2, DAMAGED, ""},
        {"spill bomb of no stated size", "unsized-bomb.qvz", false, "--hold-limit=32MiB", 2, HOLD, DAMAGED},
        {"100 MB of 1-byte chunks, stated size 1", "tiny.qvz", false, "", 2, DAMAGED, ""},
        {"endless empty chunks, no stated size", "empty.qvz", true, "", 2, HOLD, DAMAGED},
        {"endless empty chunks, stated size 1", "empty-sized.qvz", true, "", 2, DAMAGED, ""},
        {"a million 1-byte chunks", "ones.qvz", false, "", 0, "", ""},
    };
    // Temporary files of the run (and its output) at most 64 MB: a hold that spilled past
    // that would fail to write it, with its own message.
    const std::string capped = "ulimit -f 131072; ";
    // Under an emulator (the big-endian suite) every run takes many times as long; the
    // bound is on the work a stream can cause, so it scales with the machine's speed.
    const char* slowdown = std::getenv("MORVEL_TEST_SLOWDOWN");
    const double timeLimit = 20.0 * (slowdown && std::atof(slowdown) > 1 ? std::atof(slowdown) : 1.0);
    for (const Case& c : cases) {
        for (const bool pipe : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (pipe ? " through a pipe" : " from a file"));
            const std::string file = c.file;
            std::string command;
            if (pipe) {
                command = "cat " + file + (c.endless ? " /dev/zero" : "") + " 2>/dev/null | $M --quiet " + c.options +
                          " - out";
            } else {
                // An endless stream as a file: 50 MB of its zeros after the header.
                if (c.endless) {
                    ASSERT_EQ(shell(dir.path, "(cat " + file + "; head -c 52428800 /dev/zero) > file.qvz"), 0);
                }
                command = "$M --quiet " + c.options + " " + (c.endless ? std::string("file.qvz") : file) + " out";
            }
            const auto start = std::chrono::steady_clock::now();
            const int rc = shell(dir.path, capped + command + " > log 2>&1");
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::string log = text(dir / "log");
            EXPECT_EQ(rc, c.exitCode) << log;
            const std::string& message = !pipe && !c.fileMessage.empty() ? c.fileMessage : c.message;
            if (message.empty()) {
                EXPECT_EQ(log, "");
            } else {
                EXPECT_NE(log.find(message), std::string::npos) << log;
            }
            EXPECT_EQ(log.find("temporary file"), std::string::npos) << log;
            EXPECT_LT(seconds, timeLimit);
            if (c.exitCode == 0) {
                EXPECT_TRUE(readFile(dir / "out") == data);
            }
            fs::remove(dir / "out");
        }
    }
    // The largest of the runs above (and of the commands around them): the window of 64 KB,
    // the chunk buffers and at most 64 MB of held chunks in memory.
    struct rusage usage;
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KB";
}

// --memlimit refuses a file whose window and buffers need more, before anything is
// allocated and with the size it needs; both limits take bytes or KiB, MiB, GiB.
TEST(HostileStreams, MemoryAndHoldLimits) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::text(200000, 22);
    writeFile(dir / "in", data);
    ASSERT_EQ(shell(dir.path, "$M --quiet in in.qvz"), 0);
    // The window of 200,000 bytes and 5 more, and two chunk buffers: as long as the file at
    // most, or of a full chunk (256 KB) when it is read through a pipe.
    const uint64_t fromFile = 200005 + 2 * readFile(dir / "in.qvz").size(), fromPipe = 200005 + 2 * 262144;
    auto refused = [](uint64_t needed, uint64_t limit) {
        return " Error:Decompressing this file needs " + std::to_string(needed) +
               " bytes of memory, more than the limit of " + std::to_string(limit) + " bytes.\n";
    };
    struct Case {
        std::string options;
        bool pipe;
        int exitCode;
        std::string log;
    } cases[] = {
        {"--memlimit=" + std::to_string(fromFile), false, 0, ""},
        {"--memlimit=" + std::to_string(fromFile - 1), false, 2, refused(fromFile, fromFile - 1)},
        {"--memlimit=" + std::to_string(fromPipe), true, 0, ""},
        {"--memlimit=" + std::to_string(fromPipe - 1), true, 2, refused(fromPipe, fromPipe - 1)},
        {"--memlimit=1KiB", false, 2, refused(fromFile, 1024)},
        {"--memlimit=1MiB --hold-limit=1GiB", true, 0, ""},
        {"--memlimit=1MB", false, 1, " Bad use of option '--memlimit': '--memlimit=1MB'\n"},
        {"--hold-limit=", false, 1, " Bad use of option '--hold-limit': '--hold-limit='\n"},
        {"--memlimit=18446744073709551616", false, 1,
         " Bad use of option '--memlimit': '--memlimit=18446744073709551616'\n"},
        {"--hold-limit=17179869184GiB", false, 1, " Bad use of option '--hold-limit': '--hold-limit=17179869184GiB'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + (c.pipe ? " through a pipe" : ""));
        const std::string command = c.pipe ? "cat in.qvz | $M --quiet " + c.options + " -t -"
                                           : "$M --quiet " + c.options + " -t in.qvz";
        EXPECT_EQ(shell(dir.path, command + " > log 2>&1"), c.exitCode) << text(dir / "log");
        const std::string log = text(dir / "log");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.exitCode == 0) {
            EXPECT_EQ(log, "");
        }
    }
    // The library's decode option is the same limit.
    morvel::api::DecodeOptions options;
    options.testOnly = true;
    options.memoryLimit = fromFile - 1;
    const morvel::api::Result r = morvel::api::decodeFile((dir / "in.qvz").string(), "", options);
    EXPECT_EQ(r.status, morvel::api::Status::tooLarge);
    EXPECT_NE(r.message.find(refused(fromFile, fromFile - 1).substr(8, 60)), std::string::npos) << r.message;
    options.memoryLimit = fromFile;
    EXPECT_TRUE(morvel::api::decodeFile((dir / "in.qvz").string(), "", options));
}

// The C calls and both decoder objects take the same limit: each is refused one byte below
// what the file needs, read whole (known length) or in order (stream, push), and restores it
// at exactly that need. A caller struct from before the field keeps no limit.
TEST(HostileStreams, MemoryLimitInTheCCallsAndTheObjects) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::text(200000, 22);
    Bytes packed;
    ASSERT_TRUE(morvel::api::encodeBuffer(data.data(), data.size(), packed));
    writeFile(dir / "in.qvz", packed);
    const uint64_t whole = 200005 + 2 * packed.size(), inOrder = 200005 + 2 * 262144;
    const std::string file = (dir / "in.qvz").string();

    struct Reading {
        const Bytes* bytes;
        size_t at;
    };
    const morvel_read_fn reader = [](void* user, void* out, size_t size) -> ptrdiff_t {
        Reading& r = *static_cast<Reading*>(user);
        const size_t n = std::min(size, r.bytes->size() - r.at);
        std::memcpy(out, r.bytes->data() + r.at, n);
        r.at += n;
        return ptrdiff_t(n);
    };
    const morvel_write_fn writer = [](void*, const void*, size_t) { return 1; };
    // Each call returns its status and the bytes it restored.
    struct Call {
        const char* what;
        uint64_t needed;
        std::function<int(const morvel_decode_options&, uint64_t&)> run;
    } calls[] = {
        {"morvel_decode_file_ex", whole,
         [&](const morvel_decode_options& o, uint64_t& n) {
             morvel_decode_options t = o;
             t.test_only = 1;
             return morvel_decode_file_ex(file.c_str(), nullptr, &t, nullptr, nullptr, &n);
         }},
        {"morvel_decode_stream_ex", inOrder,
         [&](const morvel_decode_options& o, uint64_t& n) {
             Reading r{&packed, 0};
             return morvel_decode_stream_ex(reader, &r, writer, nullptr, &o, &n);
         }},
        {"morvel_decoder_decode", whole,
         [&](const morvel_decode_options& o, uint64_t& n) {
             morvel_decoder* d = nullptr;
             if (morvel_decoder_create(&d, &o) != MORVEL_OK) return -1;
             Bytes out(data.size());
             size_t size = 0;
             const int st = morvel_decoder_decode(d, packed.data(), packed.size(), out.data(), out.size(), &size, nullptr);
             morvel_decoder_free(d);
             n = size;
             return st;
         }},
        {"morvel_decoder_update", inOrder,
         [&](const morvel_decode_options& o, uint64_t& n) {
             morvel_decoder* d = nullptr;
             if (morvel_decoder_create(&d, &o) != MORVEL_OK) return -1;
             Bytes out(65536);
             size_t at = 0, consumed = 0, produced = 0;
             int st = MORVEL_OK;
             n = 0;
             while (st == MORVEL_OK && at < packed.size()) {
                 st = morvel_decoder_update(d, packed.data() + at, packed.size() - at, out.data(), out.size(),
                                            &consumed, &produced);
                 at += consumed;
                 n += produced;
             }
             while (st == MORVEL_OK) {
                 st = morvel_decoder_finish(d, out.data(), out.size(), &produced);
                 n += produced;
             }
             if (st == MORVEL_TOO_LARGE) {
                 EXPECT_NE(std::string(morvel_decoder_message(d)).find("bytes of memory"), std::string::npos);
             }
             morvel_decoder_free(d);
             return st == MORVEL_STREAM_END ? MORVEL_OK : st;
         }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        morvel_decode_options o;
        morvel_decode_options_init(&o);
        o.memory_limit = c.needed - 1;
        uint64_t restored = 0;
        EXPECT_EQ(c.run(o, restored), MORVEL_TOO_LARGE);
        o.memory_limit = c.needed;
        restored = 0;
        EXPECT_EQ(c.run(o, restored), MORVEL_OK);
        EXPECT_EQ(restored, data.size());
        // Compiled before the field: the limit below is past the struct and not read.
        o.memory_limit = 1;
        o.struct_size = offsetof(morvel_decode_options, memory_limit);
        EXPECT_EQ(c.run(o, restored), MORVEL_OK);
    }
}

}  // namespace
