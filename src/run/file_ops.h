// The file handling of the `morvel` program, which works as gzip, xz and zstd users expect:
// every decision about names and files is here (the suffix, existing outputs, -k/-f/-c,
// symbolic links and hard links, flushing the output and its directory to disk before the
// input goes, walking directories, several compressed streams in one file), so that the
// program itself only reads its options and wires the standard streams and the signals.
//
// One operand never stops the others: each is reported on its own line and the exit status
// is the worst seen. An output is written under a temporary name beside its final one and
// takes that name only once it is complete and on disk; an existing file of that name is
// replaced only when forced, and a failed or interrupted run leaves the input as it was and
// no output.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "run/codec_run.h"
#include "run/console.h"

namespace morvel {

enum class FileAction { COMPRESS, DECOMPRESS, TEST, LIST };

struct FileOptions {
    FileAction action = FileAction::COMPRESS;
    // The encoder setting; the stored name and the checksum are chosen per file.
    CompressSettings settings;
    bool checksum = true;  // wanted; whether an output can carry it is checksumInHeader's call
    bool keep = false;
    bool force = false;
    bool toStdout = false;
    bool recursive = false;
    bool storeName = true;
    bool singleStream = false;
    bool robot = false;
    int verbosity = 0;  // -2 (-qq: nothing), -1 (-q: errors only), 0, 1 (-v), 2 (-vv)
    std::string suffix = ".qvz";
    DecodeLimits limits;  // --memlimit, --hold-limit
};

// As xz: 0 success, 1 an error, 2 a warning (a file skipped); an error outranks a warning.
enum FileStatus : int { STATUS_OK = 0, STATUS_ERROR = 1, STATUS_WARNING = 2 };
int worseStatus(int a, int b);

struct FileEnvironment {
    Console out;                      // standard output: listings (when it carries no data)
    Console messages;                 // standard error
    bool messagesToTerminal = false;  // progress lines are drawn only on a terminal
    const volatile std::sig_atomic_t* interrupted = nullptr;
    std::string program = "morvel";   // the name every message starts with
};

// Whether a compressed output carries the checksum: in its header's slot, filled in once
// the data is coded, when the output can seek; in a trailer after the last chunk when it
// cannot (a pipe), which every reader that stops at the data's end passes by.
bool checksumInHeader(bool wanted, bool outputSeeks);

// The output name for compressing `path` with `suffix`; the one for decompressing it (empty
// when `path` does not end in the suffix, or is the suffix alone).
std::string compressedName(const std::string& path, const std::string& suffix);
std::string decompressedName(const std::string& path, const std::string& suffix);
// The name stored in the header: the last component of the path, so that the same file
// gives the same bytes from any directory.
std::string storedName(const std::string& path);

// Runs the action over the operands in order; none, or "-", is standard input to standard
// output. Returns the exit status.
int runFiles(const std::vector<std::string>& operands, const FileOptions& options, const FileEnvironment& env);

}  // namespace morvel
