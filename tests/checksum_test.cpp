// The checksum field: XXH3-64 of the uncompressed bytes, 0 reserved for "no checksum", and
// its place in the header's reserved bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "container/checksum.h"
#include "container/container.h"
#include "container/trailer.h"
#include "morvel/morvel.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
namespace mv = morvel::api;
using morvel_test::Bytes;
using morvel_test::readFile;
using morvel_test::runProgram;
using morvel_test::ScratchDir;
using morvel_test::writeFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kDamaged = " Error:The compressed file is damaged.\n";
const std::string kMismatch = " Error:The restored data does not match the file's checksum.\n";

uint64_t fieldOf(const Bytes& file) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(file[4 + i]) << (8 * i);
    return v;
}

TEST(Checksum, IsXxh3WithZeroKeptForNoChecksum) {
    // XXH3-64 with seed 0 of the empty input, as published with the algorithm; a different
    // hash (XXH64, another seed) would be a different format.
    EXPECT_EQ(morvel::checksumOf(nullptr, 0), 0x2D06800538D394C2ull);
    // The one value that cannot be stored: a hash of 0 becomes 1, every other stays.
    EXPECT_EQ(morvel::checksumField(0), 1u);
    EXPECT_EQ(morvel::checksumField(1), 1u);
    EXPECT_EQ(morvel::checksumField(0x8000000000000000ull), 0x8000000000000000ull);
}

TEST(Checksum, RunningHashEqualsTheWholeBuffersWhateverTheSteps) {
    const Bytes data = morvel_datagen::random(3 * 1048576 + 17, 5);
    // The XXH3 state has internal boundaries at 64, 256 and 1024 bytes; steps around them.
    for (size_t step : {size_t(1), size_t(63), size_t(240), size_t(241), size_t(1025), size_t(1048576)}) {
        SCOPED_TRACE(step);
        morvel::Checksum sum;
        ASSERT_TRUE(sum.start());
        const size_t size = step < 64 ? 100000 : data.size();
        for (size_t at = 0; at < size; at += step) sum.update(data.data() + at, std::min(step, size - at));
        EXPECT_EQ(sum.field(), morvel::checksumOf(data.data(), size));
        // start() begins a new hash on the same state.
        ASSERT_TRUE(sum.start());
        EXPECT_EQ(sum.field(), morvel::checksumOf(nullptr, 0));
    }
}

TEST(Checksum, FieldSitsInTheReservedBytesLittleEndian) {
    morvel_test::ScratchDir dir;
    const auto path = dir / "out.qvz";
    morvel::Container w;
    w.header.name = "n";
    w.header.nameLength = 1;
    ASSERT_EQ(morvel::createContainer(w, path.c_str()), 0);
    const uint8_t payload[3] = {7, 8, 9};
    morvel::writeRangeChunk(&w, payload, 3);
    ASSERT_TRUE(morvel::rewriteChecksum(w, 0x0102030405060708ull));
    morvel::writeBitChunk(&w, payload, 3);  // still appended at the end
    ASSERT_TRUE(morvel::closeContainer(w));

    const Bytes file = morvel_test::readFile(path);
    ASSERT_EQ(file.size(), 30u + 8 + 8);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 12), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Bytes(file.end() - 8, file.end()), (Bytes{0, 3, 0, 0, 0, 7, 8, 9}));
    morvel::Container r;
    ASSERT_EQ(morvel::openContainer(r, path.c_str()), 0);
    EXPECT_EQ(morvel::headerChecksum(r.header), 0x0102030405060708ull);
    morvel::closeContainer(r);

    morvel::ContainerHeader none;
    EXPECT_EQ(morvel::headerChecksum(none), 0u);
}

// The program: --check writes the checksum into the reserved bytes alone, decompression and
// -t verify it, --list shows it, and an output that cannot seek is refused before any work.
TEST(Checksum, ProgramWritesVerifiesAndListsIt) {
    ScratchDir dir;
    // Random bytes are stored as they are: a changed payload byte changes one output byte
    // and nothing else, which only the checksum can notice.
    const Bytes data = morvel_datagen::random(30000, 71);
    writeFile(dir / "in", data);
    ASSERT_EQ(runProgram({"--check", "in", "c.qvz"}, dir.path).exitCode, 0);
    ASSERT_EQ(runProgram({"in", "p.qvz"}, dir.path).exitCode, 0);
    const Bytes checked = readFile(dir / "c.qvz"), plain = readFile(dir / "p.qvz");
    ASSERT_EQ(checked.size(), plain.size());
    EXPECT_EQ(Bytes(checked.begin(), checked.begin() + 4), Bytes(plain.begin(), plain.begin() + 4));
    EXPECT_EQ(Bytes(checked.begin() + 12, checked.end()), Bytes(plain.begin() + 12, plain.end()));
    EXPECT_EQ(fieldOf(checked), morvel::checksumOf(data.data(), data.size()));
    EXPECT_EQ(fieldOf(plain), 0u);

    const auto restored = runProgram({"c.qvz", "out"}, dir.path);
    EXPECT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(readFile(dir / "out"), data);
    EXPECT_EQ(runProgram({"-t", "c.qvz"}, dir.path).exitCode, 0);

    const auto listed = runProgram({"--list", "--quiet", "c.qvz", "p.qvz"}, dir.path);
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.output, "           30108            30000  100.36%        30000  256K  XXH3   in\n"
                             "           30108            30000  100.36%        30000  256K  -      in\n");

    Bytes bad = checked, badPlain = plain;
    bad[bad.size() / 2] ^= 0x20;
    badPlain[badPlain.size() / 2] ^= 0x20;
    writeFile(dir / "bad.qvz", bad);
    writeFile(dir / "badplain.qvz", badPlain);
    fs::remove(dir / "out");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"bad.qvz", "out"}, {"-t", "bad.qvz"}}) {
        SCOPED_TRACE(args[0]);
        const auto r = runProgram(args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.output, kDamaged + kMismatch)) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // The fixture shows the fault: without its checksum the same change restores other bytes.
    EXPECT_EQ(runProgram({"badplain.qvz", "out"}, dir.path).exitCode, 0);
    EXPECT_NE(readFile(dir / "out"), data);
}

