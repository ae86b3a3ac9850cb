/*
 * Wraps malloc so that one request of exactly the armed size answers null. The compare-exchange
 * disarms it in the same step, so only one call fails.
 */
#include "tests/security/allocation_failure.h"

#include <atomic>

extern "C" void* __real_malloc(size_t size);

namespace {

std::atomic<size_t> g_failing_size{0};

}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    size_t failing = size;
    if (size != 0 && g_failing_size.compare_exchange_strong(failing, 0)) return nullptr;
    return __real_malloc(size);
}

namespace test {

void FailNextAllocationOf(size_t size) { g_failing_size = size; }

}  // namespace test
