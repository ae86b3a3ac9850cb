#include "algorithm/algo_memory.h"

#include <cstdlib>

namespace {

/* A request for 0 bytes still yields a block of its own, so that null always
 * means "exhausted". */
size_t at_least_one(uint32_t size) { return size == 0 ? 1 : size; }

}  // namespace

void* algo_malloc(uint32_t size) { return std::malloc(at_least_one(size)); }

void* algo_calloc(uint32_t count, uint32_t size) {
    const uint64_t total = static_cast<uint64_t>(count) * size;
    if (total > ALGO_MAX_BLOCK) return nullptr;
    return std::calloc(1, at_least_one(static_cast<uint32_t>(total)));
}

void* algo_realloc(void* block, uint32_t size) { return std::realloc(block, at_least_one(size)); }

void algo_free(void* block) { std::free(block); }