// On an output that cannot seek (a pipe, a FIFO) the checksum follows the chunks in a
// trailer: the output is the one without --check and 20 bytes more, and restores.
TEST(Checksum, ProgramPutsItInATrailerOnOutputsThatCannotSeek) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::text(5000, 72);
    writeFile(dir / "in", data);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Standard output of the program is a pipe here; the FIFO is read by a shell behind it.
    const auto bare = runProgram({"--quiet", "in", "-"}, dir.path);
    const auto piped = runProgram({"--quiet", "--check", "in", "-"}, dir.path);
    ASSERT_EQ(bare.exitCode, 0);
    ASSERT_EQ(piped.exitCode, 0);
    ASSERT_EQ(piped.output.size(), bare.output.size() + morvel::TRAILER_BYTES);
    EXPECT_EQ(piped.output.compare(0, bare.output.size(), bare.output), 0);
    // The reader is waited for: the program may exit before it has written the last bytes.
    const std::string command = "cd '" + dir.path.string() + "' && { cat fifo > from-fifo & '" +
                                std::string(MORVEL_PROGRAM) + "' --quiet --check in fifo; s=$?; wait; exit $s; }";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFile(dir / "from-fifo"), Bytes(piped.output.begin(), piped.output.end()));
    Bytes restored;
    const Bytes file(piped.output.begin(), piped.output.end());
    ASSERT_TRUE(mv::decodeBuffer(file.data(), file.size(), restored));
    EXPECT_EQ(restored, data);
}

// The library: EncodeOptions::checksum, HeaderInfo, verification by default and on request off,
// and refusal of an output that cannot seek.
TEST(Checksum, LibraryFlagHeaderAndVerification) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::random(30000, 73);
    mv::EncodeOptions withSum;
    withSum.checksum = true;
    Bytes checked, plain;
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), checked, withSum, "n"));
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), plain, {}, "n"));
    EXPECT_EQ(Bytes(checked.begin() + 12, checked.end()), Bytes(plain.begin() + 12, plain.end()));
    mv::HeaderInfo info;
    ASSERT_EQ(mv::readBufferHeader(checked.data(), checked.size(), info), mv::Status::ok);
    EXPECT_TRUE(info.hasChecksum);
    EXPECT_EQ(info.checksum, morvel::checksumOf(data.data(), data.size()));
    ASSERT_EQ(mv::readBufferHeader(plain.data(), plain.size(), info), mv::Status::ok);
    EXPECT_FALSE(info.hasChecksum);

    writeFile(dir / "n", data);
    ASSERT_TRUE(mv::encodeFile((dir / "n").string(), (dir / "n.qvz").string(), withSum));
    EXPECT_EQ(fieldOf(readFile(dir / "n.qvz")), morvel::checksumOf(data.data(), data.size()));

    Bytes bad = checked;
    bad[bad.size() / 2] ^= 0x01;
    Bytes out;
    const mv::Result mismatch = mv::decodeBuffer(bad.data(), bad.size(), out);
    EXPECT_EQ(mismatch.status, mv::Status::damaged);
    // The library gives the program's two lines as sentences, one a line.
    EXPECT_EQ(mismatch.message, "The compressed file is damaged.\nThe restored data does not match the file's checksum.");
    EXPECT_TRUE(out.empty());
    writeFile(dir / "bad.qvz", bad);
    EXPECT_EQ(mv::decodeFile((dir / "bad.qvz").string(), (dir / "back").string()).status, mv::Status::damaged);
    EXPECT_FALSE(fs::exists(dir / "back"));
    mv::DecodeOptions noVerify;
    noVerify.verifyChecksum = false;
    const mv::Result r = mv::decodeFile((dir / "bad.qvz").string(), (dir / "back").string(), noVerify);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(readFile(dir / "back").size(), data.size());

    // The stream calls: a reader's data is verified too; a writer cannot take a checksum.
    size_t at = 0;
    const mv::Reader reader = [&](void* to, size_t size) -> std::ptrdiff_t {
        const size_t n = std::min(size, bad.size() - at);
        std::memcpy(to, bad.data() + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    size_t written = 0;
    const mv::Writer writer = [&](const void*, size_t size) {
        written += size;
        return true;
    };
    EXPECT_EQ(mv::decodeStream(reader, writer).status, mv::Status::damaged);
    // A writer cannot seek back: the checksum goes into a trailer after the chunks.
    written = 0;
    const mv::Reader never = [](void*, size_t) -> std::ptrdiff_t { return 0; };
    EXPECT_EQ(mv::encodeStream(never, writer, {}).status, mv::Status::ok);
    const size_t bare = written;
    written = 0;
    EXPECT_EQ(mv::encodeStream(never, writer, withSum).status, mv::Status::ok);
    EXPECT_EQ(written, bare + morvel::TRAILER_BYTES);
    EXPECT_TRUE(mv::encodeFile((dir / "n").string(), "/dev/null", withSum));
}

}  // namespace
