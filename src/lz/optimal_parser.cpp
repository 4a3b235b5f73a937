#include "lz/optimal_parser.h"

#include <new>

#include "coder/price.h"
#include "lz/match_parser.h"

namespace morvel {

struct UltraParserState {
    LzEngine* lz = nullptr;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
};

bool initUltraParser(UltraParser& parser, LzEngine& lz) {
    parser.state = new (std::nothrow) UltraParserState;
    if (!parser.state) return false;
    parser.state->lz = &lz;
    return true;
}

void releaseUltraParser(UltraParser& parser) {
    delete parser.state;
    parser.state = nullptr;
}

uint64_t ultraParserMemory(uint32_t) { return sizeof(UltraParserState); }

bool ultraBeginBuffer(UltraParser& parser, const uint8_t* bytes, uint32_t n) {
    parser.state->bytes = bytes;
    parser.state->length = n;
    return true;
}

uint64_t ultraPriceLz(UltraParser&, uint32_t, uint32_t length) { return uint64_t(length) * 4 * PRICE_ONE_BIT; }

void ultraEncodeLz(UltraParser& parser, uint32_t offset, uint32_t length) {
    encodeLzBlock(*parser.state->lz, parser.state->bytes + offset, length);
}

void ultraFeed(UltraParser& parser, uint32_t offset, uint32_t length) {
    feedWindow(*parser.state->lz, parser.state->bytes + offset, length);
}

uint64_t ultraEstimateLz(UltraParser&, const uint8_t*, uint32_t n) { return uint64_t(n) * 4 * PRICE_ONE_BIT; }

}  // namespace morvel
