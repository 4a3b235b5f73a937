// Arbitrary bytes as a compressed file, decoded in process, from memory on one thread and
// from a source that hands out short pieces and cannot seek, with the writer thread. Every
// outcome must be one of the documented results, the same both ways; a success must yield
// exactly the size the header states (when it states one) and the checksum it carries, in
// blocks that follow each other without gaps and end with the end-of-stream block.
#include <cstdlib>
#include <vector>

#include "common/block_types.h"
#include "container/checksum.h"
#include "container/container.h"
#include "fuzz_common.h"

namespace {

struct BlockTrail {
    uint64_t next = 0;
    bool ended = false;
    bool broken = false;
};

void onBlock(void* user, uint32_t type, uint64_t offset, uint32_t length) {
    BlockTrail& t = *static_cast<BlockTrail*>(user);
    if (t.ended || offset != t.next) t.broken = true;
    if (type == morvel::BLOCK_END) {
        if (length != 0) t.broken = true;
        t.ended = true;
    }
    t.next = offset + length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    BlockTrail trail;
    morvel::BlockObserver observer;
    observer.onBlock = onBlock;
    observer.user = &trail;
    const int rc = morvel::decompressBuffer(data, size, out, &observer, morvel_fuzz::DECODER_MAX_OUTPUT);
    // The same bytes from a source that cannot seek, handed out in short pieces as a pipe or
    // a socket would: the chunks of one stream are held while the other's are looked for,
    // and the outcome must be the same in every respect. Decoded with the writer thread,
    // which undoes, sums and writes the blocks on a thread of its own.
    {
        const size_t piece = size ? 1 + data[size / 2] % 64 : 1;
        morvel_fuzz::PieceSource source(data, size, piece);
        std::vector<uint8_t> streamed;
        const int streamRc =
            morvel::decompressSource(source, streamed, nullptr, morvel_fuzz::DECODER_MAX_OUTPUT, 2);
        if (streamRc != rc || streamed != out) std::abort();
    }
    const uint64_t stated = morvel_fuzz::headerUncompressedSize(data, size);
    switch (rc) {
        case 0: {
            // A header written to a pipe may leave the size unknown; the end block ends the data.
            if (stated != morvel::SIZE_UNKNOWN && out.size() != stated) std::abort();
            const uint64_t field = morvel_fuzz::headerChecksumField(data, size);
            if (field != 0 && field != morvel::checksumOf(out.data(), out.size())) std::abort();
            if (trail.broken || !trail.ended || trail.next != out.size()) std::abort();
            {
                // Nothing may carry over from one decode to the next.
                std::vector<uint8_t> again;
                if (morvel::decompressBuffer(data, size, again, nullptr, morvel_fuzz::DECODER_MAX_OUTPUT) != 0 ||
                    again != out)
                    std::abort();
            }
            break;
        }
        case morvel::ERR_BAD_MAGIC:
        case morvel::ERR_BAD_VERSION:
        case morvel::ERR_DAMAGED_INPUT:
        case morvel::ERR_OUTPUT_LIMIT:
            if (!out.empty()) std::abort();
            break;
        default:
            std::abort();
    }
    return 0;
}
