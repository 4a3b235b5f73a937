// morvel_block_list FILE: decodes a compressed file in memory and prints its blocks in stream
// order, one line each: type code, offset in the uncompressed data, length (tab-separated;
// the last line is the end code 9). Used to compare a stream's block structure with the
// expected one. Exit code 0, or 2 when the file cannot be read or does not decode.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "run/memory_codec.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: morvel_block_list FILE\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out;
    morvel::BlockObserver observer;
    observer.onBlock = [](void*, uint32_t type, uint64_t offset, uint32_t length) {
        std::printf("%" PRIu32 "\t%" PRIu64 "\t%" PRIu32 "\n", type, offset, length);
    };
    const int rc = morvel::decompressBuffer(data.data(), data.size(), out, &observer);
    if (rc != 0) {
        std::fprintf(stderr, "%s does not decode (%d)\n", argv[1], rc);
        return 2;
    }
    return 0;
}
