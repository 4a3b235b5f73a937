// Container header and chunk store, through real files: the exact bytes of a compressed
// empty input, header checks and damage flags, and the two chunk readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "container/container.h"
#include "test_util.h"

namespace {

using morvel::Container;
using morvel_test::Bytes;
using morvel_test::ScratchDir;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

void appendLe(Bytes& to, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) to.push_back(uint8_t(v >> (8 * i)));
}

// A well-formed header as the compressor writes it.
Bytes header(const std::string& name, uint32_t dictionarySize = 1000, uint16_t chunkUnit = 256,
             uint64_t uncompressedSize = 1000) {
    Bytes h = bytesOf("qvz");
    h.push_back(4);
    h.resize(12, 0);
    appendLe(h, uncompressedSize, 8);
    appendLe(h, dictionarySize, 4);
    appendLe(h, chunkUnit, 2);
    appendLe(h, name.size(), 2);
    append(h, bytesOf(name));
    h.push_back(0);
    return h;
}

TEST(ContainerFormat, EmptyInputCompressesToFixedBytes) {
    ScratchDir dir;
    morvel_test::writeFile(dir / "empty", {});
    const auto run = morvel_test::runProgram({"empty", "empty.qvz"}, dir.path);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    Bytes expected = header("empty", 0, 256, 0);
    append(expected, {0x80, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // RangeStream: five bytes and the guard
    append(expected, {0x00, 2, 0, 0, 0, 0x09, 0x00});       // RawBitStream: BLOCK_END and the guard
    ASSERT_EQ(expected.size(), 28u + 6 + 18);
    const Bytes written = morvel_test::readFile(dir / "empty.qvz");
    EXPECT_EQ(written, expected);

    const auto shared = morvel_test::sharedDir();
    if (shared.empty()) GTEST_SKIP() << morvel_test::sharedMissing();
    EXPECT_EQ(morvel_test::readFile(shared / "golden" / "qvz" / "empty.m1.qvz"), expected);
}

TEST(ContainerFormat, ReadHeaderRejectsWrongMagicAndVersionWithoutTouchingTheRecord) {
    struct Case {
        std::string bytes;
        int result;
    } cases[] = {
        {"", morvel::ERR_BAD_MAGIC},
        {"q", morvel::ERR_BAD_MAGIC},
        {"qv", morvel::ERR_BAD_MAGIC},
        {std::string("qvx\x04", 4), morvel::ERR_BAD_MAGIC},
        {"qvz", morvel::ERR_BAD_VERSION},
        {std::string("qvz\x03", 4) + std::string(40, '\0'), morvel::ERR_BAD_VERSION},
        {std::string("qvz\x05", 4) + std::string(40, '\0'), morvel::ERR_BAD_VERSION},
    };
    ScratchDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.bytes));
        morvel_test::writeFile(dir / "in", bytesOf(k.bytes));
        Container c;
        c.header.dictionarySize = 1234;
        c.header.chunkUnit = 7;
        EXPECT_EQ(morvel::openContainer(c, (dir / "in").c_str()), k.result);
        EXPECT_EQ(c.header.dictionarySize, 1234u);
        EXPECT_EQ(c.header.chunkUnit, 7u);
        morvel::closeContainer(c);
    }
    Container c;
    EXPECT_EQ(morvel::openContainer(c, (dir / "missing").c_str()), morvel::ERR_OPEN_INPUT);
    EXPECT_EQ(c.source, nullptr);
}

TEST(ContainerFormat, HeaderWrittenAndReadBack) {
    ScratchDir dir;
    const auto path = dir / "out.qvz";
    Container w;
    w.header.name = "abcde";
    w.header.nameLength = 5;
    w.header.dictionarySize = 335544320;
    w.header.uncompressedSize = 0x123456789ULL;
    ASSERT_EQ(morvel::createContainer(w, path.c_str()), 0);
    ASSERT_TRUE(morvel::closeContainer(w));
    EXPECT_EQ(morvel_test::readFile(path), header("abcde", 335544320, 256, 0x123456789ULL));
    EXPECT_EQ(morvel_test::readFile(path).size(), 34u);

    Container r;
    ASSERT_EQ(morvel::openContainer(r, path.c_str()), 0);
    EXPECT_EQ(r.rangeReadPos, 34u);
    EXPECT_EQ(r.bitReadPos, 34u);
    EXPECT_EQ(r.header.name, "abcde");
    EXPECT_EQ(r.header.nameLength, 5u);
    EXPECT_EQ(r.header.dictionarySize, 335544320u);
    EXPECT_EQ(r.header.uncompressedSize, 0x123456789ULL);
    EXPECT_EQ(r.header.chunkUnit, 256u);
    morvel::closeContainer(r);
}

