// Program entry: wires the command line to standard output and standard error, standard
// input (for the pause) and the signals.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "cli/cli.h"
#include "cli/standard_streams.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

void onSignal(int) { interruptRequested = 1; }

// The pause after a run: a prompt, then one key. On a terminal the key is taken without
// waiting for Enter; at the end of input (scripts, pipes) it returns at once.
void waitForKey(void*, bool promptToStderr) {
    FILE* prompt = promptToStderr ? stderr : stdout;
    std::fputs("Press any key to continue . . . ", prompt);
    std::fflush(prompt);
    termios saved;
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Only a read that a signal cut short is tried again: one that fails (standard input
    // closed, a terminal gone) ends the wait as the end of input does.
    char c;
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR && !interruptRequested) {
    }
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", prompt);
    std::fflush(prompt);
}

}  // namespace

int main(int argc, char** argv) {
    morvel::holdClosedStandardStreams();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or session, and the soft CPU time limit, ask the run to stop as
    // Ctrl-C does, so the temporary output is removed too.
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGXCPU, &action, nullptr);
    // Past the file size limit a write fails (EFBIG) instead of killing the program with
    // its temporary output left behind; the run reports it as any write that fails.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader of the messages that goes away (morvel32 a b | head) must not end the run
    // with its temporary output left behind: the messages are then lost, and data that can
    // no longer be written to a closed pipe fails the run as any other write.
    std::signal(SIGPIPE, SIG_IGN);

    morvel::CliEnvironment env;
    env.console = morvel::stdoutConsole();
    env.errorConsole = morvel::stderrConsole();
    env.waitForKey = waitForKey;
    env.interrupted = &interruptRequested;
    return morvel::runCommandLine(argc, argv, env);
}
