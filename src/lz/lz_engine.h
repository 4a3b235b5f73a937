// The LZ engine: a circular dictionary window shared by every block of a run, the four
// repeat distances and, when compressing, the match finder's two hash tables.
//
// The window is `windowSize` bytes followed by 5 zero guard bytes, so that hashing at the
// last positions of the ring may read 6 bytes. No copy into the window ever crosses the
// ring's end: every writer cuts its data at 8192 bytes and at the end of the ring, which
// keeps encoder and decoder writing the same bytes at the same positions.
//
// A match-finder entry is a window position in bits 0..28 and a 3-bit tag (bits 1..3 of the
// byte at that position) in bits 29..31; the tag rejects most stale entries without a
// window read. Entries are hints: every reader checks the bytes before trusting one.
//
// A table index is the top bits of a multiplicative hash. An engine that compresses one
// small input may take fewer of those bits (see sizeLzTables): when taking fewer is
// one-to-one on the indices the input can ever produce, the small tables are the full ones
// with their untouched buckets left out, and the finder sees exactly the same entries.
#pragma once

#include <cstdint>
#include <cstring>

#include "coder/symbol_model.h"
#include "common/byte_order.h"
#include "common/constants.h"

namespace morvel {

constexpr uint32_t WINDOW_GUARD_BYTES = 5;
constexpr uint32_t DIRECT_HASH_BITS = 18;  // the direct table's full size
constexpr uint32_t POSITION_MASK = 0x1FFFFFFF;
constexpr uint32_t HASH_MULTIPLIER = 0x9E3779B1u;
constexpr uint32_t CANDIDATE_CAPACITY = 20;

struct Candidate {
    uint32_t kind;      // PacketKind
    uint32_t length;
    uint32_t distance;  // new distance, or the repeat index for a repeat match
    uint32_t score;
};

struct CandidateSet {
    uint32_t count;
    Candidate items[CANDIDATE_CAPACITY];
};

// On a cache line of its own: while a compression pipeline runs, the parser works on the
// engine on one thread and the coder on the model just before it in the codec context on
// another, and a shared line would travel between their caches at every packet.
struct alignas(64) LzEngine {
    SymbolModel* model = nullptr;
    bool decoderMode = false;
    // Index bits of the two tables: 2^hashBits buckets and 2^directBits direct entries.
    // Fewer than the window's hashBitsForWindow and DIRECT_HASH_BITS only in tables sized
    // for one input.
    uint32_t hashBits = 20;
    uint32_t directBits = DIRECT_HASH_BITS;
    uint32_t slotsPerBucket = 1;
    bool lazyEnabled = true;
    uint8_t* window = nullptr;
    uint32_t* directTable = nullptr;
    uint32_t* bucketTable = nullptr;
    void* bucketTableBlock = nullptr;
    uint32_t repDist[4] = {};
    CandidateSet candidateSets[2] = {};
    bool lookahead = false;
    uint32_t windowSize = 0;
    uint32_t pos = 0;
    // True while window and tables are known to be all zero (fresh from the system), so a
    // reset need not touch every page of a large window.
    bool memoryZero = false;
    uint32_t windowCapacity = 0;  // bytes the window was allocated for, guard bytes apart
    // Set up without tables yet: sizeLzTables allocates them before the first position is
    // hashed.
    bool tablesPending = false;
};

// Inputs up to this length may have their tables sized by their bytes. The bits that stay
// one-to-one grow as twice the logarithm of the number of indices: 63 bytes of text take
// 2^12 buckets and 2^10 direct entries, 500 bytes already 2^19 and 2^15. Past a few
// hundred bytes the search (a sort of every index) costs what the smaller tables save:
// one call on 384 bytes took 56 instead of 88 us, on 768 bytes 85 instead of 67 us.
constexpr uint32_t SIZED_TABLES_MAX_INPUT = 384;
// Such an input is one piece, so the finder hashes its positions only with all of it in
// the window.
static_assert(SIZED_TABLES_MAX_INPUT <= PIECE_SIZE, "a sized input is one piece");

// Allocates the window (and, for the encoder, the tables) zeroed, then resets the engine.
// Returns false when memory could not be obtained; nothing stays allocated then. With
// tablesLater an encoder gets its window alone and tablesPending, for sizeLzTables.
bool initLzEngine(LzEngine& lz, uint32_t methodLevel, uint32_t dictionarySize, bool decoderMode,
                  bool tablesLater = false);
// Allocates the tables of an engine set up with tablesLater. `input` is null, or all the
// bytes the window will ever receive, in the form it receives them, as many as the window
// holds (so it never wraps): the tables then take as few index bits as stay one-to-one on
// every index those bytes can produce (smallTableBits), else they have their full size.
// False when memory could not be obtained (the window stays, for releaseLzEngine).
bool sizeLzTables(LzEngine& lz, const uint8_t* input, uint32_t n);
// The index bits sizeLzTables gives the two tables for `input` (n bytes at most
// SIZED_TABLES_MAX_INPUT) when the full tables have fullBucketBits and DIRECT_HASH_BITS:
// the indices of every position's six-byte read, the window's zero bytes past the input
// included.
void smallTableBits(const uint8_t* input, uint32_t n, uint32_t fullBucketBits, uint32_t& bucketBits,
                    uint32_t& directBits);
void resetLzEngine(LzEngine& lz);
void releaseLzEngine(LzEngine& lz);
uint32_t hashBitsForWindow(uint32_t windowSize);
// Makes an encoder's window and tables all zero again after a run that entered the
// positions [0, used) of a window that did not wrap, so that the next run on the same
// engine starts as from fresh memory (memoryZero) and writes the bytes a fresh engine
// writes. A small run is undone entry by entry: an entry's hash read six bytes, of which
// those past the block being coded were still zero when it was entered, so every way the
// bytes after a position may have looked is hashed again. Clearing 5 MB of tables for a
// 63-byte input cost 68 of the 78 us that compressing it took. A larger (past a position
// per 4 KB of table) or wrapped run has everything cleared.
void clearLzEngine(LzEngine& lz, uint64_t used);
// Readies an engine cleared by clearLzEngine for a run with `dictionarySize`, keeping its
// memory when the tables have the size and the level the run needs and the window room
// enough; false when it cannot (the caller then releases it and starts again).
bool reuseLzEngine(LzEngine& lz, uint32_t methodLevel, uint32_t dictionarySize);
// Has share `part` of `parts` of an encoder's window and tables mapped in ahead of use,
// without changing a byte of them, so that several threads can share the kernel's work of
// clearing the fresh pages before the parser starts. Does nothing when the input is too
// small for the tables to be used all over (their pages then come as needed), or for a
// decoder.
void prefaultLzEngine(const LzEngine& lz, uint32_t part, uint32_t parts);

// The hashes and the word comparisons read the window little-endian on every host, so the
// tables, and with them the output, do not depend on the host's byte order.
inline uint32_t readLe32(const uint8_t* p) { return loadLe32(p); }
inline uint16_t readLe16(const uint8_t* p) { return loadLe16(p); }

// The 32-bit hashes of a position's six bytes (bucket) and first four (direct); an index
// is the top bits of one.
inline uint32_t bucketKey(uint32_t w32, uint32_t w16) { return ((w16 << 15) ^ w32) * HASH_MULTIPLIER; }
inline uint32_t directKey(uint32_t w32) { return w32 * HASH_MULTIPLIER; }

inline uint32_t bucketIndex(const uint8_t* w, uint32_t p, uint32_t bits) {
    return bucketKey(readLe32(w + p), readLe16(w + p + 4)) >> (32 - bits);
}
inline uint32_t directIndex(const uint8_t* w, uint32_t p, uint32_t bits) {
    return directKey(readLe32(w + p)) >> (32 - bits);
}

inline uint32_t bucketHash(const LzEngine& lz, uint32_t p) { return bucketIndex(lz.window, p, lz.hashBits); }
inline uint32_t directHash(const LzEngine& lz, uint32_t p) { return directIndex(lz.window, p, lz.directBits); }

inline uint32_t entryTag(uint8_t byte) { return (uint32_t(byte) >> 1) & 7; }

// Enters e at slot 0 of bucket b, moving the others down one slot; the oldest is dropped.
inline void pushBucket(LzEngine& lz, uint32_t b, uint32_t e) {
    uint32_t* bucket = lz.bucketTable + size_t(b) * lz.slotsPerBucket;
    if (lz.slotsPerBucket == 16) {
        // The common case of the highest level, one whole cache line: moved through a copy
        // of fixed size, which the compiler keeps in vector registers, instead of entry by
        // entry, which made the push the longest step of entering a position.
        typedef uint32_t Quad __attribute__((vector_size(16)));
        Quad q0, q1, q2, q3;
        std::memcpy(&q0, bucket, 16);
        std::memcpy(&q1, bucket + 4, 16);
        std::memcpy(&q2, bucket + 8, 16);
        std::memcpy(&q3, bucket + 11, 16);
        std::memcpy(bucket + 1, &q0, 16);
        std::memcpy(bucket + 5, &q1, 16);
        std::memcpy(bucket + 9, &q2, 16);
        std::memcpy(bucket + 12, &q3, 16);
    } else {
        for (uint32_t s = lz.slotsPerBucket - 1; s > 0; --s) bucket[s] = bucket[s - 1];
    }
    bucket[0] = e;
}

void insertPositions(LzEngine& lz, uint32_t b, uint32_t f, uint32_t n);

// Asks for the cache lines that position q's bucket and direct entry live in. The tables
// are far larger than the caches and indexed by hashes, so nearly every access to them
// misses; asking a few positions ahead lets the lines arrive before they are needed.
// always_inline: a function whose only effect is a prefetch counts as having no effect
// at all to the optimiser, which would otherwise drop its calls before inlining them.
__attribute__((always_inline)) inline void prefetchPosition(const LzEngine& lz, uint32_t q) {
    __builtin_prefetch(lz.bucketTable + size_t(bucketHash(lz, q)) * lz.slotsPerBucket);
    __builtin_prefetch(lz.directTable + directHash(lz, q));
}

// How many positions ahead the parser and insertPositions ask for table lines. With the
// coding on another thread the parser moves faster, and 16 positions were no longer
// enough time for a line to arrive.
constexpr uint32_t PREFETCH_DISTANCE = 32;
// How many positions ahead the parser asks for the window bytes that the newest bucket
// entry and the direct entry point to; by then the table lines asked for at
// PREFETCH_DISTANCE have usually arrived.
constexpr uint32_t SOURCE_PREFETCH_DISTANCE = 8;

__attribute__((always_inline)) inline void prefetchSources(const LzEngine& lz, uint32_t q) {
    const uint32_t e = lz.bucketTable[size_t(bucketHash(lz, q)) * lz.slotsPerBucket];
    const uint32_t f = lz.directTable[directHash(lz, q)];
    __builtin_prefetch(lz.window + (e & POSITION_MASK));
    __builtin_prefetch(lz.window + (f & POSITION_MASK));
}

// insertPositions, asking for the lines of each entered position + PREFETCH_DISTANCE as
// long as that position is below prefetchEnd (no prefetching when prefetchEnd is 0).
// The tables change exactly as with insertPositions.
inline void insertPositionsAhead(LzEngine& lz, uint32_t b, uint32_t f, uint32_t n, uint32_t prefetchEnd) {
    uint32_t p = lz.pos;
    uint32_t* const direct = lz.directTable;
    uint32_t* const buckets = lz.bucketTable;
    const uint32_t slots = lz.slotsPerBucket;
    const uint8_t* const w = lz.window;
    // In locals: a store into a table could change a uint32_t field of the engine as far
    // as the compiler knows, so the fields would be read again for every position (with
    // the direct table's bits a field too, that cost 14% more instructions here).
    const uint32_t bucketBits = lz.hashBits;
    const uint32_t directBits = lz.directBits;
    uint32_t e = p | (entryTag(w[p]) << 29);
    direct[f] = e;
    pushBucket(lz, b, e);
    ++p;
    --n;
    uint32_t prev = b;
    while (n > 0) {
        if (p + PREFETCH_DISTANCE < prefetchEnd) {
            const uint32_t q = p + PREFETCH_DISTANCE;
            __builtin_prefetch(buckets + size_t(bucketIndex(w, q, bucketBits)) * slots);
            __builtin_prefetch(direct + directIndex(w, q, directBits));
        }
        // The positions right after the last entered one are the next the parser probes.
        if (n <= SOURCE_PREFETCH_DISTANCE && p + SOURCE_PREFETCH_DISTANCE < prefetchEnd) {
            const uint32_t q = p + SOURCE_PREFETCH_DISTANCE;
            __builtin_prefetch(w + (buckets[size_t(bucketIndex(w, q, bucketBits)) * slots] & POSITION_MASK));
            __builtin_prefetch(w + (direct[directIndex(w, q, directBits)] & POSITION_MASK));
        }
        const uint32_t bb = bucketIndex(w, p, bucketBits);
        const uint32_t ff = directIndex(w, p, directBits);
        e = p | (entryTag(w[p]) << 29);
        direct[ff] = e;
        // A run of positions in one bucket (a run of one byte value) keeps only the newest.
        if (bb == prev || slots == 1)
            buckets[size_t(bb) * slots] = e;
        else
            pushBucket(lz, bb, e);
        // Long matches enter only every fifth position until 256 remain.
        if (n > 256) {
            p += 4;
            n -= 4;
        }
        ++p;
        --n;
        prev = bb;
    }
    lz.pos = p;
}

void feedWindow(LzEngine& lz, const uint8_t* bytes, uint32_t length);

// Distance to window position (coder/packet_rules.h).
inline uint32_t matchSource(const LzEngine& lz, uint32_t p, uint32_t d) {
    return matchSourceIn(lz.windowSize, p, d);
}

inline uint32_t repSource(const LzEngine& lz, uint32_t p, uint32_t d) {
    return repeatSourceIn(lz.windowSize, p, d);
}

}  // namespace morvel
