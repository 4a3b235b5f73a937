// Segmentation. A pending run collects consecutive pieces of one class. Pieces the analyzer
// would store or delta-code are first offered to the redundancy check, which also places
// their bytes in the encoder's window; a pending run of another type is written before that
// check so that the window always receives the bytes in stream order.
#include "blocks/block_dispatch.h"

#include <cassert>

#include "blocks/stored.h"
#include "blocks/ultra_blocks.h"
#include "blocks/x86_transform.h"
#include "common/block_types.h"
#include "common/codes.h"
#include "common/damage.h"
#include "lz/lz_decoder.h"
#include "lz/match_parser.h"
#include "lz/redundancy.h"

namespace morvel {

namespace {

// encodeBlock for a pipeline: the same transforms, with the coding recorded in the log.
bool logBlock(CodecContext& ctx, PacketLog& log, uint32_t type, uint8_t* data, uint32_t length) {
    if (log.room() < length + LOG_WORDS_PER_BLOCK) return false;  // cannot happen: sized per buffer
    log.rawBits(type, BLOCK_TYPE_BITS);
    if (type == BLOCK_LZ) {
        encodeLzBlock(ctx.lz, data, length, log);
    } else if (type == BLOCK_X86) {
        x86Encode(data, length);
        encodeLzBlock(ctx.lz, data, length, log);
    } else if (type >= BLOCK_DELTA_FIRST) {
        if (!deltaEncode(ctx.deltaScratch, data, length, type - BLOCK_DELTA)) return false;
        log.bytes(LOG_ORDER1, data, length);
    } else {
        log.bytes(LOG_STORED, data, length);
    }
    return true;
}

// Tables that wait for the input are sized by its bytes when this first buffer is all of
// it and the window receives it as it is: no piece that the x86 filter would rewrite, and
// not the ultra mode, whose planner chooses the filter by trial. Else they get their full
// size.
bool sizePendingTables(CodecContext& ctx, const uint8_t* data, uint32_t n) {
    bool asIs = !ctx.ultra && ctx.lz.pos == 0 && n == ctx.lz.windowSize && n <= SIZED_TABLES_MAX_INPUT;
    for (uint32_t offset = 0; asIs && ctx.analysisEnabled && offset < n; offset += PIECE_SIZE) {
        const uint32_t p = n - offset < PIECE_SIZE ? n - offset : PIECE_SIZE;
        const uint32_t r = ctx.pieceClasses ? ctx.pieceClasses[offset / PIECE_SIZE]
                                            : analyzePiece(ctx.log2Table, data + offset, p);
        asIs = r != BLOCK_X86;
    }
    return sizeLzTables(ctx.lz, asIs ? data : nullptr, n);
}

}  // namespace

bool encodeBlock(CodecContext& ctx, uint32_t type, uint8_t* data, uint32_t length) {
    // A block is at most one buffer's bytes: the decoder decodes each into a buffer that size.
    assert(length <= IO_BUFFER_SIZE);
    if (length == 0) return true;
    if (ctx.packetLog) return logBlock(ctx, *ctx.packetLog, type, data, length);
    writeRawBits(ctx.coder, type, BLOCK_TYPE_BITS);
    if (type == BLOCK_LZ) {
        encodeLzBlock(ctx.lz, data, length);
    } else if (type == BLOCK_X86) {
        x86Encode(data, length);
        encodeLzBlock(ctx.lz, data, length);
    } else if (type >= BLOCK_DELTA_FIRST) {
        if (!deltaEncode(ctx.deltaScratch, data, length, type - BLOCK_DELTA)) return false;
        if (!ensureOrder1Table(ctx.model, ctx.order1Table)) return false;
        encodeOrder1(ctx.model, data, length);
    } else {
        encodeStoredBlock(ctx.model, data, length);
    }
    return true;
}

bool encodeInput(CodecContext& ctx, uint8_t* data, uint32_t n) {
    if (ctx.lz.tablesPending && !sizePendingTables(ctx, data, n)) return false;
    if (ctx.ultra) return encodeInputUltra(ctx, data, n);
    uint32_t type = BLOCK_LZ, start = 0, length = 0;
    for (uint32_t offset = 0; offset < n;) {
        const uint32_t p = n - offset < PIECE_SIZE ? n - offset : PIECE_SIZE;
        uint8_t* piece = data + offset;
        const uint32_t r = !ctx.analysisEnabled ? uint32_t(BLOCK_LZ)
                           : ctx.pieceClasses ? ctx.pieceClasses[offset / PIECE_SIZE]
                                              : analyzePiece(ctx.log2Table, piece, p);
        if (r == PIECE_TOO_SHORT) {
            length += p;
        } else if (r == BLOCK_LZ || r == BLOCK_X86) {
            if (type == r) {
                length += p;
            } else {
                if (!encodeBlock(ctx, type, data + start, length)) return false;
                type = r, start = offset, length = p;
            }
        } else {
            if (type != r && !encodeBlock(ctx, type, data + start, length)) return false;
            if (isRedundant(ctx.lz, piece, p, r) == REDUNDANT) {
                if (type == r && !encodeBlock(ctx, type, data + start, length)) return false;
                type = BLOCK_LZ, start = offset, length = p;
            } else if (type == r) {
                length += p;
            } else {
                type = r, start = offset, length = p;
            }
        }
        offset += p;
    }
    return encodeBlock(ctx, type, data + start, length);
}

int decodeBlock(CodecContext& ctx, uint8_t* buffer, uint32_t capacity, uint32_t& length, uint32_t& typeOut,
                bool undoX86) {
    const uint32_t code = readRawBits(ctx.coder, BLOCK_TYPE_BITS);
    typeOut = code;
    uint32_t n = 0;
    switch (code) {
        case BLOCK_LZ:
        case BLOCK_X86: {
            const int rc = decodeLzBlock(ctx.lz, buffer, capacity, n);
            if (rc != 0) return rc;
            // The window keeps the transformed bytes, exactly as the encoder's does.
            if (code == BLOCK_X86 && undoX86) x86Decode(buffer, n);
            break;
        }
        case BLOCK_STORED:
        case BLOCK_LITERAL: {
            const int rc = code == BLOCK_STORED ? decodeStoredBlock(ctx.model, buffer, capacity, n)
                                                : decodeLiteralBlock(ctx.model, buffer, capacity, n);
            if (rc != 0) return rc;
            feedWindow(ctx.lz, buffer, n);
            break;
        }
        case BLOCK_END:
            break;
        default: {
            MORVEL_DAMAGED_IF(!isDeltaType(code));
            if (!ensureOrder1Table(ctx.model, ctx.order1Table)) return ERR_NO_MEMORY;
            const int rc = decodeOrder1(ctx.model, buffer, capacity, n);
            if (rc != 0) return rc;
            if (!deltaDecode(ctx.deltaScratch, buffer, n, code - BLOCK_DELTA)) return ERR_NO_MEMORY;
            feedWindow(ctx.lz, buffer, n);
            break;
        }
    }
    MORVEL_DAMAGED_IF(ctx.coder.failed);
    length = n;
    return 0;
}

}  // namespace morvel
