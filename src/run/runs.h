// The two runs: compression (read 1 MB at a time, code, write chunks) and decompression
// (decode block by block, write). Each owns one CodecContext for its whole length.
#pragma once

#include <csignal>
#include <cstdint>

#include "container/container.h"
#include "run/console.h"

namespace morvel {

// What a run shares with the rest of the process; created by the caller, never global.
struct RunEnvironment {
    Container* container = nullptr;
    uint8_t* ioBuffer = nullptr;  // IO_BUFFER_SIZE bytes
    bool testMode = false;
    Console console;
    // Set asynchronously (by a signal handler) to ask the run to stop; may be null.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // Called after every read (compression) or block (decompression); may be null.
    void (*progress)(void* user, uint64_t done, uint64_t total) = nullptr;
    void* progressUser = nullptr;
};

// Both return 0 on success or a negative ERR_ code after printing its message. A failed
// run leaves no output that looks complete: the incomplete output file is removed.
int compressFile(RunEnvironment& env, const char* inputPath, const char* outputPath, uint32_t methodLevel,
                 uint32_t dictionarySize, bool analysisEnabled);
// outputPath may be null in test mode.
int decompressFile(RunEnvironment& env, const char* inputPath, const char* outputPath);
uint64_t fileLength(const char* path);

}  // namespace morvel
