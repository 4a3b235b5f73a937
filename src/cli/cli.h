// Command-line rules: banner, options, help, the choice of direction by the input's header
// and the exit status; the runs themselves are the library's file runs.
#pragma once

#include <csignal>

#include "run/console.h"

namespace morvel {

struct CliEnvironment {
    Console console;       // standard output
    Console errorConsole;  // standard error: every message when the data goes to standard output
    // Waits for a key after a run when -p was given; null means no wait. The prompt goes
    // to standard error when standard output carries the data.
    void (*waitForKey)(void* user, bool promptToStderr) = nullptr;
    void* waitUser = nullptr;
    const volatile std::sig_atomic_t* interrupted = nullptr;
};

enum : int { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_FAILED = 2 };

int runCommandLine(int argc, char** argv, const CliEnvironment& env);

}  // namespace morvel