TEST(ContainerFormat, HeaderDamageIsDamageNotAForeignFile) {
    const Bytes good = header("abc");
    struct Case {
        const char* what;
        Bytes bytes;
        bool damaged;
    } cases[] = {
        {"intact", good, false},
        {"largest window", header("abc", 335544320), false},
        {"cut after the version byte", Bytes(good.begin(), good.begin() + 4), true},
        {"cut inside the fixed part", Bytes(good.begin(), good.begin() + 20), true},
        {"name longer than the file", Bytes(good.begin(), good.end() - 2), true},
        {"chunkUnit 0", header("abc", 1000, 0), true},
        {"window above 320 MB", header("abc", 335544321), true},
        {"intact after a damaged one", good, false},
    };
    ScratchDir dir;
    Container c;  // one object throughout: each header check starts afresh
    for (const Case& k : cases) {
        morvel_test::writeFile(dir / "in", k.bytes);
        EXPECT_EQ(morvel::openContainer(c, (dir / "in").c_str()), k.damaged ? morvel::ERR_DAMAGED_INPUT : 0) << k.what;
        morvel::closeContainer(c);
    }
}

// With chunkUnit 1 a full chunk is 1024 bytes.
class ChunkStore : public testing::Test {
protected:
    ScratchDir dir;
    std::string path = (dir / "chunks.qvz").string();
    Bytes buffer = Bytes(1024);

    // The same file read three ways: as a file, at two positions; in order, from a source
    // that cannot seek and hands out 7 bytes at a time, holding the other stream's chunks
    // in memory; and in order with a hold that keeps nothing in memory, so that every
    // passed-over chunk goes through the temporary file.
    enum Way { AT_POSITIONS, IN_ORDER, IN_ORDER_SPILLED };
    static constexpr Way WAYS[] = {AT_POSITIONS, IN_ORDER, IN_ORDER_SPILLED};
    Bytes contents;
    std::unique_ptr<morvel_fuzz::PieceSource> pipe;
    void openForReading(Container& c, Way way) {
        if (way == AT_POSITIONS) {
            EXPECT_EQ(morvel::openContainer(c, path.c_str()), 0);
            return;
        }
        contents = morvel_test::readFile(path);
        pipe.reset(new morvel_fuzz::PieceSource(contents.data(), contents.size(), 7));
        if (way == IN_ORDER_SPILLED) c.hold.setMemoryLimit(0);
        EXPECT_EQ(morvel::attachContainer(c, *pipe), 0);
    }
    // Reads the next chunk of one stream; false when the reader refuses.
    static bool next(Container& c, bool range, Bytes& buffer, Bytes& payload) {
        uint32_t count = 0xDEADBEEF;
        const bool ok = range ? morvel::readRangeChunk(&c, buffer.data(), &count)
                              : morvel::readBitChunk(&c, buffer.data(), &count);
        if (ok) payload.assign(buffer.begin(), buffer.begin() + count);
        return ok;
    }
};

TEST_F(ChunkStore, InterleavedStreamsReadBackInOrderWhateverTheCallOrder) {
    const Bytes r1 = morvel_datagen::random(1024, 1), r2 = morvel_datagen::random(10, 2),
                b1 = morvel_datagen::random(300, 3), r3 = morvel_datagen::random(1, 4), b2;
    {
        Container w;
        w.header.chunkUnit = 1;
        w.header.name = "x";
        w.header.nameLength = 1;
        ASSERT_EQ(morvel::createContainer(w, path.c_str()), 0);
        morvel::writeRangeChunk(&w, r1.data(), 1024);
        morvel::writeRangeChunk(&w, r2.data(), 10);
        morvel::writeBitChunk(&w, b1.data(), 300);
        morvel::writeRangeChunk(&w, r3.data(), 1);
        morvel::writeBitChunk(&w, b2.data(), 0);
        ASSERT_TRUE(morvel::closeContainer(w));
        ASSERT_FALSE(w.writeFailed);
    }
    // Layout: full chunks carry no length field.
    Bytes expected = header("x", 0, 1, 0);
    expected.push_back(0xC0);
    append(expected, r1);
    append(expected, {0x80, 10, 0, 0, 0});
    append(expected, r2);
    append(expected, {0x00, 0x2C, 0x01, 0, 0});
    append(expected, b1);
    append(expected, {0x80, 1, 0, 0, 0});
    append(expected, r3);
    append(expected, {0x00, 0, 0, 0, 0});
    ASSERT_EQ(morvel_test::readFile(path), expected);

    const std::vector<Bytes> ranges = {r1, r2, r3}, bits = {b1, b2};
    for (const std::string order : {"RRRBB", "BBRRR", "RBRBR", "BRRBR"}) {
        for (const Way way : WAYS) {
            SCOPED_TRACE(order + " read way " + std::to_string(way));
            Container c;
            openForReading(c, way);
            size_t ri = 0, bi = 0;
            for (char which : order) {
                Bytes payload;
                const bool range = which == 'R';
                ASSERT_TRUE(next(c, range, buffer, payload));
                EXPECT_EQ(payload, range ? ranges[ri++] : bits[bi++]);
            }
            // Both streams are used up: a further read finds nothing and marks the file damaged.
            Bytes payload;
            EXPECT_FALSE(next(c, true, buffer, payload));
            EXPECT_TRUE(c.readDamaged);
            morvel::closeContainer(c);
        }
    }
}

