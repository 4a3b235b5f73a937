/*
 * Writes and reads the two payloads that carry plain bytes; each decoder must make the same coder
 * calls in the same order as its encoder, since nothing in the payload marks where the length ends
 * and the bytes begin.
 */
#include "blocks/stored.h"

#include "common/damage.h"

namespace morvel {

void encodeStoredBlock(SymbolModel& m, const uint8_t* data, uint32_t length) {
    DualStreamCoder& c = *m.coder;
    writeBlockLength(c, length);
    writeRawBytes(c, data, length);
}

int decodeStoredBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length) {
    DualStreamCoder& c = *m.coder;
    const uint32_t n = readBlockLength(c);
    // A 23-bit field can declare up to 8,388,607 bytes whatever the buffer holds, so the test
    // comes before the first write; `length` is set only on success.
    MORVEL_DAMAGED_IF(n > capacity);
    readRawBytes(c, buffer, n);
    length = n;
    return 0;
}

void encodeLiteralBlock(SymbolModel& m, const uint8_t* data, uint32_t length) {
    DualStreamCoder& c = *m.coder;
    writeBlockLength(c, length);
    uint32_t context = FIRST_LITERAL_CONTEXT;
    for (uint32_t i = 0; i < length; ++i) {
        encodeBitTree(c, m.literalProbs[context], 8, data[i]);
        // Moves on only after the byte is coded: the decoder can pick a row only from bytes it
        // already has.
        context = literalContextOf(data[i]);
    }
}

int decodeLiteralBlock(SymbolModel& m, uint8_t* buffer, uint32_t capacity, uint32_t& length) {
    DualStreamCoder& c = *m.coder;
    const uint32_t n = readBlockLength(c);
    MORVEL_DAMAGED_IF(n > capacity);
    // The payload has a context of its own: it neither reads nor changes the model's
    // literalContext or state, only the shared literal probabilities.
    uint32_t context = FIRST_LITERAL_CONTEXT;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t byte = decodeBitTree(c, m.literalProbs[context], 8);
        buffer[i] = uint8_t(byte);
        context = literalContextOf(byte);
    }
    length = n;
    return 0;
}

}  // namespace morvel
