// Damaged compressed files, decoded by the real program as a subprocess. Valid files that
// cover every block type (made by the program from synthetic inputs, plus a literal-only
// file written through the library) are cut at many lengths and changed at many spread
// positions, one byte or one bit at a time. Every run must end, within a time bound, with
// exit status 0 or 2, without a sanitizer report, and a run that exits with 0 must have
// written exactly the number of bytes its header states; one that exits with 2 must leave
// no output behind. The format has no checksum, so a change inside stored bytes or coded
// data may decode to other bytes of the right length: that outcome is counted, not failed.
//
// The default counts keep the suite fast (fewer under the sanitizers, whose start-up alone
// costs tens of milliseconds per run). MORVEL_DAMAGED_SWEEP=full, as set by
// scripts/damaged-sweep.sh, cuts every file at every length and makes thousands of changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/fuzz_common.h"
#include "container/checksum.h"
#include "literal_blocks.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_SWEEP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_SWEEP_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using morvel_test::Bytes;
using morvel_test::readFile;
using morvel_test::runProgram;
using morvel_test::ScratchDir;
using morvel_test::writeFile;

constexpr int kRunTimeoutSeconds = 10;
// The first four bytes (magic and version) decide the direction: without them the input is
// an ordinary file and is compressed, so damage is applied from offset 4 on.
constexpr size_t kDirectionBytes = 4;

bool fullSweep() {
    const char* v = std::getenv("MORVEL_DAMAGED_SWEEP");
    return v && std::string(v) == "full";
}

// Default counts are divided by this under the sanitizers.
size_t scaled(size_t n) {
#ifdef MORVEL_SWEEP_SANITIZED
    return std::max<size_t>(1, n / 4);
#else
    return n;
#endif
}

enum Outcome { SAME_BYTES, OTHER_BYTES, TEST_MODE_OK, DAMAGED, OUTCOME_COUNT };
const char* const kOutcomeNames[OUTCOME_COUNT] = {"exit 0 same bytes", "exit 0 other bytes",
                                                  "exit 0 in test mode", "exit 2 damaged"};

struct Sweep {
    ScratchDir dir;
    Bytes original;  // the uncompressed bytes
    size_t counts[OUTCOME_COUNT] = {};
    size_t runs = 0;

    // Decodes `damaged` with the real program (with an output path, or every fourth run in
    // test mode) and checks the run; `what` names the damage in failure messages.
    void decode(const Bytes& damaged, const std::string& what) {
        const fs::path input = dir / "damaged.qvz", output = dir / "out.bin";
        writeFile(input, damaged);
        std::error_code ec;
        fs::remove(output, ec);
        const bool testMode = runs++ % 4 == 3;
        const auto r = testMode ? runProgram({"-t", "damaged.qvz"}, dir.path, "", kRunTimeoutSeconds)
                                : runProgram({"damaged.qvz", "out.bin"}, dir.path, "", kRunTimeoutSeconds);
        const bool sanitizerReport = r.output.find("ERROR: AddressSanitizer") != std::string::npos ||
                                     r.output.find("ERROR: LeakSanitizer") != std::string::npos ||
                                     r.output.find("runtime error:") != std::string::npos;
        ASSERT_FALSE(sanitizerReport) << what << "\n" << r.output;
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2)
            << what << ": exit " << r.exitCode << " (-1: killed after " << kRunTimeoutSeconds << " s)\n"
            << r.output;
        if (r.exitCode == 2) {
            ASSERT_NE(r.output.find("Error"), std::string::npos) << what << ": exit 2 without a message\n" << r.output;
            ASSERT_FALSE(fs::exists(output)) << what << ": a failed run left its output";
            ++counts[DAMAGED];
            return;
        }
        if (testMode) {
            ++counts[TEST_MODE_OK];
            return;
        }
        const Bytes decoded = readFile(output);
        ASSERT_EQ(decoded.size(), morvel_fuzz::headerUncompressedSize(damaged.data(), damaged.size()))
            << what << ": exit 0 with an output of another length than the header states";
        ++counts[decoded == original ? SAME_BYTES : OTHER_BYTES];
    }

    void truncateTo(const Bytes& file, size_t length) {
        decode(Bytes(file.begin(), file.begin() + std::ptrdiff_t(length)), "cut to " + std::to_string(length));
    }
    void setByte(const Bytes& file, size_t at, uint8_t value) {
        if (file[at] == value) value ^= 0x01;
        Bytes d = file;
        d[at] = value;
        decode(d, "byte " + std::to_string(at) + " := " + std::to_string(value));
    }
    void flipBit(const Bytes& file, size_t at, int bit) {
        Bytes d = file;
        d[at] ^= uint8_t(1u << bit);
        decode(d, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped");
    }

    // `truncations` lengths and `changes` byte and bit changes at spread positions (every
    // length and every position if the file is small enough for that count).
    void spread(const Bytes& file, size_t truncations, size_t changes, uint32_t seed) {
        std::mt19937 gen(seed);
        const size_t span = file.size() - kDirectionBytes;
        if (truncations >= span) {
            for (size_t n = kDirectionBytes; n < file.size(); ++n) truncateTo(file, n);
        } else {
            for (size_t i = 0; i < truncations; ++i) truncateTo(file, kDirectionBytes + i * span / truncations);
        }
        for (size_t i = 0; i < changes; ++i) {
            // Evenly spread positions, so that header, chunk heads and payload all get some.
            const size_t at = changes >= span ? kDirectionBytes + i % span : kDirectionBytes + i * span / changes;
            if (i % 2 == 0)
                setByte(file, at, uint8_t(gen()));
            else
                flipBit(file, at, int(gen() % 8));
            if (HasFatalFailure()) return;
        }
    }

    // `changes` byte and bit changes at evenly spread positions of `positions`.
    void changeAt(const Bytes& file, const std::vector<size_t>& positions, size_t changes, uint32_t seed) {
        std::mt19937 gen(seed);
        for (size_t i = 0; i < changes && !positions.empty(); ++i) {
            const size_t n = positions.size();
            const size_t at = positions[changes >= n ? i % n : i * n / changes];
            if (i % 2 == 0)
                setByte(file, at, uint8_t(gen()));
            else
                flipBit(file, at, int(gen() % 8));
            if (HasFatalFailure()) return;
        }
    }

    static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

    void report(const std::string& name) const {
        std::printf("%s: %zu runs:", name.c_str(), runs);
        for (int k = 0; k < OUTCOME_COUNT; ++k) std::printf(" %zu %s%s", counts[k], kOutcomeNames[k], k + 1 < OUTCOME_COUNT ? "," : "\n");
    }
};

