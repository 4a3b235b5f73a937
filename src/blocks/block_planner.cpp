// Block choice by trial cost.
//
// A buffer is priced unit by unit (256 bytes) under every way of coding it that could pay:
//   - LZ: the ultra parser's own price of each unit from the coder's state at the start of
//     the buffer (of whole pieces where nothing else could win);
//   - x86 + LZ where the analyzer sees code, or where CALL and JMP operands to convert are
//     dense: the transform changes the bytes the parser and the window see, so it is
//     settled first, for each run of code pieces, by pricing a sample of the run in both
//     forms, and the chosen form is what is then coded;
//   - delta at the strides that look promising (delta_price.cpp): the order-1 coder
//     simulated on copies of the run's order-1 table, one per phase (a delta block codes
//     each phase in one stretch, so the probabilities settle on one phase's differences at
//     a time);
//   - stored: 8 bits a byte.
// A shortest-path search over the units (plan_search.cpp) then picks one way per unit,
// paying a block's header and end (and a delta block's phase changes) each time the way
// changes, so that runs of units are merged wherever the saved costs outweigh a slightly
// dearer way. (Pricing short runs again inside one LZ block with their neighbours made
// every file tried larger: the parser's range prices start from the repeat distances of the
// buffer's start, which overcharges the split.) Last, the plan the default segmentation
// would make is priced the same way and kept whenever it comes out cheaper.
//
// Pricing changes nothing a decoder sees; ultra_blocks.cpp then writes the plan's blocks one
// after another, each one's bytes entering the window exactly as the decoder will put them
// there.
#include "blocks/block_planner.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/block_types.h"
#include "blocks/block_dispatch.h"
#include "blocks/delta_price.h"
#include "blocks/stored.h"
#include "blocks/x86_transform.h"
#include "coder/price.h"
#include "lz/ultra_parser.h"

namespace morvel {

namespace {

constexpr uint32_t UNITS_PER_PIECE = PIECE_SIZE / PLAN_UNIT;
// Strides priced in full per buffer, besides those the analyzer proposes.
constexpr uint32_t PRICED_STRIDES = 4;
// The x86 form of a code run is settled on at most this many of its first bytes.
constexpr uint32_t X86_SAMPLE = 65536;
// ... and the plain form kept only when it is cheaper by more than 1 / X86_MARGIN.
constexpr uint64_t X86_MARGIN = 50;
// An 8 KB piece with at least X86_DENSE operands to convert is tried as code whatever the
// analyzer says: x86-64 code the analyzer's signature misses has some 300, data seldom
// as many as 60. (In a large shared library's code this took 57 KB off; joining code runs
// across pieces with little to convert, or stretching them to the buffer's edges so that
// the blocks start on its boundaries, made it larger.)
constexpr uint32_t X86_DENSE = 60;
// A run of at least X86_RECHECK samples' length that its first sample would leave plain is
// priced again on X86_SAMPLES samples spread over it, the first one among them.
constexpr uint32_t X86_RECHECK = 4;
constexpr uint32_t X86_SAMPLES = 4;
// The estimates of a buffer's code runs start from a model that has learnt from the
// buffer's first X86_WARM bytes as they came in. A model as set up prices an 8 KB sample
// as much for what it has still to learn as for the sample itself, and there the x86 form
// often came out cheaper for single pieces amid data, which then coded larger (libLLVM's
// first 16 MB: 11 KB, 0.43 %, larger than with these estimates). The model is a function of
// the buffer's bytes alone, as the form must be.
constexpr uint32_t X86_WARM = 32768;

inline uint32_t pieceCount(uint32_t n) { return (n + PIECE_SIZE - 1) / PIECE_SIZE; }

// Maximal runs of pieces the analyzer sees as code (a short last piece joins the run
// before it), as [first piece, end piece).
std::vector<std::pair<uint32_t, uint32_t>> codeRuns(const std::vector<uint32_t>& types) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < types.size(); ++i) {
        const bool code = types[i] == BLOCK_X86 ||
                          (types[i] == PIECE_TOO_SHORT && !runs.empty() && runs.back().second == i);
        if (!code) continue;
        if (!runs.empty() && runs.back().second == i)
            ++runs.back().second;
        else
            runs.push_back({i, i + 1});
    }
    return runs;
}

