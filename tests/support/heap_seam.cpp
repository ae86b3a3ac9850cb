/*
 * Every wrapped malloc passes through __wrap_malloc, which checks the process-wide atomics set by
 * the test functions: a one-time failure by size, then a countdown failure, then an optional fill
 * of the block.
 */
#include "tests/support/heap_seam.h"

#include <atomic>
#include <cstring>

extern "C" void* __real_malloc(size_t size);

namespace {

std::atomic<size_t> g_failing_size{0};
std::atomic<uint32_t> g_countdown{0};
std::atomic<bool> g_failed{false};
std::atomic<int> g_junk{-1};

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    size_t failing = size;
    // Matching and clearing in one exchange lets only one caller of that size fail; size 0 never
    // fails here.
    if (size != 0 && g_failing_size.compare_exchange_strong(failing, 0)) return nullptr;
    uint32_t left = g_countdown.load();
    // Counts down unless already 0; only the call that takes the count from 1 fails.
    while (left != 0 && !g_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        g_failed = true;
        return nullptr;
    }
    void* block = __real_malloc(size);
    const int junk = g_junk.load();
    if (block != nullptr && junk >= 0) std::memset(block, junk, size);
    return block;
}

namespace test {

void FailNextAllocationOf(size_t size) { g_failing_size = size; }

void FailAllocation(uint32_t n) {
    g_failed = false;
    g_countdown = n;
}

bool AllocationFailed() { return g_failed; }

void FillAllocations(int junk) { g_junk = junk; }

}  // namespace test
