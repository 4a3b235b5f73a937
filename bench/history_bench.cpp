// Time of the ultra finder's history entry (enterHistory) on consecutive stretches of a
// file, as a segment's finder at the strongest form meets them: 16 MB of history, 32 Mi
// positions, root table of 22 bits, strings compared to 128 bytes. Prints per stretch the
// seconds taken (the least of the runs) and a hash of the tree it built (links, roots and
// the 3- and 4-byte tables), so that two builds can be compared for time and for bytes.
//
//   build/bench/morvel_history_bench FILE [STRETCH_MB=16] [RUNS=1]
//
// The host's speed drifts: time two builds at the same time, each on a core of its own
// (taskset -c 12 ... & taskset -c 13 ...), then swapped.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "lz/bt_finder.h"
#pragma GCC diagnostic pop

namespace {

uint64_t hashWords(const uint32_t* a, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) h = (h ^ a[i]) * 0x100000001B3ull + (h >> 29);
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [STRETCH_MB=16] [RUNS=1]\n", argv[0]);
        return 2;
    }
    const uint32_t stretch = uint32_t(argc > 2 ? std::atoi(argv[2]) : 16) << 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> file;
    uint8_t buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
    std::fclose(f);

    constexpr uint32_t SPAN = 32u << 20;
    constexpr uint32_t HEAD_BITS = 22;
    double total = 0;
    std::vector<uint8_t> window;
    for (size_t at = 0, index = 0; at < file.size(); at += stretch, ++index) {
        const uint32_t length = uint32_t(std::min<size_t>(stretch, file.size() - at));
        window.assign(file.begin() + long(at), file.begin() + long(at + length));
        window.resize(size_t(length) + 64, 0);  // the guard bytes past the window's end
        double best = 1e30;
        uint64_t hash = 0;
        for (int r = 0; r < runs; ++r) {
            morvel::TreeFinder u;
            u.window = window.data();
            u.windowSize = length;
            u.nice = 128;
            if (!u.allocate(SPAN, HEAD_BITS)) return 1;
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = morvel::enterHistory(u, 0, length);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!ok) return 1;
            if (s < best) best = s;
            hash = hashWords(u.links, 2 * size_t(length), 0);
            hash = hashWords(u.head, size_t(1) << HEAD_BITS, hash);
            hash = hashWords(u.hash3Table, size_t(2) << morvel::HASH3_BITS, hash);
            u.release();
        }
        total += best;
        std::printf("%2zu %10zu %8.3f s  %016llx\n", index, at, best, static_cast<unsigned long long>(hash));
        std::fflush(stdout);
    }
    std::printf("total %.3f s\n", total);
    return 0;
}
