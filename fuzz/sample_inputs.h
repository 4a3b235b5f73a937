// Small synthetic inputs that the analyzer classifies as each block type, and a writer for
// the one block type the compressor never emits (literal-only). Shared by the seed
// generator of the fuzzers and by the damaged-file sweep, so both start from files that
// cover every block decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks/block_types.h"
#include "blocks/stored.h"
#include "container/container.h"
#include "lz/match_parser.h"
#include "run/codec_context.h"

namespace morvel_samples {

using Bytes = std::vector<uint8_t>;

// Word salad: compressible, classified BLOCK_LZ.
inline Bytes textBytes(size_t n, uint32_t seed) {
    static const char* const words[] = {"the ",   "morvel ", "window ", "of ",    "block ",  "and ",
                                        "range ", "coder ",  "piece ",  "match ", "stream ", "chunk ",
                                        "a ",     "delta ",  "stored ", "bytes ", "\n",      "is "};
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[gen() % (sizeof words / sizeof words[0])];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// Uniform random bytes: incompressible, classified BLOCK_STORED.
inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(gen());
    return b;
}

// Something like 32-bit machine code: register moves (0x8B), zero bytes and calls (0xE8)
// with near relative targets, so the x86 transform has operands to rewrite.
inline Bytes x86Bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        switch (gen() % 6) {
            case 0: {  // call rel32
                const int32_t rel = int32_t(gen() % 4096) - 2048;
                b.push_back(0xE8);
                for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
                break;
            }
            case 1:  // mov r32, [ebp + disp8]
                b.push_back(0x8B);
                b.push_back(uint8_t(0x45 + 8 * (gen() % 4)));
                b.push_back(uint8_t(gen() % 64 * 4));
                break;
            case 2:  // mov r32, imm32 with a small immediate
                b.push_back(uint8_t(0xB8 + gen() % 8));
                b.push_back(uint8_t(gen()));
                b.push_back(0);
                b.push_back(0);
                b.push_back(0);
                break;
            case 3:
                b.push_back(0x8B);
                b.push_back(uint8_t(0xC0 + gen() % 64));
                break;
            default:
                b.push_back(uint8_t(gen()));
                break;
        }
    }
    b.resize(n);
    return b;
}

// `stride` interleaved channels, each a noisy ramp: every byte value is about equally
// common, but bytes `stride` apart differ little, so the analyzer picks BLOCK_DELTA + stride
// for the strides it tries (1, 2, 3, 4, 8, 12).
inline Bytes deltaBytes(size_t n, uint32_t stride, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint32_t> level(stride), slope(stride);
    for (uint32_t k = 0; k < stride; ++k) {
        level[k] = gen() % 256;
        slope[k] = 2 + gen() % 3;
    }
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = uint32_t(i % stride);
        level[k] += slope[k];
        b[i] = uint8_t(level[k] + gen() % 2);
    }
    return b;
}

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// One piece of every class the analyzer answers, a piece that repeats an earlier stored
// piece (found redundant, so coded as LZ) and a short tail.
inline Bytes mixedBytes(uint32_t seed) {
    Bytes b = textBytes(8192, seed);
    const Bytes noise = randomBytes(8192, seed + 1);
    append(b, noise);
    append(b, x86Bytes(16384, seed + 2));
    for (uint32_t stride : {1u, 2u, 3u, 4u, 8u, 12u}) append(b, deltaBytes(8192, stride, seed + 3 + stride));
    append(b, noise);
    append(b, textBytes(300, seed + 20));
    return b;
}

// A complete compressed file holding `parts` as alternating literal-only and LZ blocks
// (literal-only first), written with the library's own coder and chunk writers. The
// compressor never writes literal-only blocks; the decoder must still accept them.
inline Bytes literalBlockFile(const std::vector<Bytes>& parts, const std::string& name = "lit") {
    using namespace morvel;
    uint64_t total = 0;
    for (const Bytes& p : parts) total += p.size();
    char* streamData = nullptr;
    size_t streamSize = 0;
    FILE* stream = open_memstream(&streamData, &streamSize);
    if (!stream) return {};
    Container container;
    container.header.name = name;
    container.header.nameLength = uint16_t(name.size());
    container.header.uncompressedSize = total;
    container.header.dictionarySize = uint32_t(total);
    container.file = stream;
    writeHeader(container);

    std::unique_ptr<CodecContext> holder(new CodecContext);
    CodecContext& ctx = *holder;
    createContext(ctx);
    ctx.coder.writeRangeChunk = writeRangeChunk;
    ctx.coder.writeBitChunk = writeBitChunk;
    ctx.coder.chunkStore = &container;
    Bytes result;
    if (setUp(ctx, MODE_ENCODE, 262144, 1, uint32_t(total), true)) {
        for (size_t i = 0; i < parts.size(); ++i) {
            Bytes data = parts[i];
            if (data.empty()) continue;
            if (i % 2 == 0) {
                writeRawBits(ctx.coder, BLOCK_LITERAL, BLOCK_TYPE_BITS);
                encodeLiteralBlock(ctx.model, data.data(), uint32_t(data.size()));
                // The decoder feeds literal-only bytes into its window; later LZ blocks may
                // refer to them, so the encoder's window must hold them too.
                feedWindow(ctx.lz, data.data(), uint32_t(data.size()));
            } else {
                writeRawBits(ctx.coder, BLOCK_LZ, BLOCK_TYPE_BITS);
                encodeLzBlock(ctx.lz, data.data(), uint32_t(data.size()));
            }
        }
        writeRawBits(ctx.coder, BLOCK_END, BLOCK_TYPE_BITS);
        flushCoder(ctx.coder);
        tearDown(ctx);
        closeContainer(container);
        result.assign(reinterpret_cast<uint8_t*>(streamData), reinterpret_cast<uint8_t*>(streamData) + streamSize);
    } else {
        closeContainer(container);
    }
    destroyContext(ctx);
    std::free(streamData);
    return result;
}

}  // namespace morvel_samples
