// Window and match finder: sizing, reset, position entry and window feeding.
#include "lz/lz_engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/large_pages.h"

namespace morvel {

namespace {

constexpr uint32_t SLOTS_BY_LEVEL[5] = {1, 1, 3, 6, 16};

size_t bucketTableBytes(const LzEngine& lz) {
    return (size_t(1) << lz.hashBits) * lz.slotsPerBucket * sizeof(uint32_t);
}

size_t directTableBytes(const LzEngine& lz) { return (size_t(1) << lz.directBits) * sizeof(uint32_t); }

// Under the address sanitizer every block malloc hands out is poisoned and cleared by the
// allocator, 64 MB at -mx for an input of a few bytes (14 ms a run in the round-trip
// fuzzer), so there the tables come straight from the system as fresh zero pages. In other
// builds calloc is cheaper for the small inputs where it matters: a fresh mapping costs a
// page fault for every page a run touches and a shootdown when it goes back (10,000
// compressions of 63 bytes: 2.8 s through mmap, 0.7 s through calloc), and large blocks
// come from fresh pages through calloc too.
#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_TABLES_FROM_SYSTEM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_TABLES_FROM_SYSTEM 1
#endif
#endif

void* zeroPages(size_t bytes) {
#ifdef MORVEL_TABLES_FROM_SYSTEM
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#else
    return std::calloc(bytes, 1);
#endif
}

void releasePages(void* block, size_t bytes) {
#ifdef MORVEL_TABLES_FROM_SYSTEM
    ::munmap(block, bytes);
#else
    (void)bytes;
    std::free(block);
#endif
}

// Whether the input has enough positions for the bucket table to be touched all over.
bool tablesUsedAllOver(const LzEngine& lz) { return lz.windowSize >= bucketTableBytes(lz) / 1024; }

// Both tables, zeroed, for the engine's index bits; false, with what was obtained still
// held for releaseLzEngine, when memory is short.
bool allocateTables(LzEngine& lz) {
    lz.directTable = static_cast<uint32_t*>(zeroPages(directTableBytes(lz)));
    lz.bucketTableBlock = zeroPages(bucketTableBytes(lz) + 128);
    if (!lz.directTable || !lz.bucketTableBlock) return false;
    // Hashed positions touch the table's small pages at random: once there are a few
    // times as many positions as small pages, all of them are touched anyway and large
    // pages cost no memory. Below that (a small input and a large table) they would.
    if (tablesUsedAllOver(lz)) adviseLargePages(lz.bucketTableBlock, bucketTableBytes(lz) + 128);
    const uintptr_t start = reinterpret_cast<uintptr_t>(lz.bucketTableBlock);
    lz.bucketTable = reinterpret_cast<uint32_t*>((start & ~uintptr_t(63)) + 64);
    return true;
}

}  // namespace

uint32_t hashBitsForWindow(uint32_t windowSize) {
    if (windowSize <= 4194304u) return 20;
    if (windowSize <= 16777216u) return 21;
    if (windowSize <= 67108864u) return 22;
    return 23;
}

bool initLzEngine(LzEngine& lz, uint32_t methodLevel, uint32_t dictionarySize, bool decoderMode,
                  bool tablesLater) {
    lz.decoderMode = decoderMode;
    lz.windowSize = dictionarySize;
    if (methodLevel > 4) methodLevel = 4;
    lz.slotsPerBucket = SLOTS_BY_LEVEL[methodLevel];
    lz.lazyEnabled = methodLevel != 0;
    lz.hashBits = hashBitsForWindow(lz.windowSize);
    lz.directBits = DIRECT_HASH_BITS;
    lz.tablesPending = false;
    // calloc hands large blocks out as fresh zero pages, so memory is only touched where data
    // goes: a small input costs little whatever window and level were asked for.
    lz.window = static_cast<uint8_t*>(std::calloc(size_t(lz.windowSize) + WINDOW_GUARD_BYTES, 1));
    if (!lz.window) return false;
    lz.windowCapacity = lz.windowSize;
    adviseLargePages(lz.window, size_t(lz.windowSize) + WINDOW_GUARD_BYTES);
    lz.memoryZero = true;
    if (!decoderMode && tablesLater) {
        lz.tablesPending = true;
    } else if (!decoderMode && !allocateTables(lz)) {
        releaseLzEngine(lz);
        return false;
    }
    resetLzEngine(lz);
    return true;
}

void smallTableBits(const uint8_t* input, uint32_t n, uint32_t fullBucketBits, uint32_t& bucketBits,
                    uint32_t& directBits) {
    std::vector<uint32_t> keys(2 * size_t(n));
    uint32_t* const buckets = keys.data();
    uint32_t* const directs = buckets + n;
    const size_t count = n;
    for (uint32_t p = 0; p < n; ++p) {
        uint8_t tail[6] = {};
        const uint8_t* b = input + p;
        if (p + 6 > n) b = static_cast<const uint8_t*>(std::memcpy(tail, input + p, n - p));
        const uint32_t w32 = loadLe32(b);
        buckets[p] = bucketKey(w32, loadLe16(b + 4)) >> (32 - fullBucketBits);
        directs[p] = directKey(w32) >> (32 - DIRECT_HASH_BITS);
    }
    // Taking the top `bits` of `full` bits keeps two indices apart when they differ in one
    // of those bits: sorted, each neighbour pair needs its highest differing bit kept.
    auto fewest = [count](uint32_t* v, uint32_t full) {
        std::sort(v, v + count);
        uint32_t bits = 4;  // a few entries at least, and shifts below 32
        for (size_t i = 1; i < count; ++i) {
            const uint32_t x = v[i - 1] ^ v[i];
            if (x == 0) continue;
            const uint32_t need = full - uint32_t(31 - __builtin_clz(x));
            if (need > bits) bits = need;
        }
        return bits < full ? bits : full;
    };
    bucketBits = fewest(buckets, fullBucketBits);
    directBits = fewest(directs, DIRECT_HASH_BITS);
}

bool sizeLzTables(LzEngine& lz, const uint8_t* input, uint32_t n) {
    if (!lz.tablesPending) return true;
    if (input && n == lz.windowSize && n <= SIZED_TABLES_MAX_INPUT)
        smallTableBits(input, n, lz.hashBits, lz.hashBits, lz.directBits);
    if (!allocateTables(lz)) return false;
    lz.tablesPending = false;
    return true;
}

void resetLzEngine(LzEngine& lz) {
    lz.pos = 0;
    if (!lz.memoryZero) {
        std::memset(lz.window, 0, size_t(lz.windowSize) + WINDOW_GUARD_BYTES);
        if (!lz.decoderMode && !lz.tablesPending) {
            std::memset(lz.directTable, 0, directTableBytes(lz));
            std::memset(lz.bucketTable, 0, bucketTableBytes(lz));
        }
    }
    lz.memoryZero = false;
    for (auto& d : lz.repDist) d = 0;
    for (auto& set : lz.candidateSets) {
        set.count = 1;
        set.items[0] = {PACKET_LITERAL, 1, 0, 14};
    }
    lz.lookahead = false;
    resetModel(*lz.model);
}

void clearLzEngine(LzEngine& lz, uint64_t used) {
    const size_t directBytes = directTableBytes(lz);
    const size_t windowBytes = size_t(lz.windowCapacity) + WINDOW_GUARD_BYTES;
    // Undoing a position (six hashes, both tables) took about 100 ns at every level, the time
    // memset takes to clear 4-7 KB of these tables: from about 1,300 positions at -m1 (5 MB)
    // and 16,000 at -mx (65 MB) on, clearing them whole is the cheaper. (With 48 bytes per
    // position and slot a reused encoder spent 1.27 ms on 16 KB at -m1 against 0.10 ms.)
    if (used > lz.windowSize || used * 4096 > bucketTableBytes(lz) + directBytes) {
        std::memset(lz.window, 0, windowBytes);
        if (!lz.decoderMode && !lz.tablesPending) {
            std::memset(lz.directTable, 0, directBytes);
            std::memset(lz.bucketTable, 0, bucketTableBytes(lz));
        }
        lz.memoryZero = true;
        return;
    }
    const uint32_t n = uint32_t(used);
    if (!lz.decoderMode && !lz.tablesPending) {
        uint8_t* const w = lz.window;
        for (uint32_t p = 0; p < n; ++p) {
            uint8_t saved[6];
            std::memcpy(saved, w + p, 6);
            // k bytes as they are now, the rest as zero: k = 6 is the whole read.
            for (uint32_t k = 6; k >= 1; --k) {
                if (k < 6) w[p + k] = 0;
                lz.directTable[directHash(lz, p)] = 0;
                uint32_t* bucket = lz.bucketTable + size_t(bucketHash(lz, p)) * lz.slotsPerBucket;
                for (uint32_t s = 0; s < lz.slotsPerBucket; ++s) bucket[s] = 0;
            }
            std::memcpy(w + p, saved, 6);
        }
    }
    std::memset(lz.window, 0, size_t(n) + WINDOW_GUARD_BYTES < windowBytes ? size_t(n) + WINDOW_GUARD_BYTES
                                                                              : windowBytes);
    lz.memoryZero = true;
}

bool reuseLzEngine(LzEngine& lz, uint32_t methodLevel, uint32_t dictionarySize) {
    if (methodLevel > 4) methodLevel = 4;
    if (!lz.memoryZero || lz.decoderMode || lz.tablesPending || dictionarySize > lz.windowCapacity ||
        lz.slotsPerBucket != SLOTS_BY_LEVEL[methodLevel] || lz.hashBits != hashBitsForWindow(dictionarySize) ||
        lz.directBits != DIRECT_HASH_BITS)
        return false;
    lz.windowSize = dictionarySize;
    lz.lazyEnabled = methodLevel != 0;
    resetLzEngine(lz);
    return true;
}

void prefaultLzEngine(const LzEngine& lz, uint32_t part, uint32_t parts) {
#ifdef MADV_POPULATE_WRITE
    if (lz.decoderMode || lz.tablesPending || !tablesUsedAllOver(lz) || parts == 0 || part >= parts) return;
    // The three blocks as one sequence of bytes, cut into equal shares of whole 2 MB units.
    struct Block {
        uintptr_t start;
        size_t bytes;
    };
    const Block blocks[3] = {
        {reinterpret_cast<uintptr_t>(lz.window), size_t(lz.windowSize) + WINDOW_GUARD_BYTES},
        {reinterpret_cast<uintptr_t>(lz.directTable), directTableBytes(lz)},
        {reinterpret_cast<uintptr_t>(lz.bucketTableBlock), bucketTableBytes(lz) + 128},
    };
    constexpr size_t SHARE_UNIT = size_t(2) << 20;
    constexpr uintptr_t PAGE = 4096;
    size_t total = 0;
    for (const Block& b : blocks) total += b.bytes;
    const size_t units = (total + SHARE_UNIT - 1) / SHARE_UNIT;
    const size_t from = units * part / parts * SHARE_UNIT;
    const size_t to = units * (part + 1) / parts * SHARE_UNIT;
    size_t offset = 0;
    for (const Block& b : blocks) {
        const size_t lo = from > offset ? from - offset : 0;
        const size_t hi = to - offset < b.bytes ? to - offset : b.bytes;
        if (to > offset && lo < hi) {
            // Whole pages around the share: the pages a block starts or ends in are its own
            // or its neighbours' in the heap, and populating changes no byte of them. A
            // kernel without this request declines it, and the pages come as used.
            const uintptr_t start = (b.start + lo) & ~(PAGE - 1);
            const uintptr_t end = (b.start + hi + PAGE - 1) & ~(PAGE - 1);
            madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
        }
        offset += b.bytes;
        if (offset >= to) break;
    }
#else
    (void)lz;
    (void)part;
    (void)parts;
#endif
}

void releaseLzEngine(LzEngine& lz) {
    std::free(lz.window);
    lz.window = nullptr;
    if (lz.directTable) releasePages(lz.directTable, directTableBytes(lz));
    lz.directTable = nullptr;
    if (lz.bucketTableBlock) releasePages(lz.bucketTableBlock, bucketTableBytes(lz) + 128);
    lz.bucketTableBlock = nullptr;
    lz.bucketTable = nullptr;
}

void insertPositions(LzEngine& lz, uint32_t b, uint32_t f, uint32_t n) { insertPositionsAhead(lz, b, f, n, 0); }

void feedWindow(LzEngine& lz, const uint8_t* bytes, uint32_t length) {
    if (lz.windowSize == 0) return;  // an empty input's window holds nothing
    while (length > 0) {
        uint32_t k = lz.windowSize - lz.pos;
        if (k > length) k = length;
        if (k > PIECE_SIZE) k = PIECE_SIZE;
        std::memcpy(lz.window + lz.pos, bytes, k);
        bytes += k;
        length -= k;
        lz.pos += k;
        if (lz.pos >= lz.windowSize) lz.pos = 0;
    }
}

}  // namespace morvel
