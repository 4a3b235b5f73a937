// Option rules of `morvel`: short options may be grouped (-dkv) and take their value
// attached or as the next argument (-T4, -T 4); long ones take it after "=" or as the next
// argument (--threads=4, --threads 4); "--" ends the options and a lone "-" is standard
// input. A value that is not valid is an error, never quietly another setting.
#include "cli/morvel_options.h"

#include <cstring>

#include "common/constants.h"
#include "morvel/morvel.h"

namespace morvel {

namespace {

// Turns an argument list, and the optional defaults from the environment, into one command record,
// then hands that record to the file layer as settings. A static table maps each option to a small
// function that writes its field, and the parser only finds the row, collects the value and
// reports a refusal. Both sources are parsed into the same record, environment first, so where two
// options set the same field the later one wins. The level is only a number during parsing; it is
// looked up and combined with the window after both passes, so the order of those options does not
// matter.
constexpr uint32_t MIB = 1048576;

// Levels 0 and 1 are the fast method, 2 and 3 the efficient one, with the smaller and the
// default window; from there the method and the window grow together up to -mx with the
// largest window at -7. The default, 3, is the efficient method at the default window: on
// the benchmark corpus it codes as fast as the fast method (26.6 MB/s), writes 1.5 % less
// and decompresses fastest of all (76.6 MB/s). -8 and -9 are the cheaper forms of the
// ultra mode, --ultra its full form: each smaller than the level below it, and on several
// cores each parses its segments side by side.
const MorvelLevel LEVELS[MORVEL_LEVELS] = {
    {0, 1 * DICTIONARY_STEP, 0, "-m0 -d0"},
    {0, 2 * DICTIONARY_STEP, 0, "-m0 -d1"},
    {1, 1 * DICTIONARY_STEP, 0, "-m1 -d0"},
    {1, 2 * DICTIONARY_STEP, 0, "-m1 -d1"},
    {2, 2 * DICTIONARY_STEP, 0, "-m2 -d1"},
    {2, 4 * DICTIONARY_STEP, 0, "-m2 -d3"},
    {3, 6 * DICTIONARY_STEP, 0, "-m3 -d5"},
    {4, 10 * DICTIONARY_STEP, 0, "-mx -d9"},
    {4, 10 * DICTIONARY_STEP, 1, "--ultra=1 -d9"},
    {4, 10 * DICTIONARY_STEP, 2, "--ultra=2 -d9"},
    {4, 10 * DICTIONARY_STEP, 3, "--ultra -d9"},
};

// The levels, ranges and defaults in this text are written by hand. A change to LEVELS, OPTIONS or
// the limits in parseWindow needs the matching change here.
const char* const HELP =
    "Usage: morvel [OPTION]... [FILE]...\n"
    "Compress or decompress FILEs in the .qvz format (by default, compress them in place).\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "Operation:\n"
    "  -z, --compress      compress (the default)\n"
    "  -d, --decompress    decompress (also --uncompress); every stream of a file, in order\n"
    "  -t, --test          decompress and check, write nothing\n"
    "  -l, --list          list the streams, sizes, window and checksum of compressed files\n"
    "\n"
    "Files:\n"
    "  -c, --stdout        write to standard output and keep the input (also --to-stdout)\n"
    "  -k, --keep          keep (do not delete) the input files\n"
    "  -f, --force         replace existing outputs; also read links, devices and files\n"
    "                      with several hard links; write compressed data to a terminal\n"
    "  -S, --suffix=.SUF   suffix of compressed files (default .qvz)\n"
    "  -n, --no-name       store no file name in the header (default: the base name)\n"
    "  -r, --recursive     walk directories (links to directories are not followed)\n"
    "      --single-stream decompress only the first stream and ignore what follows\n"
    "\n"
    "Compression:\n"
    "  -0 ... -9           level: -0 fastest, -9 smallest (default -3)\n"
    "      --fast, --best  -0 and -9\n"
    "      --ultra[=N]     smallest output, several times slower; N=1 is -8, 2 is -9,\n"
    "                      3 (the default) the full form\n"
    "      --window=SIZE   window of 32MiB..320MiB in steps of 32MiB (default: the level's)\n"
    "      --no-filters    no x86 and delta filters\n"
    "      --no-check      store no checksum (default: store one where the output can seek)\n"
    "  -T, --threads=N     threads to use; 0 (the default): as many as help. Same output\n"
    "\n"
    "Decompression:\n"
    "      --memlimit=SIZE refuse a file that needs more memory (bytes, KiB, MiB, GiB)\n"
    "      --hold-limit=SIZE  what a piped file of unknown size may hold (default 4GiB)\n"
    "\n"
    "Messages:\n"
    "  -q, --quiet         no warnings; twice: no errors either\n"
    "  -v, --verbose       progress on a terminal and one summary line per file\n"
    "      --robot         tab-separated fields for scripts (with -l and -v)\n"
    "  -h, --help          this help\n"
    "  -V, --version       the version\n"
    "\n"
    "MORVEL_OPTIONS holds options read before the command line's.\n"
    "Exit status: 0 success, 1 error, 2 warning (a file skipped).\n";

// Reads a plain decimal number from 0 to limit. No sign, space or unit is accepted, and value is
// written only on success, so a refused option leaves the earlier setting as it was.
bool parseCount(const std::string& text, uint32_t limit, uint32_t& value) {
    // Nine digits at most keep the result at 999999999 or less, which fits 32 bits whatever the
    // limit. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n > limit) return false;
    value = uint32_t(n);
    return true;
}

// 32MiB..320MiB in whole 32 MiB steps; a number alone is bytes, K/M/G (with or without
// "iB") multiply by 1024 each.
bool parseWindow(const std::string& text, uint32_t& window) {
    // Splits the text after its leading digits: "64MiB" gives 64 and "MiB", while "MiB" gives an
    // empty number, which parseCount refuses.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    uint32_t n = 0;
    // The limit of 1 << 30 is above any nine-digit number, so here the digit count is the real
    // bound. It still leaves room for the largest window in bytes, 335544320.
    if (!parseCount(text.substr(0, digits), 1u << 30, n)) return false;
    const std::string unit = text.substr(digits);
    uint64_t scale = 1;
    if (unit == "K" || unit == "KiB" || unit == "k") scale = 1024;
    else if (unit == "M" || unit == "MiB") scale = MIB;
    else if (unit == "G" || unit == "GiB") scale = 1024 * MIB;
    else if (!unit.empty()) return false;
    // Multiplied in 64 bits, because nine digits of GiB go far beyond 32. "64MiB" becomes 64 *
    // 1048576 = 67108864.
    const uint64_t bytes = uint64_t(n) * scale;
    // The range is checked before the value is narrowed to 32 bits. Zero is refused here too,
    // which keeps 0 free to mean that no window was given.
    if (bytes < DICTIONARY_STEP || bytes > MAX_DICTIONARY_SIZE || bytes % DICTIONARY_STEP != 0) return false;
    window = uint32_t(bytes);
    return true;
}

// A byte count: a number alone is bytes, K/M/G (with or without "iB") multiply by 1024 each.
bool parseSize(const std::string& text, uint64_t& size) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Fifteen digits stay below 2^64, so the loop that follows cannot overflow. Unlike a window, a
    // size of 0 is accepted.
    if (digits == 0 || digits > 15) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < digits; ++i) n = n * 10 + uint64_t(text[i] - '0');
    const std::string unit = text.substr(digits);
    unsigned shift = 0;
    if (unit == "K" || unit == "KiB" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "MiB") shift = 20;
    else if (unit == "G" || unit == "GiB") shift = 30;
    else if (!unit.empty()) return false;
    // Tests before shifting that no set bit would be lost. With G the largest number accepted is
    // 2^34 - 1; "4GiB" passes and gives 4 << 30 = 4294967296.
    if (n > (UINT64_MAX >> shift)) return false;
    size = n << shift;
    return true;
}

