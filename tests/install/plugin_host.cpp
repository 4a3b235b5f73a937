// Calls the consumer's shared object, which carries the static Morvel library.
#include <cstddef>
#include <cstdio>
#include <string>

extern "C" int plugin_round_trip(const void* data, size_t size);

int main() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of a repetitive text\n";
    const int code = plugin_round_trip(text.data(), text.size());
    if (code != 0) {
        std::printf("FAIL plugin round trip: %d\n", code);
        return 1;
    }
    std::printf("OK plugin round trip of %zu bytes\n", text.size());
    return 0;
}
