// File runs: the compression and decompression runs between named files (or the standard
// streams, named "-"), with every file-system decision in one place: the input opened
// once, the same-file refusal, an output written under a temporary name beside its final
// one and renamed over it only when the run succeeded, and the input's permissions and
// times carried over to the output.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>

#include "common/byte_io.h"
#include "run/codec_run.h"

namespace morvel {

// The input of a run, opened once: the direction is chosen from its first bytes and the run
// then reads the same handle, which a pipe needs.
struct InputFile {
    std::string path;  // as given
    bool standardInput = false;
    struct stat st = {};
    std::unique_ptr<FdSource> source;  // null when the input could not be opened
    int openError = 0;                 // why not: the system's error number (EISDIR for a directory)
    bool isOpen() const { return source != nullptr; }
};

// Opens `path` for reading; with `dashIsStandardInput`, "-" names standard input. A
// directory counts as an input that cannot be opened.
void openInput(InputFile& input, const std::string& path, bool dashIsStandardInput,
               const volatile std::sig_atomic_t* stop = nullptr);
// True when the input begins with the magic and version of a compressed file. Reads
// nothing away: the run that follows sees the input from its first byte.
bool isCompressedInput(InputFile& input);

struct OutputChoice {
    const char* path = nullptr;  // null: no output (test mode)
    bool dashIsStandardOutput = false;
};

// Whether the output will be a file that can seek (a regular file, written beside its path,
// or standard output redirected to one), as a checksum needs; a pipe or device cannot.
bool outputCanSeek(const OutputChoice& output);

// Compresses `input` into the output. The stored name is the input path as given (empty
// for standard input). Prints through env.console: progress, summary, the error or warning.
RunOutcome compressFile(RunEnvironment& env, InputFile& input, const OutputChoice& output,
                        const CompressSettings& settings);
// Decompresses `input`; with no output path the data is decoded and nothing is written.
// A checksum the file carries is verified unless `verifyChecksum` is false. `threads` as
// for finishDecompression.
RunOutcome decompressFile(RunEnvironment& env, InputFile& input, const OutputChoice& output,
                          bool verifyChecksum = true, uint32_t threads = 1, const DecodeLimits& limits = DecodeLimits());

}  // namespace morvel