// One row of the option table. The apply functions capture nothing, so they can be plain function
// pointers, and everything they change is in the command passed to them.
struct Option {
    const char* longName;
    char shortName;  // 0: none
    bool takesValue;
    // Returns an empty string or the reason the value was refused.
    std::string (*apply)(MorvelCommand& c, const std::string& value);
    bool valueOptional = false;  // long form only: "--name" or "--name=VALUE", never the next word
};

// There is a single action field, so the last of -z, -d, -t and -l decides: "-d -t" tests. The
// empty string it returns means success to the parser.
std::string setAction(MorvelCommand& c, FileAction a) {
    c.files.action = a;
    return "";
}

// Several names may share one effect, each with its own row. Rows that set a flag both ways, such
// as --no-check and --check, let the command line undo a choice made in the environment.
const Option OPTIONS[] = {
    {"compress", 'z', false, [](MorvelCommand& c, const std::string&) { return setAction(c, FileAction::COMPRESS); }},
    {"decompress", 'd', false, [](MorvelCommand& c, const std::string&) { return setAction(c, FileAction::DECOMPRESS); }},
    {"uncompress", 0, false, [](MorvelCommand& c, const std::string&) { return setAction(c, FileAction::DECOMPRESS); }},
    {"test", 't', false, [](MorvelCommand& c, const std::string&) { return setAction(c, FileAction::TEST); }},
    {"list", 'l', false, [](MorvelCommand& c, const std::string&) { return setAction(c, FileAction::LIST); }},
    {"stdout", 'c', false, [](MorvelCommand& c, const std::string&) { c.files.toStdout = true; return std::string(); }},
    {"to-stdout", 0, false, [](MorvelCommand& c, const std::string&) { c.files.toStdout = true; return std::string(); }},
    {"keep", 'k', false, [](MorvelCommand& c, const std::string&) { c.files.keep = true; return std::string(); }},
    {"force", 'f', false, [](MorvelCommand& c, const std::string&) { c.files.force = true; return std::string(); }},
    {"no-name", 'n', false, [](MorvelCommand& c, const std::string&) { c.files.storeName = false; return std::string(); }},
    {"recursive", 'r', false, [](MorvelCommand& c, const std::string&) { c.files.recursive = true; return std::string(); }},
    {"single-stream", 0, false,
     [](MorvelCommand& c, const std::string&) { c.files.singleStream = true; return std::string(); }},
    {"suffix", 'S', true,
     [](MorvelCommand& c, const std::string& v) {
         // A slash is refused so that the suffix cannot bring a directory into a file name.
         if (v.empty() || v.find('/') != std::string::npos) return std::string("invalid suffix");
         c.files.suffix = v;
         return std::string();
     }},
    {"fast", 0, false, [](MorvelCommand& c, const std::string&) { c.level = 0; return std::string(); }},
    {"best", 0, false, [](MorvelCommand& c, const std::string&) { c.level = 9; return std::string(); }},
    {"ultra", 0, true,
     [](MorvelCommand& c, const std::string& v) {
         // --ultra=1 and =2 are the levels -8 and -9, --ultra (=3) the one above them.
         uint32_t form = 3;
         // An empty value, from --ultra alone or "--ultra=", skips the parsing and keeps form 3.
         // Zero has to be refused separately, since parseCount accepts it.
         if (!v.empty() && (!parseCount(v, 3, form) || form == 0)) return std::string("invalid ultra form (1 to 3)");
         // Form 1 gives 10 - 3 + 1 = level 8, form 2 gives 9 and form 3 gives 10, the row that no
         // digit option can reach.
         c.level = MORVEL_ULTRA_LEVEL - 3 + int(form);
         return std::string();
     },
     true},
    {"window", 0, true,
     [](MorvelCommand& c, const std::string& v) {
         // A 64 MiB window is stored as bytes, and a refused one leaves c.window untouched.
         return parseWindow(v, c.window) ? std::string() : std::string("invalid window (32MiB..320MiB, steps of 32MiB)");
     }},
    {"memlimit", 0, true,
     [](MorvelCommand& c, const std::string& v) {
         return parseSize(v, c.files.limits.memory) ? std::string() : std::string("invalid memory limit");
     }},
    {"hold-limit", 0, true,
     [](MorvelCommand& c, const std::string& v) {
         return parseSize(v, c.files.limits.hold) ? std::string() : std::string("invalid hold limit");
     }},
    {"no-filters", 0, false, [](MorvelCommand& c, const std::string&) { c.noFilters = true; return std::string(); }},
    {"no-check", 0, false, [](MorvelCommand& c, const std::string&) { c.files.checksum = false; return std::string(); }},
    {"check", 0, false, [](MorvelCommand& c, const std::string&) { c.files.checksum = true; return std::string(); }},
    {"threads", 'T', true,
     [](MorvelCommand& c, const std::string& v) {
         // 0 is accepted and kept as it is; 4096 is the largest count taken.
         return parseCount(v, 4096, c.threads) ? std::string() : std::string("invalid number of threads");
     }},
    {"quiet", 'q', false,
     [](MorvelCommand& c, const std::string&) {
         // Stops at -2, so extra -q options do not pile up: a single -v after them always gives
         // -1.
         if (c.files.verbosity > -2) --c.files.verbosity;
         return std::string();
     }},
    {"verbose", 'v', false,
     [](MorvelCommand& c, const std::string&) {
         // The upper stop works the same way: from 2, one -q goes back to 1.
         if (c.files.verbosity < 2) ++c.files.verbosity;
         return std::string();
     }},
    {"robot", 0, false, [](MorvelCommand& c, const std::string&) { c.files.robot = true; return std::string(); }},
    {"help", 'h', false, [](MorvelCommand& c, const std::string&) { c.help = true; return std::string(); }},
    {"version", 'V', false, [](MorvelCommand& c, const std::string&) { c.version = true; return std::string(); }},
};

