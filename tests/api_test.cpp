// The public library API (<morvel/morvel.h>): its output against the real program's, byte
// for byte; round trips through files and buffers; statuses and messages of failed calls;
// progress, cancellation and callbacks that throw; header reading; calls on several threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Both halves of a case are written by hand and must describe the same settings:
// expectSameAsProgram compares the two outputs byte for byte, so a mismatch here shows up as a
// difference in the compressed data.
struct OptionCase {
    std::vector<std::string> args;  // the program's options
    mv::EncodeOptions options;      // the same for the library
};

// Sets three fields and leaves the others at the library's defaults. A case that needs more, such
// as ultra, changes the returned copy.
mv::EncodeOptions encodeOptions(unsigned level, uint32_t dictionarySize, bool filters) {
    mv::EncodeOptions o;
    o.level = level;
    o.dictionarySize = dictionarySize;
    o.filters = filters;
    return o;
}

// Other tests pick cases by index (0, 1 and 3), so a new case belongs at the end; inserting one
// earlier would silently change what those tests cover.
const std::vector<OptionCase>& optionCases() {
    // The first pair is empty on both sides, which checks that the library's defaults are the
    // program's. Where no -d is given beside other options, as with -m2, the library side must ask
    // for two dictionary steps, while -d0 stands for one.
    static const std::vector<OptionCase> cases = {
        {{}, {}},
        {{"-m0", "-d0"}, encodeOptions(0, mv::DICTIONARY_STEP, true)},
        {{"-mx", "-d9"}, encodeOptions(4, mv::MAX_DICTIONARY, true)},
        {{"-m2", "-fo"}, encodeOptions(2, 2 * mv::DICTIONARY_STEP, false)},
        {{"--ultra", "-d0"}, [] {
             mv::EncodeOptions o = encodeOptions(1, mv::DICTIONARY_STEP, true);
             o.ultra = true;
             return o;
         }()},
    };
    return cases;
}

// The program's compressed file for `data`, run in a scratch directory with a bare name.
Bytes programOutput(const Bytes& data, const std::string& name, const std::vector<std::string>& options) {
    // The program runs inside the scratch directory so that the name it is given, and stores, is
    // the bare one. The caller can then hand the same name to encodeBuffer and expect equal
    // headers.
    ScratchDir dir;
    writeFile(dir / name, data);
    std::vector<std::string> args = options;
    args.push_back(name);
    args.push_back("out.qvz");
    const auto run = runProgram(args, dir.path);
    // An EXPECT, since a function that returns a value cannot use ASSERT. On a failed run the
    // program's own output is reported and the function still goes on to read the file.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return readFile(dir / "out.qvz");
}

// Buffer round trip: the compressed bytes equal the program's, and they decode back.
void expectSameAsProgram(const Bytes& data, const std::string& name, const OptionCase& c) {
    // The name goes to both sides because it is stored in the compressed header; a different one
    // would make the outputs differ even with equal data. An ASSERT that fails below leaves this
    // helper but not the test that called it.
    const Bytes expected = programOutput(data, name, c.args);
    Bytes packed, unpacked;
    const mv::Result r = mv::encodeBuffer(data.data(), data.size(), packed, c.options, name);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.inputBytes, data.size());
    EXPECT_EQ(r.outputBytes, packed.size());
    // Compared inside ASSERT_TRUE so that a failure prints the two sizes rather than the contents
    // of two large vectors.
    ASSERT_TRUE(packed == expected) << "differs from the program's output; sizes " << packed.size() << " and "
                                    << expected.size();
    const mv::Result d = mv::decodeBuffer(packed.data(), packed.size(), unpacked);
    ASSERT_TRUE(d.ok()) << d.message;
    EXPECT_TRUE(unpacked == data);
}

TEST(ApiTest, BufferOutputEqualsProgramOutput) {
    // 2200000 is two reads of 1048576 bytes and a last one of 102848.
    const Bytes mixed = morvel_datagen::mixed(2200000, 7);  // three 1 MB reads, the last one partial
    for (const OptionCase& c : optionCases()) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expectSameAsProgram(mixed, "mixed.bin", c);
    }
    const Bytes exactStep = morvel_datagen::mixed(1048576, 11);  // a whole read, then an empty one
    expectSameAsProgram(exactStep, "step.bin", optionCases()[0]);
    expectSameAsProgram(Bytes(), "empty", optionCases()[0]);
    expectSameAsProgram(Bytes{'x'}, "one byte", optionCases()[1]);
}

