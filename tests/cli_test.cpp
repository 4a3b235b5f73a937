// The command line, run as the real program: options, help, the choice of direction by the
// input's header, messages and exit codes; then the exact progress and summary formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::Bytes;
using morvel_test::readFile;
using morvel_test::runProgram;
using morvel_test::writeFile;

// The table test prefixes this text to each row's expected output, and the format test cuts it off
// by its length, so the program must print it first in all the runs here, help and error runs
// included.
const std::string kBanner =
    " Morvel 3.2 Alpha 3 File Compressor, Ver.2010.05.12, by the Morvel developers\n"
    " Warning:This is a very immature version,and only for testing.\n"
    " Thanks to Ilse Varga and Tomas Lindqvist for their tests and advice.\n"
    " Type morvel32 -h for help.\n";
// Compared byte for byte, so the blanks at line ends and the blank before the first newline count.
// Rows that expect it show that arguments are taken from left to right: "-h -q" prints help with
// exit code 0, while "-q -h" stops at the unknown flag with exit code 1.
const std::string kHelp =
    " \nUsage: morvel32 [options] input output\n"
    " Options:  \n"
    "     -m0 Fast -m1 Efficient -m2 Medium -m3 Strong \n"
    "     -d0 .. -d9  Dictionary Size:32M..320M (n*32+32 MB)\n"
    "     -fo Disable all filters -- Not recommended.\n"
    "     -t  Decompression without write.ONLY FOR TESTING.\n"
    "     -p  Pause after operation.\n"
    // The seven lines above are the historic help, unchanged; the options added since follow.
    "     -   As input: standard input. As output: standard output (messages go to standard error).\n"
    "     --help     This help (as -h).\n"
    "     --version  Print the version and exit.\n"
    "     --quiet    No banner, progress or summary; warnings and errors are still printed.\n"
    "     --list     List compressed files instead: morvel32 --list file...\n"
    "     --threads=N  Threads to use; 1: one, 0 (the default): as many as help. Same output.\n"
    "     --ultra    Smallest output, several times slower: every block priced every way.\n"
    "     --ultra=N  N=1 or 2: cheaper forms of it, between -mx and --ultra in size and time.\n"
    "     --check    Store a checksum of the data, which decompression and -t verify.\n"
    "     --memlimit=SIZE  Refuse to decompress a file that needs more memory (bytes, KiB, MiB, GiB).\n"
    "     --hold-limit=SIZE  Held for a piped file of unknown size, at most (default 4GiB).\n";
// Goes with exit code 1, the code for wrong usage in the rows below; failures on a file, such as
// kDamaged, go with 2.
const std::string kIncomplete = " File name incomplete!\n";
const std::string kDamaged = " Error:The compressed file is damaged.\n";
// Expected after the error text when -p precedes a failing operation. The row "-p -h" expects the
// help without it, since no operation ran.
const std::string kPause = "Press any key to continue . . . \n";

// Progress lines, sizes of compressed files and times vary; they are replaced by tokens
// so that everything else can be compared exactly. A run of progress lines becomes one token.
std::string normalise(std::string text) {
    // The pattern takes in the leading carriage return of a progress line, so consecutive lines
    // turn into tokens that touch each other and can be merged below. The carriage return of the
    // summary line is not matched and stays in the text.
    static const std::regex compress(
        "(\r Compress [0-9]+ MB \\([0-9]+\\.[0-9]{2}%\\)--> [0-9]+\\.[0-9]{2} MB Ratio:[0-9]+\\.[0-9]{2}%)");
    static const std::regex decompress("(\r Decompress [0-9]+\\.[0-9]{2} MB \\([0-9]+\\.[0-9]{2}%\\)--> [0-9]+ MB)");
    static const std::regex size("complete,compressed size: [0-9]+\\.");
    static const std::regex time(" Time: [0-9]+\\.[0-9]{2}s\n");
    text = std::regex_replace(text, compress, "<compress>");
    text = std::regex_replace(text, decompress, "<decompress>");
    // Only the compressed size is hidden. The decompressed size is known from the input, so it
    // stays in the text and is compared exactly.
    text = std::regex_replace(text, size, "complete,compressed size: <n>.");
    text = std::regex_replace(text, time, " Time: <t>\n");
    for (const std::string token : {"<compress>", "<decompress>"}) {
        const std::string twice = token + token;
        // Each pass erases one of two adjacent tokens, so three progress lines shrink to two
        // tokens and then to one. Output without any progress line gets no token and fails the
        // comparison, so at least one line is still required.
        for (size_t at; (at = text.find(twice)) != std::string::npos;) text.erase(at, token.size());
    }
    return text;
}

