// The same input and options must give the same compressed bytes at the levels: from an
// encoder that every input at its level reuses, again after another compression in between
// (nothing may carry over from one run to the next), from a fresh encoder (every fourth
// input) and on the coding pipeline's three threads (another fourth). The ultra mode's
// runs on several threads are checked by the ultra target.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr size_t OTHER_RUN_BYTES = 16384;
constexpr size_t LEVEL_CHANGE_BYTES = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const morvel_fuzz::RoundTripCase c = morvel_fuzz::splitRoundTripInput(data, size);
    std::vector<uint8_t> first, other, second;
    morvel::CompressOptions options = c.options;
    options.threads = 1;
    if (!morvel_fuzz::encodeReused(options, c.data, c.size, first)) std::abort();
    // A different run in between on the same encoder: the input's first 16 KB reversed (two
    // pieces, which wrap an 8 KB window), in another window, with the analysis the other way,
    // and on every fourth input below 1 KB at another level, for which the encoder sets up
    // its tables afresh and then again for the second run (fresh tables cost a fault for
    // every page a run touches: on every fourth input of any length, a third of the time).
    const uint32_t quarter = morvel_fuzz::inputQuarter(data, size);
    std::vector<uint8_t> reversed(c.data, c.data + std::min(c.size, OTHER_RUN_BYTES));
    std::reverse(reversed.begin(), reversed.end());
    morvel::CompressOptions otherOptions = c.options;
    if (quarter == 3 && c.size < LEVEL_CHANGE_BYTES) otherOptions.methodLevel = (c.options.methodLevel + 2) % 5;
    otherOptions.dictionarySize = c.options.dictionarySize == 8192 ? 65536 : 8192;
    otherOptions.analysisEnabled = !c.options.analysisEnabled;
    otherOptions.threads = 1;
    morvel_fuzz::KeptEncoder& kept = morvel_fuzz::keptEncoder(options);
    if (!morvel_fuzz::encodeWith(kept, otherOptions, reversed.data(), reversed.size(), other)) std::abort();
    if (!morvel_fuzz::encodeWith(kept, options, c.data, c.size, second) || first != second) std::abort();

    if (quarter == 0) {
        second.clear();
        if (morvel::compressBuffer(c.data, c.size, options, second) != 0 || first != second) std::abort();
    } else if (quarter == 1) {
        // Only a source read in order starts the pipeline below 1 MB; its header may leave
        // the size unknown, the rest is the same.
        options.threads = 3;
        morvel_fuzz::PieceSource input(c.data, c.size, 1 + c.size % 89);
        second.clear();
        if (morvel::compressSource(input, options, second) != 0 || second.size() != first.size() ||
            std::memcmp(second.data(), first.data(), 12) != 0 ||
            std::memcmp(second.data() + 20, first.data() + 20, first.size() - 20) != 0)
            std::abort();
    }
    return 0;
}
