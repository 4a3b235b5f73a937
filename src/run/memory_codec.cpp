#include "run/memory_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blocks/block_types.h"
#include "blocks/segmenter.h"
#include "container/container.h"
#include "run/codec_context.h"

namespace morvel {

namespace {

struct ContextHolder {
    std::unique_ptr<CodecContext> ctx{new CodecContext};
    ContextHolder() { createContext(*ctx); }
    ~ContextHolder() { destroyContext(*ctx); }
};

}  // namespace

int compressBuffer(const uint8_t* data, size_t size, const CompressOptions& options, std::vector<uint8_t>& out) {
    if (options.name.size() > MAX_NAME_LENGTH) return ERR_NAME_TOO_LONG;
    if (options.dictionarySize < size && (options.dictionarySize == 0 || options.dictionarySize % 8192 != 0))
        return ERR_BAD_DICTIONARY;
    char* streamData = nullptr;
    size_t streamSize = 0;
    FILE* stream = open_memstream(&streamData, &streamSize);
    if (!stream) return ERR_NO_MEMORY;
    Container container;
    ContainerHeader& h = container.header;
    h.name = options.name;
    h.nameLength = uint16_t(options.name.size());
    h.uncompressedSize = size;
    h.dictionarySize = options.dictionarySize < size ? options.dictionarySize : uint32_t(size);
    container.file = stream;
    writeHeader(container);

    ContextHolder holder;
    CodecContext& ctx = *holder.ctx;
    ctx.coder.writeRangeChunk = writeRangeChunk;
    ctx.coder.writeBitChunk = writeBitChunk;
    ctx.coder.chunkStore = &container;
    int rc = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> io(static_cast<uint8_t*>(std::malloc(IO_BUFFER_SIZE)), std::free);
    if (!io || !setUp(ctx, MODE_ENCODE, 262144, options.methodLevel, h.dictionarySize, options.analysisEnabled)) {
        rc = ERR_NO_MEMORY;
    } else {
        size_t done = 0;
        uint32_t n;
        do {
            n = uint32_t(size - done < IO_BUFFER_SIZE ? size - done : IO_BUFFER_SIZE);
            if (n) std::memcpy(io.get(), data + done, n);  // the encoder rewrites its buffer
            if (!encodeInput(ctx, io.get(), n)) {
                rc = ERR_NO_MEMORY;
                break;
            }
            done += n;
        } while (n == IO_BUFFER_SIZE);
        if (rc == 0) {
            writeRawBits(ctx.coder, BLOCK_END, BLOCK_TYPE_BITS);
            flushCoder(ctx.coder);
        }
    }
    tearDown(ctx);
    const bool closed = closeContainer(container);
    if (rc == 0 && (!closed || container.writeFailed)) rc = ERR_NO_MEMORY;
    if (rc == 0) out.assign(reinterpret_cast<uint8_t*>(streamData), reinterpret_cast<uint8_t*>(streamData) + streamSize);
    std::free(streamData);
    return rc;
}

int decompressBuffer(const uint8_t* data, size_t size, std::vector<uint8_t>& out, const BlockObserver* observer,
                     uint64_t maxOutput) {
    out.clear();
    if (size == 0) return ERR_BAD_MAGIC;
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!stream) return ERR_NO_MEMORY;
    Container container;
    int rc = attachContainer(container, stream);
    if (rc != 0) {
        closeContainer(container);
        return rc;
    }
    if (container.headerDamaged) {
        closeContainer(container);
        return ERR_DAMAGED_INPUT;
    }
    const ContainerHeader& h = container.header;
    ContextHolder holder;
    CodecContext& ctx = *holder.ctx;
    ctx.coder.readRangeChunk = readRangeChunk;
    ctx.coder.readBitChunk = readBitChunk;
    ctx.coder.chunkStore = &container;
    std::unique_ptr<uint8_t, void (*)(void*)> io(static_cast<uint8_t*>(std::malloc(IO_BUFFER_SIZE)), std::free);
    const uint64_t expected = h.uncompressedSize;
    if (!io || !setUp(ctx, MODE_DECODE, uint32_t(h.chunkUnit) * 1024, 1, h.dictionarySize, true)) {
        rc = ERR_NO_MEMORY;
    } else if (ctx.coder.failed) {
        rc = ERR_DAMAGED_INPUT;
    } else {
        uint64_t produced = 0;
        uint32_t n;
        do {
            n = 0;
            uint32_t type = 0;
            const int r = decodeBlock(ctx, io.get(), IO_BUFFER_SIZE, n, type);
            if (r == ERR_NO_MEMORY) {
                rc = r;
                break;
            }
            if (r != 0 || n > expected - produced || produced + n > maxOutput) {
                rc = ERR_DAMAGED_INPUT;
                break;
            }
            if (observer && observer->onBlock) observer->onBlock(observer->user, type, produced, n);
            out.insert(out.end(), io.get(), io.get() + n);
            produced += n;
        } while (n != 0);
        if (rc == 0 && produced != expected) rc = ERR_DAMAGED_INPUT;
    }
    tearDown(ctx);
    closeContainer(container);
    if (rc != 0) out.clear();
    return rc;
}

}  // namespace morvel
