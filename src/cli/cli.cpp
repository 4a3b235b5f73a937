// Options are read up to the first argument that does not begin with "-" (or is a lone
// "-", standard input); that one is the input path, the next the output path ("-":
// standard output). For the one-letter options with a value only the one character after
// the letter counts. Long options ("--name", "--name=value") come from one table. The
// direction is never an option: a file with a valid header is decompressed, anything else
// compressed. Every file-system decision is the file runs'.
#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/constants.h"
#include "morvel/morvel.h"
#include "run/listing.h"
#include "run/runs.h"

namespace morvel {

namespace {

struct Settings {
    uint32_t methodLevel = 1;
    uint32_t dictionarySize = DEFAULT_DICTIONARY_SIZE;
    bool analysisEnabled = true;
    bool testMode = false;
    bool pause = false;
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool list = false;
    uint32_t threads = 0;
    bool ultra = false;
    uint32_t ultraStrength = 3;
    bool check = false;
    uint64_t memoryLimit = UINT64_MAX;
    uint64_t holdLimit = DEFAULT_HOLD_LIMIT;
};

enum OptionValue { NO_VALUE, VALUE, OPTIONAL_VALUE };

// A size: a decimal number of bytes, or of KiB, MiB or GiB with that suffix. False for
// anything else, and for a size beyond 64 bits.
bool parseSize(const char* v, uint64_t& out) {
    uint64_t n = 0;
    const char* p = v;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + uint64_t(*p - '0');
    }
    if (p == v) return false;
    int shift = 0;
    if (std::strcmp(p, "KiB") == 0)
        shift = 10;
    else if (std::strcmp(p, "MiB") == 0)
        shift = 20;
    else if (std::strcmp(p, "GiB") == 0)
        shift = 30;
    else if (*p)
        return false;
    if (shift && n > (UINT64_MAX >> shift)) return false;
    out = n << shift;
    return true;
}

// One row per long option. `apply` gets the text after "=" (null when there is none) and
// returns false for a value it does not accept; `help` is its line in the help text.
struct LongOption {
    const char* name;
    OptionValue value;
    bool (*apply)(Settings& settings, const char* value);
    const char* help;
};

const LongOption LONG_OPTIONS[] = {
    {"help", NO_VALUE, [](Settings& s, const char*) { return s.help = true; },
     "     --help     This help (as -h).\n"},
    {"version", NO_VALUE, [](Settings& s, const char*) { return s.version = true; },
     "     --version  Print the version and exit.\n"},
    {"quiet", NO_VALUE, [](Settings& s, const char*) { return s.quiet = true; },
     "     --quiet    No banner, progress or summary; warnings and errors are still printed.\n"},
    {"list", NO_VALUE, [](Settings& s, const char*) { return s.list = true; },
     "     --list     List compressed files instead: morvel32 --list file...\n"},
    {"threads", VALUE,
     [](Settings& s, const char* v) {
         // A plain decimal number; more threads than stages are not refused, just not used.
         uint32_t n = 0;
         if (!*v) return false;
         for (; *v; ++v) {
             if (*v < '0' || *v > '9' || n > 100000) return false;
             n = n * 10 + uint32_t(*v - '0');
         }
         s.threads = n;
         return true;
     },
     "     --threads=N  Threads to use; 1: one, 0 (the default): as many as help. Same output.\n"},
    {"ultra", OPTIONAL_VALUE,
     [](Settings& s, const char* v) {
         // --ultra alone is the strongest form, --ultra=3.
         if (v && !(v[0] >= '1' && v[0] <= '3' && v[1] == '\0')) return false;
         s.ultraStrength = v ? uint32_t(v[0] - '0') : 3;
         return s.ultra = true;
     },
     "     --ultra    Smallest output, several times slower: every block priced every way.\n"
     "     --ultra=N  N=1 or 2: cheaper forms of it, between -mx and --ultra in size and time.\n"},
    {"check", NO_VALUE, [](Settings& s, const char*) { return s.check = true; },
     "     --check    Store a checksum of the data, which decompression and -t verify.\n"},
    {"memlimit", VALUE, [](Settings& s, const char* v) { return parseSize(v, s.memoryLimit); },
     "     --memlimit=SIZE  Refuse to decompress a file that needs more memory (bytes, KiB, MiB, GiB).\n"},
    {"hold-limit", VALUE, [](Settings& s, const char* v) { return parseSize(v, s.holdLimit); },
     "     --hold-limit=SIZE  Held for a piped file of unknown size, at most (default 4GiB).\n"},
};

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
    say(out, "     -   As input: standard input. As output: standard output (messages go to standard error).\n");
    for (const LongOption& o : LONG_OPTIONS) say(out, "%s", o.help);
}