// Corpus files at -m1: a prefix of each by default (MORVEL_API_CORPUS_MB, 0 for the whole files).
TEST(ApiTest, CorpusBufferOutputEqualsProgramOutput) {
    const fs::path corpus = morvel_test::corpusDir();
    if (corpus.empty()) GTEST_SKIP() << morvel_test::corpusMissing();
    const char* mb = std::getenv("MORVEL_API_CORPUS_MB");
    // Unset gives 2 x 1048576 = 2097152 bytes of each file. Since strtoull returns 0 for text
    // without a number, such a value also selects whole files.
    const uint64_t limit = uint64_t(mb ? std::strtoull(mb, nullptr, 10) : 2) * 1048576;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        Bytes data = readFile(entry.path());
        if (limit && data.size() > limit) data.resize(limit);
        // The dictionary is spelled out as two steps because -m1 alone leaves the program at its
        // own default, and the library must be asked for the same size.
        expectSameAsProgram(data, entry.path().filename().string(), {{"-m1"}, encodeOptions(1, 2 * mv::DICTIONARY_STEP, true)});
    }
}

// The program's windows never wrap below 32 MB; the library also takes smaller multiples
// of a piece, where the ring wraps many times within one input.
TEST(ApiTest, SmallWindowsThatWrapRoundTrip) {
    const Bytes data = morvel_datagen::mixed(1100000, 21);
    // Even the largest window here, 1048576 bytes, is shorter than the 1100000 bytes of input, so
    // the last 51424 bytes already go beyond one turn of the ring.
    for (const uint32_t window : {mv::DICTIONARY_UNIT, 5 * mv::DICTIONARY_UNIT, 1048576u}) {
        // The lowest level runs with filters and the highest without, so two runs per window cover
        // both ends of the level range and both filter settings.
        for (const mv::EncodeOptions& o : {encodeOptions(0, window, true), encodeOptions(4, window, false)}) {
            SCOPED_TRACE(::testing::Message() << "window " << window << " level " << o.level);
            Bytes packed, unpacked;
            ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), packed, o).ok());
            mv::HeaderInfo info;
            ASSERT_EQ(mv::readBufferHeader(packed.data(), packed.size(), info), mv::Status::ok);
            // The window is stored as asked because the input is longer than it. For a shorter
            // input the header holds a lowered size, which the ReadHeader test checks.
            EXPECT_EQ(info.dictionarySize, window);
            ASSERT_TRUE(mv::decodeBuffer(packed.data(), packed.size(), unpacked).ok());
            EXPECT_TRUE(unpacked == data);
        }
    }
}

// The file calls store the path as given and write what the buffer call writes for that name.
TEST(ApiTest, FileRoundTripMatchesBufferCall) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::mixed(1500000, 3);
    const std::string input = (dir / "in.bin").string(), packed = (dir / "in.qvz").string(),
                      restored = (dir / "restored.bin").string();
    writeFile(input, data);
    // Both rounds write to the same paths, so the second one also covers replacing an existing
    // output.
    for (const OptionCase& c : {optionCases()[0], optionCases()[3]}) {
        const mv::Result r = mv::encodeFile(input, packed, c.options);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(r.message.empty());
        EXPECT_EQ(r.inputBytes, data.size());
        EXPECT_EQ(r.outputBytes, fs::file_size(packed));
        Bytes fromBuffer;
        // The full input path is passed as the name, because that is what encodeFile stores; with
        // the bare file name the two headers would differ.
        ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), fromBuffer, c.options, input).ok());
        EXPECT_TRUE(readFile(packed) == fromBuffer);

        const mv::Result d = mv::decodeFile(packed, restored);
        ASSERT_TRUE(d.ok()) << d.message;
        EXPECT_EQ(d.inputBytes, fs::file_size(packed));
        EXPECT_EQ(d.outputBytes, data.size());
        EXPECT_TRUE(readFile(restored) == data);
    }

    // Test mode decodes everything and touches no output, whatever path is given.
    fs::remove(restored);
    mv::DecodeOptions test;
    test.testOnly = true;
    // The file was removed just before, so its absence after each call shows that nothing was
    // written. The empty path would be no usable output name, yet test mode accepts it. The packed
    // file is the one left by the last round above.
    for (const std::string& out : {restored, std::string()}) {
        const mv::Result t = mv::decodeFile(packed, out, test);
        ASSERT_TRUE(t.ok()) << t.message;
        EXPECT_EQ(t.outputBytes, data.size());
        EXPECT_FALSE(fs::exists(restored));
    }
}

