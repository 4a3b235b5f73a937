// Compression and decompression speed in process, on one input: the file named by
// MORVEL_BENCH_FILE (its first 16 MB), or else 8 MB of made-up text. Reported as bytes of
// input per second.
//
//   MORVEL_BENCH_FILE=../corpus/gdb-i386 build-bench/bench/morvel_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datagen.h"
#include "run/memory_codec.h"

namespace {

using morvel_datagen::Bytes;

const Bytes& input() {
    // Built on the first call and kept for the process, so both benchmarks at every level work on
    // the same bytes; callers fetch it before their loop, which keeps loading out of the timing.
    static const Bytes data = [] {
        if (const char* path = std::getenv("MORVEL_BENCH_FILE")) {
            std::ifstream in(path, std::ios::binary);
            Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (b.size() > (16u << 20)) b.resize(16u << 20);
            // An unset variable, an unreadable file and an empty one all end at the generated
            // text.
            if (!b.empty()) return b;
        }
        return morvel_datagen::text(8u << 20, 1);
    }();
    return data;
}

void compress(benchmark::State& state) {
    const Bytes& data = input();
    morvel::CompressOptions options;
    options.methodLevel = uint32_t(state.range(0));
    Bytes packed;
    for (auto _ : state) {
        if (morvel::compressBuffer(data.data(), data.size(), options, packed) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    // Input size over packed size, from the last iteration's output: 8 MB packed to 2 MB gives 4.
    state.counters["ratio"] = double(data.size()) / double(packed.size());
}

void decompress(benchmark::State& state) {
    const Bytes& data = input();
    morvel::CompressOptions options;
    options.methodLevel = uint32_t(state.range(0));
    Bytes packed, restored;
    // Packed once, outside the timed loop; after an error here the loop runs no iterations.
    if (morvel::compressBuffer(data.data(), data.size(), options, packed) != 0) state.SkipWithError("failed");
    for (auto _ : state) {
        // The comparison with the input is timed along with the decoding.
        if (morvel::decompressBuffer(packed.data(), packed.size(), restored) != 0 || restored != data)
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(restored.data());
    }
    // Counts restored bytes, not packed ones, so the speed compares directly with that of
    // compress.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Each Arg registers a separate run and reaches the function as state.range(0), the method level.
BENCHMARK(compress)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(decompress)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
