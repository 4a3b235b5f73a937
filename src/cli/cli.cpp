// Options are read up to the first argument that does not begin with "-"; that one is the
// input path, the next the output path. For options with a value only the one character
// after the letter counts. The direction is never an option: a file with a valid header is
// decompressed, anything else compressed. Every file-system decision is the file runs'.
#include "cli/cli.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <new>

#include "common/constants.h"
#include "run/runs.h"

namespace morvel {

namespace {

void printBanner(const Console& out) {
    say(out, " Morvel 3.2 Alpha 3 File Compressor, Ver.2010.05.12, by the Morvel developers\n");
    say(out, " Warning:This is a very immature version,and only for testing.\n");
    say(out, " Thanks to Ilse Varga and Tomas Lindqvist for their tests and advice.\n");
    say(out, " Type morvel32 -h for help.\n");
}

void printHelp(const Console& out) {
    say(out, " \nUsage: morvel32 [options] input output\n");
    say(out, " Options:  \n");
    say(out, "     -m0 Fast -m1 Efficient -m2 Medium -m3 Strong \n");
    say(out, "     -d0 .. -d9  Dictionary Size:32M..320M (n*32+32 MB)\n");
    say(out, "     -fo Disable all filters -- Not recommended.\n");
    say(out, "     -t  Decompression without write.ONLY FOR TESTING.\n");
    say(out, "     -p  Pause after operation.\n");
}

}  // namespace

int runCommandLine(int argc, char** argv, const CliEnvironment& env) {
    const Console& out = env.console;
    printBanner(out);

    uint32_t methodLevel = 1;
    uint32_t dictionarySize = DEFAULT_DICTIONARY_SIZE;
    bool analysisEnabled = true;
    bool testMode = false;
    bool pause = false;

    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char* arg = argv[i];
        const char value = arg[1] ? arg[2] : '\0';
        switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
            case 'd':
                if (value >= '0' && value <= '9') dictionarySize = uint32_t(value - '0' + 1) * DICTIONARY_STEP;
                break;
            case 'm':
                if (value >= '0' && value <= '3')
                    methodLevel = uint32_t(value - '0');
                else if (value == 'x')
                    methodLevel = 4;
                break;
            case 'f':
                if (value == 'o' || value == 'O') analysisEnabled = false;
                break;
            case 't':
                testMode = true;
                break;
            case 'p':
                pause = true;
                break;
            case 'h':
                printHelp(out);
                return EXIT_OK;
            default:
                say(out, " Unknown flag: '%c'\n", arg[1]);
                return EXIT_USAGE;
        }
    }
    if (i >= argc) {
        say(out, " File name incomplete!\n");
        return EXIT_USAGE;
    }
    const char* inputPath = argv[i];
    const char* outputPath = i + 1 < argc ? argv[i + 1] : nullptr;

    // The input is opened once: its first bytes choose the direction (the right magic and
    // version make a compressed file even when the rest of the header is damaged: the
    // decompression run reports that), and the run reads on from the same handle.
    InputFile input;
    openInput(input, inputPath, false, env.interrupted);
    const bool compressed = isCompressedInput(input);
    if (!outputPath && (!compressed || !testMode)) {
        say(out, " File name incomplete!\n");
        return EXIT_USAGE;
    }
    std::unique_ptr<uint8_t[]> ioBuffer(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    RunEnvironment run;
    run.ioBuffer = ioBuffer.get();
    run.console = out;
    run.interrupted = env.interrupted;
    RunOutcome result;
    OutputChoice output;
    output.path = testMode && compressed ? nullptr : outputPath;
    if (!ioBuffer) {
        say(out, " Error:Not enough memory.\n");
        result.code = ERR_NO_MEMORY;
    } else if (compressed) {
        result = decompressFile(run, input, output);
    } else {
        CompressSettings settings;
        settings.methodLevel = methodLevel;
        settings.dictionarySize = dictionarySize;
        settings.analysisEnabled = analysisEnabled;
        result = compressFile(run, input, output, settings);
    }
    if (pause && env.waitForKey) env.waitForKey(env.waitUser);
    return result.code == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace morvel
