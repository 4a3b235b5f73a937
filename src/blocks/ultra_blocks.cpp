// The ultra mode's coding of a buffer, in three steps: the survey classifies its pieces and
// settles the form of its code runs (transforming them in place), the ultra parser takes the
// buffer in that form, and the plan the planner finds is written block by block. LZ and x86
// blocks are coded by the parser from the candidates it found for the whole buffer; the
// other blocks are coded by their own coders from a copy, their bytes fed to the parser so
// that the window and the finder stay in step with the decoder.
#include "blocks/ultra_blocks.h"

#include <cassert>
#include <new>
#include <vector>

#include "blocks/block_dispatch.h"
#include "blocks/block_planner.h"
#include "coder/raw_bits.h"
#include "common/block_types.h"
#include "common/constants.h"
#include "lz/segment_log.h"
#include "lz/ultra_parser.h"

namespace morvel {

bool setUpUltra(CodecContext& ctx) {
    // Room for a buffer's filtered copy, taken once for the run. The simulated order-1
    // tables (5.5 MB for the widest stride) are taken by the first buffer that prices delta:
    // most segments of a run never do.
    try {
        ctx.ultraScratch.reserve(IO_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!ctx.ultraParser.state && !initUltraParser(ctx.ultraParser, ctx.lz)) return false;
    ctx.ultra = true;
    return true;
}

bool primeUltra(CodecContext& ctx, uint8_t* data, uint32_t n) {
    if (n == 0) return true;
    BufferSurvey survey;
    surveyBuffer(ctx, data, n, true, survey);
    return ultraPrime(ctx.ultraParser, data, n);
}

bool primeUltraSettled(CodecContext& ctx, const uint8_t* data, uint32_t n) {
    return n == 0 || ultraPrime(ctx.ultraParser, data, n);
}

namespace {

// Writes the plan's blocks in order (and records them into the context's log, if any).
bool writePlan(CodecContext& ctx, const uint8_t* data, uint32_t n, const std::vector<PlannedBlock>& plan) {
    UltraParser& parser = ctx.ultraParser;
    SegmentLog* log = ctx.ultraLog;
    [[maybe_unused]] uint32_t written = 0;
    for (const PlannedBlock& b : plan) {
        // Every byte once, in order: the parser has already put the whole buffer into the
        // window, and each block's bytes must be the next ones a decoder reads.
        assert(b.start == written && b.length > 0 && b.length <= n - written);
        written += b.length;
        if (log) log->rawBits(b.type, BLOCK_TYPE_BITS);
        if (b.type == BLOCK_LZ || b.type == BLOCK_X86) {
            writeRawBits(ctx.coder, b.type, BLOCK_TYPE_BITS);
            ultraEncodeLz(parser, b.start, b.length);
        } else {
            // The window takes the bytes as they are; the filter works on a copy, since the
            // parser reads the buffer until all of it is coded.
            ultraFeed(parser, b.start, b.length);
            ctx.ultraScratch.assign(data + b.start, data + b.start + b.length);
            if (!encodeBlock(ctx, b.type, ctx.ultraScratch.data(), b.length)) return false;
            // The bytes as that coding left them (a delta block's differences).
            if (log) log->bytes(b.type >= BLOCK_DELTA_FIRST ? LOG_ORDER1 : LOG_STORED, ctx.ultraScratch.data(), b.length);
        }
    }
    assert(written == n);
    (void)n;
    return true;
}

}  // namespace

bool encodeInputUltra(CodecContext& ctx, uint8_t* data, uint32_t n) {
    if (n == 0) return true;
    BufferSurvey survey;
    settleUltraInput(ctx, data, n, survey);
    return beginUltraInput(ctx, data, n) && codeUltraInput(ctx, data, n, survey);
}

void settleUltraInput(CodecContext& ctx, uint8_t* data, uint32_t n, BufferSurvey& survey) {
    // A function of the bytes alone (it prices from a model as set up), so it may come
    // before the buffer ahead of it is coded. The survey adds to what it is given.
    survey = BufferSurvey();
    surveyBuffer(ctx, data, n, false, survey);
}

bool beginUltraInput(CodecContext& ctx, const uint8_t* data, uint32_t n) {
    return ultraBeginBuffer(ctx.ultraParser, data, n);
}

bool codeUltraInput(CodecContext& ctx, uint8_t* data, uint32_t n, BufferSurvey& survey) {
    return writePlan(ctx, data, n, planBuffer(ctx, data, n, survey));
}

bool canFindUltraInputAhead(const CodecContext& ctx, uint32_t n) { return ultraCanFindAhead(ctx.ultraParser, n); }

bool ultraInputIsText(const CodecContext& ctx) { return ultraParsesAsText(ctx.ultraParser); }

bool findUltraInputAhead(CodecContext& ctx, const uint8_t* data, uint32_t n) {
    return ultraFindAhead(ctx.ultraParser, data, n);
}

}  // namespace morvel
