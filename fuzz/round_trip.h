// The round trip that the round-trip and ultra targets check on every input. Arbitrary
// bytes compressed in process with the options split from the first byte (by an encoder
// that every input at its level reuses), then decompressed; the result must be the input,
// block by block without gaps. A checksum, when the options ask for one, must be the
// input's and is verified by the decoder. The same bytes compressed afresh from a source
// that cannot seek, on two threads, must give the same chunks (only the header's size may
// be unknown) and decode back through such a source too (on every fourth input: see
// streamedShare), and with a checksum at the levels also through a writer that cannot seek,
// which puts it in a trailer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/checksum.h"
#include "container/trailer.h"
#include "fuzz_common.h"
#include "morvel/morvel.h"

namespace morvel_fuzz {

namespace detail {

struct Coverage {
    uint64_t next = 0;
    bool broken = false;
};

inline void onBlock(void* user, uint32_t, uint64_t offset, uint32_t length) {
    Coverage& c = *static_cast<Coverage*>(user);
    if (offset != c.next) c.broken = true;
    c.next = offset + length;
}

}  // namespace detail

// Aborts unless the input `c` (split from the fuzzer's `data`) survives the round trip;
// returns its compressed bytes as the reused encoder wrote them on one thread.
inline std::vector<uint8_t> checkRoundTrip(RoundTripCase c, const uint8_t* data, size_t size) {
    c.options.threads = 1;
    std::vector<uint8_t> packed;
    if (!encodeReused(c.options, c.data, c.size, packed)) std::abort();
    if (headerUncompressedSize(packed.data(), packed.size()) != c.size) std::abort();
    const uint64_t field = headerChecksumField(packed.data(), packed.size());
    if (field != (c.options.checksum ? morvel::checksumOf(c.data, c.size) : 0)) std::abort();
    std::vector<uint8_t> restored;
    detail::Coverage coverage;
    morvel::BlockObserver observer;
    observer.onBlock = detail::onBlock;
    observer.user = &coverage;
    if (morvel::decompressBuffer(packed.data(), packed.size(), restored, &observer) != 0) std::abort();
    if (restored.size() != c.size || coverage.broken || coverage.next != c.size) std::abort();
    if (c.size && std::memcmp(restored.data(), c.data, c.size) != 0) std::abort();

    // The second compression, from a source read in order, on a share of the inputs only:
    // it costs as much as the first and reaches the same coder paths.
    if (!streamedShare(data, size)) return packed;
    const size_t piece = 1 + c.size % 97;
    PieceSource input(c.data, c.size, piece);
    std::vector<uint8_t> streamed;
    morvel::CompressOptions streamedOptions = c.options;
    streamedOptions.threads = STREAMED_THREADS;
    if (morvel::compressSource(input, streamedOptions, streamed) != 0) std::abort();
    if (streamed.size() != packed.size() || std::memcmp(streamed.data(), packed.data(), 12) != 0 ||
        std::memcmp(streamed.data() + 20, packed.data() + 20, packed.size() - 20) != 0)
        std::abort();
    const uint64_t stated = headerUncompressedSize(streamed.data(), streamed.size());
    if (stated != c.size && stated != morvel::SIZE_UNKNOWN) std::abort();
    PieceSource back(streamed.data(), streamed.size(), piece);
    std::vector<uint8_t> again;
    if (morvel::decompressSource(back, again) != 0 || again != restored) std::abort();

    // A writer cannot seek back: the checksum goes into a trailer after the chunks, which
    // the decoder reads and verifies; before it, the file as written without a checksum.
    // The library's options cannot ask for the short ultra segments, whose bytes differ.
    if (!c.options.checksum || c.options.ultra) return packed;
    morvel::api::EncodeOptions o;
    o.level = c.options.methodLevel;
    o.dictionarySize = c.options.dictionarySize;
    o.filters = c.options.analysisEnabled;
    o.threads = 1;
    o.checksum = true;
    size_t at = 0;
    const morvel::api::Reader reader = [&](void* to, size_t want) -> std::ptrdiff_t {
        const size_t n = want < c.size - at ? want : c.size - at;
        if (n) std::memcpy(to, c.data + at, n);
        at += n;
        return std::ptrdiff_t(n);
    };
    std::vector<uint8_t> trailed;
    const morvel::api::Writer writer = [&](const void* from, size_t n) {
        trailed.insert(trailed.end(), static_cast<const uint8_t*>(from), static_cast<const uint8_t*>(from) + n);
        return true;
    };
    if (!morvel::api::encodeStream(reader, writer, o, c.options.name)) std::abort();
    const size_t bare = trailed.size() - morvel::TRAILER_BYTES;
    morvel::Trailer t;
    if (trailed.size() != streamed.size() + morvel::TRAILER_BYTES ||
        headerChecksumField(trailed.data(), trailed.size()) != 0 ||
        std::memcmp(trailed.data() + 20, streamed.data() + 20, bare - 20) != 0 ||
        morvel::readTrailerBytes(trailed.data() + bare, morvel::TRAILER_BYTES, t) != morvel::TrailerKind::trailer ||
        t.checksum != field || t.uncompressedSize != c.size)
        std::abort();
    PieceSource trailedBack(trailed.data(), trailed.size(), piece);
    again.clear();
    if (morvel::decompressSource(trailedBack, again) != 0 || again != restored) std::abort();
    again.clear();
    if (morvel::decompressBuffer(trailed.data(), trailed.size(), again) != 0 || again != restored) std::abort();
    return packed;
}

}  // namespace morvel_fuzz
