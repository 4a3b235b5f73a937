// Encoder and Decoder objects: a reused encoder, a pushed stream (in pieces of every size)
// and the callback stream write the one-shot call's bytes; the push decoder takes any split
// of its input and says where the file ended; caller buffers report the size they need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/block_codec.h"
#include "container/trailer.h"
#include "datagen.h"
#include "lz/lz_engine.h"
#include "morvel/morvel.h"
#include "morvel/morvel_c.h"
#include "run/codec_run.h"
#include "test_util.h"

namespace {

namespace mv = morvel::api;
namespace datagen = morvel_datagen;
using morvel_test::Bytes;
using morvel_test::readFile;
using morvel_test::ScratchDir;
using morvel_test::writeFile;

mv::EncodeOptions options(unsigned level, uint32_t window, bool filters = true, unsigned threads = 0) {
    mv::EncodeOptions o;
    o.level = level;
    o.dictionarySize = window;
    o.filters = filters;
    o.threads = threads;
    return o;
}

Bytes oneShot(const Bytes& data, const mv::EncodeOptions& o, const std::string& name = "") {
    Bytes out;
    const mv::Result r = mv::encodeBuffer(data.data(), data.size(), out, o, name);
    EXPECT_TRUE(r.ok()) << r.message;
    return out;
}

// Pushes `data` in pieces of `step` bytes, taking the output through a buffer of `room`.
Bytes pushed(mv::Encoder& e, const Bytes& data, size_t step, size_t room = 65536) {
    Bytes out, buffer(room);
    size_t at = 0;
    while (at < data.size()) {
        const size_t n = std::min(step, data.size() - at);
        size_t used = 0;
        while (used < n) {
            size_t consumed = 0, produced = 0;
            const mv::Status st = e.update(data.data() + at + used, n - used, buffer.data(), room, consumed, produced);
            EXPECT_EQ(st, mv::Status::ok) << e.result().message;
            if (st != mv::Status::ok) return {};
            out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
            used += consumed;
        }
        at += n;
    }
    for (;;) {
        size_t produced = 0;
        const mv::Status st = e.finish(buffer.data(), room, produced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
        if (st == mv::Status::streamEnd) return out;
        EXPECT_EQ(st, mv::Status::ok) << e.result().message;
        if (st != mv::Status::ok) return {};
    }
}

Bytes callbackStream(const Bytes& data, const mv::EncodeOptions& o) {
    size_t at = 0;
    Bytes out;
    const mv::Reader reader = [&](void* p, size_t size) -> std::ptrdiff_t {
        const size_t n = std::min(size, data.size() - at);
        if (n) std::memcpy(p, data.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    const mv::Writer writer = [&](const void* p, size_t size) {
        out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
        return true;
    };
    const mv::Result r = mv::encodeStream(reader, writer, o);
    EXPECT_TRUE(r.ok()) << r.message;
    return out;
}

struct SameBytesCase {
    const char* what;
    Bytes data;
    mv::EncodeOptions options;
    std::vector<size_t> steps;  // push piece sizes tried
};

// Every way of compressing writes the one file: the one-shot call, the callback stream,
// pushed pieces of 1 byte, 4 KB and 1 MB (on the calling thread while the input fits the
// first megabyte, on the encoder's thread past it), and an encoder reused after another input.
TEST(ContextsTest, EveryWayWritesTheOneShotBytes) {
    const std::vector<SameBytesCase> cases = {
        {"empty", {}, {}, {1, 4096}},
        {"63 bytes", datagen::text(63, 1), {}, {1, 4096}},
        {"mixed, level 0", datagen::mixed(150000, 2), options(0, 1 << 20), {1, 4096, 1 << 20}},
        {"x86 and text, level 4, no analysis", [] {
             Bytes b = datagen::x86(90000, 3);
             datagen::append(b, datagen::text(70000, 4));
             return b;
         }(), options(4, 1 << 20, false), {4096}},
        {"3 MB past the first inbox, on threads", datagen::mixed(3 << 20, 5), options(1, 8 << 20), {4096, 1 << 20}},
        {"3 MB on one thread, level 2", datagen::mixed(3 << 20, 6), options(2, 8 << 20, true, 1), {1 << 20}},
    };
    mv::Encoder e;
    const Bytes other = datagen::mixed(200000, 99);
    for (const SameBytesCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes expected = oneShot(c.data, c.options);
        EXPECT_EQ(callbackStream(c.data, c.options), expected);
        ASSERT_TRUE(e.reset(c.options).ok());
        for (size_t step : c.steps) {
            SCOPED_TRACE(step);
            EXPECT_EQ(pushed(e, c.data, step), expected);
        }
        // The encoder has coded other bytes (and other options) since it was last reset.
        Bytes again;
        ASSERT_TRUE(e.encode(other.data(), other.size(), again).ok());
        ASSERT_TRUE(e.encode(c.data.data(), c.data.size(), again).ok());
        EXPECT_EQ(again, expected);
        Bytes back;
        ASSERT_TRUE(mv::decodeBuffer(again.data(), again.size(), back).ok());
        EXPECT_EQ(back, c.data);
    }
}

// An input longer than the window: pushed without its size, the header records it as
// unknown, as the callback stream does; with the size declared, the file is the one-shot
// call's. A declared size the input does not keep to fails the stream.
TEST(ContextsTest, PushedInputLongerThanTheWindow) {
    const Bytes data = datagen::mixed(2500000, 7);
    const mv::EncodeOptions o = options(1, 1 << 20);
    mv::Encoder e(o);
    EXPECT_EQ(pushed(e, data, 65536), callbackStream(data, o));
    ASSERT_TRUE(e.setInputSize(data.size()).ok());
    EXPECT_EQ(pushed(e, data, 65536), oneShot(data, o));

    for (uint64_t declared : {uint64_t(data.size() - 1), uint64_t(data.size() + 1)}) {
        SCOPED_TRACE(declared);
        e.setInputSize(declared);
        Bytes buffer(1 << 16);
        size_t at = 0, consumed = 0, produced = 0;
        mv::Status st = mv::Status::ok;
        while (st == mv::Status::ok && at < data.size()) {
            st = e.update(data.data() + at, data.size() - at, buffer.data(), buffer.size(), consumed, produced);
            at += consumed;
        }
        while (st == mv::Status::ok) st = e.finish(buffer.data(), buffer.size(), produced);
        EXPECT_EQ(st, mv::Status::invalidArgument);
        EXPECT_NE(e.result().message.find("declared"), std::string::npos) << e.result().message;
    }
}

// Pushes `file` split as `pieces` says (piece sizes, the rest in one), output through a
// buffer of `room` bytes; returns the status that ended it.
mv::Status pushDecode(mv::Decoder& d, const Bytes& file, const std::vector<size_t>& pieces, Bytes& out,
                      size_t& taken, size_t room = 4096) {
    Bytes buffer(room);
    out.clear();
    taken = 0;
    size_t k = 0;
    while (taken < file.size()) {
        const size_t n = k < pieces.size() ? std::min(pieces[k++], file.size() - taken) : file.size() - taken;
        size_t used = 0;
        while (used < n) {
            size_t consumed = 0, produced = 0;
            const mv::Status st =
                d.update(file.data() + taken + used, n - used, buffer.data(), room, consumed, produced);
            out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
            used += consumed;
            if (st != mv::Status::ok) {
                taken += used;
                return st;
            }
        }
        taken += n;
    }
    for (;;) {
        size_t produced = 0;
        const mv::Status st = d.finish(buffer.data(), room, produced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
        if (st != mv::Status::ok) return st;
    }
}

TEST(ContextsTest, PushDecoderTakesAnySplit) {
    const Bytes data = datagen::mixed(20000, 11);
    const Bytes file = oneShot(data, options(1, 1 << 20));
    mv::Decoder d;
    Bytes out;
    size_t taken = 0;
    // Two pieces, cut at every byte.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        ASSERT_EQ(pushDecode(d, file, {cut}, out, taken), mv::Status::streamEnd) << cut << d.result().message;
        ASSERT_EQ(out, data) << cut;
        ASSERT_TRUE(d.reset({}).ok());
    }
    // A byte at a time, output a byte at a time too.
    ASSERT_EQ(pushDecode(d, file, std::vector<size_t>(file.size(), 1), out, taken), mv::Status::streamEnd);
    EXPECT_EQ(out, data);
    EXPECT_EQ(d.result().inputBytes, file.size());
    EXPECT_FALSE(d.result().trailingData);
}

TEST(ContextsTest, PushDecoderReportsEndDamageAndTrailingData) {
    const Bytes data = datagen::mixed(1500000, 12);
    const Bytes file = oneShot(data, options(1, 1 << 20));
    mv::Decoder d;
    Bytes out;
    size_t taken = 0;

    // The bytes after the file are not part of it: those the decoder took in are in
    // trailing(), the rest it did not take.
    const std::string after = "the next member";
    for (size_t piece : {size_t(1) << 20, size_t(7)}) {
        SCOPED_TRACE(piece);
        Bytes joined = file;
        joined.insert(joined.end(), after.begin(), after.end());
        ASSERT_TRUE(d.reset({}).ok());
        ASSERT_EQ(pushDecode(d, joined, std::vector<size_t>(joined.size() / piece + 1, piece), out, taken),
                  mv::Status::streamEnd);
        EXPECT_EQ(out, data);
        const Bytes& held = d.trailing();
        EXPECT_EQ(std::string(held.begin(), held.end()) + std::string(joined.begin() + long(taken), joined.end()),
                  after);
        EXPECT_EQ(d.result().inputBytes, file.size());
        EXPECT_TRUE(d.result().trailingData);
    }

    struct Case {
        const char* what;
        Bytes input;
        mv::Status status;
    };
    Bytes flipped = file;
    flipped[file.size() / 2] ^= 0x40;
    const std::vector<Case> cases = {
        {"cut short", Bytes(file.begin(), file.begin() + long(file.size() / 2)), mv::Status::damaged},
        {"one byte changed", flipped, mv::Status::damaged},
        {"not compressed", data, mv::Status::notCompressed},
        {"nothing", {}, mv::Status::notCompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(d.reset({}).ok());
        EXPECT_EQ(pushDecode(d, c.input, {}, out, taken), c.status);
        EXPECT_FALSE(d.result().message.empty());
    }
    // A bound on the output is kept while pushing too.
    mv::DecodeOptions bounded;
    bounded.maxOutput = data.size() - 1;
    ASSERT_TRUE(d.reset(bounded).ok());
    EXPECT_EQ(pushDecode(d, file, {}, out, taken), mv::Status::tooLarge);
    // Dropping a decoder in the middle of a file stops its thread.
    {
        mv::Decoder half;
        Bytes buffer(10);
        size_t consumed = 0, produced = 0;
        EXPECT_EQ(half.update(file.data(), file.size(), buffer.data(), buffer.size(), consumed, produced),
                  mv::Status::ok);
    }
}

// A pushed stream's checksum goes into the trailer, byte for byte what the program writes
// through a pipe, both for a stream coded at finish() and for one coded on the encoder's
// thread; the push decoder verifies it at any split, and tells it from what may follow.
TEST(ContextsTest, PushedChecksumIsTheTrailerAndIsVerified) {
    ScratchDir dir;
    mv::EncodeOptions o;
    o.checksum = true;
    mv::Encoder e(o);
    Bytes small;
    for (const size_t size : {size_t(20000), size_t(1500000)}) {
        SCOPED_TRACE(size);
        const Bytes data = datagen::mixed(size, 13);
        writeFile(dir / "in", data);
        ::setenv("M", MORVEL_PROGRAM, 1);
        const std::string command = "cd '" + dir.path.string() + "' && cat in | \"$M\" --quiet --check - - | cat > piped";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bytes file = pushed(e, data, 65536);
        EXPECT_EQ(file, readFile(dir / "piped"));
        ASSERT_GT(file.size(), morvel::TRAILER_BYTES);
        EXPECT_EQ(std::memcmp(file.data() + file.size() - morvel::TRAILER_BYTES, morvel::TRAILER_MAGIC, 4), 0);
        mv::Decoder d;
        Bytes out;
        size_t taken = 0;
        EXPECT_EQ(pushDecode(d, file, {file.size() / 3}, out, taken), mv::Status::streamEnd) << d.result().message;
        EXPECT_EQ(out, data);
        EXPECT_EQ(d.result().inputBytes, file.size());
        EXPECT_FALSE(d.result().trailingData);
        if (size == 20000) small = file;
    }
    const Bytes data = datagen::mixed(20000, 13);
    const Bytes& file = small;
    const size_t chunksEnd = file.size() - morvel::TRAILER_BYTES;
    mv::Decoder d;
    Bytes out;
    size_t taken = 0;
    // Cut at every byte near the end of the chunks and in the trailer (other cuts are the
    // plain file's), and pushed a byte at a time.
    for (size_t cut = chunksEnd - 64; cut <= file.size(); ++cut) {
        ASSERT_EQ(pushDecode(d, file, {cut}, out, taken), mv::Status::streamEnd) << cut << d.result().message;
        ASSERT_EQ(out, data) << cut;
        ASSERT_EQ(d.result().inputBytes, file.size()) << cut;
        ASSERT_TRUE(d.reset({}).ok());
    }
    ASSERT_EQ(pushDecode(d, file, std::vector<size_t>(file.size(), 1), out, taken), mv::Status::streamEnd);
    EXPECT_EQ(out, data);

    struct Case {
        const char* what;
        Bytes input;
        mv::Status status;
        bool verify;
    };
    auto changed = [&](size_t at) {
        Bytes b = file;
        b[at] ^= 0x10;
        return b;
    };
    const Bytes cutShort(file.begin(), file.end() - 6);
    const std::vector<Case> cases = {
        {"the checksum changed", changed(file.size() - 2), mv::Status::damaged, true},
        {"the size changed", changed(chunksEnd + 4), mv::Status::damaged, true},
        {"the trailer cut short", cutShort, mv::Status::damaged, true},
        {"the checksum changed, not verified", changed(file.size() - 2), mv::Status::streamEnd, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mv::DecodeOptions options;
        options.verifyChecksum = c.verify;
        for (const size_t piece : {size_t(7), c.input.size()}) {
            ASSERT_TRUE(d.reset(options).ok());
            EXPECT_EQ(pushDecode(d, c.input, std::vector<size_t>(c.input.size() / piece + 1, piece), out, taken),
                      c.status)
                << piece;
            if (c.status == mv::Status::streamEnd) {
                EXPECT_EQ(out, data);
            }
        }
    }

    // What follows the trailer is handed back; the end shows without finish().
    const std::string after = "qvz and more";
    Bytes joined = file;
    joined.insert(joined.end(), after.begin(), after.end());
    ASSERT_TRUE(d.reset({}).ok());
    Bytes buffer(1 << 16);
    size_t consumed = 0, produced = 0;
    EXPECT_EQ(d.update(joined.data(), joined.size(), buffer.data(), buffer.size(), consumed, produced),
              mv::Status::streamEnd);
    EXPECT_EQ(d.result().inputBytes, file.size());
    EXPECT_TRUE(d.result().trailingData);
    const Bytes& held = d.trailing();
    EXPECT_EQ(std::string(held.begin(), held.end()) + std::string(joined.begin() + long(consumed), joined.end()), after);

    // Without a checksum, the file's chunks alone leave the end open until 4 more bytes
    // (here the start of another file) or finish() show that no trailer follows.
    const Bytes plain = oneShot(data, options(1, 64 << 20));
    for (const bool more : {true, false}) {
        SCOPED_TRACE(more);
        ASSERT_TRUE(d.reset({}).ok());
        Bytes got;
        size_t at = 0;
        mv::Status st = mv::Status::ok;
        while (st == mv::Status::ok && at < plain.size()) {
            st = d.update(plain.data() + at, plain.size() - at, buffer.data(), buffer.size(), consumed, produced);
            at += consumed;
            got.insert(got.end(), buffer.begin(), buffer.begin() + long(produced));
        }
        EXPECT_EQ(st, mv::Status::ok);
        EXPECT_EQ(at, plain.size());
        if (more) {
            const uint8_t next[4] = {'q', 'v', 'z', 4};
            for (size_t k = 0; k < 3 && st == mv::Status::ok; ++k) {
                st = d.update(next + k, 1, buffer.data(), buffer.size(), consumed, produced);
                got.insert(got.end(), buffer.begin(), buffer.begin() + long(produced));
                EXPECT_EQ(st, mv::Status::ok) << k;
            }
            st = d.update(next + 3, 1, buffer.data(), buffer.size(), consumed, produced);
            got.insert(got.end(), buffer.begin(), buffer.begin() + long(produced));
            EXPECT_EQ(st, mv::Status::streamEnd);
            EXPECT_TRUE(d.result().trailingData);
        } else {
            while (st == mv::Status::ok) {
                st = d.finish(buffer.data(), buffer.size(), produced);
                got.insert(got.end(), buffer.begin(), buffer.begin() + long(produced));
            }
            EXPECT_EQ(st, mv::Status::streamEnd);
            EXPECT_FALSE(d.result().trailingData);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(d.result().inputBytes, plain.size());
    }
}

// Caller buffers: encodeBound always suffices; a smaller buffer gets tooSmall with the
// size it needs, which then works exactly.
TEST(ContextsTest, CallerBuffersAndTheBound) {
    mv::Encoder e;
    for (unsigned level = 0; level <= 4; ++level) {
        for (bool filters : {true, false}) {
            for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(300000)}) {
                const Bytes data = datagen::random(n, level * 10 + n);
                const mv::EncodeOptions o = options(level, 1 << 20, filters);
                ASSERT_TRUE(e.reset(o).ok());
                Bytes out(mv::encodeBound(n, o, 4));
                ASSERT_TRUE(e.setName("name").ok());
                const mv::Result r = e.encode(data.data(), n, out.data(), out.size());
                ASSERT_TRUE(r.ok()) << r.message << " level " << level << " n " << n;
                EXPECT_LE(r.outputBytes, out.size());
            }
        }
    }
    const Bytes data = datagen::mixed(100000, 13);
    ASSERT_TRUE(e.reset({}).ok());
    ASSERT_TRUE(e.setName("").ok());
    Bytes small(100);
    mv::Result r = e.encode(data.data(), data.size(), small.data(), small.size());
    ASSERT_EQ(r.status, mv::Status::tooSmall);
    Bytes exact(r.outputBytes);
    ASSERT_TRUE(e.encode(data.data(), data.size(), exact.data(), exact.size()).ok());
    EXPECT_EQ(exact, oneShot(data, {}));

    // Decoding: the header's size answers at once; a file of unknown size is decoded to
    // learn it. Data after the file is reported, not decoded.
    mv::Decoder d;
    Bytes unsized = exact;
    std::fill(unsized.begin() + 12, unsized.begin() + 20, 0xFF);
    for (const Bytes* file : {&exact, &unsized}) {
        Bytes back(10);
        r = d.decode(file->data(), file->size(), back.data(), back.size());
        ASSERT_EQ(r.status, mv::Status::tooSmall);
        ASSERT_EQ(r.outputBytes, data.size());
        back.resize(r.outputBytes);
        Bytes joined = *file;
        joined.push_back('x');
        r = d.decode(joined.data(), joined.size(), back.data(), back.size());
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(back, data);
        EXPECT_EQ(r.inputBytes, file->size());
        EXPECT_TRUE(r.trailingData);
    }
}

// What makes a reused encoder write a fresh one's bytes: after a run, its window and tables
// are all zero again, whether the run's entries were undone one by one (small inputs, text
// over several pieces, machine code, runs of one byte, every level) or the tables cleared.
TEST(ContextsTest, AReusedEncoderStartsFromZeroedTables) {
    morvel::CodecContext ctx;
    morvel::createContext(ctx);
    std::vector<uint8_t> io(morvel::IO_BUFFER_SIZE);
    // Undone entry by entry up to a position per 4 KB of table: 1,280 positions at -m0 and
    // -m1, 3,300 at -m2, 6,400 at -m3, 16,600 at -mx (so only there over several pieces).
    const std::vector<std::pair<Bytes, uint32_t>> runs = {
        {datagen::text(63, 21), 1},         {datagen::text(1200, 22), 1},   {datagen::x86(3000, 23), 2},
        {datagen::runs(1000, 24), 0},       {datagen::text(16000, 25), 4},  {datagen::random(5000, 26), 3},
        {datagen::mixed(400000, 27), 1},  // large enough for the tables to be cleared whole
    };
    for (const auto& [data, level] : runs) {
        SCOPED_TRACE(data.size());
        morvel::RunEnvironment env;
        env.ioBuffer = io.data();
        morvel::MemorySource source(data.data(), data.size());
        std::vector<uint8_t> out;
        morvel::VectorSink sink(out);
        morvel::CompressSettings settings;
        settings.methodLevel = level;
        settings.threads = 1;
        ASSERT_EQ(morvel::compressRun(env, source, sink, settings, &ctx).code, 0);
        const morvel::LzEngine& lz = ctx.lz;
        ASSERT_TRUE(lz.memoryZero);
        const size_t bucketEntries = (size_t(1) << lz.hashBits) * lz.slotsPerBucket;
        EXPECT_TRUE(std::all_of(lz.bucketTable, lz.bucketTable + bucketEntries, [](uint32_t e) { return e == 0; }));
        EXPECT_TRUE(std::all_of(lz.directTable, lz.directTable + (size_t(1) << morvel::DIRECT_HASH_BITS),
                                [](uint32_t e) { return e == 0; }));
        EXPECT_TRUE(std::all_of(lz.window, lz.window + lz.windowCapacity + morvel::WINDOW_GUARD_BYTES,
                                [](uint8_t b) { return b == 0; }));
    }
    morvel::destroyContext(ctx);
}

// Any window size is taken: rounded down to whole 8 KB pieces, within 8 KB and 320 MB.
TEST(ContextsTest, WindowSizesAreRounded) {
    struct Case {
        uint32_t asked, used;
    };
    const Case cases[] = {
        {1000000, 999424}, {0, 8192}, {8191, 8192}, {8193, 8192}, {4000000000u, mv::MAX_DICTIONARY},
    };
    const Bytes data = datagen::mixed(1100000, 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(mv::roundedDictionarySize(c.asked), c.used);
        if (c.used > data.size()) continue;
        const Bytes file = oneShot(data, options(0, c.asked));
        mv::HeaderInfo info;
        ASSERT_EQ(mv::readBufferHeader(file.data(), file.size(), info), mv::Status::ok);
        EXPECT_EQ(info.dictionarySize, c.used);
        Bytes back;
        ASSERT_TRUE(mv::decodeBuffer(file.data(), file.size(), back).ok());
        EXPECT_EQ(back, data);
    }
}

// C and C++ share one numbering and one table of texts; the version macros are the library's.
TEST(ContextsTest, StatusesAndVersion) {
    EXPECT_EQ(int(mv::Status::failed), MORVEL_FAILED);
    EXPECT_EQ(int(mv::Status::tooLarge), MORVEL_TOO_LARGE);
    for (int s = MORVEL_OK; s <= MORVEL_STREAM_END; ++s)
        EXPECT_STREQ(morvel_status_text(s), mv::statusText(mv::Status(s)));
    EXPECT_STREQ(morvel_status_text(99), morvel_status_text(MORVEL_FAILED));
    EXPECT_STREQ(mv::versionString(), MORVEL_VERSION_STRING);
    EXPECT_EQ(std::to_string(MORVEL_VERSION_MAJOR) + "." + std::to_string(MORVEL_VERSION_MINOR) + "." +
                  std::to_string(MORVEL_VERSION_PATCH),
              MORVEL_VERSION_STRING);
    EXPECT_EQ(MORVEL_VERSION_NUMBER, MORVEL_VERSION_MAJOR * 10000 + MORVEL_VERSION_MINOR * 100 + MORVEL_VERSION_PATCH);
}

}  // namespace