// Compresses `data` with the real program under a short relative name and returns the file.
Bytes compressWithProgram(const Sweep& s, const Bytes& data, const std::vector<std::string>& options = {}) {
    writeFile(s.dir / "in", data);
    std::vector<std::string> args = options;
    args.push_back("in");
    args.push_back("in.qvz");
    const auto r = runProgram(args, s.dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return readFile(s.dir / "in.qvz");
}

// The program's output written to a pipe ("cat in | morvel32 OPTIONS - - | cat").
Bytes compressThroughPipe(const Sweep& s, const Bytes& data, const std::string& options) {
    writeFile(s.dir / "in", data);
    const std::string command = "cd '" + s.dir.path.string() + "' && cat in | '" + std::string(MORVEL_PROGRAM) +
                                "' --quiet " + options + " - - | cat > piped.qvz";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return readFile(s.dir / "piped.qvz");
}

std::set<uint32_t> blockTypes(const Bytes& file) {
    std::set<uint32_t> types;
    morvel::BlockObserver observer;
    observer.onBlock = [](void* user, uint32_t type, uint64_t, uint32_t) {
        static_cast<std::set<uint32_t>*>(user)->insert(type);
    };
    observer.user = &types;
    Bytes out;
    EXPECT_EQ(morvel::decompressBuffer(file.data(), file.size(), out, &observer), 0);
    return types;
}

// Offsets of every chunk head byte (flag byte and length field) of a well-formed file;
// `chunks` receives the number of chunks.
std::vector<size_t> chunkHeadBytes(const Bytes& file, size_t& chunks) {
    std::vector<size_t> at;
    chunks = 0;
    const size_t nameLength = size_t(file[26]) | size_t(file[27]) << 8;
    const size_t unit = (size_t(file[24]) | size_t(file[25]) << 8) * 1024;
    for (size_t p = morvel::HEADER_FIXED_BYTES + nameLength + 1; p < file.size();) {
        ++chunks;
        at.push_back(p);
        size_t length = unit;
        if (!(file[p] & morvel::CHUNK_FULL)) {
            length = 0;
            for (int i = 0; i < 4; ++i) {
                at.push_back(p + 1 + i);
                length |= size_t(file[p + 1 + i]) << (8 * i);
            }
            p += 4;
        }
        p += 1 + length;
    }
    return at;
}

// Offsets of every chunk payload byte of a well-formed file.
std::vector<size_t> chunkPayloadBytes(const Bytes& file) {
    size_t chunks = 0;
    const std::vector<size_t> heads = chunkHeadBytes(file, chunks);
    const std::set<size_t> head(heads.begin(), heads.end());
    const size_t first = morvel::HEADER_FIXED_BYTES + (size_t(file[26]) | size_t(file[27]) << 8) + 1;
    std::vector<size_t> at;
    for (size_t p = first; p < file.size(); ++p)
        if (!head.count(p)) at.push_back(p);
    return at;
}

// A small file: every cut and every position, changed once as a byte and once as a bit.
TEST(DamagedSweep, SmallFilesEveryLengthAndPosition) {
    Sweep s;
    s.original = morvel_datagen::text(100, 1);
    const Bytes tiny = compressWithProgram(s, s.original);
    ASSERT_EQ(blockTypes(tiny), (std::set<uint32_t>{morvel::BLOCK_LZ, morvel::BLOCK_END}));
    const size_t positions = tiny.size() - kDirectionBytes;
    s.spread(tiny, fullSweep() ? positions : scaled(positions), fullSweep() ? 8 * positions : scaled(2 * positions), 11);
    if (HasFatalFailure()) return;
    s.report("text, 100 bytes");

    Sweep e;
    const Bytes empty = compressWithProgram(e, {});
    ASSERT_EQ(blockTypes(empty), std::set<uint32_t>{morvel::BLOCK_END});
    e.spread(empty, empty.size(), fullSweep() ? 8 * empty.size() : scaled(2 * empty.size()), 12);
    if (HasFatalFailure()) return;
    e.report("empty input");
    EXPECT_GT(s.counts[Outcome::DAMAGED] + e.counts[Outcome::DAMAGED], 0u);
}

// A file with every block type the compressor writes, including a stored piece that a
// later piece repeats (coded as LZ after the redundancy check) and a short last piece.
TEST(DamagedSweep, EveryBlockTypeTheCompressorWrites) {
    Sweep s;
    s.original = morvel_datagen::everyClass(5);
    const Bytes file = compressWithProgram(s, s.original);
    const std::set<uint32_t> expected = {2, 3, 4, 9, 11, 12, 13, 14, 18, 22};
    ASSERT_EQ(blockTypes(file), expected);
    if (fullSweep())
        s.spread(file, file.size(), 8000, 21);
    else
        s.spread(file, scaled(150), scaled(600), 21);
    if (HasFatalFailure()) return;
    s.report("every block type, " + std::to_string(file.size()) + " bytes");
    EXPECT_GT(s.counts[Outcome::DAMAGED], 0u);
}

// Literal-only blocks, which only a crafted file holds, between LZ blocks that refer to them.
TEST(DamagedSweep, LiteralOnlyBlocks) {
    Sweep s;
    const Bytes text = morvel_datagen::text(3000, 30), noise = morvel_datagen::random(700, 31);
    s.original = text;
    morvel_datagen::append(s.original, text);
    morvel_datagen::append(s.original, noise);
    const Bytes file = morvel_datagen::literalBlockFile({text, text, noise});
    ASSERT_EQ(blockTypes(file), (std::set<uint32_t>{morvel::BLOCK_LZ, morvel::BLOCK_LITERAL, morvel::BLOCK_END}));
    // The crafted file must itself be one that the program restores.
    s.decode(file, "undamaged");
    ASSERT_EQ(s.counts[SAME_BYTES], 1u);
    if (fullSweep())
        s.spread(file, file.size(), 4000, 31);
    else
        s.spread(file, scaled(100), scaled(300), 31);
    if (HasFatalFailure()) return;
    s.report("literal-only and LZ, " + std::to_string(file.size()) + " bytes");
}

// A file of several chunks per stream: every byte of every chunk head, changed twice, and
// cuts just before, inside and after each head.
TEST(DamagedSweep, ChunkHeadsOfAFileWithManyChunks) {
    Sweep s;
    // Stored data fills RawBitStream chunks; the text makes RangeStream chunks between them.
    s.original = morvel_datagen::random(600000, 40);
    morvel_datagen::append(s.original, morvel_datagen::text(300000, 41));
    const Bytes file = compressWithProgram(s, s.original);
    size_t chunks = 0;
    const std::vector<size_t> heads = chunkHeadBytes(file, chunks);
    ASSERT_GE(chunks, 4u);  // full-size RawBitStream chunks, then the last chunk of each stream
    std::mt19937 gen(42);
    for (size_t at : heads) {
        s.setByte(file, at, uint8_t(gen()));
        s.flipBit(file, at, int(gen() % 8));
        s.truncateTo(file, at);
        s.truncateTo(file, at + 1);
        if (HasFatalFailure()) return;
    }
    s.report("chunk heads, " + std::to_string(chunks) + " chunks, " + std::to_string(heads.size()) + " head bytes");
}

// Files that carry a checksum (--check), one per kind of block, with one byte or one bit of
// their chunk payloads changed: every run restores exactly the original bytes or fails with
// exit 2, never exit 0 with other bytes, which the same changes do give without a checksum.
TEST(DamagedSweep, ChecksumFilesNeverRestoreOtherBytes) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t blockType;  // one block type the file must hold (0: a literal-only file)
    };
    const Bytes text = morvel_datagen::text(3000, 30), noise = morvel_datagen::random(700, 31);
    Bytes literalPlain = text;
    morvel_datagen::append(literalPlain, noise);
    const Case cases[] = {
        {"text", morvel_datagen::text(40000, 51), morvel::BLOCK_LZ},
        {"x86 code", morvel_datagen::x86(40000, 52), morvel::BLOCK_X86},
        {"random bytes", morvel_datagen::random(30000, 53), morvel::BLOCK_STORED},
        {"two channels", morvel_datagen::channels(40000, 2, 54), morvel::BLOCK_DELTA + 2},
        {"every class", morvel_datagen::everyClass(55), morvel::BLOCK_DELTA + 1},
        {"literal-only", literalPlain, morvel::BLOCK_LITERAL},
    };
    const size_t changes = fullSweep() ? 3000 : scaled(80);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sweep s;
        s.original = c.data;
        Bytes file;
        if (c.blockType == morvel::BLOCK_LITERAL) {
            // Written through the library, which has no compressor for it; the checksum goes
            // into the reserved bytes just as --check puts it there.
            file = morvel_datagen::literalBlockFile({text, noise});
            const uint64_t sum = morvel::checksumOf(c.data.data(), c.data.size());
            for (int i = 0; i < 8; ++i) file[4 + i] = uint8_t(sum >> (8 * i));
        } else {
            file = compressWithProgram(s, c.data, {"--check"});
            const Bytes plain = compressWithProgram(s, c.data);
            // Only the 8 reserved bytes differ, and they hold the checksum.
            ASSERT_EQ(Bytes(file.begin() + 12, file.end()), Bytes(plain.begin() + 12, plain.end()));
            ASSERT_EQ(morvel_fuzz::headerChecksumField(file.data(), file.size()),
                      morvel::checksumOf(c.data.data(), c.data.size()));

            // Written to a pipe, the file without a checksum and a 20-byte trailer holding it:
            // its changes, the trailer's included, never restore other bytes either.
            const Bytes bare = compressThroughPipe(s, c.data, ""), piped = compressThroughPipe(s, c.data, "--check");
            ASSERT_EQ(piped.size(), bare.size() + 20);
            ASSERT_EQ(Bytes(piped.begin(), piped.begin() + std::ptrdiff_t(bare.size())), bare);
            Sweep p;
            p.original = c.data;
            p.decode(piped, "undamaged");
            ASSERT_EQ(p.counts[SAME_BYTES], 1u);
            std::vector<size_t> positions = chunkPayloadBytes(bare);
            for (size_t at = bare.size(); at < piped.size(); ++at) positions.push_back(at);
            p.changeAt(piped, positions, changes, 62);
            if (HasFatalFailure()) return;
            p.report(std::string("checksum in a trailer, ") + c.name + ", " + std::to_string(piped.size()) + " bytes");
            EXPECT_EQ(p.counts[OTHER_BYTES], 0u);
            EXPECT_GT(p.counts[DAMAGED], 0u);
        }
        ASSERT_TRUE(blockTypes(file).count(c.blockType)) << "the file lacks its block type";
        s.decode(file, "undamaged");
        ASSERT_EQ(s.counts[SAME_BYTES], 1u);
        const std::vector<size_t> payload = chunkPayloadBytes(file);
        s.changeAt(file, payload, changes, 61);
        if (HasFatalFailure()) return;
        s.report(std::string("checksum, ") + c.name + ", " + std::to_string(file.size()) + " bytes");
        EXPECT_EQ(s.counts[OTHER_BYTES], 0u);
        EXPECT_GT(s.counts[DAMAGED], 0u);

        if (c.blockType == morvel::BLOCK_STORED) {
            // The same changes to the file without its checksum: stored bytes change silently.
            Sweep u;
            u.original = c.data;
            Bytes bare = file;
            std::fill(bare.begin() + 4, bare.begin() + 12, 0);
            u.changeAt(bare, payload, changes, 61);
            if (HasFatalFailure()) return;
            u.report(std::string("no checksum, ") + c.name);
            EXPECT_GT(u.counts[OTHER_BYTES], 0u);
        }
    }
}

}  // namespace
