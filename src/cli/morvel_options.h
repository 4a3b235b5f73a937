// The command line of `morvel`, the everyday program: options as gzip, xz and zstd users
// know them, read into the file layer's settings. Every decision about files is the file
// layer's (run/file_ops.h); this part only reads the options and prints help and version.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "run/console.h"
#include "run/file_ops.h"

namespace morvel {

// One row per level: the encoder setting it stands for. The table is the one place where a
// level's meaning is decided; morvel32's options for the same bytes are kept beside it.
struct MorvelLevel {
    uint32_t methodLevel;     // -m0..-m3, 4 for -mx
    uint32_t dictionarySize;  // the window
    uint32_t ultraStrength;   // 0: the method level's parse; 1 to 3: the ultra mode's forms
    const char* morvel32Options;  // what gives morvel32 the same bytes (with --check)
};
// -0 .. -9, then --ultra.
constexpr int MORVEL_LEVELS = 11;
constexpr int MORVEL_ULTRA_LEVEL = 10;
constexpr int MORVEL_DEFAULT_LEVEL = 3;
const MorvelLevel& morvelLevel(int level);

struct MorvelCommand {
    FileOptions files;
    std::vector<std::string> operands;
    int level = MORVEL_DEFAULT_LEVEL;
    uint32_t window = 0;  // 0: the level's
    bool noFilters = false;
    uint32_t threads = 0;
    bool help = false;
    bool version = false;
};

// Reads `args` (without the program name) into `command`, on top of what it holds. Returns
// an empty string, or the message for a usage error. With `operandsAllowed` false (the
// options from the environment) a file name is an error.
std::string parseMorvelArguments(const std::vector<std::string>& args, MorvelCommand& command, bool operandsAllowed);

// Splits the environment's default options at white space.
std::vector<std::string> splitOptions(const std::string& text);

struct MorvelEnvironment {
    Console out;       // standard output (help, version)
    Console messages;  // standard error
    bool messagesToTerminal = false;
    const volatile std::sig_atomic_t* interrupted = nullptr;
    const char* defaultOptions = nullptr;  // MORVEL_OPTIONS, or null
};

// The whole program: argv[0]'s name chooses unmorvel (-d) and morvelcat (-dc).
int runMorvel(int argc, char** argv, const MorvelEnvironment& env);

}  // namespace morvel
