// Arbitrary bytes through the round trip of round_trip.h at the levels, with options
// chosen by the first byte (see splitRoundTripInput).
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvel_fuzz::checkRoundTrip(morvel_fuzz::splitRoundTripInput(data, size), data, size);
    return 0;
}