TEST_F(ChunkStore, DamagedLayoutsAreRefused) {
    struct Case {
        const char* what;
        Bytes chunks;
        bool range;  // which reader is asked
    } cases[] = {
        {"length field cut short", {0x80, 5, 0}, true},
        {"other stream's length field cut short", {0x00, 5, 0}, true},
        {"payload cut short", {0x80, 5, 0, 0, 0, 1, 2, 3}, true},
        {"other stream's payload cut short", {0x80, 9, 0, 0, 0, 1, 2, 3}, false},
        {"full chunk cut short", {0x40, 1, 2, 3}, false},
        {"length above chunkUnit * 1024", {}, true},
        {"no chunk of the stream", {0x00, 2, 0, 0, 0, 9, 0}, true},
        {"no chunks at all", {}, false},
    };
    Bytes tooLong = {0x80, 0x01, 0x04, 0, 0};  // 1025 bytes, all present
    tooLong.resize(tooLong.size() + 1025, 0x55);
    cases[5].chunks = tooLong;

    for (const Case& k : cases) {
        for (const Way way : WAYS) {
            SCOPED_TRACE(way);
            Bytes file = header("x", 0, 1, 0);
            append(file, k.chunks);
            morvel_test::writeFile(path, file);
            Container c;
            openForReading(c, way);
            Bytes payload;
            EXPECT_FALSE(next(c, k.range, buffer, payload)) << k.what;
            EXPECT_TRUE(c.readDamaged) << k.what;
            morvel::closeContainer(c);
        }
    }
}

// What may follow a file's last chunk: a trailer, nothing, the next file, or one of the
// chunks a reader may leave untaken; only the first is a trailer, and a trailer cut short
// (or with no checksum in it) is damage rather than something else.
TEST(ChecksumTrailer, BytesAfterTheLastChunk) {
    morvel::Trailer written;
    written.uncompressedSize = 0x0102030405060708ull;
    written.checksum = 0x1122334455667788ull;
    Bytes trailer(morvel::TRAILER_BYTES);
    morvel::writeTrailerBytes(written, trailer.data());
    Bytes zeroSum = trailer;
    std::fill(zeroSum.begin() + 12, zeroSum.end(), 0);
    Bytes thenMore = trailer;
    thenMore.insert(thenMore.end(), {'q', 'v', 'z', 4});
    using Kind = morvel::TrailerKind;
    struct Case {
        const char* what;
        Bytes bytes;
        Kind kind;
    } cases[] = {
        {"a trailer", trailer, Kind::trailer},
        {"a trailer and the next file", thenMore, Kind::trailer},
        {"nothing", {}, Kind::none},
        {"the next file", {'q', 'v', 'z', 4, 0, 0}, Kind::none},
        {"an empty RawBitStream chunk", {0x00, 0, 0, 0, 0}, Kind::none},
        {"a full RangeStream chunk's flag", {0xC0}, Kind::none},
        {"a trailer cut short", Bytes(trailer.begin(), trailer.end() - 1), Kind::damaged},
        {"the magic's first byte alone", {0x71}, Kind::damaged},
        {"a checksum field of 0", zeroSum, Kind::damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        morvel::Trailer read;
        EXPECT_EQ(morvel::readTrailerBytes(c.bytes.data(), c.bytes.size(), read), c.kind);
        if (c.kind == Kind::trailer) {
            EXPECT_EQ(read.uncompressedSize, written.uncompressedSize);
            EXPECT_EQ(read.checksum, written.checksum);
        }
    }
    // Its first byte, read as a chunk's flag, is a full chunk: more than a trailer holds.
    EXPECT_TRUE(morvel::TRAILER_MAGIC[0] & morvel::CHUNK_FULL);
}

}  // namespace
