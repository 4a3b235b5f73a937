// Program entry: wires the command line to standard output, standard input (for the pause)
// and the interruption signals.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cli/cli.h"

namespace {

volatile std::sig_atomic_t interruptRequested = 0;

void onSignal(int) { interruptRequested = 1; }

// The pause after a run: a prompt, then one key. On a terminal the key is taken without
// waiting for Enter; at the end of input (scripts, pipes) it returns at once.
void waitForKey(void*) {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    termios saved;
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    char c;
    while (read(STDIN_FILENO, &c, 1) < 0 && !interruptRequested) {
    }
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    morvel::CliEnvironment env;
    env.console = morvel::stdoutConsole();
    env.waitForKey = waitForKey;
    env.interrupted = &interruptRequested;
    return morvel::runCommandLine(argc, argv, env);
}
