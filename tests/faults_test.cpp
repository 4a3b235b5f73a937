// Failure handling of the real program, run as a subprocess: a run that fails prints a clear
// message on standard output, exits with status 2, leaves its input as it was and leaves no
// output file behind that could pass for a complete one. Covered: outputs that cannot be
// written or created (also past the file size limit), outputs that are the input, damaged
// compressed files, interruption by a signal, too little memory, a path too long for the
// header, an input that grows while it is read (in process: the run itself), and test mode
// with an output path.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "blocks/stored.h"
#include "coder/range_coder.h"
#include "coder/symbol_model.h"
#include "common/block_types.h"
#include "common/byte_io.h"
#include "container/container.h"
#include "run/codec_run.h"
#include "run/memory_codec.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_TEST_ASAN 1
#endif
#endif

namespace {

using namespace morvel_test;

#ifdef MORVEL_TEST_ASAN
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif

constexpr const char* DAMAGED = " Error:The compressed file is damaged.\n";
constexpr const char* NO_MEMORY = " Error:Not enough memory.\n";
constexpr const char* SAME_FILE = " Error:The output file is the input file.\n";
constexpr int EXIT_FAILED = 2;

// The whole file in one read (readFile goes byte by byte, slow for large files under the
// sanitizer).
Bytes slurp(const fs::path& p) {
    Bytes b(fs::file_size(p));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using morvel_datagen::text;

// Incompressible bytes.
Bytes noise(size_t n, uint64_t seed) { return morvel_datagen::random(n, seed); }

Bytes compressed(const Bytes& data, const std::string& name = "input") {
    morvel::CompressOptions options;
    options.name = name;
    Bytes out;
    EXPECT_EQ(morvel::compressBuffer(data.data(), data.size(), options, out), 0);
    return out;
}

void putLe(Bytes& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

uint64_t getLe(const Bytes& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

struct Chunk {
    size_t offset;  // of the flag byte
    uint8_t flag;
    size_t headerBytes;  // 1 for a full chunk, 5 with a length field
    size_t length;
};

// The chunk layout of an intact file: flag byte (0x80 RangeStream, 0x40 full size), an
// optional 4-byte length, the payload.
std::vector<Chunk> chunksOf(const Bytes& file) {
    std::vector<Chunk> chunks;
    const size_t unit = size_t(getLe(file, 24, 2)) * 1024;
    size_t at = 29 + getLe(file, 26, 2);
    while (at < file.size()) {
        Chunk c{at, file[at], 1, unit};
        if (!(c.flag & 0x40)) {
            c.headerBytes = 5;
            c.length = getLe(file, at + 1, 4);
        }
        chunks.push_back(c);
        at += c.headerBytes + c.length;
    }
    return chunks;
}

// ---------------------------------------------------------------------------------------
// Outputs that cannot be written or created, and inputs that cannot be read.

TEST(Faults, OutputsAndInputsThatFail) {
    ScratchDir dir;
    writeFile(dir / "small", text(1000, 1));
    writeFile(dir / "large", noise(2 << 20, 2));  // fills chunks, so writes fail in the loop
    writeFile(dir / "small.mv", compressed(text(1000, 1)));
    writeFile(dir / "large.mv", compressed(noise(2 << 20, 2)));
    fs::create_directory(dir / "folder");

    struct Case {
        const char* input;
        const char* output;
        const char* message;
    };
    const Case cases[] = {
        // A full disk: the failure shows in the loop (large) or only when the file is closed (small).
        {"small", "/dev/full", " Error:Can't write the compressed file.\n"},
        {"large", "/dev/full", " Error:Can't write the compressed file.\n"},
        {"small.mv", "/dev/full", " Error:Can't write the output file.\n"},
        {"large.mv", "/dev/full", " Error:Can't write the output file.\n"},
        {"small", "missing/out", " Error:Can't create compressed file.\n"},
        {"small.mv", "missing/out", " Error:Can't create the output file.\n"},
        // A directory opens but cannot be read; it is no compressed file, so it is compressed.
        {"folder", "out", " Error:Can't open the file to compress.\n"},
        {"absent", "out", " Error:Can't open the file to compress.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const bool isFile = fs::is_regular_file(dir / c.input);
        const Bytes before = isFile ? slurp(dir / c.input) : Bytes();
        const ProgramResult r = runProgram({c.input, c.output}, dir.path);
        EXPECT_EQ(r.exitCode, EXIT_FAILED);
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
        EXPECT_FALSE(contains(r.output, "complete,")) << r.output;
        if (isFile) {
            EXPECT_EQ(slurp(dir / c.input), before);
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
    // Removing the incomplete output must never take a device with it.
    struct stat st;
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A file size limit below the output's size: the write that crosses it fails like any
// other (no death by SIGXFSZ with the temporary output left behind), and a file at the
// output path stays as it was.
TEST(Faults, FileSizeLimitFailsTheWriteAndKeepsTheOutputPath) {
    ScratchDir dir;
    writeFile(dir / "large", noise(2 << 20, 3));
    writeFile(dir / "large.mv", compressed(noise(2 << 20, 3)));
    const Bytes precious = {'k', 'e', 'e', 'p'};
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (const auto& [input, message] : {std::pair{"large", " Error:Can't write the compressed file.\n"},
                                         std::pair{"large.mv", " Error:Can't write the output file.\n"}}) {
        SCOPED_TRACE(input);
        writeFile(dir / "out", precious);
        // The child inherits the limit; the test's own files are written before it is set.
        rlimit limit = saved;
        limit.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const ProgramResult r = runProgram({input, "out"}, dir.path);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(r.exitCode, EXIT_FAILED);
        EXPECT_TRUE(contains(r.output, message)) << r.output;
        EXPECT_EQ(slurp(dir / "out"), precious);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3);
    }
}

// The output is the input under another name: refused before anything is opened for
// writing, so the input survives whole.
TEST(Faults, OutputThatIsTheInputIsRefused) {
    ScratchDir dir;
    const Bytes plain = text(5000, 3);
    const Bytes packed = compressed(plain);
    for (const char* input : {"plain", "packed.mv"}) {
        writeFile(dir / input, std::string(input) == "plain" ? plain : packed);
        const std::string in = input;
        fs::remove(dir / "hard");
        fs::remove(dir / "soft");
        fs::create_hard_link(dir / in, dir / "hard");
        fs::create_symlink(in, dir / "soft");
        fs::create_directory(dir / "sub");
        for (const std::string& output : {in, "./" + in, "sub/../" + in, dir.path.string() + "/" + in,
                                          std::string("hard"), std::string("soft")}) {
            SCOPED_TRACE(in + " -> " + output);
            const Bytes before = slurp(dir / in);
            const ProgramResult r = runProgram({in, output}, dir.path);
            EXPECT_EQ(r.exitCode, EXIT_FAILED);
            EXPECT_TRUE(contains(r.output, SAME_FILE)) << r.output;
            EXPECT_EQ(slurp(dir / in), before);
            EXPECT_TRUE(fs::is_symlink(dir / "soft"));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Damaged compressed files: each is refused with the damage message, and whatever had been
// written of the output is removed.

TEST(Faults, DamagedContainersAreRefused) {
    ScratchDir dir;
    const Bytes plain = text(40000, 4);
    const Bytes base = compressed(plain, "in");
    const std::vector<Chunk> chunks = chunksOf(base);
    ASSERT_EQ(chunks.size(), 2u);  // one RangeStream chunk, then one RawBitStream chunk
    const Chunk range = chunks[0], bits = chunks[1];
    ASSERT_EQ(range.flag, 0x80);
    ASSERT_EQ(bits.flag, 0x00);
    ASSERT_GT(range.length, 1024u);

    // Several 1 MB blocks, and full chunks of both streams early in the file: 2 MB of 6-bit
    // symbols fill RangeStream chunks, the noise after them RawBitStream chunks. A cut in
    // the middle keeps what the first block needs, so it is met after output was written.
    Bytes bigPlain = noise(4 << 20, 5);
    for (size_t i = 0; i < (2u << 20); ++i) bigPlain[i] &= 0x3F;
    const Bytes big = compressed(bigPlain, "in");
    const std::vector<Chunk> bigChunks = chunksOf(big);
    ASSERT_GT(bigChunks.size(), 8u);
    ASSERT_EQ(bigChunks[0].flag, 0x80 | 0x40);

    // The intact files decompress; every damage below is a change of them.
    writeFile(dir / "ok.mv", base);
    ASSERT_EQ(runProgram({"ok.mv", "ok"}, dir.path).exitCode, 0);
    ASSERT_EQ(slurp(dir / "ok"), plain);
    writeFile(dir / "ok.mv", big);
    ASSERT_EQ(runProgram({"ok.mv", "ok"}, dir.path).exitCode, 0);
    ASSERT_EQ(slurp(dir / "ok"), bigPlain);

    auto cut = [](Bytes b, size_t size) {
        b.resize(size);
        return b;
    };
    auto patch = [](Bytes b, size_t at, uint64_t v, int bytes) {
        putLe(b, at, v, bytes);
        return b;
    };
    Bytes shortRange(base.begin(), base.begin() + range.offset + 5);
    putLe(shortRange, range.offset + 1, 5, 4);
    shortRange.insert(shortRange.end(), base.begin() + range.offset + 5, base.begin() + range.offset + 10);
    shortRange.insert(shortRange.end(), base.begin() + bits.offset, base.end());
    Bytes noBitChunk = base;
    noBitChunk[bits.offset] = 0x80;
    const uint64_t size = plain.size();
    // Empty chunks where a stream still has bytes to give: a reader that takes a stream's
    // next chunk as soon as one is used up finds nothing in them to read.
    auto inserted = [](Bytes b, size_t at, const Bytes& chunk, size_t copies) {
        Bytes run;
        for (size_t i = 0; i < copies; ++i) run.insert(run.end(), chunk.begin(), chunk.end());
        b.insert(b.begin() + ptrdiff_t(at), run.begin(), run.end());
        return b;
    };
    const Bytes emptyBits = {0x00, 0, 0, 0, 0}, emptyRange = {0x80, 0, 0, 0, 0};
    // A length one short with the payload's last byte (the guard byte) dropped, or left in
    // place to be read as the start of another chunk: the stream's last byte then ends its
    // chunk, and the stream has no next chunk.
    auto shortened = [](Bytes b, const Chunk& c, bool dropByte) {
        putLe(b, c.offset + 1, c.length - 1, 4);
        if (dropByte) b.erase(b.begin() + ptrdiff_t(c.offset + c.headerBytes + c.length - 1));
        return b;
    };

    struct Case {
        const char* what;
        Bytes file;
        bool afterOutput = false;  // the damage shows only after output has been written
    };
    const Case cases[] = {
        {"header cut short", cut(base, 20)},
        {"magic and version alone", cut(base, 4)},
        {"name longer than the file", patch(base, 26, 60000, 2)},
        {"chunk header cut short", cut(base, range.offset + 3)},
        {"chunk payload cut short", cut(base, range.offset + 5 + range.length / 2)},
        {"file cut before the RawBitStream chunk", cut(base, bits.offset)},
        {"cut in the middle of a long file", cut(big, big.size() * 2 / 3), true},
        {"chunk longer than the buffer", patch(base, 24, 1, 2)},
        {"chunk longer than the file", patch(base, range.offset + 1, 200000, 4)},
        {"no chunk left for the RawBitStream", noBitChunk},
        {"first RangeStream chunk of 5 bytes", shortRange},
        {"chunkUnit 0", patch(base, 24, 0, 2)},
        {"dictionarySize above 320 MB", patch(base, 20, 335544321, 4)},
        {"stream yields more than uncompressedSize", patch(base, 12, size - 1, 8)},
        {"stream yields less than uncompressedSize", patch(base, 12, size + 1, 8), true},
        {"long stream yields less than uncompressedSize", patch(big, 12, bigPlain.size() + 1, 8), true},
        {"dictionarySize 0", patch(base, 20, 0, 4)},
        {"200,000 empty RawBitStream chunks first", inserted(base, range.offset, emptyBits, 200000)},
        {"empty RangeStream chunk after a full one",
         inserted(big, bigChunks[0].offset + 1 + bigChunks[0].length, emptyRange, 1)},
        {"RangeStream chunk 1 byte short", shortened(base, range, true), true},
        {"RangeStream length 1 byte short", shortened(base, range, false)},
        {"RawBitStream chunk 1 byte short", shortened(base, bits, true), true},
        {"RawBitStream length 1 byte short", shortened(base, bits, false), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "bad.mv", c.file);
        const ProgramResult r = runProgram({"bad.mv", "out"}, dir.path);
        EXPECT_EQ(r.exitCode, EXIT_FAILED);
        EXPECT_TRUE(contains(r.output, DAMAGED)) << r.output;
        EXPECT_EQ(contains(r.output, "\r Decompress "), c.afterOutput) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(slurp(dir / "bad.mv"), c.file);
    }

    // A symbolic link at the output path: a failed run touches neither the link nor the file
    // it names (a run that succeeds replaces the link, never writing through it).
    writeFile(dir / "bad.mv", patch(big, 12, bigPlain.size() + 1, 8));
    writeFile(dir / "target", {'o', 'l', 'd'});
    fs::create_symlink("target", dir / "link");
    const ProgramResult r = runProgram({"bad.mv", "link"}, dir.path);
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
    EXPECT_TRUE(contains(r.output, DAMAGED)) << r.output;
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(slurp(dir / "target"), (Bytes{'o', 'l', 'd'}));
}

// A file of `size` bytes, by its header, whose coded streams are whatever `write` puts out:
// blocks that no encoder writes, made with the encoder's own pieces.
Bytes craftedFile(const fs::path& path, uint64_t size, const std::function<void(morvel::SymbolModel&)>& write) {
    morvel::Container c;
    c.header.uncompressedSize = size;
    c.header.dictionarySize = 65536;
    EXPECT_EQ(morvel::createContainer(c, path.c_str()), 0);
    const uint32_t capacity = uint32_t(c.header.chunkUnit) * 1024;
    Bytes rangeBuffer(capacity), bitBuffer(capacity);
    morvel::DualStreamCoder coder;
    coder.writeRangeChunk = morvel::writeRangeChunk;
    coder.writeBitChunk = morvel::writeBitChunk;
    coder.chunkStore = &c;
    morvel::initEncoder(coder, rangeBuffer.data(), bitBuffer.data(), capacity);
    morvel::SymbolModel model;
    morvel::resetModel(model);
    model.coder = &coder;
    write(model);
    morvel::flushCoder(coder);
    EXPECT_TRUE(morvel::closeContainer(c));
    return readFile(path);
}

// Whichever layer finds the damage, the run ends the same way; only a block code that no
// encoder writes has a line of its own before the common one.
TEST(Faults, DamagedBlocksEndTheRunAlike) {
    ScratchDir dir;
    auto code = [](uint32_t type) {
        return [type](morvel::SymbolModel& m) { morvel::writeRawBits(*m.coder, type, morvel::BLOCK_TYPE_BITS); };
    };
    auto declaring = [](uint32_t type, uint32_t length) {
        return [type, length](morvel::SymbolModel& m) {
            morvel::writeRawBits(*m.coder, type, morvel::BLOCK_TYPE_BITS);
            morvel::writeBlockLength(*m.coder, length);
        };
    };
    struct Case {
        const char* what;
        std::function<void(morvel::SymbolModel&)> write;
        std::string before;  // the line before the common one
    } cases[] = {
        {"block code 0", code(0), "Error No such type :0\n"},
        {"block code 7", code(7), "Error No such type :7\n"},
        {"block code 31", code(31), "Error No such type :31\n"},
        {"stored block longer than the header's size", declaring(morvel::BLOCK_STORED, 11), ""},
        {"literal block longer than the header's size", declaring(morvel::BLOCK_LITERAL, 11), ""},
        {"delta block longer than the header's size", declaring(morvel::BLOCK_DELTA + 4, 11), ""},
        {"LZ copy from before the window",
         [](morvel::SymbolModel& m) {
             morvel::writeRawBits(*m.coder, morvel::BLOCK_LZ, morvel::BLOCK_TYPE_BITS);
             morvel::encodeMatch(m, 3, 100);
         },
         ""},
        {"streams that end inside a block", declaring(morvel::BLOCK_STORED, 10), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = craftedFile(dir / "bad.mv", 10, c.write);
        for (const char* mode : {"-t", ""}) {
            std::vector<std::string> args = {"bad.mv", "out"};
            if (*mode) args.insert(args.begin(), mode);
            const ProgramResult r = runProgram(args, dir.path);
            EXPECT_EQ(r.exitCode, EXIT_FAILED);
            EXPECT_TRUE(contains(r.output, c.before + DAMAGED)) << r.output;
            EXPECT_EQ(contains(r.output, "No such type"), !c.before.empty()) << r.output;
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Interruption: SIGINT, SIGTERM, SIGHUP or SIGXCPU while a long run is under way.

TEST(Faults, InterruptedRunsLeaveTheOutputPathAsItWas) {
    ScratchDir dir;
    // Bytes of sixteen values in random order are coded as LZ literals both ways, the slowest
    // path of either direction: 32 MB take about a second to compress and half a second to
    // decompress in an optimised build, so the signal, 50 ms after the first progress line,
    // arrives mid-run even on a loaded machine (noise, stored and unpacked by words, was not).
    Bytes plain = noise(32 << 20, 6);
    for (auto& b : plain) b &= 0x0F;
    writeFile(dir / "plain", plain);
    ASSERT_EQ(runProgram({"plain", "packed.mv"}, dir.path).exitCode, 0);
    const Bytes packed = slurp(dir / "packed.mv");

    struct Case {
        const char* input;
        const char* progress;
        int signal;
    };
    const Case cases[] = {
        {"plain", "\r Compress ", SIGINT},
        {"plain", "\r Compress ", SIGTERM},
        {"packed.mv", "\r Decompress ", SIGINT},
        {"packed.mv", "\r Decompress ", SIGTERM},
        {"plain", "\r Compress ", SIGHUP},
        {"packed.mv", "\r Decompress ", SIGHUP},
        {"plain", "\r Compress ", SIGXCPU},
        {"packed.mv", "\r Decompress ", SIGXCPU},
    };
    // Half the runs find a file at the output path: it stays exactly as it was. The others
    // find none and leave none; no run leaves its temporary file behind.
    const Bytes precious = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'};
    bool existing = false;
    for (const Case& c : cases) {
        existing = !existing;
        SCOPED_TRACE(std::string(c.input) + " signal " + std::to_string(c.signal) + (existing ? " over a file" : ""));
        if (existing) writeFile(dir / "out", precious);
        RunOptions run;
        run.signal = c.signal;
        run.signalAfter = c.progress;
        const ProgramResult r = runProgram({c.input, "out"}, dir.path, run);
        ASSERT_FALSE(contains(r.output, "complete,")) << "the run ended before the signal came";
        EXPECT_EQ(r.exitCode, EXIT_FAILED);
        EXPECT_TRUE(contains(r.output, " Error:Interrupted; the incomplete output was removed.\n")) << r.output;
        if (existing)
            EXPECT_EQ(slurp(dir / "out"), precious);
        else
            EXPECT_FALSE(fs::exists(dir / "out"));
        const auto entries = std::distance(fs::directory_iterator(dir.path), fs::directory_iterator());
        EXPECT_EQ(entries, existing ? 3 : 2);
        fs::remove(dir / "out");
    }
    // Written through (standard output) or not written at all (a test), nothing is removed,
    // and the message does not claim it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"packed.mv", "-"},
                                                 std::vector<std::string>{"-t", "packed.mv"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunOptions run;
        run.signal = SIGINT;
        run.signalAfter = "\r Decompress ";
        const ProgramResult r = runProgram(args, dir.path, run);
        ASSERT_FALSE(contains(r.output, "complete,")) << "the run ended before the signal came";
        EXPECT_EQ(r.exitCode, EXIT_FAILED);
        EXPECT_TRUE(contains(r.output, " Error:Interrupted.\n"));
        EXPECT_FALSE(contains(r.output, "removed"));
    }
    EXPECT_EQ(slurp(dir / "plain"), plain);
    EXPECT_EQ(slurp(dir / "packed.mv"), packed);
}

// ---------------------------------------------------------------------------------------
// Too little memory for the window or the match finder's tables.

TEST(Faults, TooLittleMemoryIsReported) {
    if (UNDER_ASAN) GTEST_SKIP() << "the sanitizer needs far more address space than the limit";
    ScratchDir dir;
    const rlim_t limit = 200u << 20;

    // A small valid file whose header asks for the largest window (and the largest chunk
    // unit). The decoder needs no more window than the stated size and no larger buffers
    // than the file, so it decodes within a small limit; with the size unknown, as a writer
    // that could not seek back to the header leaves it, the whole window is needed.
    const Bytes plain = text(30000, 7);
    Bytes wide = compressed(plain);
    putLe(wide, 20, 335544320, 4);
    putLe(wide, 24, 65535, 2);
    writeFile(dir / "wide.mv", wide);
    {
        RunOptions run;
        run.addressSpace = 64u << 20;  // below either the window or the two chunk buffers
        const ProgramResult r = runProgram({"wide.mv", "out"}, dir.path, run);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ASSERT_EQ(slurp(dir / "out"), plain);
        fs::remove(dir / "out");
    }
    Bytes unknown = wide;
    putLe(unknown, 12, UINT64_MAX, 8);
    writeFile(dir / "unknown.mv", unknown);

    // A sparse input of 65 MB at -d9 -mx: a 65 MB window, but 512 MB of bucket table.
    {
        std::ofstream sparse(dir / "sparse", std::ios::binary);
    }
    fs::resize_file(dir / "sparse", 65u << 20);

    const std::vector<std::vector<std::string>> runs = {
        {"unknown.mv", "out"},
        {"-d9", "-mx", "sparse", "out"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[args.size() - 2]);
        RunOptions run;
        run.addressSpace = limit;
        const ProgramResult r = runProgram(args, dir.path, run);
        EXPECT_EQ(r.exitCode, EXIT_FAILED) << r.output;
        EXPECT_TRUE(contains(r.output, NO_MEMORY)) << r.output;
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    EXPECT_EQ(slurp(dir / "unknown.mv"), unknown);
    EXPECT_EQ(fs::file_size(dir / "sparse"), 65u << 20);
}

// ---------------------------------------------------------------------------------------
// Names and inputs that do not fit the header.

TEST(Faults, PathTooLongForTheHeaderIsRefused) {
    ScratchDir dir;
    writeFile(dir / "x", text(100, 8));
    std::string path;
    while (path.size() <= 65535) path += "./";
    path += "x";  // names the file "x", in 65,539 bytes
    const ProgramResult r = runProgram({path, "out"}, dir.path);
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
    EXPECT_TRUE(contains(r.output, " Error:The file name is too long to be stored (at most 65535 bytes).\n"))
        << r.output.substr(0, 2000);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An input whose length changes while it is read: one that grows, or a file cut short,
// has what was read (at most the measured length) compressed into a complete file whose
// header says so, and the run ends with a warning and ERR_INPUT_CHANGED (exit 2 in the
// program). A file that only states more than it holds (under /sys) is no change.
class ChangingSource final : public morvel::ByteSource {
public:
    ChangingSource(const Bytes& data, uint64_t measured, bool cut) : data_(data), cut_(cut) { length_ = measured; }
    bool shrank() const override { return cut_; }

private:
    size_t fill(uint8_t* to, size_t size) override {
        const size_t n = std::min(size, data_.size() - at_);
        std::memcpy(to, data_.data() + at_, n);
        at_ += n;
        return n;
    }
    const Bytes& data_;
    bool cut_;
    size_t at_ = 0;
};

TEST(Faults, InputThatChangesWhileItIsRead) {
    const Bytes data = text(300000, 9);
    struct Case {
        uint64_t measured;
        bool cut;
        const char* warning;  // null: no change reported
        uint64_t coded;
    };
    const Case cases[] = {
        {0, false, "grew", 0},
        {200000, false, "grew", 200000},
        {400000, true, "shrank", 300000},
        {400000, false, nullptr, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.measured) + (c.cut ? " cut" : ""));
        ChangingSource source(data, c.measured, c.cut);
        Bytes packed;
        morvel::VectorSink sink(packed);
        std::vector<uint8_t> work(morvel::IO_BUFFER_SIZE);
        morvel::RunEnvironment env;
        env.ioBuffer = work.data();
        morvel::CompressSettings settings;
        settings.threads = 1;
        const morvel::RunOutcome r = morvel::compressRun(env, source, sink, settings);
        ASSERT_TRUE(sink.flush());
        if (c.warning) {
            EXPECT_EQ(r.code, morvel::ERR_INPUT_CHANGED);
            EXPECT_EQ(r.message, std::string(" Warning:The input ") + c.warning + " while it was read; only its first " +
                                     std::to_string(c.coded) + " bytes were compressed.\n");
        } else {
            EXPECT_EQ(r.code, 0) << r.message;
        }
        ASSERT_GE(packed.size(), 29u);
        EXPECT_EQ(getLe(packed, 12, 8), c.coded);  // uncompressedSize
        EXPECT_EQ(getLe(packed, 20, 4), std::min<uint64_t>(c.measured, settings.dictionarySize));  // the measured window
        Bytes restored;
        ASSERT_EQ(morvel::decompressBuffer(packed.data(), packed.size(), restored), 0);
        EXPECT_TRUE(restored == Bytes(data.begin(), data.begin() + long(c.coded)));
    }
}

// Test mode decodes in full and writes nothing, even with an output path.
TEST(Faults, TestModeLeavesTheOutputPathAlone) {
    ScratchDir dir;
    const Bytes plain = text(1500000, 9);
    writeFile(dir / "p.mv", compressed(plain));
    writeFile(dir / "existing", {'k', 'e', 'e', 'p'});
    fs::last_write_time(dir / "existing", fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto stamp = fs::last_write_time(dir / "existing");
    const std::string summary = " Decompression complete,decompressed size: " + std::to_string(plain.size()) + ".";
    for (const char* output : {"new", "existing"}) {
        SCOPED_TRACE(output);
        const ProgramResult r = runProgram({"-t", "p.mv", output}, dir.path);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(contains(r.output, summary)) << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(slurp(dir / "existing"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(fs::last_write_time(dir / "existing"), stamp);
}

}  // namespace
