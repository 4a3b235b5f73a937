// The ultra parser's match finder: every position entered once, in window order, into a
// binary tree of the strings at the last `span` positions, rooted in a table hashed by the
// first five bytes; the walk that enters a position also yields its matches, one per
// length at which a longer match was met. Two small tables by the first three and four
// bytes add the nearest 3- and 4-byte matches. Positions are virtual (see ultra_parser.cpp).
// Only the ultra parser's files include this header (and its test): its contents stay
// internal to them.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "coder/packet_rules.h"
#include "coder/symbol_model.h"
#include "common/byte_order.h"
#include "common/large_pages.h"
#include "lz/lz_engine.h"

namespace morvel {

namespace {

constexpr uint32_t NICE_LENGTH = 128;     // a match this long ends the tree walk
constexpr uint32_t TREE_DEPTH = 48;        // tree nodes visited per position at most
constexpr uint32_t MAX_MATCHES = 8;        // matches kept per position (the longest)
constexpr uint32_t MAX_LENGTH = MAX_LENGTH_CODE + 2;
constexpr uint32_t HASH3_BITS = 16;
constexpr uint32_t SHORT_DISTANCE_LIMIT = 1536;  // lengths 3 and 4 reach below this only
constexpr uint32_t RENUMBER_AT = 0xF0000000u;

struct Match {
    uint32_t length;
    uint32_t distance;
};

// Distances stay below the tree's span, at most 2^26 positions; the lists below keep the
// bits above them for the length.
constexpr uint32_t CANDIDATE_DISTANCE_BITS = 26;
constexpr uint32_t CANDIDATE_DISTANCE_MASK = (1u << CANDIDATE_DISTANCE_BITS) - 1;
// The length a list's entry holds: 14 bits, the largest value telling that the match is
// kept whole apart (only the longest match of a position, extended past the nice length,
// is ever this long: a run of 16 KB or more).
constexpr uint32_t LONG_CANDIDATE = (1u << (40 - CANDIDATE_DISTANCE_BITS)) - 1;

// The candidates of a buffer, position after position: five bytes a match, in two arrays
// (the distance with the length's upper six bits above it, and the length's low byte), and
// the rare long match whole in a third, its entry holding its index there. Text gives
// about three matches a position (kjv.txt and gcide.dict up to 3.2 million in a 1 MB
// buffer), and a thread keeps the lists of two buffers: at 8 bytes a match such a list
// would take 25 MB, in a vector grown to 32 MB (whose growth copies it, both copies held
// at once); in five bytes it takes 16 MB. The arrays are allocated once for the most a buffer can have and left
// untouched until written, so only what a buffer fills takes memory.
struct CandidateList {
    std::unique_ptr<uint32_t[]> words;
    std::unique_ptr<uint8_t[]> lows;
    std::vector<Match> longOnes;
    size_t room = 0;
    size_t count = 0;

    // Room for `most` matches, the list emptied.
    void prepare(size_t most) {
        count = 0;
        longOnes.clear();
        if (room >= most) return;
        words.reset();
        lows.reset();
        room = 0;
        // Left uninitialised: pages are faulted in only as matches are written.
        words.reset(new uint32_t[most]);
        lows.reset(new uint8_t[most]);
        room = most;
    }
    void clear() {
        count = 0;
        longOnes.clear();
    }
    void swap(CandidateList& o) {
        words.swap(o.words);
        lows.swap(o.lows);
        longOnes.swap(o.longOnes);
        std::swap(room, o.room);
        std::swap(count, o.count);
    }
    size_t size() const { return count; }
    // Appends n matches, as the finder yields them for one position.
    void append(const Match* m, uint32_t n) {
        assert(count + n <= room);
        uint32_t* word = words.get() + count;
        uint8_t* low = lows.get() + count;
        for (uint32_t i = 0; i < n; ++i) {
            assert(m[i].distance <= CANDIDATE_DISTANCE_MASK);
            uint32_t length = m[i].length, distance = m[i].distance;
            if (__builtin_expect(length >= LONG_CANDIDATE, 0)) {
                length = LONG_CANDIDATE;
                distance = uint32_t(longOnes.size());
                longOnes.push_back(m[i]);
            }
            word[i] = distance | (length >> 8) << CANDIDATE_DISTANCE_BITS;
            low[i] = uint8_t(length);
        }
        count += n;
    }
};

// What the parse reads of a list.
struct CandidateView {
    const uint32_t* words;
    const uint8_t* lows;
    const Match* longOnes;
};

inline CandidateView viewOf(const CandidateList& list) {
    return {list.words.get(), list.lows.get(), list.longOnes.data()};
}

__attribute__((always_inline)) inline Match candidateAt(const CandidateView& c, size_t k) {
    const uint32_t word = c.words[k];
    const uint32_t length = (word >> CANDIDATE_DISTANCE_BITS) << 8 | c.lows[k];
    if (__builtin_expect(length == LONG_CANDIDATE, 0)) return c.longOnes[word & CANDIDATE_DISTANCE_MASK];
    return {length, word & CANDIDATE_DISTANCE_MASK};
}

// Where each position's matches start in its list: a word for every 32 positions and, for
// each position, a byte giving its distance from that word (a position has at most 8
// matches, so the 31 after the word's own reach at most 248): a byte and an eighth a
// position where a word each took 4 MB a buffer, written in full. Positions are set in
// order, each group's first before the rest.
constexpr uint32_t START_GROUP_BITS = 5;
static_assert(MAX_MATCHES * ((1u << START_GROUP_BITS) - 1) <= 255, "a start's offset fits its byte");

struct CandidateStarts {
    std::vector<uint32_t> groups;
    std::vector<uint8_t> offsets;

