/*
 * Formats printf-style messages and passes them to a console's write function, with two ready
 * consoles that write to the standard streams and flush after each text.
 */
#include "run/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace morvel {

namespace {

void writeStdout(void*, const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);  // progress lines carry no line feed
}

void writeStderr(void*, const char* text, size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

}  // namespace

Console stderrConsole() {
    Console c;
    c.write = writeStderr;
    return c;
}

Console stdoutConsole() {
    Console c;
    c.write = writeStdout;
    return c;
}

void say(const Console& console, const char* format, ...) {
    if (!console.write) return;
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so formatting a long text again needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the closing NUL: 511 characters still fit in small, while 512 would be cut and
    // take a 513-byte big.
    if (size_t(n) < sizeof small) {
        console.write(console.user, small, size_t(n));
    } else {
        std::vector<char> big(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        console.write(console.user, big.data(), size_t(n));
    }
    va_end(again);
}

}  // namespace morvel
