/*
 * Manages the lifetime of the state that block coding shares. createContext comes first, since it
 * links coder, model and engine; setUp then allocates for one direction, and isSetUp records that
 * stream buffers and engine are held. tearDown gives those back but leaves the delta scratch and
 * order-1 table, which stay until destroyContext.
 */
#include "blocks/block_codec.h"

#include <cstdlib>

namespace morvel {

void createContext(CodecContext& ctx) {
    buildLog2Table(ctx.log2Table);
    // These pointers lead into ctx itself, so a context must keep its address from here on; a
    // copy's model would still point at the original's coder.
    ctx.model.coder = &ctx.coder;
    ctx.lz.model = &ctx.model;
    ctx.deltaScratch = {};
    ctx.model.order1Probs = nullptr;
    ctx.order1Table = nullptr;
    ctx.isSetUp = false;
}

bool setUp(CodecContext& ctx, CodecMode mode, uint32_t bufferSize, uint32_t methodLevel,
           uint32_t dictionarySize, bool analysisEnabled, bool tablesByInput) {
    // A second call changes nothing, even with other sizes or another mode; tearDown has to come
    // first.
    if (ctx.isSetUp) return true;
    ctx.analysisEnabled = analysisEnabled;
    // malloc(0) may return null, which would pass for a lack of memory.
    ctx.rangeBuffer = static_cast<uint8_t*>(std::malloc(bufferSize ? bufferSize : 1));
    ctx.bitBuffer = static_cast<uint8_t*>(std::malloc(bufferSize ? bufferSize : 1));
    if (!ctx.rangeBuffer || !ctx.bitBuffer) {
        std::free(ctx.rangeBuffer);
        std::free(ctx.bitBuffer);
        ctx.rangeBuffer = ctx.bitBuffer = nullptr;
        return false;
    }
    if (mode == MODE_ENCODE)
        initEncoder(ctx.coder, ctx.rangeBuffer, ctx.bitBuffer, bufferSize);
    else
        initDecoder(ctx.coder, ctx.rangeBuffer, ctx.bitBuffer);
    // The decoder needs the window alone; the level only sizes the encoder's tables.
    const bool ok = mode == MODE_ENCODE ? initLzEngine(ctx.lz, methodLevel, dictionarySize, false, tablesByInput)
                                        : initLzEngine(ctx.lz, 1, dictionarySize, true);
    // isSetUp is still false here, so tearDown would skip these buffers; they have to be freed on
    // the spot.
    if (!ok) {
        std::free(ctx.rangeBuffer);
        std::free(ctx.bitBuffer);
        ctx.rangeBuffer = ctx.bitBuffer = nullptr;
        return false;
    }
    ctx.isSetUp = true;
    return true;
}

bool setUpAgain(CodecContext& ctx, uint32_t bufferSize, uint32_t methodLevel, uint32_t dictionarySize,
                bool analysisEnabled) {
    if (ctx.isSetUp && !ctx.ultra && ctx.coder.rangeStream.capacity == bufferSize &&
        reuseLzEngine(ctx.lz, methodLevel, dictionarySize)) {
        ctx.analysisEnabled = analysisEnabled;
        initEncoder(ctx.coder, ctx.rangeBuffer, ctx.bitBuffer, bufferSize);
        ctx.packetLog = nullptr;
        ctx.pieceClasses = nullptr;
        return true;
    }
    // Without this, setUp would see isSetUp and return true with the old sizes still in place.
    tearDown(ctx);
    return setUp(ctx, MODE_ENCODE, bufferSize, methodLevel, dictionarySize, analysisEnabled);
}

void cleanForReuse(CodecContext& ctx, uint64_t used) {
    if (!ctx.isSetUp) return;
    if (ctx.ultra) {
        tearDown(ctx);
        return;
    }
    clearLzEngine(ctx.lz, used);
}

uint32_t decoderWindowSize(const ContainerHeader& header) {
    if (header.uncompressedSize != SIZE_UNKNOWN && header.uncompressedSize < header.dictionarySize)
        return uint32_t(header.uncompressedSize);
    return header.dictionarySize;
}

uint32_t decoderBufferSize(const Container& container) {
    // A chunkUnit of 64 gives 65536, so a 1000-byte file gets 1000 bytes and a 1 MB file 65536.
    const uint64_t full = uint64_t(container.header.chunkUnit) * 1024;
    return uint32_t(container.fileSize < full ? container.fileSize : full);
}

bool setUpDecoder(CodecContext& ctx, const Container& container) {
    return setUp(ctx, MODE_DECODE, decoderBufferSize(container), 1, decoderWindowSize(container.header), true);
}

void tearDown(CodecContext& ctx) {
    if (!ctx.isSetUp) return;
    releaseUltraParser(ctx.ultraParser);
    ctx.ultra = false;
    releaseLzEngine(ctx.lz);
    std::free(ctx.rangeBuffer);
    std::free(ctx.bitBuffer);
    ctx.rangeBuffer = ctx.bitBuffer = nullptr;
    ctx.isSetUp = false;
}

void destroyContext(CodecContext& ctx) {
    tearDown(ctx);
    // Freed whether or not tearDown returned early, since both can outlast an earlier run's
    // tearDown.
    releaseDeltaScratch(ctx.deltaScratch);
    std::free(ctx.order1Table);
    ctx.order1Table = nullptr;
    ctx.model.order1Probs = nullptr;
}

}  // namespace morvel