// The summary as it looks after normalise(): one token for the progress lines, then the fixed text
// with its size and time replaced. The run of blanks before the newline is part of the expected
// format.
const std::string kCompressed =
    "<compress>\r Compression complete,compressed size: <n>.                  \n Time: <t>\n";
// Expected output of a successful decompression or -t run that restores `size` bytes, in the form
// normalise() leaves it.
std::string decompressed(uint64_t size) {
    return "<decompress>\r Decompression complete,decompressed size: " + std::to_string(size) +
           ".                  \n Time: <t>\n";
}

// Reads the little-endian 32-bit window size from header bytes 20 to 23; a window of 10000
// (0x2710) is stored as 10 27 00 00 in hexadecimal. A file too short to hold the field gives 0,
// which no row expects, so the window check fails instead of indexing past the end. Each byte is
// widened before its shift because shifting a promoted int by 24 could reach the sign bit.
uint32_t headerDictionarySize(const Bytes& file) {
    if (file.size() < 24) return 0;
    return uint32_t(file[20]) | uint32_t(file[21]) << 8 | uint32_t(file[22]) << 16 | uint32_t(file[23]) << 24;
}

// Directory iteration has no fixed order; the set sorts the names, so two listings can be compared
// directly. File contents play no part.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// All rows share one scratch directory, and packed.qvz, made with default options, is the
// reference for many of them: an option that must have no effect has to reproduce it byte for
// byte, and one that selects another method has to differ from it.
TEST(CommandLine, OptionsMessagesAndExitCodes) {
    morvel_test::ScratchDir scratch;
    const fs::path dir = scratch.path;
    const Bytes text = morvel_datagen::text(70000, 5);  // every method level gives other bytes
    writeFile(dir / "text.txt", text);
    writeFile(dir / "rand.bin", morvel_datagen::random(20000, 11));
    // Far smaller than any dictionary the options can select, so the -d9 row expects a window of
    // 10000, the input's size, and not 320 MB.
    writeFile(dir / "tenk.bin", morvel_datagen::random(10000, 12));
    // Sparse, so it costs no disk: just over 64 MB, to tell 32, 64 and 352 MB windows apart.
    const uint64_t bigSize = 64ull * 1048576 + 1;
    // resize_file needs an existing file, so an empty one is created first and then extended
    // without writing data.
    writeFile(dir / "big.bin", {});
    fs::resize_file(dir / "big.bin", bigSize);
    Bytes v3 = {'q', 'v', 'z', 3};
    v3.resize(64, 0);
    writeFile(dir / "v3.bin", v3);
    // Fatal on failure, because the damaged file below is cut from this output and later rows
    // compare with it or decompress it.
    ASSERT_EQ(runProgram({"text.txt", "packed.qvz"}, dir).exitCode, 0);
    const Bytes packed = readFile(dir / "packed.qvz");
    // The first half keeps the header intact, so the program still chooses decompression and finds
    // the damage when the data ends early.
    writeFile(dir / "cut.qvz", Bytes(packed.begin(), packed.begin() + packed.size() / 2));

    // These helpers return a check that runs much later, after the row's program has finished. The
    // inner lambda captures by value because the name arguments are temporaries that are gone by
    // then; a reference would dangle.
    const auto same = [&](const std::string& a, const std::string& b) {
        return [=](const fs::path& d) { EXPECT_EQ(readFile(d / a), readFile(d / b)) << a << " vs " << b; };
    };
    const auto differ = [&](const std::string& a, const std::string& b) {
        return [=](const fs::path& d) { EXPECT_NE(readFile(d / a), readFile(d / b)) << a << " vs " << b; };
    };
    const auto absent = [&](const std::string& name) {
        return [=](const fs::path& d) { EXPECT_FALSE(fs::exists(d / name)) << name; };
    };
    // Checks the window recorded in the output's header. For "-d10" the digit 1 gives 1*32+32 = 64
    // MB; had the whole number been read, the 352 MB window would be limited by the 64 MB + 1 byte
    // input, and the header would differ from 64 MB by that one byte.
    const auto window = [&](const std::string& name, uint32_t size) {
        return [=](const fs::path& d) { EXPECT_EQ(headerDictionarySize(readFile(d / name)), size) << name; };
    };

    // The rows are brace-initialised by position, so the order of these members matters. A
    // trailing {} gives an empty `check`.
    struct Row {
        std::vector<std::string> args;
        std::string output;  // after the banner, normalised
        int exitCode;
        std::function<void(const fs::path&)> check;  // run after the program; may be empty
    };
    // Rows run in order: later rows compare with files that earlier ones wrote.
    const std::vector<Row> rows = {
        {{}, kIncomplete, 1, {}},
        {{"-p", "-h"}, kHelp, 0, {}},
        {{"-h", "-q"}, kHelp, 0, {}},
        {{"-q", "-h"}, " Unknown flag: 'q'\n", 1, {}},
        // A lone "-" is standard input, which needs an output as any other input does.
        {{"-"}, kIncomplete, 1, {}},
        {{"-H"}, kHelp, 0, {}},
        {{"-tp"}, kIncomplete, 1, {}},
        {{"text.txt"}, kIncomplete, 1, {}},
        {{"packed.qvz"}, kIncomplete, 1, {}},
        {{"missing.bin", "out.qvz"}, " Error:Can't open the file to compress.\n", 2, absent("out.qvz")},
        {{"-p", "missing.bin", "out.qvz"}, " Error:Can't open the file to compress.\n" + kPause, 2, {}},
        {{"cut.qvz", "cut.out"}, kDamaged, 2, absent("cut.out")},
        // Decompression, with and without writing.
        {{"packed.qvz", "text.out"}, decompressed(text.size()), 0, same("text.out", "text.txt")},
        {{"-t", "packed.qvz"}, decompressed(text.size()), 0, {}},
        {{"-t", "packed.qvz", "never.out"}, decompressed(text.size()), 0, absent("never.out")},
        // Only the character after the letter counts; -d alone or -dx change nothing.
        {{"-d10", "big.bin", "big10.qvz"}, kCompressed, 0, window("big10.qvz", 64u << 20)},
        {{"-d0", "-d", "-dx", "big.bin", "big0.qvz"}, kCompressed, 0, window("big0.qvz", 32u << 20)},
        {{"-d9", "tenk.bin", "tenk.qvz"}, kCompressed, 0, window("tenk.qvz", 10000)},
        // Method levels: unknown values leave level 1.
        {{"-m5", "text.txt", "m5.qvz"}, kCompressed, 0, same("m5.qvz", "packed.qvz")},
        {{"-mX", "text.txt", "mX.qvz"}, kCompressed, 0, same("mX.qvz", "packed.qvz")},
        {{"-M0", "text.txt", "m0.qvz"}, kCompressed, 0, differ("m0.qvz", "packed.qvz")},
        {{"-mx", "text.txt", "mx.qvz"}, kCompressed, 0, differ("mx.qvz", "packed.qvz")},
        {{"mx.qvz", "mx.out"}, decompressed(text.size()), 0, same("mx.out", "text.txt")},
        // Filters off: -fo.txt is the option -fo, never an input path.
        {{"rand.bin", "rand.qvz"}, kCompressed, 0, {}},
        {{"-FO", "rand.bin", "fo.qvz"}, kCompressed, 0, differ("fo.qvz", "rand.qvz")},
        {{"-fo.txt", "rand.bin", "fotxt.qvz"}, kCompressed, 0, same("fotxt.qvz", "fo.qvz")},
        {{"-fx", "rand.bin", "fx.qvz"}, kCompressed, 0, same("fx.qvz", "rand.qvz")},
        // The magic with another version byte is an ordinary input.
        {{"v3.bin", "v3.qvz"}, kCompressed, 0,
         [](const fs::path& d) {
             // This check starts the program itself: it is not enough that the odd file was
             // compressed, the result must also restore to the same 64 bytes.
             const Bytes out = readFile(d / "v3.qvz");
             // Guards the iterator arithmetic below. A fatal assertion leaves this lambda alone,
             // so the remaining rows still run.
             ASSERT_GE(out.size(), 4u);
             EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'q', 'v', 'z', 4}));
             EXPECT_EQ(runProgram({"v3.qvz", "v3.out"}, d).exitCode, 0);
             EXPECT_EQ(readFile(d / "v3.out"), readFile(d / "v3.bin"));
         }},
        // Threads change nothing in the output; the count must be a plain number.
        {{"--threads=1", "text.txt", "th1.qvz"}, kCompressed, 0, same("th1.qvz", "packed.qvz")},
        {{"-mx", "--threads=2", "text.txt", "th2.qvz"}, kCompressed, 0, same("th2.qvz", "mx.qvz")},
        {{"--threads=0", "-M0", "text.txt", "th0.qvz"}, kCompressed, 0, same("th0.qvz", "m0.qvz")},
        {{"--threads=64", "-fo", "rand.bin", "th64.qvz"}, kCompressed, 0, same("th64.qvz", "fo.qvz")},
        {{"--threads", "text.txt", "bad.qvz"}, " Bad use of option '--threads': '--threads'\n", 1, {}},
        {{"--threads=", "text.txt", "bad.qvz"}, " Bad use of option '--threads': '--threads='\n", 1, {}},
        {{"--threads=2x", "text.txt", "bad.qvz"}, " Bad use of option '--threads': '--threads=2x'\n", 1, {}},
        // --ultra alone is --ultra=3; the cheaper forms write other bytes; nothing else is a form.
        {{"--ultra", "text.txt", "u.qvz"}, kCompressed, 0, {}},
        {{"--ultra=3", "text.txt", "u3.qvz"}, kCompressed, 0, same("u3.qvz", "u.qvz")},
        {{"--ultra=1", "text.txt", "u1.qvz"}, kCompressed, 0, differ("u1.qvz", "u.qvz")},
        {{"--ultra=4", "text.txt", "bad.qvz"}, " Bad use of option '--ultra': '--ultra=4'\n", 1, {}},
        {{"--ultra=", "text.txt", "bad.qvz"}, " Bad use of option '--ultra': '--ultra='\n", 1, {}},
        {{"--ultra=22", "text.txt", "bad.qvz"}, " Bad use of option '--ultra': '--ultra=22'\n", 1, {}},
        // -t plays no part in compression.
        {{"-t", "text.txt", "t.qvz"}, kCompressed, 0, same("t.qvz", "packed.qvz")},
    };

    for (const Row& row : rows) {
        // Quoting each argument keeps its bounds visible in a failure message, which names the row
        // by its command line.
        std::string shown;
        for (const auto& a : row.args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        // Rows that must write nothing compare the directory before and after.
        const bool readOnly = !row.args.empty() && row.args.back() == "packed.qvz";
        // Taken right before the run, since earlier rows keep adding files to the directory.
        const std::set<std::string> before = listing(dir);
        const auto result = runProgram(row.args, dir);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_EQ(normalise(result.output), kBanner + row.output);
        // Wrong usage must be found before an output is created: the rows naming bad.qvz would
        // otherwise leave that file behind.
        if (readOnly || row.exitCode == 1) {
            EXPECT_EQ(listing(dir), before);
        }
        // Calling an empty std::function throws, so rows without a check are skipped here.
        if (row.check) row.check(dir);
    }
    fs::remove(dir / "big.bin");
}