// What the message sink receives is what the program prints after its banner.
TEST(ApiTest, MessagesAreTheProgramsOutput) {
    ScratchDir dir;
    writeFile(dir / "in.bin", morvel_datagen::mixed(2200000, 5));
    const auto program = runProgram({"-m0", "in.bin", "prog.qvz"}, dir.path);
    ASSERT_EQ(program.exitCode, 0);
    // The library sends no banner, so the program's output is compared from the end of this line
    // on. The text must match the program's banner exactly for the cut to fall in the right place.
    const std::string banner_end = " Type morvel32 -h for help.\n";
    const std::string printed = program.output.substr(program.output.find(banner_end) + banner_end.size());

    std::string collected;
    mv::RunCallbacks callbacks;
    // The view is copied into the string at once, so the test does not depend on how long the text
    // behind it stays valid.
    callbacks.messages = [&](std::string_view t) { collected.append(t); };
    const mv::Result r = mv::encodeFile((dir / "in.bin").string(), (dir / "lib.qvz").string(),
                                        encodeOptions(0, 2 * mv::DICTIONARY_STEP, true), callbacks);
    ASSERT_TRUE(r.ok()) << r.message;
    // The sizes differ by the lengths of the stored paths, which differ; the times by chance.
    const std::regex time(" Time: [0-9]+\\.[0-9]{2}s\n"), size("size: [0-9]+\\.");
    // Replaces run times and sizes by fixed marks and leaves the rest to be compared exactly:
    // "size: 1234." becomes "<n>", whatever the number.
    auto tidy = [&](const std::string& t) { return std::regex_replace(std::regex_replace(t, time, "<t>"), size, "<n>"); };
    EXPECT_EQ(tidy(collected), tidy(printed));
    // Since tidy hides the size, the true number is checked here against the one the Result
    // reports.
    EXPECT_NE(collected.find("size: " + std::to_string(r.outputBytes) + "."), std::string::npos);

    // The sink keeps appending to the same string, so the text from compression has to go before
    // decompression is compared.
    collected.clear();
    ASSERT_TRUE(mv::decodeFile((dir / "lib.qvz").string(), (dir / "out.bin").string(), {}, callbacks).ok());
    const auto back = runProgram({"prog.qvz", "prog.out"}, dir.path);
    const std::string printedBack = back.output.substr(back.output.find(banner_end) + banner_end.size());
    EXPECT_EQ(tidy(collected), tidy(printedBack));
}