// Matches whole names only, so an abbreviation such as "--thr" is unknown. The pointer is into the
// static table and needs no freeing; null means no such option.
const Option* findLong(const std::string& name) {
    for (const Option& o : OPTIONS)
        if (name == o.longName) return &o;
    return nullptr;
}

// Digits do not get here, because the parser takes them as levels first. Rows without a short form
// hold 0, which cannot occur in arguments made from C strings.
const Option* findShort(char letter) {
    for (const Option& o : OPTIONS)
        if (o.shortName == letter) return &o;
    return nullptr;
}

}  // namespace

// The index is not checked: level must be 0 to MORVEL_LEVELS - 1. The option rows and the digit
// options set only 0 to 10, which keeps to that.
const MorvelLevel& morvelLevel(int level) { return LEVELS[level]; }

// There is no quoting or escaping, so a value that contains a space cannot be given this way. " -9
// -k" gives the two words "-9" and "-k".
std::vector<std::string> splitOptions(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            // Runs of separators must not yield empty words, because the parser would take an
            // empty word as an operand and refuse it.
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word usually has no separator after it and is added here.
    if (!word.empty()) words.push_back(word);
    return words;
}

// Options take effect as they are read. When an error is returned, those before it have already
// changed c, so the caller must give up the command.
std::string parseMorvelArguments(const std::vector<std::string>& args, MorvelCommand& c, bool operandsAllowed) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The tests for "-" and for an empty argument come before the look at the first character.
        // After "--", even "-k" is an operand.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (!operandsAllowed) return "'" + arg + "': MORVEL_OPTIONS holds options only";
            c.operands.push_back(arg);
            continue;
        }
        // Must come before the long option test, which would look up an empty name. The flag is
        // local to this call, so "--" in the environment does not end the options of the command
        // line.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            // Only the first "=" separates. For "--threads=4" it is at index 9, so the name is the
            // 7 characters from index 2; "--suffix=.a=b" keeps ".a=b" as its value.
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* o = findLong(name);
            if (!o) return "unrecognized option '" + arg + "'";
            std::string value;
            // An attached value comes first, then the optional case, then the next argument. So
            // "--ultra 2" means form 3 and a file named 2, while "--threads 2" takes the 2.
            if (o->takesValue) {
                if (eq != std::string::npos) {
                    value = arg.substr(eq + 1);
                } else if (o->valueOptional) {
                    // the next word is an operand, not this option's value
                } else if (i + 1 < args.size()) {
                    // Moving i on keeps the value from being read again as an operand or option.
                    // It is taken even when it starts with a dash.
                    value = args[++i];
                } else {
                    return "option '--" + name + "' requires an argument";
                }
            } else if (eq != std::string::npos) {
                return "option '--" + name + "' doesn't allow an argument";
            }
            const std::string problem = o->apply(c, value);
            if (!problem.empty()) return problem + ": '" + value + "'";
            continue;
        }
        // Walks a group letter by letter: "-dkT4" applies d, then k, then T with the value "4".
        for (size_t j = 1; j < arg.size(); ++j) {
            const char letter = arg[j];
            if (letter >= '0' && letter <= '9') {
                // One digit is a level; more are no level at all (-10 is not -1 then -0).
                if ((j + 1 < arg.size() && arg[j + 1] >= '0' && arg[j + 1] <= '9') ||
                    (j > 1 && arg[j - 1] >= '0' && arg[j - 1] <= '9'))
                    return "invalid level in '" + arg + "' (levels are -0 to -9)";
                // A level may stand inside a group: "-9k" sets level 9 and then keep. Digits that
                // belong to a value, as in "-T16", do not come here, because T takes the rest of
                // the argument.
                c.level = letter - '0';
                continue;
            }
            const Option* o = findShort(letter);
            if (!o) return std::string("invalid option -- '") + letter + "'";
            std::string value;
            if (o->takesValue) {
                // Everything after the letter is the value, with no "=" removed: "-T=4" passes
                // "=4", which parseCount refuses.
                if (j + 1 < arg.size()) {
                    value = arg.substr(j + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return std::string("option requires an argument -- '") + letter + "'";
                }
                // The rest of the group was the value, so the letter loop has to end here;
                // otherwise the 4 of "-T4" would also be read as a level.
                j = arg.size();
            }
            const std::string problem = o->apply(c, value);
            if (!problem.empty()) return problem + ": '" + value + "'";
        }
    }
    return "";
}

