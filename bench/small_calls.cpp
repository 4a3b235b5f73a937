// The cost of many small compressions: `calls` inputs of `size` bytes each (default 10,000
// x 63), through the one-shot C++ call, one reused Encoder, and the one-shot C call, with
// the default thread count and with one thread. Prints the seconds of each way and the
// one-shot calls' ratio to the reused encoder. Every input differs a little and every way
// must give the same bytes, which the program checks on the first input.
//
//   build/bench/morvel_small_calls [calls [size [level]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvel/morvel.h"
#include "morvel/morvel_c.h"

namespace {

std::vector<uint8_t> inputOf(size_t size, unsigned seed) {
    static const char text[] = "the quick brown fox jumps over the lazy dog, and then the dog sleeps. ";
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(text[(i + seed) % (sizeof text - 1)]);
    if (size) v[seed % size] = uint8_t(seed);
    return v;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned calls = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 10000;
    const size_t size = argc > 2 ? size_t(std::strtoul(argv[2], nullptr, 10)) : 63;
    const unsigned level = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 1;
    std::vector<std::vector<uint8_t>> inputs;
    for (unsigned i = 0; i < 64; ++i) inputs.push_back(inputOf(size, i));
    std::printf("%u calls on %zu bytes, level %u\n", calls, size, level);
    for (unsigned threads : {0u, 1u}) {
        morvel::api::EncodeOptions options;
        options.level = level;
        options.threads = threads;
        morvel_encode_options c;
        morvel_encode_options_init(&c);
        c.level = level;
        c.threads = threads;

        std::vector<uint8_t> first, out;
        auto t = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < calls; ++i) {
            const std::vector<uint8_t>& in = inputs[i % inputs.size()];
            if (!morvel::api::encodeBuffer(in.data(), in.size(), out, options)) return 1;
            if (i == 0) first = out;
        }
        const double oneShot = seconds(t);

        morvel::api::Encoder encoder(options);
        t = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < calls; ++i) {
            const std::vector<uint8_t>& in = inputs[i % inputs.size()];
            if (!encoder.encode(in.data(), in.size(), out)) return 1;
            if (i == 0 && out != first) return std::fprintf(stderr, "the encoder wrote other bytes\n"), 1;
        }
        const double reused = seconds(t);

        t = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < calls; ++i) {
            const std::vector<uint8_t>& in = inputs[i % inputs.size()];
            void* packed = nullptr;
            size_t packedSize = 0;
            if (morvel_encode_buffer(in.data(), in.size(), &c, nullptr, &packed, &packedSize) != MORVEL_OK) return 1;
            const bool same = i != 0 || (packedSize == first.size() && std::memcmp(packed, first.data(), packedSize) == 0);
            morvel_free(packed);
            if (!same) return std::fprintf(stderr, "the C call wrote other bytes\n"), 1;
        }
        const double cOneShot = seconds(t);
        std::printf("threads=%u: one-shot %.3f s, reused encoder %.3f s, C one-shot %.3f s (one-shot / reused: %.1fx)\n",
                    threads, oneShot, reused, cOneShot, oneShot / reused);
    }
    return 0;
}