TEST(ApiTest, FailedCallsReportStatusAndMessage) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::mixed(300000, 9);
    writeFile(dir / "in.bin", data);
    Bytes packed;
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), packed).ok());
    writeFile(dir / "good.qvz", packed);
    // The first half keeps the header whole, so the call gets as far as decoding and reports
    // damage, not an unknown format.
    Bytes cut(packed.begin(), packed.begin() + long(packed.size() / 2));
    writeFile(dir / "cut.qvz", cut);
    Bytes unsized = packed;  // as a writer that could not seek back to the header leaves it
    // Bytes 12 to 19 are the eight that hold the uncompressed size; all ones there mean that the
    // size is not known.
    std::fill(unsized.begin() + 12, unsized.begin() + 20, 0xFF);
    const std::string in = (dir / "in.bin").string();

    const std::string none = (dir / "none").string(), noDir = (dir / "no" / "o").string();
    // Describes one failing call and all that its Result must carry. For errors without a system
    // cause the expected errno is 0 and the path is empty.
    struct Case {
        const char* what;
        std::function<mv::Result()> call;
        mv::Status status;
        std::string message;
        int systemError;   // errno the Result carries
        std::string path;  // the path it names
    };
    // The lambdas capture the locals above by reference and run in the loop below, so those locals
    // must stay in scope and unchanged until it ends.
    const std::vector<Case> cases = {
        {"missing input", [&] { return mv::encodeFile(none, (dir / "o").string()); }, mv::Status::openInput,
         "Can't open the file to compress: " + none + ": No such file or directory", ENOENT, none},
        {"directory as input", [&] { return mv::encodeFile(dir.path.string(), (dir / "o").string()); },
         mv::Status::openInput, "Can't open the file to compress: " + dir.path.string() + ": Is a directory", EISDIR,
         dir.path.string()},
        {"output in a missing directory", [&] { return mv::encodeFile(in, noDir); }, mv::Status::createOutput,
         "Can't create compressed file: " + noDir + ": No such file or directory", ENOENT, noDir},
        {"output is the input", [&] { return mv::encodeFile(in, in); }, mv::Status::sameFile,
         "The output file is the input file.", 0, ""},
        {"level 5", [&] { return mv::encodeFile(in, (dir / "o").string(), encodeOptions(5, 1 << 20, true)); },
         mv::Status::invalidArgument, "level 5 is out of range (0 to 4)", 0, ""},
        {"ultra form 4",
         [&] {
             // Starts from valid options and puts just one field out of range, so the message can
             // come from ultraStrength alone.
             mv::EncodeOptions o = encodeOptions(1, 1 << 20, true);
             o.ultra = true;
             o.ultraStrength = 4;
             return mv::encodeFile(in, (dir / "o").string(), o);
         },
         mv::Status::invalidArgument, "ultraStrength 4 is out of range (1 to 3)", 0, ""},
        {"decode an ordinary file", [&] { return mv::decodeFile(in, (dir / "o").string()); },
         mv::Status::notCompressed, "The file to decompress is not a compressed file.", 0, ""},
        {"decode a missing file", [&] { return mv::decodeFile(none, (dir / "o").string()); }, mv::Status::openInput,
         "Can't open the file to decompress: " + none + ": No such file or directory", ENOENT, none},
        {"decode a cut file", [&] { return mv::decodeFile((dir / "cut.qvz").string(), (dir / "o").string()); },
         mv::Status::damaged, "The compressed file is damaged.", 0, ""},
        {"decode into a missing directory", [&] { return mv::decodeFile((dir / "good.qvz").string(), noDir); },
         mv::Status::createOutput, "Can't create the output file: " + noDir + ": No such file or directory", ENOENT,
         noDir},
        {"buffer: ordinary bytes",
         [&] {
             Bytes out;
             return mv::decodeBuffer(data.data(), data.size(), out);
         },
         mv::Status::notCompressed, "The file to decompress is not a compressed file.", 0, ""},
        {"buffer: cut",
         [&] {
             Bytes out;
             return mv::decodeBuffer(cut.data(), cut.size(), out);
         },
         mv::Status::damaged, "The compressed file is damaged.", 0, ""},
        {"buffer: more output than allowed",
         [&] {
             Bytes out;
             // The bound is one byte below the true length, the closest value that must still be
             // refused. Here the header gives the size.
             return mv::decodeBuffer(packed.data(), packed.size(), out, data.size() - 1);
         },
         mv::Status::tooLarge, "The decompressed data would be longer than the bound set for it.", 0, ""},
        {"buffer: size unknown, more output than allowed",
         [&] {
             Bytes out;
             // With the size unknown the header cannot show that the bound will be passed, so this
             // case depends on the limit being kept while output is produced.
             return mv::decodeBuffer(unsized.data(), unsized.size(), out, data.size() - 1);
         },
         mv::Status::tooLarge, "The decompressed data would be longer than the bound set for it.", 0, ""},
        {"buffer: name over 65535 bytes",
         [&] {
             Bytes out;
             // 65536 is one more than the greatest length. Ten bytes of data are enough, since it
             // is the name that is refused.
             return mv::encodeBuffer(data.data(), 10, out, {}, std::string(65536, 'n'));
         },
         mv::Status::nameTooLong, mv::statusText(mv::Status::nameTooLong), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const mv::Result r = c.call();
        EXPECT_EQ(r.status, c.status);
        // Result converts to bool, and a failed one must convert to false;
        // ConcurrentCallsAreIndependent relies on this in its conditions.
        EXPECT_FALSE(r);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.path, c.path);
        // All cases share this directory, and those that could create an output name it "o" here,
        // so a file left behind by one failed call is caught at once.
        EXPECT_FALSE(fs::exists(dir / "o"));
    }
}

