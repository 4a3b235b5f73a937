// Where a run's messages go. The program writes them to standard output (standard error
// when standard output carries the data); a library caller or a test can collect them. Texts may hold NUL bytes (an unknown flag that is
// the end of its argument), so every text is passed with its length.
#pragma once

#include <cstddef>

namespace morvel {

struct Console {
    void (*write)(void* user, const char* text, size_t length) = nullptr;  // null: discard
    void* user = nullptr;
};

Console stdoutConsole();
Console stderrConsole();
void say(const Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace morvel
