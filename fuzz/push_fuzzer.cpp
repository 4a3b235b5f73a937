// Arbitrary bytes as a compressed file, pushed into a Decoder in pieces whose sizes the
// first bytes choose (from one byte up), with an output buffer of a chosen size; the push
// decoder must agree with the one-shot decoder: the same bytes and the corresponding result,
// the file's end where the one-shot run found it, and what follows it handed back. A valid
// file is also pushed into an Encoder the same way, which must write the one-shot bytes,
// and on every other input once more with a checksum, whose trailer the push decoder must
// take as part of the file.
//
// Input: byte 0 the piece-size pattern, byte 1 the output room, then the file.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "morvel/morvel.h"

namespace mv = morvel::api;

namespace {

// Piece sizes from a pattern byte: 1..8 bytes, up to 64 KB, or each piece's size taken from
// the data itself, so that cuts fall everywhere, chunk headers included.
size_t pieceSize(uint8_t pattern, const uint8_t* file, size_t size, size_t at) {
    switch (pattern & 3u) {
        case 0: return 1 + (pattern >> 2) % 8;
        case 1: return size_t(1) << (pattern >> 2) % 17;
        default: return 1 + (at < size ? file[at] : 0) * (1 + (pattern >> 2));
    }
}

mv::Status expectedStatus(int rc) {
    switch (rc) {
        case 0: return mv::Status::streamEnd;
        case morvel::ERR_BAD_MAGIC:
        case morvel::ERR_BAD_VERSION: return mv::Status::notCompressed;
        case morvel::ERR_OUTPUT_LIMIT: return mv::Status::tooLarge;
        default: return mv::Status::damaged;
    }
}

// Hands `in` to an encoder or decoder in the pattern's pieces and then finishes it, with
// the output taken `buffer.size()` bytes at a time: the status it ends with.
template <class Codec>
mv::Status pushThrough(Codec& codec, uint8_t pattern, const std::vector<uint8_t>& in, std::vector<uint8_t>& buffer,
                       std::vector<uint8_t>& out) {
    mv::Status st = mv::Status::ok;
    for (size_t at = 0; st == mv::Status::ok && at < in.size();) {
        const size_t want = pieceSize(pattern, in.data(), in.size(), at);
        const size_t piece = want < in.size() - at ? want : in.size() - at;
        size_t consumed = 0, produced = 0;
        st = codec.update(in.data() + at, piece, buffer.data(), buffer.size(), consumed, produced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
        at += consumed;
    }
    while (st == mv::Status::ok) {
        size_t produced = 0;
        st = codec.finish(buffer.data(), buffer.size(), produced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
    }
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pattern = data[0];
    const size_t room = 1 + size_t(data[1]) * 97;
    const uint8_t* file = data + 2;
    const size_t n = size - 2;

    std::vector<uint8_t> expected;
    const int rc = morvel::decompressBuffer(file, n, expected, nullptr, morvel_fuzz::DECODER_MAX_OUTPUT);

    mv::DecodeOptions options;
    options.maxOutput = morvel_fuzz::DECODER_MAX_OUTPUT;
    mv::Decoder decoder(options);
    std::vector<uint8_t> out, buffer(room);
    size_t at = 0;
    mv::Status st = mv::Status::ok;
    while (st == mv::Status::ok && at < n) {
        const size_t want = pieceSize(pattern, file, n, at);
        const size_t piece = want < n - at ? want : n - at;
        size_t consumed = 0, produced = 0;
        st = decoder.update(file + at, piece, buffer.data(), room, consumed, produced);
        if (consumed > piece || produced > room) std::abort();
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
        at += consumed;
        if (st == mv::Status::ok && consumed < piece && produced < room) std::abort();  // no progress
    }
    while (st == mv::Status::ok) {
        size_t produced = 0;
        st = decoder.finish(buffer.data(), room, produced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + long(produced));
    }
    if (st != expectedStatus(rc)) std::abort();
    if (rc == 0) {
        if (out != expected) std::abort();
        // Where the file ended: what was not taken and what was handed back make the rest.
        const mv::Result& r = decoder.result();
        const std::vector<uint8_t>& held = decoder.trailing();
        if (r.inputBytes > n || held.size() + (n - at) != n - r.inputBytes) std::abort();
        if (!held.empty() && std::memcmp(held.data(), file + r.inputBytes, held.size()) != 0) std::abort();

        // Pushed into an encoder in the same pieces, the data compresses to the one-shot file.
        std::vector<uint8_t> packed;
        if (morvel::compressBuffer(expected.data(), expected.size(), morvel::CompressOptions(), packed) != 0)
            std::abort();
        mv::Encoder encoder;
        std::vector<uint8_t> pushed;
        if (pushThrough(encoder, pattern, expected, buffer, pushed) != mv::Status::streamEnd || pushed != packed)
            std::abort();

        // On every other input, with a checksum: the pushed file carries it in the trailer,
        // as the callback stream writes it, and the push decoder takes it, in the same
        // pieces, as part of the file.
        if (data[1] & 1) {
            mv::EncodeOptions withSum;
            withSum.checksum = true;
            std::vector<uint8_t> streamed;
            size_t from = 0;
            const mv::Result sr = mv::encodeStream(
                [&](void* p, size_t want) -> std::ptrdiff_t {
                    const size_t m = want < expected.size() - from ? want : expected.size() - from;
                    if (m) std::memcpy(p, expected.data() + from, m);
                    from += m;
                    return std::ptrdiff_t(m);
                },
                [&](const void* p, size_t m) {
                    streamed.insert(streamed.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + m);
                    return true;
                },
                withSum);
            if (!sr.ok()) std::abort();
            if (!encoder.reset(withSum).ok()) std::abort();
            pushed.clear();
            if (pushThrough(encoder, pattern, expected, buffer, pushed) != mv::Status::streamEnd || pushed != streamed)
                std::abort();
            decoder.reset(options);
            std::vector<uint8_t> again;
            const mv::Status ds = pushThrough(decoder, pattern, pushed, buffer, again);
            if (ds != mv::Status::streamEnd || again != expected || decoder.result().inputBytes != pushed.size() ||
                decoder.result().trailingData)
                std::abort();
        }
    } else if (!out.empty() && rc != morvel::ERR_DAMAGED_INPUT && rc != morvel::ERR_OUTPUT_LIMIT) {
        // Blocks restored before damage was found may have been handed out; a file that is
        // no compressed file yields nothing.
        std::abort();
    }
    return 0;
}