TEST(ApiTest, ProgressCancellationAndThrowingCallbacks) {
    ScratchDir dir;
    // Five bytes beyond three full reads, so that progress ends with a very short read: 1048576,
    // 2097152, 3145728 and then 3145733.
    const Bytes data = morvel_datagen::mixed(3 * 1048576 + 5, 13);
    const std::string in = (dir / "in.bin").string(), out = (dir / "out.qvz").string();
    writeFile(in, data);

    // Compression reports every 1 MB read, the last one with done == total.
    std::vector<uint64_t> done;
    mv::RunCallbacks callbacks;
    // Both directions use this callback, so it also checks that decompression gives the
    // uncompressed size as its total, not the length of the packed file.
    callbacks.progress = [&](uint64_t d, uint64_t total) {
        EXPECT_EQ(total, data.size());
        done.push_back(d);
        return true;
    };
    ASSERT_TRUE(mv::encodeFile(in, out, {}, callbacks).ok());
    // The exact list is compared, so a missing, repeated or extra report fails the test as much as
    // a wrong value would.
    EXPECT_EQ(done, (std::vector<uint64_t>{1048576, 2097152, 3145728, data.size()}));
    done.clear();
    ASSERT_TRUE(mv::decodeFile(out, (dir / "back").string(), {}, callbacks).ok());
    ASSERT_FALSE(done.empty());
    // Only the end is fixed for decompression; how many reports come before it is left open.
    EXPECT_EQ(done.back(), data.size());

    // A refusal, a raised stop flag and a throwing callback each stop the run and leave the
    // output as it was: the one written above, untouched.
    const Bytes before = readFile(out);
    // Reads the file afresh on each call and compares its contents, so it notices a truncated or
    // replaced output as well as a removed one.
    const auto untouched = [&] { return readFile(out) == before; };
    // Accepts the first report (1048576) and refuses the second (2097152), so the run is stopped
    // midway, after some of the input has been taken in.
    callbacks.progress = [](uint64_t d, uint64_t) { return d < 2097152; };
    mv::Result r = mv::encodeFile(in, out, {}, callbacks);
    EXPECT_EQ(r.status, mv::Status::cancelled);
    EXPECT_EQ(r.message, "Interrupted; the incomplete output was removed.");
    EXPECT_TRUE(untouched());

    // The flag has the type a signal handler may write. It is raised before the call, and no
    // progress callback is set, so the flag alone has to stop the run.
    volatile std::sig_atomic_t stop = 1;
    mv::RunCallbacks flagOnly;
    flagOnly.stop = &stop;
    EXPECT_EQ(mv::encodeFile(in, out, {}, flagOnly).status, mv::Status::cancelled);
    EXPECT_TRUE(untouched());

    mv::RunCallbacks throwing;
    throwing.progress = [](uint64_t, uint64_t) -> bool { throw std::runtime_error("from progress"); };
    // The exception must reach the caller as its own type, not be turned into a status, and the
    // existing output must survive it just as it survives a cancellation.
    EXPECT_THROW(mv::encodeFile(in, out, {}, throwing), std::runtime_error);
    EXPECT_TRUE(untouched());
    mv::RunCallbacks throwingSink;
    throwingSink.messages = [](std::string_view) { throw std::runtime_error("from the sink"); };
    EXPECT_THROW(mv::encodeFile(in, out, {}, throwingSink), std::runtime_error);
    EXPECT_TRUE(untouched());
    // Nothing is left open or half done: the same paths work at once.
    EXPECT_TRUE(mv::encodeFile(in, out).ok());
}

