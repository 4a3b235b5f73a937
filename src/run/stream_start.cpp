#include "run/stream_start.h"

#include <cassert>
#include <new>

#include "common/constants.h"

namespace morvel {

bool StreamStart::fill(ByteSource& input, uint64_t limit, bool& noMemory) {
    while (!ended && total <= limit) {
        std::unique_ptr<uint8_t[]> step(new (std::nothrow) uint8_t[IO_BUFFER_SIZE]);
        if (!step) {
            noMemory = true;
            return false;
        }
        const size_t n = input.read(step.get(), IO_BUFFER_SIZE);
        if (n < IO_BUFFER_SIZE && input.failed()) return false;
        if (n < IO_BUFFER_SIZE) ended = true;
        if (n == 0) break;
        total += n;
        try {
            steps.push_back(std::move(step));
            lengths.push_back(uint32_t(n));
        } catch (const std::bad_alloc&) {
            noMemory = true;
            return false;
        }
    }
    // The compression loop takes these steps as it would have read them: every one but the
    // last a whole work buffer, so that its blocks fall where a file's would.
    assert(ended || total > limit);
    assert(lengths.empty() || lengths.size() == 1 || lengths[lengths.size() - 2] == IO_BUFFER_SIZE);
    return true;
}

}  // namespace morvel
