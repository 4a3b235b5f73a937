// Writes the raw inputs of the seed corpora (make-seeds.sh compresses them with morvel32
// for the decoder corpus), the round-trip seeds (an option byte, then a raw input) and the
// literal-only files, which no compressor run can produce. Prints the block types each raw
// input decodes to, so that a change in the analyzer that loses a type shows.
//
// usage: morvel_make_seeds RAW_DIR ROUNDTRIP_DIR DECODER_DIR
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "literal_blocks.h"

namespace {

using morvel_datagen::Bytes;

bool writeBytes(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = (b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size()) && std::fclose(f) == 0;
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

void noteType(void* user, uint32_t type, uint64_t, uint32_t) { static_cast<std::set<uint32_t>*>(user)->insert(type); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RAW_DIR ROUNDTRIP_DIR DECODER_DIR\n", argv[0]);
        return 1;
    }
    const std::string rawDir = argv[1], roundTripDir = argv[2], decoderDir = argv[3];
    using namespace morvel_datagen;
    struct Raw {
        std::string name;
        Bytes data;
    };
    std::vector<Raw> raws = {
        {"empty", {}},
        {"tiny", text(100, 1)},
        {"text", text(20000, 2)},
        {"zeros", Bytes(10000, 0)},
        {"random", random(9000, 3)},
        {"x86", x86(16384, 4)},
        {"mixed", everyClass(5)},
    };
    for (uint32_t stride : ANALYZER_STRIDES)
        raws.push_back({"delta" + std::to_string(stride), channels(8192 + 300, stride, 10 + stride)});

    bool ok = true;
    // Option bytes (see splitRoundTripInput): every input at level 1 and at level 0 with a
    // checksum (5, which the ultra target codes in the ultra mode, as every seed); a few also
    // at level 4, with a checksum at level 1, without filters, in 8 KB and 32 KB rings, and
    // in a 16 KB ring (0x25: level 0 with a checksum, or the ultra mode).
    const std::vector<uint8_t> defaultOptions = {0x01, 0x05};
    const std::vector<uint8_t> moreOptions = {0x01, 0x04, 0x05, 0x06, 0x08, 0x11, 0x25, 0x33};
    for (const Raw& r : raws) {
        ok &= writeBytes(rawDir + "/" + r.name, r.data);
        const bool more = r.name == "mixed" || r.name == "text" || r.name == "x86";
        for (uint8_t option : more ? moreOptions : defaultOptions) {
            // Keeps the seeds small.
            if (r.name == "mixed" && (option == 0x04 || option == 0x06 || option == 0x33)) continue;
            Bytes seed{option};
            append(seed, r.data);
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "-%02x", option);
            ok &= writeBytes(roundTripDir + "/" + r.name + suffix, seed);
        }
        morvel::CompressOptions options;
        Bytes packed, restored;
        std::set<uint32_t> types;
        morvel::BlockObserver observer;
        observer.onBlock = noteType;
        observer.user = &types;
        if (morvel::compressBuffer(r.data.data(), r.data.size(), options, packed) != 0 ||
            morvel::decompressBuffer(packed.data(), packed.size(), restored, &observer) != 0 || restored != r.data) {
            std::fprintf(stderr, "%s does not round-trip\n", r.name.c_str());
            ok = false;
        }
        std::printf("%-8s %6zu bytes, blocks:", r.name.c_str(), r.data.size());
        for (uint32_t t : types) std::printf(" %u", t);
        std::printf("\n");
    }
    const Bytes words = text(3000, 30);
    ok &= writeBytes(decoderDir + "/literal", literalBlockFile({words}));
    ok &= writeBytes(decoderDir + "/literal-lz", literalBlockFile({words, words, random(700, 31)}));
    return ok ? 0 : 1;
}
