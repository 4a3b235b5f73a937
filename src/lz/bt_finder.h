// The ultra parser's match finder: every position entered once, in window order, into a
// binary tree of the strings at the last `span` positions, rooted in a table hashed by the
// first five bytes; the walk that enters a position also yields its matches, one per
// length at which a longer match was met. Two small tables by the first three and four
// bytes add the nearest 3- and 4-byte matches. Positions are virtual (see
// optimal_parser.cpp, which alone includes this header: its contents stay internal to it).
#pragma once

#include <cstdint>
#include <cstdlib>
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
void findAndEnter(TreeFinder& u, uint32_t p, uint32_t avail, uint32_t maxDistance, std::vector<Match>& out) {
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
    out.insert(out.end(), found + (count - kept), found + count);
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
