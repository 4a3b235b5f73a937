// Entry of `morvel` (and of its links unmorvel and morvelcat): wires the standard streams,
// the environment's default options and the signals to the command line.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "cli/morvel_options.h"
#include "cli/standard_streams.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

void onSignal(int) { interruptRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    morvel::holdClosedStandardStreams();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Each of these asks the run to stop, so that its temporary output is removed and the
    // input is kept.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXCPU}) sigaction(sig, &action, nullptr);
    // A write past the file size limit or into a closed pipe fails as any other write.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    morvel::MorvelEnvironment env;
    env.out = morvel::stdoutConsole();
    env.messages = morvel::stderrConsole();
    env.messagesToTerminal = isatty(STDERR_FILENO);
    env.interrupted = &interruptRequested;
    env.defaultOptions = std::getenv("MORVEL_OPTIONS");
    return morvel::runMorvel(argc, argv, env);
}