// Splits a run's output (banner removed) at the carriage returns: the progress lines, then
// the summary with the time line.
std::vector<std::string> pieces(const std::string& text) {
    // "\rA\rB\n" gives "\rA" and "\rB\n": each piece keeps its leading carriage return, and the
    // last one runs to the end of the text, so it holds both the summary and the time line. Empty
    // text gives no pieces.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // The search begins one past `start` because a piece normally starts with a carriage
        // return; finding that one again would give an empty piece and the loop would never
        // advance.
        size_t end = text.find('\r', start + 1);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Here the figures that normalise() hides are checked: they must agree with each other, with the
// input size and with the size of the file on disk.
TEST(CommandLine, ProgressAndSummaryFormats) {
    morvel_test::ScratchDir dir;
    const std::regex compressLine(
        "\r Compress ([0-9]+) MB \\(([0-9]+\\.[0-9]{2})%\\)--> ([0-9]+\\.[0-9]{2}) MB Ratio:([0-9]+\\.[0-9]{2})%");
    const std::regex decompressLine("\r Decompress ([0-9]+\\.[0-9]{2}) MB \\(([0-9]+\\.[0-9]{2})%\\)--> ([0-9]+) MB");
    const std::regex timeLine(" Time: [0-9]+\\.[0-9]{2}s\n");

    // A line is expected after each full MB read and one more at the end of the input. 2 MB
    // therefore gives three lines, the last repeating 100.00; 1.5 MB gives 1/1.5 = 66.67 and then
    // 100.00, with the MB count cut down to 1.
    struct Case {
        size_t size;
        std::vector<std::pair<long long, const char*>> lines;  // MB read and percentage
    } cases[] = {
        {2 * 1048576, {{1, "50.00"}, {2, "100.00"}, {2, "100.00"}}},
        {1048576 + 524288, {{1, "66.67"}, {1, "100.00"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        // Random bytes are stored, so the coded size tracks the bytes read.
        morvel_test::writeFile(dir / "in", morvel_datagen::random(k.size, uint32_t(k.size)));
        const auto run = runProgram({"in", "in.qvz"}, dir.path);
        ASSERT_EQ(run.exitCode, 0);
        // Must hold before the banner is cut off, as substr throws when the output is shorter than
        // the banner.
        ASSERT_EQ(run.output.compare(0, kBanner.size(), kBanner), 0);
        const auto parts = pieces(run.output.substr(kBanner.size()));
        // One piece more than the progress lines, for the summary: four for the 2 MB case and
        // three for the other.
        ASSERT_EQ(parts.size(), k.lines.size() + 1) << run.output;
        double lastCoded = 0;
        for (size_t i = 0; i < k.lines.size(); ++i) {
            std::smatch m;
            // Must succeed before the groups are converted, since std::stoll and std::stod throw
            // on the empty groups of a failed match.
            ASSERT_TRUE(std::regex_match(parts[i], m, compressLine)) << parts[i];
            const long long mb = std::stoll(m[1]);
            EXPECT_EQ(mb, k.lines[i].first);
            EXPECT_EQ(m[2].str(), k.lines[i].second);
            // The printed MB count is truncated, so the exact amount read is worked out from the
            // line's index: the second line of the 1.5 MB case stands for min(1.5, 2) = 1.5 MB.
            const double readMb = double(std::min<size_t>(k.size, (i + 1) * 1048576)) / 1048576;
            const double coded = std::stod(m[3]), ratio = std::stod(m[4]);
            // Both figures are rounded to two decimals. The coded size can be off by 0.005 MB and
            // the ratio by 0.005%, which over 2 MB is another 0.0001 MB; together that is the
            // 0.0051 allowed.
            EXPECT_NEAR(ratio / 100 * readMb, coded, 0.0051);
            EXPECT_GE(coded, lastCoded);
            lastCoded = coded;
        }
        const uint64_t fileSize = fs::file_size(dir / "in.qvz");
        // Rounding takes 0.005 MB of the tolerance, leaving 0.001 MB, about 1 KB, between the last
        // progress figure and the real file size.
        EXPECT_NEAR(lastCoded, double(fileSize) / 1048576, 0.006);
        const std::string summary = "\r Compression complete,compressed size: " + std::to_string(fileSize) +
                                    ".                  \n";
        // The summary is compared as a prefix, and the rest must match the time line completely,
        // so nothing may follow it.
        ASSERT_EQ(parts.back().compare(0, summary.size(), summary), 0) << parts.back();
        EXPECT_TRUE(std::regex_match(parts.back().substr(summary.size()), timeLine)) << parts.back();

        // The writing run comes first and creates in.out; the -t run has the same output format to
        // meet.
        for (const bool testMode : {false, true}) {
            SCOPED_TRACE(testMode);
            const auto back = testMode ? runProgram({"-t", "in.qvz"}, dir.path)
                                       : runProgram({"in.qvz", "in.out"}, dir.path);
            ASSERT_EQ(back.exitCode, 0);
            const auto dparts = pieces(back.output.substr(kBanner.size()));
            // The number of decompression progress lines is left open: at least one, and then the
            // summary.
            ASSERT_GE(dparts.size(), 2u) << back.output;
            for (size_t i = 0; i + 1 < dparts.size(); ++i) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(dparts[i], m, decompressLine)) << dparts[i];
                const double coded = std::stod(m[1]), percent = std::stod(m[2]);
                // The percentage is that of the compressed file read so far, not of the data
                // restored, so it is recomputed from the coded MB and the file's size.
                EXPECT_NEAR(percent, coded * 1048576 / double(fileSize) * 100, 0.26);
                // The restored MB must be rounded down: 1.5 MB may show as 1, while 2 would claim
                // more than the data holds.
                EXPECT_LE(std::stoll(m[3]) * 1048576, (long long)k.size);
            }
            const std::string dsummary = "\r Decompression complete,decompressed size: " + std::to_string(k.size) +
                                         ".                  \n";
            ASSERT_EQ(dparts.back().compare(0, dsummary.size(), dsummary), 0) << dparts.back();
            EXPECT_TRUE(std::regex_match(dparts.back().substr(dsummary.size()), timeLine)) << dparts.back();
        }
        // Both cases use the same file names and the second is shorter, so equality also requires
        // that nothing of the longer earlier output remains.
        EXPECT_EQ(morvel_test::readFile(dir / "in.out"), morvel_test::readFile(dir / "in"));
    }
}

}  // namespace