// Returns the exit status. The settings are applied in the order of the name it was run by, the
// environment and the command line, and no file is touched before all of them have parsed.
int runMorvel(int argc, char** argv, const MorvelEnvironment& env) {
    // The name it was run by chooses the default direction; messages always name morvel,
    // so that scripts see one text whichever link started it.
    std::string invoked = argc > 0 ? argv[0] : "morvel";
    const size_t slash = invoked.rfind('/');
    if (slash != std::string::npos) invoked = invoked.substr(slash + 1);
    const std::string program = "morvel";

    MorvelCommand c;
    // Set before any option is read, so these are only starting values: "unmorvel -z" compresses.
    if (invoked == "unmorvel" || invoked == "morvelcat") c.files.action = FileAction::DECOMPRESS;
    if (invoked == "morvelcat") c.files.toStdout = true;
    auto usage = [&](const std::string& problem) {
        say(env.messages, "%s: %s\n", program.c_str(), problem.c_str());
        say(env.messages, "Try '%s --help' for more information.\n", program.c_str());
        return int(STATUS_ERROR);
    };
    // Null means there are no defaults. A mistake in them ends the run even when the command line
    // asks for --help.
    if (env.defaultOptions) {
        const std::string problem = parseMorvelArguments(splitOptions(env.defaultOptions), c, false);
        if (!problem.empty()) return usage("MORVEL_OPTIONS: " + problem);
    }
    std::vector<std::string> args;
    // Starts at 1 to skip the program name; with argc 0 the list is simply empty.
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    const std::string problem = parseMorvelArguments(args, c, true);
    if (!problem.empty()) return usage(problem);
    // Looked at only after everything has parsed, so a wrong option next to --help is still a
    // usage error. Help comes before version when both are given.
    if (c.help) {
        say(env.out, "%s", HELP);
        return STATUS_OK;
    }
    if (c.version) {
        say(env.out, "morvel %s\n", api::versionString());
        return STATUS_OK;
    }

    const MorvelLevel& level = morvelLevel(c.level);
    CompressSettings& s = c.files.settings;
    s.methodLevel = level.methodLevel;
    // A window that was asked for replaces only the level's window. "-9 --window=64MiB" keeps
    // method level 4 and ultra strength 2 and sets 67108864 bytes here.
    s.dictionarySize = c.window ? c.window : level.dictionarySize;
    s.ultra = level.ultraStrength != 0;
    // Without the ultra mode the strength keeps the default of the settings type instead of being
    // set to 0.
    if (s.ultra) s.ultraStrength = level.ultraStrength;
    s.analysisEnabled = !c.noFilters;
    s.threads = c.threads;

    FileEnvironment files;
    files.out = env.out;
    files.messages = env.messages;
    files.messagesToTerminal = env.messagesToTerminal;
    files.interrupted = env.interrupted;
    files.program = program;
    // Operands go on in the order given, and an empty list is passed as it is. The result becomes
    // the exit status unchanged.
    return runFiles(c.operands, c.files, files);
}

}  // namespace morvel
