// Small pieces both runs (compress_run.cpp, decompress_run.cpp) share: the clock of their
// time line, the interruption check and the owner of a run's own codec context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "blocks/block_codec.h"
#include "run/codec_run.h"

namespace morvel {

inline int64_t clockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline bool isInterrupted(const RunEnvironment& env) { return env.interrupted && *env.interrupted; }

// Owns a run's context; destruction releases everything on every way out.
struct ContextHolder {
    std::unique_ptr<CodecContext> ctx{new CodecContext};
    ContextHolder() { createContext(*ctx); }
    ~ContextHolder() { destroyContext(*ctx); }
};

}  // namespace morvel
