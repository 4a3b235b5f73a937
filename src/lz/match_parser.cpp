// Match parser.
//
// At each position the candidates are collected in a fixed order (repeat distances, short
// repeat, bucket entries newest first, then the direct table as a fallback) with a bar that
// a new candidate's length must exceed; the highest score wins, the earliest on ties. With
// lookahead a decision may be deferred by one position to see whether the next position
// offers something clearly better. Every detail here fixes output bytes.
#include "lz/match_parser.h"

#include <cassert>

namespace morvel {

namespace {

constexpr uint32_t LITERAL_SCORE = 14;
constexpr uint32_t SHORT_REP_SCORE = 48;
constexpr uint32_t DEFER_SCORE_LIMIT = 230;
constexpr uint32_t REP_CUTOFF = 32;
constexpr uint32_t BUCKET_CUTOFF = 33;

// Number of equal leading bytes of window[c..] and window[p..], from `from` up to `limit`.
// Callers guarantee from <= limit; words are compared while 8 bytes remain below the limit.
inline uint32_t matchLength(const uint8_t* w, uint32_t c, uint32_t p, uint32_t from, uint32_t limit) {
    assert(from <= limit);
    uint32_t i = from;
    while (i + 8 <= limit) {
        // Little-endian words: the lowest set bit of the difference is the first differing byte.
        const uint64_t a = loadLe64(w + c + i);
        const uint64_t b = loadLe64(w + p + i);
        if (a != b) return i + uint32_t(__builtin_ctzll(a ^ b) >> 3);
        i += 8;
    }
    while (i < limit && w[c + i] == w[p + i]) ++i;
    return i;
}

inline void append(CandidateSet& s, uint32_t kind, uint32_t length, uint32_t distance, uint32_t score) {
    // At the highest level one position can yield 21 candidates; the set holds 20, and any
    // beyond that is dropped (it could only be the last bucket entry).
    if (s.count < CANDIDATE_CAPACITY) s.items[s.count++] = {kind, length, distance, score};
}

struct Position {
    uint32_t p;
    uint32_t pieceEnd;
    uint32_t maxLength;
    // Sources from p up to and including pieceEnd are not yet known to the decoder.
    bool usable(uint32_t c) const { return c < p || c > pieceEnd; }
};

void collectCandidates(LzEngine& lz, CandidateSet& s, const Position& at, uint32_t bar, uint32_t b, uint32_t f) {
    const uint8_t* w = lz.window;
    const uint32_t p = at.p;
    const uint32_t windowSize = lz.windowSize;

    // Repeat distances.
    const uint16_t head16 = readLe16(w + p);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t c = repSource(lz, p, lz.repDist[i]);
        if (!at.usable(c) || readLe16(w + c) != head16) continue;
        uint32_t limit = windowSize - c;
        if (limit > at.maxLength) limit = at.maxLength;
        if (limit <= bar || w[c + bar] != w[p + bar] || w[c + (bar >> 1)] != w[p + (bar >> 1)]) continue;
        const uint32_t length = matchLength(w, c, p, 2, limit);
        if (length > bar) {
            append(s, PACKET_REP_MATCH, length, i, 8 * length + 3);
            bar = length;
            if (length >= REP_CUTOFF) return;
        }
    }

    // Short repeat, only while nothing has raised the bar.
    if (bar == 2) {
        const uint32_t c = repSource(lz, p, lz.repDist[0]);
        if (at.usable(c) && w[c] == w[p]) append(s, PACKET_SHORT_REP, 1, 0, SHORT_REP_SCORE);
    }

    // Bucket entries, newest first; an entry closer than the last candidate ends the scan.
    const uint32_t tag = entryTag(w[p]);
    const uint32_t head32 = readLe32(w + p);
    const uint32_t* bucket = lz.bucketTable + size_t(b) * lz.slotsPerBucket;
    uint32_t minDistance = 1;
    for (uint32_t slot = 0; slot < lz.slotsPerBucket; ++slot) {
        const uint32_t e = bucket[slot];
        const uint32_t c = e & POSITION_MASK;
        if (!at.usable(c) || (e >> 29) != tag) continue;
        const uint32_t d = c < p ? p - c : p - c + windowSize;
        if (d < minDistance) break;
        if (readLe32(w + c) != head32) continue;
        uint32_t limit = windowSize - c;
        if (limit > at.maxLength) limit = at.maxLength;
        // A bucket candidate needs at least 5 bytes and more than the bar.
        if (limit <= bar || limit < 5 || w[c + bar] != w[p + bar] || w[c + (bar >> 1)] != w[p + (bar >> 1)])
            continue;
        const uint32_t length = matchLength(w, c, p, 4, limit);
        if (length > bar && ((length >= 5 && d < 524288) || length >= 6)) {
            append(s, PACKET_MATCH, length, d, 8 * length - 10 - distancePenalty(d));
            bar = length;
            minDistance = d;
            if (length >= BUCKET_CUTOFF) break;
        }
    }