    // Room for `positions` starts.
    void resize(size_t positions) {
        groups.resize((positions >> START_GROUP_BITS) + 1);
        offsets.resize(positions);
    }
    // `positions` starts, every one at the list's beginning.
    void zero(size_t positions) {
        groups.assign((positions >> START_GROUP_BITS) + 1, 0);
        offsets.assign(positions, 0);
    }
    void set(size_t j, uint32_t index) {
        if ((j & ((1u << START_GROUP_BITS) - 1)) == 0) groups[j >> START_GROUP_BITS] = index;
        assert(index - groups[j >> START_GROUP_BITS] <= 255);
        offsets[j] = uint8_t(index - groups[j >> START_GROUP_BITS]);
    }
    void swap(CandidateStarts& o) {
        groups.swap(o.groups);
        offsets.swap(o.offsets);
    }
    void clear() {
        groups.clear();
        offsets.clear();
    }
};

struct StartsView {
    const uint32_t* groups;
    const uint8_t* offsets;
};

inline StartsView viewOf(const CandidateStarts& starts) { return {starts.groups.data(), starts.offsets.data()}; }

__attribute__((always_inline)) inline uint32_t startAt(const StartsView& s, size_t j) {
    return s.groups[j >> START_GROUP_BITS] + s.offsets[j];
}

inline uint32_t loadWord(const uint8_t* p) { return readLe32(p); }

inline uint32_t hash4(const uint8_t* p, uint32_t bits) { return (loadWord(p) * HASH_MULTIPLIER) >> (32 - bits); }

// The tree's roots go by the first five bytes: lengths below five are coded only at short
// distances, which the two small tables of the nearest 3- and 4-byte strings serve, and
// smaller trees mean shorter walks. Reads at most p + 4, within the window's guard bytes.
inline uint32_t rootHash(const uint8_t* p, uint32_t bits) {
    const uint64_t v = uint64_t(loadWord(p)) | (uint64_t(p[4]) << 32);
    return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

inline uint32_t hash3(const uint8_t* p) {
    return ((loadWord(p) & 0xFFFFFF) * HASH_MULTIPLIER) >> (32 - HASH3_BITS);
}

// Equal leading bytes of a and b from `from` up to `limit`.
inline uint32_t extend(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit) {
    uint32_t i = from;
    while (i + 8 <= limit) {
        const uint64_t x = loadLe64(a + i) ^ loadLe64(b + i);
        if (x) return i + uint32_t(__builtin_ctzll(x) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

// The tree and its root tables; one serves the window, another the estimate's own bytes.
struct TreeFinder {
    const uint8_t* window = nullptr;
    uint32_t windowSize = 0;
    uint32_t span = 0;
    uint32_t headBits = 0;
    uint32_t* head = nullptr;
    uint32_t* hash3Table = nullptr;
    uint32_t* links = nullptr;  // 2 per cyclic position
    uint32_t vpos = 1;          // virtual position of the next byte to enter
    uint32_t cyclic = 0;        // vpos modulo span
    uint32_t depth = TREE_DEPTH;   // tree nodes visited per position (at most TREE_DEPTH)
    uint32_t nice = NICE_LENGTH;   // a match this long ends the walk
    uint32_t kept = MAX_MATCHES;   // matches kept per position (at most MAX_MATCHES)

    bool allocate(uint32_t spanSize, uint32_t bits) {
        assert(spanSize <= (1u << CANDIDATE_DISTANCE_BITS));  // distances fit the lists' entries
        span = spanSize;
        headBits = bits;
        // Zeroed memory from the system: pages are touched only where the finder writes.
        head = static_cast<uint32_t*>(std::calloc(size_t(1) << headBits, 4));
        hash3Table = static_cast<uint32_t*>(std::calloc(size_t(2) << HASH3_BITS, 4));
        links = static_cast<uint32_t*>(std::calloc(2 * size_t(span), 4));
        if (!head || !hash3Table || !links) return false;
        adviseLargePages(head, sizeof(uint32_t) << headBits);
        adviseLargePages(links, 2 * sizeof(uint32_t) * span);
        return true;
    }
    void release() {
        std::free(head);
        std::free(hash3Table);
        std::free(links);
        head = hash3Table = links = nullptr;
    }
};

// Window position of the source `d` back from p, by the decoder's rule for new matches.
inline uint32_t ringSource(uint32_t windowSize, uint32_t p, uint32_t d) {
    return matchSourceIn(windowSize, p, d);
}

// Enters the position at window position p (virtual u.vpos) into the tree and appends its
// matches to `out`, lengths strictly increasing. avail: bytes from p to the end of its
// buffer's ring pass; maxDistance: the farthest usable source.
void findAndEnter(TreeFinder& u, uint32_t p, uint32_t avail, uint32_t maxDistance, CandidateList& out) {
    const uint8_t* w = u.window;
    const uint32_t W = u.windowSize;
    const uint8_t* cur = w + p;
    const uint32_t vpos = u.vpos;
    const uint32_t cyc = u.cyclic;
    uint32_t* pair0 = u.links + 2 * size_t(cyc);
    // At most the two near matches and one per tree step; the longest go to `out`.
    Match found[TREE_DEPTH + 2];
    uint32_t count = 0;

    const uint32_t h3 = hash3(cur);
    const uint32_t v3 = u.hash3Table[h3];
    u.hash3Table[h3] = vpos;
    const uint32_t h4 = (size_t(1) << HASH3_BITS) + hash4(cur, HASH3_BITS);
    const uint32_t v4 = u.hash3Table[h4];
    u.hash3Table[h4] = vpos;
    const uint32_t h = rootHash(cur, u.headBits);
    uint32_t candidate = u.head[h];
    u.head[h] = vpos;

    if (avail < 4) {
        pair0[0] = pair0[1] = 0;
        return;
    }
    const uint32_t lenLimit = avail < u.nice ? avail : u.nice;
    uint32_t best = 2;

    // The nearest 3- and 4-byte matches: the tree holds only strings of the same first five.
    for (const uint32_t v : {v3, v4}) {
        if (v == 0) continue;
        const uint32_t d = vpos - v;
        if (d < SHORT_DISTANCE_LIMIT && d < u.span && d <= maxDistance) {
            const uint32_t c = ringSource(W, p, d);
            uint32_t cap = W - c;
            if (cap > lenLimit) cap = lenLimit;
            const uint32_t len = extend(w + c, cur, 0, cap);
            if (len > best) {
                found[count++] = {len, d};
                best = len;
            }
        }
    }

    uint32_t* less = pair0;      // receives the next node smaller than the current string
    uint32_t* more = pair0 + 1;  // and the next larger one
    uint32_t lenLess = 0, lenMore = 0;
    for (uint32_t depth = u.depth;; --depth) {
        const uint32_t d = vpos - candidate;
        if (candidate == 0 || d >= u.span || depth == 0) {
            *less = *more = 0;
            break;
        }
        const uint32_t cc = cyc >= d ? cyc - d : cyc - d + u.span;
        uint32_t* pair = u.links + 2 * size_t(cc);
        // The node's links are fetched while its bytes are compared: which of them the walk
        // follows is known only after the compare, too late to start the miss.
        __builtin_prefetch(pair);
        const uint32_t c = ringSource(W, p, d);
        uint32_t candLimit = W - c;
        if (candLimit > lenLimit) candLimit = lenLimit;
        uint32_t len = lenLess < lenMore ? lenLess : lenMore;
        if (len > candLimit) len = candLimit;
        len = extend(w + c, cur, len, candLimit);
        if (len > best && d <= maxDistance) {
            // The common prefix the walk assumed is checked: an entry whose bytes a wrap
            // overwrote can leave the tree out of order, never a wrong match.
            const uint32_t real = extend(w + c, cur, 0, len);
            if (real > best) {
                found[count++] = {real, d};
                best = real;
            }
        }
        if (len >= candLimit) {
            // Equal as far as can be compared: the new position takes the old one's place.
            *less = pair[0];
            *more = pair[1];
            break;
        }
        if (w[c + len] < cur[len]) {
            *less = candidate;
            less = pair + 1;
            candidate = *less;
            lenLess = len;
        } else {
            *more = candidate;
            more = pair;
            candidate = *more;
            lenMore = len;
        }
    }

    if (count == 0) return;
    Match& longest = found[count - 1];
    if (longest.length == u.nice && avail > u.nice) {
        const uint32_t c = ringSource(W, p, longest.distance);
        uint32_t cap = W - c;
        if (cap > avail) cap = avail;
        if (cap > MAX_LENGTH) cap = MAX_LENGTH;
        longest.length = extend(w + c, cur, u.nice, cap);
    }
    const uint32_t kept = count < u.kept ? count : u.kept;
    out.append(found + (count - kept), kept);
}

// Bytes given as history only, entered all at once. A tree that the walk above builds one
// position at a time is, as far as its depth limit lets it grow, the tree of the history's
// strings in sorted order with the newest of them on top; here it is built that way
// directly, bucket by bucket: the positions of each root sorted by their first `nice`
// bytes (ties newest last), then linked with a stack into the one tree whose in-order is
// that order and where every node is newer than those below it. Nothing is cut at a
// depth, so the history keeps every position, and the cost is a few passes over the
// positions instead of a walk of many nodes each (16 MB of text: about 1 s against 10 s
// for walks of 16 to 48 nodes; see docs/ultra.md). The sort is most of it: of the 0.5 to
// 1.6 s that a 16 MB stretch of the corpus tar takes on one core, the two scatter passes
// take about 0.2 s, the linking 0.15 s and the sort the rest (bench/history_bench.cpp).
struct HistoryBytes {
    const uint8_t* window;
    uint32_t windowSize;
    uint32_t ring;    // window position of the history's first byte
    uint32_t length;  // bytes of history
    uint32_t direct;  // offsets below this have 8 bytes of history at window + ring + offset
};

inline HistoryBytes historyBytes(const uint8_t* window, uint32_t windowSize, uint32_t ring, uint32_t length) {
    const uint32_t flat = std::min(length, windowSize - ring);
    return {window, windowSize, ring, length, flat >= 8 ? flat - 7 : 0};
}

// Eight bytes of the history from offset i as a number that compares as the bytes do;
// bytes past the history's end count as zero.
inline uint64_t historyKey(const HistoryBytes& h, uint32_t i) {
    if (i < h.direct) return __builtin_bswap64(loadLe64(h.window + h.ring + i));
    uint64_t p = uint64_t(h.ring) + i;
    if (p >= h.windowSize) p -= h.windowSize;
    if (uint64_t(i) + 8 <= h.length && p + 8 <= h.windowSize) return __builtin_bswap64(loadLe64(h.window + p));
    uint64_t k = 0;
    for (uint32_t j = 0; j < 8; ++j) {
        uint8_t b = 0;
        if (uint64_t(i) + j < h.length) {
            uint64_t q = p + j;
            while (q >= h.windowSize) q -= h.windowSize;
            b = h.window[q];
        }
        k = (k << 8) | b;
    }
    return k;
}

// Both cache lines that the key at offset i can lie on.
inline void prefetchKey(const HistoryBytes& h, uint32_t i) {
    uint64_t p = uint64_t(h.ring) + i;
    if (p >= h.windowSize) p -= h.windowSize;
    if (p < h.windowSize) {
        __builtin_prefetch(h.window + p);
        __builtin_prefetch(h.window + p + 7);
    }
}

// Offsets whose keys a sort keeps beside them, at most (16 bytes each, twice).
constexpr uint32_t KEYED_LIMIT = 1u << 16;
// Ranges up to this many offsets are sorted by insertion.
constexpr uint32_t SMALL_RANGE = 12;
// How far ahead of its reads a range fetches its keys: a miss to memory takes as long as
// sorting several dozen offsets in the cache.
constexpr uint32_t KEY_AHEAD = 48;

struct KeyedPosition {
    uint64_t key;
    uint32_t pos;
    bool operator<(const KeyedPosition& o) const { return key != o.key ? key < o.key : pos < o.pos; }
};

// The sort's key array: 8 bytes a slot of the sorted offsets, lent by the links of the
// history (which hold numbers of 32 bits once linked), hence the copies.
inline uint64_t slotKey(const uint8_t* keys, size_t j) {
    uint64_t k;
    std::memcpy(&k, keys + 8 * j, 8);
    return k;
}
inline void setSlotKey(uint8_t* keys, size_t j, uint64_t k) { std::memcpy(keys + 8 * j, &k, 8); }

// Sorts a[0, n), ascending by offset on entry, by key and offset. Keys that differ in a
// few bytes only (the first keys of a bucket, whose first five bytes mostly agree) go by
// one distribution per such byte, each keeping the order of equal keys; keys read deeper
// differ in every byte, and go by the first of them and then each part on its own.
// spare: room for n.
inline void sortKeyed(KeyedPosition* a, uint32_t n, KeyedPosition* spare) {
    if (n < 256) {
        std::sort(a, a + n);
        return;
    }
    uint64_t any = 0, all = ~uint64_t(0);
    for (uint32_t j = 0; j < n; ++j) {
        any |= a[j].key;
        all &= a[j].key;
    }
    const uint64_t differ = any ^ all;
    uint32_t bytes = 0;
    for (uint32_t shift = 0; shift < 64; shift += 8) bytes += ((differ >> shift) & 0xFF) != 0;
    if (bytes > 3) {
        const uint32_t shift = uint32_t(63 - __builtin_clzll(differ)) & ~7u;
        uint32_t at[257] = {};
        for (uint32_t j = 0; j < n; ++j) ++at[((a[j].key >> shift) & 0xFF) + 1];
        for (uint32_t d = 0; d < 256; ++d) at[d + 1] += at[d];
        uint32_t parts[257];
        std::memcpy(parts, at, sizeof parts);
        for (uint32_t j = 0; j < n; ++j) spare[at[(a[j].key >> shift) & 0xFF]++] = a[j];
        std::memcpy(a, spare, size_t(n) * sizeof *a);
        for (uint32_t d = 0; d < 256; ++d)
            if (parts[d + 1] - parts[d] > 1) sortKeyed(a + parts[d], parts[d + 1] - parts[d], spare);
        return;
    }
    KeyedPosition* from = a;
    KeyedPosition* to = spare;
    for (uint32_t shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xFF) == 0) continue;
        uint32_t count[257] = {};
        for (uint32_t j = 0; j < n; ++j) ++count[((from[j].key >> shift) & 0xFF) + 1];
        for (uint32_t d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (uint32_t j = 0; j < n; ++j) to[count[(from[j].key >> shift) & 0xFF]++] = from[j];
        std::swap(from, to);
    }
    if (from != a) std::memcpy(a, from, size_t(n) * sizeof *a);
}

// True when the string at history offset x sorts before the one at y (up to `limit`
// bytes, then the older first), comparing from `depth` on.
inline bool stringBefore(const HistoryBytes& h, uint32_t x, uint32_t y, uint32_t depth, uint32_t limit) {
    for (; depth < limit; depth += 8) {
        const uint64_t kx = historyKey(h, x + depth), ky = historyKey(h, y + depth);
        if (kx != ky) return kx < ky;
    }
    return x < y;
}

// Insertion sort of r[0, count) whose keys at `depth` are k[]: the keys decide, and where
// they are equal the bytes after them.
inline void insertionSort(const HistoryBytes& h, uint32_t* r, uint64_t* k, uint32_t count, uint32_t depth,
                          uint32_t limit) {
    for (uint32_t j = 1; j < count; ++j) {
        const uint32_t x = r[j];
        const uint64_t kx = k[j];
        uint32_t i = j;
        for (; i > 0; --i) {
            const uint64_t ky = k[i - 1];
            if (kx != ky ? kx > ky : !stringBefore(h, x, r[i - 1], depth + 8, limit)) break;
            r[i] = r[i - 1];
            k[i] = ky;
        }
        r[i] = x;
        k[i] = kx;
    }
}

// The first depth from `depth` on, in steps of 8, at which the key of one offset of r[0,
// count) differs from that of r[0]; `limit` or past it when none does.
inline uint32_t commonDepth(const HistoryBytes& h, const uint32_t* r, uint32_t count, uint32_t depth,
                            uint32_t limit) {
    uint32_t end = depth;
    while (end < limit) end += 8;
    const uint32_t x = r[0];
    for (uint32_t j = 1; j < count && end > depth; ++j) {
        if (j + 16 < count) prefetchKey(h, r[j + 16] + depth);
        uint32_t d = depth;
        while (d < end && historyKey(h, x + d) == historyKey(h, r[j] + d)) d += 8;
        end = d;
    }
    return end;
}

// A range of a bucket's offsets still to sort, equal in their first `depth` bytes.
struct StringRange {
    uint32_t first, count, depth;
};

// What the sort of the history's buckets reuses from one bucket to the next.
struct HistorySort {
    std::vector<KeyedPosition> keyed, spare;
    std::vector<StringRange> todo;
    std::vector<uint32_t> split, stack;
};

// Sorts the history offsets a[0, m) (ascending) by their strings up to `limit` bytes;
// offsets whose strings are equal that far stay ascending. The order is a total one, so
// the result is the same whatever the sort's algorithm. keys[] holds 8 bytes a slot of a:
// on entry the first key of each offset, later those of deeper ranges where they are
// large.
inline void sortByString(const HistoryBytes& h, uint32_t* a, uint8_t* keys, uint32_t m, uint32_t limit,
                         HistorySort& s) {
    std::vector<KeyedPosition>& keyed = s.keyed;
    if (keyed.size() < std::min(m, KEYED_LIMIT)) {
        keyed.resize(std::min(m, KEYED_LIMIT));
        s.spare.resize(keyed.size());
    }
    std::vector<StringRange>& todo = s.todo;
    // Only the whole range, at depth 0, comes with its keys.
    todo.clear();
    todo.push_back({0, m, 0});
    // A small range reads its keys at once when its turn comes: they are fetched when it
    // is put aside (larger ones fetch theirs ahead as they read them).
    auto push = [&](uint32_t at, uint32_t n, uint32_t depth) {
        if (n <= SMALL_RANGE && depth < limit)
            for (uint32_t j = 0; j < n; ++j) prefetchKey(h, a[at + j] + depth);
        todo.push_back({at, n, depth});
    };
    while (!todo.empty()) {
        const auto [first, count, depth] = todo.back();
        uint32_t* r = a + first;
        uint8_t* rk = keys + 8 * size_t(first);
        todo.pop_back();
        if (count < 2 || depth >= limit) continue;
        const bool loaded = depth == 0;
        if (count <= SMALL_RANGE) {
            uint64_t k[SMALL_RANGE];
            for (uint32_t j = 0; j < count; ++j) k[j] = loaded ? slotKey(rk, j) : historyKey(h, r[j] + depth);
            insertionSort(h, r, k, count, depth, limit);
            continue;
        }
        // The most frequent key (if one holds a majority) is kept apart without a sort, in
        // the order the range had: a long run of one byte leaves one large range that
        // differs from it in a few places only, at every depth. Keys are kept beside their
        // offsets for at most KEYED_LIMIT of them, so that the memory this takes is small
        // whatever the input; larger ranges keep them in their slots of keys[].
        uint64_t major = 0;
        uint32_t votes = 0;
        uint32_t equal = 0, other = 0;
        if (count <= KEYED_LIMIT) {
            for (uint32_t j = 0; j < count; ++j) {
                uint64_t k;
                if (loaded) {
                    k = slotKey(rk, j);
                } else {
                    if (j + KEY_AHEAD < count) prefetchKey(h, r[j + KEY_AHEAD] + depth);
                    k = historyKey(h, r[j] + depth);
                }
                keyed[j] = {k, r[j]};
                if (votes == 0) {
                    major = k;
                    votes = 1;
                } else {
                    votes += k == major ? 1 : uint32_t(-1);
                }
            }
            for (uint32_t j = 0; j < count; ++j) {
                if (keyed[j].key == major)
                    r[equal++] = keyed[j].pos;
                else
                    keyed[other++] = keyed[j];
            }
        } else {
            if (!loaded) {
                for (uint32_t j = 0; j < count; ++j) {
                    if (j + 32 < count) prefetchKey(h, r[j + 32] + depth);
                    setSlotKey(rk, j, historyKey(h, r[j] + depth));
                }
            }
            for (uint32_t j = 0; j < count; ++j) {
                const uint64_t k = slotKey(rk, j);
                if (votes == 0) {
                    major = k;
                    votes = 1;
                } else {
                    votes += k == major ? 1 : uint32_t(-1);
                }
            }
            for (uint32_t j = 0; j < count; ++j) other += slotKey(rk, j) != major;
            if (other > KEYED_LIMIT) {
                // No majority in a very large range: split by its next byte alone, which
                // takes four bytes an offset, and each part sorted from the byte after.
                uint32_t parts[257] = {};
                for (uint32_t j = 0; j < count; ++j) ++parts[(slotKey(rk, j) >> 56) + 1];
                for (uint32_t d = 0; d < 256; ++d) parts[d + 1] += parts[d];
                s.split.resize(count);
                uint32_t at[256];
                std::memcpy(at, parts, sizeof at);
                for (uint32_t j = 0; j < count; ++j) s.split[at[slotKey(rk, j) >> 56]++] = r[j];
                std::memcpy(r, s.split.data(), size_t(count) * sizeof *r);
                for (uint32_t d = 0; d < 256; ++d)
                    if (parts[d + 1] - parts[d] > 1) todo.push_back({first + parts[d], parts[d + 1] - parts[d], depth + 1});
                continue;
            }
            other = 0;
            for (uint32_t j = 0; j < count; ++j) {
                const uint32_t pos = r[j];
                const uint64_t k = slotKey(rk, j);
                if (k == major)
                    r[equal++] = pos;
                else
                    keyed[other++] = {k, pos};
            }
        }
        const uint32_t next = depth + 8;
        if (other == 0) {
            // Strings that agree this far often agree much further (a repeated stretch of
            // the history): the range goes on from the first key in which they differ.
            todo.push_back({first, count, next < limit ? commonDepth(h, r, count, next, limit) : next});
            continue;
        }
        // The range is in ascending order of offsets, and so are the keyed ones: a sort that
        // keeps the order of equal keys sorts by key and offset.
        sortKeyed(keyed.data(), other, s.spare.data());
        const uint32_t below =
            uint32_t(std::lower_bound(keyed.begin(), keyed.begin() + other, KeyedPosition{major, 0}) - keyed.begin());
        std::memmove(r + below, r, size_t(equal) * sizeof *r);
        for (uint32_t j = 0; j < below; ++j) r[j] = keyed[j].pos;
        for (uint32_t j = below; j < other; ++j) r[equal + j] = keyed[j].pos;
        if (equal > 1) push(first + below, equal, next);
        for (uint32_t j = 0; j < other;) {
            uint32_t e = j + 1;
            while (e < other && keyed[e].key == keyed[j].key) ++e;
            if (e - j > 1) push(first + (j < below ? j : j + equal), e - j, next);
            j = e;
        }
    }
}

// Enters the `length` bytes of history at window position `ring` into an empty finder, as
// described above. False when the finder is not empty or memory is short: the caller then
// enters them one by one.
inline bool enterHistory(TreeFinder& u, uint32_t ring, uint32_t length) {
    if (u.vpos != 1 || u.cyclic != 0 || length == 0 || length > u.span) return false;
    const HistoryBytes h = historyBytes(u.window, u.windowSize, ring, length);
    const uint32_t W = u.windowSize;
    const size_t buckets = size_t(1) << u.headBits;
    try {
        // The links of positions not yet entered hold the sorted offsets while there is
        // room; the history's own links hold 8 bytes a sorted offset, its first key, until
        // the sort is done and they are linked.
        std::vector<uint32_t> own;
        uint32_t* order = u.links + 2 * size_t(length);
        if (2 * size_t(u.span) < 3 * size_t(length)) {
            own.resize(length);
            order = own.data();
        }
        uint8_t* keys = reinterpret_cast<uint8_t*>(u.links);
        // Roots and first keys go by blocks of positions, read in order: the root table and
        // the slots are far larger than the caches, and their lines are fetched ahead.
        constexpr uint32_t BLOCK = 4096;
        std::vector<uint32_t> roots(BLOCK);
        std::vector<uint64_t> firstKeys(BLOCK);
        uint32_t p = ring;
        for (uint32_t i0 = 0; i0 < length; i0 += BLOCK) {
            const uint32_t n = length - i0 < BLOCK ? length - i0 : BLOCK;
            for (uint32_t j = 0; j < n; ++j) {
                const uint8_t* cur = u.window + p;
                const uint32_t vpos = i0 + j + 1;
                u.hash3Table[hash3(cur)] = vpos;
                u.hash3Table[(size_t(1) << HASH3_BITS) + hash4(cur, HASH3_BITS)] = vpos;
                roots[j] = rootHash(cur, u.headBits);
                if (++p == W) p = 0;
            }
            for (uint32_t j = 0; j < n; ++j) {
                if (j + 32 < n) __builtin_prefetch(u.head + roots[j + 32], 1);
                ++u.head[roots[j]];
            }
        }
        uint32_t sum = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t c = u.head[b];
            u.head[b] = sum;
            sum += c;
        }
        p = ring;
        for (uint32_t i0 = 0; i0 < length; i0 += BLOCK) {
            const uint32_t n = length - i0 < BLOCK ? length - i0 : BLOCK;
            for (uint32_t j = 0; j < n; ++j) {
                const uint32_t i = i0 + j;
                roots[j] = rootHash(u.window + p, u.headBits);
                firstKeys[j] = i + 8 <= length && p + 8 <= W ? __builtin_bswap64(loadLe64(u.window + p)) : historyKey(h, i);
                if (++p == W) p = 0;
            }
            for (uint32_t j = 0; j < n; ++j) {
                if (j + 32 < n) __builtin_prefetch(u.head + roots[j + 32], 1);
                if (j + 16 < n) {
                    const uint32_t ahead = u.head[roots[j + 16]];
                    __builtin_prefetch(order + ahead, 1);
                    __builtin_prefetch(keys + 8 * size_t(ahead), 1);
                }
                const uint32_t slot = u.head[roots[j]]++;
                order[slot] = i0 + j;
                setSlotKey(keys, slot, firstKeys[j]);
            }
        }
        // head[b] is now the end of bucket b in `order`. Where the first keys are equal,
        // the second ones are read: they are fetched a little ahead.
        HistorySort s;
        uint32_t start = 0, fetched = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t end = u.head[b];
            const uint32_t ahead = end + 64 < length ? end + 64 : length;
            for (; fetched < ahead; ++fetched) prefetchKey(h, order[fetched] + 8);
            if (end - start > 1) sortByString(h, order + start, keys + 8 * size_t(start), end - start, u.nice, s);
            start = end;
        }
        // Each bucket's tree: its in-order is the bucket's order, and each node is newer
        // than its children.
        start = fetched = 0;
        std::vector<uint32_t>& stack = s.stack;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t end = u.head[b];
            const uint32_t m = end - start;
            const uint32_t* a = order + start;
            start = end;
            const uint32_t ahead = end + 32 < length ? end + 32 : length;
            for (; fetched < ahead; ++fetched) __builtin_prefetch(u.links + 2 * size_t(order[fetched]), 1);
            if (m == 0) {
                u.head[b] = 0;
                continue;
            }
            // The stack of the nodes still open to the right, newest at the bottom, above
            // an entry that no offset passes.
            if (stack.size() <= m) stack.resize(size_t(m) + 1);
            uint32_t* const bottom = stack.data();
            uint32_t* top = bottom;
            *bottom = ~uint32_t(0);
            for (uint32_t j = 0; j < m; ++j) {
                const uint32_t x = a[j];
                uint32_t below = 0;
                while (*top < x) below = *top-- + 1;
                u.links[2 * size_t(x)] = below;
                u.links[2 * size_t(x) + 1] = 0;
                if (top != bottom) u.links[2 * size_t(*top) + 1] = x + 1;
                *++top = x;
            }
            u.head[b] = bottom[1] + 1;
        }
    } catch (const std::bad_alloc&) {
        std::memset(u.head, 0, sizeof(uint32_t) * buckets);
        std::memset(u.hash3Table, 0, sizeof(uint32_t) << (HASH3_BITS + 1));
        return false;
    }
    u.vpos = 1 + length;
    u.cyclic = length == u.span ? 0 : length;
    return true;
}

// Bytes the greedy parser codes take their virtual positions without entering the tree.
void skipFinder(TreeFinder& u, uint32_t n) {
    u.vpos += n;
    u.cyclic = uint32_t((uint64_t(u.cyclic) + n) % u.span);
}

void advanceFinder(TreeFinder& u) {
    ++u.vpos;
    if (++u.cyclic == u.span) u.cyclic = 0;
}

// Virtual positions are renumbered long before they could overflow. The offset is a whole
// number of spans, so cyclic positions stay where they are.
void renumber(TreeFinder& u) {
    if (u.vpos < RENUMBER_AT) return;
    const uint32_t sub = (u.vpos - u.span) / u.span * u.span;
    auto shift = [sub](uint32_t* a, size_t n) {
        for (size_t i = 0; i < n; ++i) a[i] = a[i] > sub ? a[i] - sub : 0;
    };
    shift(u.head, size_t(1) << u.headBits);
    shift(u.hash3Table, size_t(2) << HASH3_BITS);
    shift(u.links, 2 * size_t(u.span));
    u.vpos -= sub;
}

}  // namespace

}  // namespace morvel
