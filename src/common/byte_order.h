// Little-endian loads and stores of unaligned words, whatever the host's byte order.
//
// Every word the codec reads from data has a defined byte order: the hashes, the raw-bit
// packing and the word-wise comparisons all assume that byte 0 is the least significant,
// so a big-endian host must swap or it would write different files. memcpy compiles to
// one load or store; the swap disappears on little-endian hosts.
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || !defined(__ORDER_LITTLE_ENDIAN__) || !defined(__ORDER_BIG_ENDIAN__)
#error "the compiler must state the host's byte order (__BYTE_ORDER__)"
#endif

namespace morvel {

constexpr bool HOST_IS_LITTLE_ENDIAN = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(HOST_IS_LITTLE_ENDIAN || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
              "mixed-endian hosts are not supported");

inline uint16_t loadLe16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return HOST_IS_LITTLE_ENDIAN ? v : __builtin_bswap16(v);
}

inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return HOST_IS_LITTLE_ENDIAN ? v : __builtin_bswap32(v);
}

inline uint64_t loadLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return HOST_IS_LITTLE_ENDIAN ? v : __builtin_bswap64(v);
}

inline void storeLe64(uint8_t* p, uint64_t v) {
    if (!HOST_IS_LITTLE_ENDIAN) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace morvel
