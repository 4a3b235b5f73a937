// The ultra mode on the first 32 KB of arbitrary bytes (see splitUltraInput), in two
// segments of 16 KB: through the round trip of round_trip.h, then again on three or two
// threads, which parse the segments at once and must write the same bytes (which also
// shows that a run repeats itself on the reused encoder), and on every fourth input from a
// fresh encoder.
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const morvel_fuzz::RoundTripCase c = morvel_fuzz::splitUltraInput(data, size);
    const std::vector<uint8_t> first = morvel_fuzz::checkRoundTrip(c, data, size);
    const uint32_t quarter = morvel_fuzz::inputQuarter(data, size);
    morvel::CompressOptions options = c.options;
    options.threads = quarter % 2 ? 3 : 2;
    std::vector<uint8_t> again;
    if (!morvel_fuzz::encodeReused(options, c.data, c.size, again) || again != first) std::abort();
    if (quarter == 2) {
        options.threads = 1;
        again.clear();
        if (morvel::compressBuffer(c.data, c.size, options, again) != 0 || again != first) std::abort();
    }
    return 0;
}
