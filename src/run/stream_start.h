// The start of a stream whose length is unknown, read ahead in work-buffer steps until it
// ends or is longer than the window: only then is the window's size known. Each step is
// released once it has been coded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/byte_io.h"

namespace morvel {

struct StreamStart {
    std::vector<std::unique_ptr<uint8_t[]>> steps;
    std::vector<uint32_t> lengths;
    uint64_t total = 0;
    bool ended = false;

    // False when a read fails or memory is short (`noMemory`).
    bool fill(ByteSource& input, uint64_t limit, bool& noMemory);
};

}  // namespace morvel