    // Direct table: short close matches, only when nothing else was found.
    if (!lz.lookahead && s.count == 1) {
        const uint32_t e = lz.directTable[f];
        const uint32_t c = e & POSITION_MASK;
        if (at.usable(c) && (e >> 29) == tag && readLe16(w + c) == head16) {
            const uint32_t d = c < p ? p - c : p - c + windowSize;
            uint32_t limit = windowSize - c;
            if (limit > at.maxLength) limit = at.maxLength;
            if (limit > 2) {
                const uint32_t length = matchLength(w, c, p, 2, limit);
                if ((length >= 3 && d < 256) || (length >= 4 && d < 1536) || (length >= 5 && d < 16384))
                    append(s, PACKET_MATCH, length, d, 8 * length - 10 + (d < 64 ? 4 : 0));
            }
        }
    }
}

// Where the parser's packets go: coded at once through the SymbolModel, or recorded in a
// PacketLog for a later replay that codes exactly the same bits. lastByte is the last byte
// a copy covered, which sets the literal context.
struct CodeAtOnce {
    SymbolModel& m;
    void literal(uint8_t byte) { encodeLiteral(m, byte); }
    void match(uint32_t lengthCode, uint32_t distance, uint8_t lastByte) {
        encodeMatch(m, lengthCode, distance);
        m.literalContext = literalContextOf(lastByte);
    }
    void repMatch(uint32_t index, uint32_t lengthCode, uint8_t lastByte) {
        encodeRepMatch(m, index, lengthCode);
        m.literalContext = literalContextOf(lastByte);
    }
    void shortRep(uint8_t lastByte) {
        encodeShortRep(m);
        m.literalContext = literalContextOf(lastByte);
    }
    void endOfBlock() { encodeEndOfBlock(m); }
};

// Codes item x of candidateSets[0] at pos. With firstEntered the candidate was deferred:
// its first position is already in the match finder and pos is one past it.
template <class Out>
void emit(LzEngine& lz, Out& out, uint32_t x, bool firstEntered, uint32_t b, uint32_t f, uint32_t& n,
          uint32_t pieceEnd) {
    const Candidate c = lz.candidateSets[0].items[x];
    const uint32_t k = firstEntered ? 1 : 0;
    switch (c.kind) {
        case PACKET_LITERAL:
            out.literal(lz.window[lz.pos]);
            insertPositions(lz, b, f, 1);
            n += 1;
            return;
        case PACKET_MATCH:
            // A match is at least 3 bytes and never the end marker's form.
            assert(c.length >= 3 && c.length - 2 <= MAX_LENGTH_CODE && c.distance >= 1);
            assert(!(c.length - 2 == END_MARKER_LENGTH_CODE && c.distance == END_MARKER_DISTANCE));
            pushRepeatDistance(lz.repDist, c.distance);
            insertPositionsAhead(lz, b, f, c.length - k, pieceEnd);
            n += c.length;
            out.match(c.length - 2, c.distance, lz.window[lz.pos - 1]);
            return;
        case PACKET_REP_MATCH: {
            const uint32_t i = c.distance;
            assert(i < 4 && c.length >= 3 && c.length - 2 <= MAX_LENGTH_CODE);
            useRepeatDistance(lz.repDist, i);
            insertPositionsAhead(lz, b, f, c.length - k, pieceEnd);
            n += c.length;
            out.repMatch(i, c.length - 2, lz.window[lz.pos - 1]);
            return;
        }
        default:  // PACKET_SHORT_REP
            if (!firstEntered) insertPositions(lz, b, f, 1);
            n += 1;
            out.shortRep(lz.window[lz.pos - 1]);
            return;
    }
}

inline uint32_t selectBest(const CandidateSet& s) {
    uint32_t x = 0;
    for (uint32_t i = 1; i < s.count; ++i)
        if (s.items[i].score > s.items[x].score) x = i;
    return x;
}

inline void takeOverLookahead(LzEngine& lz) {
    CandidateSet& to = lz.candidateSets[0];
    const CandidateSet& from = lz.candidateSets[1];
    to.count = from.count;
    for (uint32_t i = 0; i < from.count; ++i) to.items[i] = from.items[i];
}

template <class Out>
void parsePiece(LzEngine& lz, Out& out, uint32_t pieceLength) {
    const uint32_t pieceEnd = lz.pos + pieceLength;
    assert(pieceLength <= PIECE_SIZE && pieceEnd <= lz.windowSize);
    uint32_t n = 0;
    uint32_t o = 0;
    uint8_t deferredByte = 0;
    lz.lookahead = false;
    for (uint32_t q = lz.pos; q < pieceEnd && q < lz.pos + PREFETCH_DISTANCE; ++q) prefetchPosition(lz, q);
    // Fixed for the run; in locals, since the compiler must assume that every store into
    // the tables or the candidate sets, and every call, may change the engine's fields.
    const uint8_t* const w = lz.window;
    const uint32_t* const buckets = lz.bucketTable;
    const uint32_t* const direct = lz.directTable;
    const uint32_t slots = lz.slotsPerBucket;
    const uint32_t bucketBits = lz.hashBits;
    const uint32_t directBits = lz.directBits;

    while (n < pieceLength) {
        const uint32_t p = lz.pos;
        if (p + PREFETCH_DISTANCE < pieceEnd) {
            const uint32_t q = p + PREFETCH_DISTANCE;
            __builtin_prefetch(buckets + size_t(bucketIndex(w, q, bucketBits)) * slots);
            __builtin_prefetch(direct + directIndex(w, q, directBits));
        }
        if (p + SOURCE_PREFETCH_DISTANCE < pieceEnd) {
            const uint32_t q = p + SOURCE_PREFETCH_DISTANCE;
            __builtin_prefetch(w + (buckets[size_t(bucketIndex(w, q, bucketBits)) * slots] & POSITION_MASK));
            __builtin_prefetch(w + (direct[directIndex(w, q, directBits)] & POSITION_MASK));
        }
        const uint32_t b = bucketIndex(w, p, bucketBits);
        const uint32_t f = directIndex(w, p, directBits);
        CandidateSet& s = lz.candidateSets[lz.lookahead ? 1 : 0];
        s.count = 1;
        s.items[0].score = LITERAL_SCORE;

        uint32_t bar = 2;
        if (lz.lookahead) {
            const Candidate& deferred = lz.candidateSets[0].items[o];
            bar = deferred.length;
            if (deferred.kind != PACKET_MATCH && bar > 5) --bar;
            if (bar < 2) bar = 2;
        }
        collectCandidates(lz, s, Position{p, pieceEnd, pieceEnd - p}, bar, b, f);
        const uint32_t x = selectBest(s);

        if (!lz.lazyEnabled) {
            emit(lz, out, x, false, b, f, n, pieceEnd);
        } else if (!lz.lookahead) {
            o = x;
            const Candidate& best = s.items[o];
            if (o == 0 || n + best.length >= pieceLength || best.score > DEFER_SCORE_LIMIT) {
                emit(lz, out, o, false, b, f, n, pieceEnd);
            } else {
                deferredByte = lz.window[p];
                insertPositions(lz, b, f, 1);
                lz.lookahead = true;
            }
        } else {
            const Candidate& next = s.items[x];
            if (n + 1 + next.length >= pieceLength || next.score > DEFER_SCORE_LIMIT) {
                out.literal(deferredByte);
                ++n;
                takeOverLookahead(lz);
                o = x;
                lz.lookahead = false;
                emit(lz, out, o, false, b, f, n, pieceEnd);
            } else if (next.score > lz.candidateSets[0].items[o].score + 8) {
                out.literal(deferredByte);
                takeOverLookahead(lz);
                o = x;
                deferredByte = lz.window[p];
                ++n;
                insertPositions(lz, b, f, 1);
            } else {
                lz.lookahead = false;
                emit(lz, out, o, true, b, f, n, pieceEnd);
            }
        }
    }
}

template <class Out>
void encodePieces(LzEngine& lz, Out& out, const uint8_t* bytes, uint32_t length) {
    while (length > 0) {
        uint32_t k = lz.windowSize - lz.pos;
        if (k > length) k = length;
        if (k > PIECE_SIZE) k = PIECE_SIZE;
        std::memcpy(lz.window + lz.pos, bytes, k);
        parsePiece(lz, out, k);
        bytes += k;
        length -= k;
        if (lz.pos >= lz.windowSize) lz.pos = 0;
    }
    out.endOfBlock();
}

}  // namespace

void parseBlock(LzEngine& lz, uint32_t pieceLength) {
    CodeAtOnce out{*lz.model};
    parsePiece(lz, out, pieceLength);
}

void encodeLzBlock(LzEngine& lz, const uint8_t* bytes, uint32_t length) {
    CodeAtOnce out{*lz.model};
    encodePieces(lz, out, bytes, length);
}

void encodeLzBlock(LzEngine& lz, const uint8_t* bytes, uint32_t length, PacketLog& log) {
    encodePieces(lz, log, bytes, length);
}

}  // namespace morvel
