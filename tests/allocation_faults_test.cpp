// Allocations that fail, one at a time, in the segmented ultra run: whichever allocation
// fails, on the caller's thread or on a parsing thread, the run ends with ERR_NO_MEMORY
// or with std::bad_alloc on the caller's thread (as the C++ calls may; the C calls turn it
// into a status), or completes with an output that decodes to its input. A failure on a
// parsing thread that threw there would end the process. The program replaces the global
// operator new so that the n-th allocation from the moment a count is armed throws (or,
// for the nothrow form, returns null); that is why these tests have a program of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/codes.h"
#include "fixtures/datagen.h"
#include "run/memory_codec.h"
#include "run/ultra_segments.h"

namespace {

// Allocations still to succeed before one fails; negative: none fails. Allocations are
// counted only while `counting` is set.
std::atomic<long> g_left{-1};
std::atomic<long> g_counted{0};
std::atomic<bool> g_counting{false};

bool failsNow() {
    if (!g_counting.load(std::memory_order_relaxed)) return false;
    g_counted.fetch_add(1, std::memory_order_relaxed);
    return g_left.load(std::memory_order_relaxed) >= 0 && g_left.fetch_sub(1, std::memory_order_relaxed) == 0;
}

void* allocate(size_t n) {
    if (failsNow()) return nullptr;
    return std::malloc(n ? n : 1);
}

}  // namespace

// The replacements below pair malloc with free, which GCC's check of matching allocation
// and release cannot see through once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// One compression with the allocation `failAt` counted from its start failing (-1: none).
// Returns the run's result (THREW for std::bad_alloc); `allocations` gets the count made.
constexpr int THREW = 1;

int compressFailing(const Bytes& input, const morvel::CompressOptions& o, long failAt, Bytes& out, long& allocations) {
    out.clear();
    out.reserve(input.size() + 65536);
    g_counted = 0;
    g_left = failAt;
    g_counting = true;
    int r;
    try {
        r = morvel::compressBuffer(input.data(), input.size(), o, out);
    } catch (const std::bad_alloc&) {
        r = THREW;
    }
    g_counting = false;
    g_left = -1;
    allocations = g_counted;
    return r;
}

TEST(AllocationFaults, UltraSegmentsFailCleanlyWhereverMemoryRunsShort) {
    const Bytes input = morvel_datagen::mixed(400000, 11);
    for (const uint32_t threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        morvel::CompressOptions o;
        o.ultra = true;
        o.ultraStrength = 1;
        o.threads = threads;
        o.dictionarySize = 1u << 26;
        // Short segments and buffers: several segments, each with a history and buffers of
        // its own, so that every kind of allocation is met more than once.
        o.ultraLayout = {12 * 8192, 8 * 8192, 4 * 8192};
        Bytes clean;
        long total = 0;
        ASSERT_EQ(compressFailing(input, o, -1, clean, total), 0);
        ASSERT_GT(total, 0);
        // Every allocation of the run's setting up, and a spread of the rest (a thousand in
        // all: each segment's context, history, buffers and log).
        int failed = 0;
        for (long k = 0; k < total; k += k < 120 ? 1 : 1 + total / 80) {
            Bytes out;
            long made = 0;
            const int r = compressFailing(input, o, k, out, made);
            if (r == 0) {
                // The failure fell where a run can go on (the thread that finds candidates
                // ahead not started, say).
                Bytes back;
                ASSERT_EQ(morvel::decompressBuffer(out.data(), out.size(), back), 0) << "allocation " << k;
                ASSERT_EQ(back, input) << "allocation " << k;
            } else {
                ASSERT_TRUE(r == morvel::ERR_NO_MEMORY || r == THREW) << r << " at allocation " << k;
                ++failed;
            }
        }
        EXPECT_GT(failed, 0);
    }
}

}  // namespace