TEST(ApiTest, ReadHeader) {
    ScratchDir dir;
    const Bytes data = morvel_datagen::mixed(200000, 17);
    Bytes packed;
    // The name holds a directory part to show that it is stored and read back as given, not cut
    // down to the file name.
    ASSERT_TRUE(mv::encodeBuffer(data.data(), data.size(), packed, encodeOptions(3, 2 * mv::DICTIONARY_STEP, true),
                                 "dir/name.txt")
                    .ok());
    writeFile(dir / "p.qvz", packed);

    mv::HeaderInfo fromFile, fromBuffer;
    ASSERT_EQ(mv::readFileHeader((dir / "p.qvz").string(), fromFile), mv::Status::ok);
    ASSERT_EQ(mv::readBufferHeader(packed.data(), packed.size(), fromBuffer), mv::Status::ok);
    // The file and the buffer hold the same bytes, so both readers must fill in the same values.
    for (const mv::HeaderInfo* info : {&fromFile, &fromBuffer}) {
        EXPECT_EQ(info->uncompressedSize, data.size());
        EXPECT_EQ(info->dictionarySize, data.size());  // lowered to the input's length
        EXPECT_EQ(info->chunkUnit, 256u);
        EXPECT_EQ(info->name, "dir/name.txt");
        // 29 bytes of fixed fields and the 12 characters of "dir/name.txt" make 41.
        EXPECT_EQ(info->headerBytes, 29u + 12u);
    }

    // One object goes through all the failing calls below, so the last check shows that none of
    // them left a name in it.
    mv::HeaderInfo info;
    EXPECT_EQ(mv::readFileHeader((dir / "none").string(), info), mv::Status::openInput);
    writeFile(dir / "plain", data);
    EXPECT_EQ(mv::readFileHeader((dir / "plain").string(), info), mv::Status::notCompressed);
    const Bytes wrongVersion = {'q', 'v', 'z', 5, 0, 0};
    EXPECT_EQ(mv::readBufferHeader(wrongVersion.data(), wrongVersion.size(), info), mv::Status::notCompressed);
    EXPECT_EQ(mv::readBufferHeader(nullptr, 0, info), mv::Status::notCompressed);
    // The magic and version are right but the name runs past the end: the program would try
    // to decompress this and report the damage.
    EXPECT_EQ(mv::readBufferHeader(packed.data(), 35, info), mv::Status::damaged);
    EXPECT_EQ(info.name, "");  // filled only on ok
}