// The operands the x86 transform would convert in the n bytes at d, taken as a block of
// their own: a CALL or JMP whose operand's top byte is 0x00 or 0xFF. Dense in code, also
// in code the analyzer's signature misses; few or none in data.
uint32_t x86Conversions(const uint8_t* d, uint32_t n) {
    uint32_t count = 0;
    for (uint32_t c = 5; c < n;) {
        if ((d[c - 5] & 0xFE) == 0xE8) {
            count += d[c - 1] == 0x00 || d[c - 1] == 0xFF;
            c += 4;
        } else {
            ++c;
        }
    }
    return count;
}

// The runs x86 blocks are tried on: runs of pieces that the analyzer takes for code and in
// which the transform has something to convert, and of pieces with dense conversions
// whatever the analyzer says.
std::vector<std::pair<uint32_t, uint32_t>> x86Runs(const std::vector<uint32_t>& types,
                                                   const std::vector<uint32_t>& conversions) {
    std::vector<uint32_t> code(types);
    for (uint32_t i = 0; i < types.size(); ++i) {
        if (types[i] == PIECE_TOO_SHORT) continue;
        const bool isCode = (types[i] == BLOCK_X86 && conversions[i] > 0) || conversions[i] >= X86_DENSE;
        code[i] = isCode ? uint32_t(BLOCK_X86) : uint32_t(BLOCK_LZ);
    }
    return codeRuns(code);
}

// Fills prices[u] for the units of [start, end) (whole pieces, the last one maybe short),
// end markers left out. In the pieces marked `open`, where another way may win on some of
// their units, each unit is priced alone: LZ and delta alternate within a piece on images,
// and without its own price per unit the EveningGlow image came out 20 % larger. Scaling
// those prices to the piece's own price (which sees matches across the units' borders)
// gained 0.2 % there for a third more time, so they stand as they are. Elsewhere the
// piece's price is shared out evenly.
void priceLzRange(UltraParser& parser, uint32_t start, uint32_t end, uint64_t endMarker, const std::vector<bool>& open,
                  std::vector<uint64_t>& prices) {
    auto net = [&](uint32_t a, uint32_t length) {
        const uint64_t price = ultraPriceLz(parser, a, length);
        return price > endMarker ? price - endMarker : 0;
    };
    for (uint32_t p = start; p < end; p += PIECE_SIZE) {
        const uint32_t k = std::min(end - p, PIECE_SIZE);
        const uint32_t firstUnit = p / PLAN_UNIT, endUnit = unitCount(p + k);
        if (open[p / PIECE_SIZE]) {
            for (uint32_t u = firstUnit; u < endUnit; ++u) {
                const uint32_t a = u * PLAN_UNIT;
                prices[u] = net(a, std::min(p + k, a + PLAN_UNIT) - a);
            }
        } else {
            const uint64_t piece = net(p, k);
            for (uint32_t u = firstUnit; u < endUnit; ++u)
                prices[u] = piece * (std::min(p + k, (u + 1) * PLAN_UNIT) - u * PLAN_UNIT) / k;
        }
    }
}

}  // namespace