enum class Parse { RUN, EXIT_OK, EXIT_USAGE };

// Options begin with "-"; a lone "-" is a path (a standard stream).
bool isOption(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// Reads the options into `s`; `next` is left at the first path (or at the option that
// stopped the parse). Prints the message of an option it refuses into `problem` (the
// banner must come first).
Parse parseOptions(int argc, char** argv, Settings& s, int& next, std::string& problem) {
    int i = 1;
    for (; i < argc && isOption(argv[i]); ++i) {
        const char* arg = argv[i];
        if (arg[1] == '-') {
            const char* eq = std::strchr(arg + 2, '=');
            const std::string name(arg + 2, eq ? size_t(eq - arg - 2) : std::strlen(arg + 2));
            const LongOption* option = nullptr;
            for (const LongOption& o : LONG_OPTIONS)
                if (name == o.name) option = &o;
            next = i;
            if (!option) {
                problem = " Unknown option: '--" + name + "'\n";
                return Parse::EXIT_USAGE;
            }
            const bool valueFits = option->value == OPTIONAL_VALUE || (option->value == VALUE) == (eq != nullptr);
            if (!valueFits || !option->apply(s, eq ? eq + 1 : nullptr)) {
                problem = std::string(" Bad use of option '--") + option->name + "': '" + arg + "'\n";
                return Parse::EXIT_USAGE;
            }
            if (s.help) return Parse::EXIT_OK;
            continue;
        }
        const char value = arg[2];
        switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
            case 'd':
                if (value >= '0' && value <= '9') s.dictionarySize = uint32_t(value - '0' + 1) * DICTIONARY_STEP;
                break;
            case 'm':
                if (value >= '0' && value <= '3')
                    s.methodLevel = uint32_t(value - '0');
                else if (value == 'x')
                    s.methodLevel = 4;
                break;
            case 'f':
                if (value == 'o' || value == 'O') s.analysisEnabled = false;
                break;
            case 't':
                s.testMode = true;
                break;
            case 'p':
                s.pause = true;
                break;
            case 'h':
                s.help = true;
                return Parse::EXIT_OK;
            default: {
                next = i;
                char text[32];
                const int n = std::snprintf(text, sizeof text, " Unknown flag: '%c'\n", arg[1]);
                problem.assign(text, size_t(n));
                return Parse::EXIT_USAGE;
            }
        }
    }
    next = i;
    return Parse::RUN;
}

bool isStandardOutput(const char* path) {
    struct stat out, st;
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path, &st) == 0 && out.st_dev == st.st_dev &&
           out.st_ino == st.st_ino;
}