// Calls on different data at the same time give what they give one after another.
TEST(ApiTest, ConcurrentCallsAreIndependent) {
    ScratchDir dir;
    constexpr int kThreads = 4;
    // The expected results get their full size now and are filled before any thread starts. The
    // threads then only read both vectors, so they need no lock.
    std::vector<Bytes> inputs, expected(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // Length, seed and level differ from thread to thread, and one thread has filters off, so
        // state leaking between calls would change an output. The lengths run from 600000 to
        // 810000 bytes.
        inputs.push_back(morvel_datagen::mixed(600000 + 70000 * size_t(i), 100 + uint32_t(i)));
        ASSERT_TRUE(mv::encodeBuffer(inputs[i].data(), inputs[i].size(), expected[i],
                                     encodeOptions(unsigned(i), 2 * mv::DICTIONARY_STEP, i != 2), "n")
                        .ok());
    }
    // Threads count their failures and the main thread checks the sum after joining. A thread can
    // add two: one for its buffer calls, one for its file calls.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The rest is captured by reference and outlives them, as they are joined before the
        // test ends.
        threads.emplace_back([&, i] {
            const mv::EncodeOptions o = encodeOptions(unsigned(i), 2 * mv::DICTIONARY_STEP, i != 2);
            Bytes packed, unpacked;
            // The conditions are evaluated in order, so decoding is tried only once encoding has
            // succeeded and given the expected bytes.
            if (!mv::encodeBuffer(inputs[i].data(), inputs[i].size(), packed, o, "n") || packed != expected[i] ||
                !mv::decodeBuffer(packed.data(), packed.size(), unpacked) || unpacked != inputs[i])
                ++failures;
            // The threads share one directory, so the index in the name keeps their files apart.
            const std::string name = "f" + std::to_string(i);
            writeFile(dir / name, inputs[i]);
            const std::string qvz = (dir / (name + ".qvz")).string(), back = (dir / (name + ".back")).string();
            if (!mv::encodeFile((dir / name).string(), qvz, o) || !mv::decodeFile(qvz, back) ||
                readFile(back) != inputs[i])
                ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A library call may run on a thread with a small stack (64 KB is common for worker
// threads): no call keeps large arrays on the stack. The stored name has the greatest
// length, 65535 bytes, so reading it back needs its full size.
TEST(ApiTest, CallsRunOnASmallStack) {
    // Carries the input and the results of the small-stack thread. Failures are collected as text
    // and reported later by the main thread, which keeps the assertions themselves off the small
    // stack.
    struct Work {
        fs::path dir;
        std::vector<std::string> failed;
        // Records a failure and carries on, so one run covers the calls that follow a failed one
        // too.
        void check(bool ok, const char* what) {
            if (!ok) failed.push_back(what);
        }
        void run() {
            const Bytes data = morvel_datagen::mixed(300000, 23);
            const std::string longName(65535, 'n');
            Bytes packed, unpacked;
            check(mv::encodeBuffer(data.data(), data.size(), packed, {}, longName).ok(), "encodeBuffer");
            check(mv::decodeBuffer(packed.data(), packed.size(), unpacked).ok() && unpacked == data, "decodeBuffer");
            mv::HeaderInfo info;
            check(mv::readBufferHeader(packed.data(), packed.size(), info) == mv::Status::ok &&
                      info.name == longName,
                  "readBufferHeader");
            const std::string in = (dir / "in").string(), qvz = (dir / "in.qvz").string(),
                              back = (dir / "back").string(), named = (dir / "named.qvz").string();
            writeFile(in, data);
            check(mv::encodeFile(in, qvz).ok(), "encodeFile");
            check(mv::decodeFile(qvz, back).ok() && readFile(back) == data, "decodeFile");
            writeFile(named, packed);
            check(mv::readFileHeader(named, info) == mv::Status::ok && info.name == longName, "readFileHeader");
            mv::DecodeOptions test;
            test.testOnly = true;
            check(mv::decodeFile(named, "", test).ok(), "decodeFile -t");
            // The stream calls read in order and hold one stream's chunks for the other.
            size_t at = 0;
            Bytes streamed;
            // Gives out at most what is left, and so returns 0 once the packed bytes are used up,
            // which marks the end of the stream.
            const mv::Reader reader = [&](void* to, size_t size) -> std::ptrdiff_t {
                const size_t n = std::min(size, packed.size() - at);
                std::memcpy(to, packed.data() + at, n);
                at += n;
                return std::ptrdiff_t(n);
            };
            // The chunk is copied before returning, so the writer keeps no pointer into the
            // library's buffer; true tells the library to go on.
            const mv::Writer writer = [&](const void* from, size_t size) {
                const uint8_t* bytes = static_cast<const uint8_t*>(from);
                streamed.insert(streamed.end(), bytes, bytes + size);
                return true;
            };
            check(mv::decodeStream(reader, writer).ok() && streamed == data, "decodeStream");
            mv::EncodeOptions ultra;
            ultra.ultra = true;
            Bytes smallest;
            // The ultra encoder starts parsing threads and tables of its own kind, so it is run
            // here as well, on the first 100000 bytes to keep it short.
            check(mv::encodeBuffer(data.data(), 100000, smallest, ultra).ok(), "encodeBuffer ultra");
        }
    };
    ScratchDir dir;
    Work work;
    work.dir = dir.path;
    // Pthreads are used directly because std::thread offers no way to choose the stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the Work object has to travel through the void pointer.
    auto body = [](void* w) -> void* {
        static_cast<Work*>(w)->run();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
    // The join must come before work.failed is read: it ends the thread's use of the object, which
    // lives on this function's stack.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The message is evaluated only when the check fails, that is when the list has an entry, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(work.failed.empty()) << work.failed.front();
}

}  // namespace
