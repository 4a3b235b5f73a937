// The coder's two streams kept in memory as lists of chunks, in the order the coder handed
// them over, with chunk callbacks that record them and hand them back to a decoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace morvel_test {

struct MemoryStreams {
    std::vector<std::vector<uint8_t>> range, bits;
    size_t nextRange = 0, nextBits = 0;

    static void putChunk(std::vector<std::vector<uint8_t>>& list, const uint8_t* data, uint32_t count) {
        list.emplace_back(data, data + count);
    }
    static bool getChunk(std::vector<std::vector<uint8_t>>& list, size_t& next, uint8_t* data, uint32_t* count) {
        if (next >= list.size()) return false;
        const std::vector<uint8_t>& c = list[next++];
        if (!c.empty()) std::memcpy(data, c.data(), c.size());
        *count = uint32_t(c.size());
        return true;
    }
    static void putRange(void* s, const uint8_t* d, uint32_t n) { putChunk(static_cast<MemoryStreams*>(s)->range, d, n); }
    static void putBits(void* s, const uint8_t* d, uint32_t n) { putChunk(static_cast<MemoryStreams*>(s)->bits, d, n); }
    static bool getRange(void* s, uint8_t* d, uint32_t* n) {
        auto* m = static_cast<MemoryStreams*>(s);
        return getChunk(m->range, m->nextRange, d, n);
    }
    static bool getBits(void* s, uint8_t* d, uint32_t* n) {
        auto* m = static_cast<MemoryStreams*>(s);
        return getChunk(m->bits, m->nextBits, d, n);
    }
};

}  // namespace morvel_test