int listFiles(int first, int argc, char** argv, const Console& out, const Console& errors, bool quiet,
              const volatile std::sig_atomic_t* stop) {
    if (first >= argc) {
        say(errors, " File name incomplete!\n");
        return EXIT_USAGE;
    }
    if (!quiet) say(out, "%s", listHeading().c_str());
    bool allGood = true;
    for (int i = first; i < argc; ++i) {
        InputFile input;
        openInput(input, argv[i], true, stop);
        ListEntry entry;
        const int rc = readListEntry(input, entry);
        // A signal ends the listing, also while a pipe is read for its length.
        if (stop && *stop) {
            say(errors, " Error:Interrupted.\n");
            return EXIT_FAILED;
        }
        if (rc != 0) {
            allGood = false;
            say(errors, "%s", listProblem(rc, argv[i]).c_str());
            continue;
        }
        say(out, "%s", listRow(entry, input.standardInput ? "-" : argv[i]).c_str());
    }
    return allGood ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

int runCommandLine(int argc, char** argv, const CliEnvironment& env) {
    Settings s;
    int i = argc;
    std::string problem;
    const Parse parsed = parseOptions(argc, argv, s, i, problem);
    // A refused option still leaves the paths to tell where its message goes: they follow
    // the rest of the options, as they would have.
    int first = i;
    if (parsed == Parse::EXIT_USAGE)
        for (++first; first < argc && isOption(argv[first]); ++first) {
        }
    const char* inputPath = parsed != Parse::EXIT_OK && first < argc ? argv[first] : nullptr;
    const char* outputPath = parsed != Parse::EXIT_OK && first + 1 < argc ? argv[first + 1] : nullptr;
    // When the data goes to standard output, every message goes to standard error; also
    // when the output path names what standard output is (/dev/stdout, or its file), and
    // when standard input is the data and no output is named outside a test (a filter
    // missing its "-" must not print into the stream its caller collects).
    const bool dataToStdout = outputPath ? std::strcmp(outputPath, "-") == 0 || isStandardOutput(outputPath)
                                         : inputPath && std::strcmp(inputPath, "-") == 0 && !s.testMode;
    const Console messages = dataToStdout ? env.errorConsole : env.console;
    const Console chatter = s.quiet ? Console() : messages;

    if (s.version && parsed == Parse::RUN) {
        say(env.console, "morvel32 %s\n", api::versionString());
        return EXIT_OK;
    }
    if (s.list && parsed == Parse::RUN) return listFiles(i, argc, argv, env.console, env.console, s.quiet, env.interrupted);
    if (parsed == Parse::EXIT_OK) {
        printBanner(env.console);
        printHelp(env.console);
        return EXIT_OK;
    }
    if (parsed == Parse::EXIT_USAGE) {
        printBanner(messages);
        say(messages, "%s", problem.c_str());
        return EXIT_USAGE;
    }
    if (!s.quiet) printBanner(chatter);
    // Either direction needs an output path except a test of a compressed file; only then
    // must the input be looked at to tell.
    if (!inputPath || (!outputPath && !s.testMode)) {
        say(messages, " File name incomplete!\n");
        return EXIT_USAGE;
    }

    // The input is opened once: its first bytes choose the direction (the right magic and
    // version make a compressed file even when the rest of the header is damaged: the
    // decompression run reports that), and the run reads on from the same handle.
    InputFile input;
    openInput(input, inputPath, true, env.interrupted);
    const bool compressed = isCompressedInput(input);
    if (!outputPath && !compressed) {
        say(messages, " File name incomplete!\n");
        return EXIT_USAGE;
    }
    const bool writing = !(compressed && s.testMode);
    if (writing && dataToStdout && !compressed && isatty(STDOUT_FILENO)) {
        say(messages, " Error:Compressed data is not written to a terminal.\n");
        return EXIT_USAGE;
    }
    OutputChoice output;
    // A path that names what standard output is (/dev/stdout, /dev/fd/1, its file) is
    // written as "-", through standard output itself: opened again, the file would be
    // written from its start, over what is already there (">>", or output before ours).
    const bool pathIsStdout = outputPath && std::strcmp(outputPath, "-") != 0 && isStandardOutput(outputPath);
    output.path = writing ? (pathIsStdout ? "-" : outputPath) : nullptr;
    output.dashIsStandardOutput = true;
    std::unique_ptr<uint8_t[]> ioBuffer(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
    RunEnvironment run;
    run.ioBuffer = ioBuffer.get();
    run.console = chatter;
    run.messages = messages;
    run.interrupted = env.interrupted;
    RunOutcome result;
    if (!ioBuffer) {
        say(messages, " Error:Not enough memory.\n");
        result.code = ERR_NO_MEMORY;
    } else if (compressed) {
        DecodeLimits limits;
        limits.memory = s.memoryLimit;
        limits.hold = s.holdLimit;
        result = decompressFile(run, input, output, true, s.threads, limits);
    } else {
        CompressSettings settings;
        settings.methodLevel = s.methodLevel;
        settings.dictionarySize = s.dictionarySize;
        settings.analysisEnabled = s.analysisEnabled;
        settings.threads = s.threads;
        settings.ultra = s.ultra;
        settings.ultraStrength = s.ultraStrength;
        settings.checksum = s.check;
        result = compressFile(run, input, output, settings);
    }
    if (s.pause && env.waitForKey) env.waitForKey(env.waitUser, dataToStdout);
    return result.code == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace morvel
