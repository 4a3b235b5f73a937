// The same input and options must give the same compressed bytes, also when another
// compression ran in between (nothing may carry over from one run to the next), and on
// one and three threads alike (and, in the ultra mode, whose 16 KB segments give several
// threads work, two).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvel_fuzz::RoundTripCase c = morvel_fuzz::splitRoundTripInput(data, size);
    morvel_fuzz::capUltraInput(c);
    std::vector<uint8_t> first, other, second;
    morvel::CompressOptions options = c.options;
    options.threads = 1;
    if (morvel::compressBuffer(c.data, c.size, options, first) != 0) std::abort();
    // A different run in between: the input reversed, at another level, window and mode;
    // its first ULTRA_FUZZ_BYTES alone in the ultra mode, which takes most of the time.
    const size_t otherSize = c.options.ultra ? c.size : std::min(c.size, morvel_fuzz::ULTRA_FUZZ_BYTES);
    std::vector<uint8_t> reversed(c.data, c.data + otherSize);
    std::reverse(reversed.begin(), reversed.end());
    morvel::CompressOptions otherOptions = c.options;
    otherOptions.methodLevel = (c.options.methodLevel + 2) % 5;
    otherOptions.dictionarySize = c.options.dictionarySize == 8192 ? 65536 : 8192;
    otherOptions.analysisEnabled = !c.options.analysisEnabled;
    otherOptions.threads = 1;
    otherOptions.ultra = !c.options.ultra;
    if (morvel::compressBuffer(reversed.data(), reversed.size(), otherOptions, other) != 0) std::abort();
    options.threads = 3;
    if (morvel::compressBuffer(c.data, c.size, options, second) != 0) std::abort();
    if (first != second) std::abort();
    // The ultra mode parses its segments on as many threads as asked for, up to one each.
    if (options.ultra) {
        options.threads = 2;
        if (morvel::compressBuffer(c.data, c.size, options, second) != 0) std::abort();
        if (first != second) std::abort();
    }
    return 0;
}