void surveyBuffer(CodecContext& ctx, uint8_t* data, uint32_t n, bool formOnly, BufferSurvey& out) {
    UltraParser& parser = ctx.ultraParser;
    const CountLogTable& logs = countLogTable();
    const uint32_t pieces = pieceCount(n);
    const uint32_t units = unitCount(n);
    PlanPrices& prices = out.prices;
    prices.length = n;
    prices.analyzerTypes.assign(pieces, BLOCK_LZ);
    std::vector<bool>& deltaWanted = out.deltaWanted;
    std::vector<bool>& open = out.open;
    deltaWanted.assign(pieces, false);
    open.assign(pieces, false);
    std::vector<uint32_t> conversions(pieces, 0);
    bool& alternatives = out.alternatives;
    uint64_t* votes = out.votes;
    if (ctx.analysisEnabled) {
        PieceSurvey survey;
        for (uint32_t i = 0; i < pieces; ++i) {
            const uint32_t start = i * PIECE_SIZE;
            const uint32_t k = std::min(n - start, PIECE_SIZE);
            const uint32_t a = analyzePiece(ctx.log2Table, data + start, k);
            prices.analyzerTypes[i] = a;
            conversions[i] = x86Conversions(data + start, k);
            if (a == BLOCK_X86 || a == PIECE_TOO_SHORT || formOnly) continue;
            surveyPiece(logs, data, start, k, survey);
            uint32_t bestStride = 1;
            for (uint32_t s = 2; s <= MAX_STRIDE; ++s)
                if (survey.delta[s] < survey.delta[bestStride]) bestStride = s;
            // Differences that cost fewer bits than the bytes themselves make delta worth
            // pricing in full; bytes near 8 bits of entropy make storing worth it.
            if (survey.delta[bestStride] < survey.raw) {
                deltaWanted[i] = alternatives = true;
                votes[bestStride] += survey.raw - survey.delta[bestStride];
            }
            if (isDeltaType(a)) deltaWanted[i] = alternatives = true;
            open[i] = deltaWanted[i] || survey.raw > uint64_t(k) * 7 * PLAN_PRICE_SCALE;
            alternatives = alternatives || open[i];
        }
    }

    // Settle the form of each code run; the chosen form is what the window will hold.
    std::vector<bool>& inX86 = out.inX86;
    inX86.assign(units, false);
    const std::vector<uint32_t> analyzed = prices.analyzerTypes;
    // Only the runs transformed below are x86 blocks.
    for (uint32_t& type : prices.analyzerTypes)
        if (type == BLOCK_X86) type = BLOCK_LZ;
    const auto runs = x86Runs(analyzed, conversions);
    // Before any run is transformed: from the bytes as they came.
    if (!runs.empty()) ultraLearnEstimates(parser, data, std::min(n, X86_WARM));
    const auto estimate = [&](const uint8_t* bytes, uint32_t k) { return ultraEstimateLz(parser, bytes, k, true); };
    for (const auto& run : runs) {
        const uint32_t start = run.first * PIECE_SIZE;
        const uint32_t length = std::min(n, run.second * PIECE_SIZE) - start;
        const uint32_t sample = std::min(length, X86_SAMPLE);
        ctx.ultraScratch.assign(data + start, data + start + sample);
        x86Encode(ctx.ultraScratch.data(), sample);
        // An x86 run can only be one x86 block, so a run that LZ codes no better than storing
        // (bytes that merely look like code) stays open to every way.
        // The sample understates what the transform gains over a whole run (calls to one
        // routine recur more often the longer the run), so the plain form must win by a
        // clear margin: on x86-64 code, a tie rule left a quarter of the code untransformed and
        // the result grow by 0.2 %.
        uint64_t transformed = estimate(ctx.ultraScratch.data(), sample);
        uint64_t plain = estimate(data + start, sample);
        // Where the analyzer saw code in fewer than half of the pieces, the transform has to
        // win outright: dense operands alone also come in tables, which it only scrambles
        // (with the margin, two of a database's thousand pages were transformed and it grew by
        // 0.3 %).
        uint32_t seen = 0;
        for (uint32_t i = run.first; i < run.second; ++i) seen += analyzed[i] == BLOCK_X86;
        const bool withMargin = 2 * seen >= run.second - run.first;
        auto transformPays = [&](uint64_t plainPrice, uint64_t transformedPrice, uint64_t bytes) {
            const uint64_t margin = withMargin ? plainPrice / X86_MARGIN : 0;
            return plainPrice + margin > transformedPrice && transformedPrice < bytes * 8 * PLAN_PRICE_SCALE;
        };
        bool transform = transformPays(plain, transformed, sample);
        // One sample can mislead on a long run (code of another kind further on: in a large
        // shared library, a megabyte of code whose first 64 KB the transform made dearer came
        // out 3 % smaller transformed), so before one is left plain it is priced on samples
        // spread over all of it.
        if (!transform && length >= X86_RECHECK * sample) {
            for (uint32_t k = 1; k < X86_SAMPLES; ++k) {
                const uint32_t at = start + uint32_t(uint64_t(length - sample) * k / (X86_SAMPLES - 1));
                ctx.ultraScratch.assign(data + at, data + at + sample);
                x86Encode(ctx.ultraScratch.data(), sample);
                transformed += estimate(ctx.ultraScratch.data(), sample);
                plain += estimate(data + at, sample);
            }
            transform = transformPays(plain, transformed, uint64_t(X86_SAMPLES) * sample);
        }
        if (!transform) alternatives = true;
        for (uint32_t i = run.first; i < run.second; ++i)
            prices.analyzerTypes[i] = transform ? uint32_t(BLOCK_X86) : analyzed[i] == BLOCK_X86 ? uint32_t(BLOCK_LZ) : analyzed[i];
        if (!transform) continue;
        x86Encode(data + start, length);
        for (uint32_t u = start / PLAN_UNIT; u < unitCount(start + length); ++u) inX86[u] = true;
    }
}

