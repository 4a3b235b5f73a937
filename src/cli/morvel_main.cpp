// Entry of `morvel` (and of its links unmorvel and morvelcat): wires the standard streams,
// the environment's default options and the signals to the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "cli/morvel_options.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

void onSignal(int) { interruptRequested = 1; }

// A standard stream that was closed is held open on /dev/null the wrong way round, so that
// no file the run opens takes its number (messages would go into an output).
void holdClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    holdClosedStandardStreams();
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
