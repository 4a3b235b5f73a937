// Large pages on request for big blocks that are read at positions spread by hashes or
// tree links: with small pages nearly every such access also misses the address
// translation cache. The blocks stay untouched until used, so small inputs still cost little.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace morvel {

inline void adviseLargePages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr size_t LARGE_PAGE = size_t(2) << 20;
    if (bytes < 2 * LARGE_PAGE) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + LARGE_PAGE - 1) & ~uintptr_t(LARGE_PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t(LARGE_PAGE - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace morvel