namespace {

// With no other way open to any unit, nothing is priced: LZ between the code runs.
std::vector<PlannedBlock> lzBetweenCodeRuns(const PlanPrices& prices, uint32_t n) {
    std::vector<PlannedBlock> plan;
    for (uint32_t i = 0; i < pieceCount(n); ++i) {
        const uint32_t type = prices.analyzerTypes[i] == BLOCK_X86 ? uint32_t(BLOCK_X86) : uint32_t(BLOCK_LZ);
        const uint32_t start = i * PIECE_SIZE;
        const uint32_t k = std::min(n - start, PIECE_SIZE);
        if (!plan.empty() && plan.back().type == type)
            plan.back().length += k;
        else
            plan.push_back({type, start, k});
    }
    return plan;
}

// LZ and stored outside the code runs, x86 inside them.
void priceLzStoredAndX86(UltraParser& parser, uint32_t n, BufferSurvey& survey) {
    PlanPrices& prices = survey.prices;
    const std::vector<bool>& inX86 = survey.inX86;
    const uint32_t units = unitCount(n);
    prices.lz.assign(units, PLAN_NO_PRICE);
    prices.stored.assign(units, PLAN_NO_PRICE);
    bool anyX86 = false;
    for (uint32_t u = 0; u < units; ++u) anyX86 = anyX86 || inX86[u];
    if (anyX86) prices.x86.assign(units, PLAN_NO_PRICE);
    for (uint32_t u = 0; u < units;) {
        uint32_t e = u;
        while (e < units && inX86[e] == inX86[u]) ++e;
        const uint32_t a = u * PLAN_UNIT, b = std::min(n, e * PLAN_UNIT);
        if (inX86[u]) {
            // An x86 run is one block in every plan, so its price decides nothing.
            std::fill(prices.x86.begin() + u, prices.x86.begin() + e, 0);
        } else {
            priceLzRange(parser, a, b, prices.endMarker, survey.open, prices.lz);
            for (uint32_t v = u; v < e; ++v)
                prices.stored[v] = uint64_t(std::min(n, (v + 1) * PLAN_UNIT) - v * PLAN_UNIT) * 8 * PLAN_PRICE_SCALE;
        }
        u = e;
    }
}

// The strides to price: those with the most votes, then any the analyzer proposed.
void chooseStrides(BufferSurvey& survey) {
    PlanPrices& prices = survey.prices;
    uint64_t* votes = survey.votes;
    for (uint32_t round = 0; round < PRICED_STRIDES; ++round) {
        uint32_t top = 0;
        for (uint32_t s = 1; s <= MAX_STRIDE; ++s)
            if (votes[s] > votes[top]) top = s;
        if (top == 0) break;
        prices.strides.push_back(top);
        votes[top] = 0;
    }
    for (uint32_t a : prices.analyzerTypes)
        if (isDeltaType(a) && std::find(prices.strides.begin(), prices.strides.end(), a - BLOCK_DELTA) ==
                                  prices.strides.end())
            prices.strides.push_back(a - BLOCK_DELTA);
}

// Each chosen stride's price of the units where delta is wanted, and what its blocks pay
// for their phase changes.
void priceDeltaStrides(CodecContext& ctx, const uint8_t* data, uint32_t n, BufferSurvey& survey) {
    PlanPrices& prices = survey.prices;
    if (prices.strides.empty()) return;
    const uint32_t units = unitCount(n);
    const uint32_t widest = *std::max_element(prices.strides.begin(), prices.strides.end());
    // One table per phase, the start and a scratch one, kept for the run's later buffers.
    const size_t probabilities = sizeof(Order1Table) / sizeof(Probability) * (widest + 2);
    if (ctx.ultraTables.size() < probabilities) ctx.ultraTables.resize(probabilities);
    Order1Table* tables = reinterpret_cast<Order1Table*>(ctx.ultraTables.data());
    Order1Table& start = tables[widest];
    Order1Table& scratch = tables[widest + 1];
    if (ctx.model.order1Probs)
        std::memcpy(start, ctx.model.order1Probs, sizeof(Order1Table));
    else
        std::fill(&start[0][0], &start[0][0] + 65536, PROB_INIT);
    std::vector<bool> wanted(units);
    uint32_t lastWanted = 0;
    for (uint32_t u = 0; u < units; ++u) {
        wanted[u] = survey.deltaWanted[u / UNITS_PER_PIECE] && !survey.inX86[u];
        if (wanted[u]) lastWanted = std::min(n, (u + 1) * PLAN_UNIT);
    }
    prices.delta.resize(prices.strides.size());
    prices.deltaStart.resize(prices.strides.size());
    for (size_t i = 0; i < prices.strides.size(); ++i) {
        const uint32_t s = prices.strides[i];
        priceDeltaUnits(data, n, s, wanted, start, tables, prices.delta[i]);
        prices.deltaStart[i] = phaseChangePrice(data, lastWanted, s, tables, scratch);
    }
}

// The blocks follow one another from the buffer's start to its end, none empty.
[[maybe_unused]] bool coversBuffer(const std::vector<PlannedBlock>& plan, uint32_t n) {
    uint32_t at = 0;
    for (const PlannedBlock& b : plan) {
        if (b.start != at || b.length == 0 || b.length > n - at) return false;
        at += b.length;
    }
    return at == n;
}

}  // namespace

std::vector<PlannedBlock> planBuffer(CodecContext& ctx, const uint8_t* data, uint32_t n, BufferSurvey& survey) {
    std::vector<PlannedBlock> plan;
    if (!survey.alternatives) {
        plan = lzBetweenCodeRuns(survey.prices, n);
    } else {
        PlanPrices& prices = survey.prices;
        prices.endMarker = ultraPriceLz(ctx.ultraParser, 0, 0);
        priceLzStoredAndX86(ctx.ultraParser, n, survey);
        chooseStrides(survey);
        priceDeltaStrides(ctx, data, n, survey);
        plan = choosePlan(prices);
        const std::vector<PlannedBlock> yardstick = analyzerPlan(prices);
        if (planPrice(prices, yardstick) <= planPrice(prices, plan)) plan = yardstick;
    }
    assert(coversBuffer(plan, n));
    return plan;
}

}  // namespace morvel
