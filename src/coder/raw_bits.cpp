// The RawBitStream's byte runs, a word at a time.
#include "coder/raw_bits.h"

#include <cassert>

#include "common/byte_order.h"

namespace morvel {

// After any write 1..8 bits are pending (0 only before the first), and a byte field keeps
// that count: each byte goes out as the pending bits below the byte's low bits, and the
// byte's top bits become the pending ones. So k is fixed for the whole call.
void writeRawBytes(DualStreamCoder& c, const uint8_t* data, uint32_t n) {
    uint32_t i = 0;
    while (i < n && c.bitCount == 0) writeRawBits(c, data[i++], 8);
    const uint32_t k = c.bitCount;
    assert(i == n || (k >= 1 && k <= 8));
    uint64_t acc = c.bitAccumulator;
    while (i < n) {
        // A full buffer is handed over at once, so there is always room for a byte.
        const uint32_t room = c.bitStream.capacity - c.bitStream.bytes;
        const uint32_t run = room < n - i ? room : n - i;
        uint8_t* const out = c.bitStream.cursor;
        const uint8_t* const in = data + i;
        uint32_t j = 0;
        for (; j + 8 <= run; j += 8) {
            const uint64_t x = loadLe64(in + j);
            storeLe64(out + j, acc | (x << k));
            acc = x >> (64 - k);
        }
        for (; j < run; ++j) {
            const uint64_t word = acc | (uint64_t(in[j]) << k);
            out[j] = uint8_t(word);
            acc = word >> 8;
        }
        c.bitStream.cursor += run;
        c.bitStream.bytes += run;
        i += run;
        if (c.bitStream.bytes == c.bitStream.capacity) handOverChunk(c, c.bitStream, c.writeBitChunk);
    }
    c.bitAccumulator = uint32_t(acc);
}

// After any read 0..7 bits are pending, and a byte field keeps that count.
void readRawBytes(DualStreamCoder& c, uint8_t* out, uint32_t n) {
    const uint32_t k = c.bitCount;
    assert(k <= 7);
    uint32_t i = 0;
    while (i < n) {
        if (c.bitStream.bytes >= c.bitStream.capacity) {
            // The chunk is used up: the plain path fetches the next one (or reads zeros
            // once the stream has failed).
            out[i++] = uint8_t(readRawBits(c, 8));
            continue;
        }
        const uint32_t avail = c.bitStream.capacity - c.bitStream.bytes;
        const uint32_t run = avail < n - i ? avail : n - i;
        const uint8_t* const in = c.bitStream.cursor;
        uint8_t* const dst = out + i;
        uint64_t acc = c.bitAccumulator;
        uint32_t j = 0;
        for (; j + 8 <= run; j += 8) {
            const uint64_t x = loadLe64(in + j);
            storeLe64(dst + j, acc | (x << k));
            acc = k ? x >> (64 - k) : 0;
        }
        for (; j < run; ++j) {
            const uint64_t word = acc | (uint64_t(in[j]) << k);
            dst[j] = uint8_t(word);
            acc = word >> 8;
        }
        c.bitAccumulator = uint32_t(acc);
        c.bitStream.cursor += run;
        c.bitStream.bytes += run;
        i += run;
    }
}

}  // namespace morvel
