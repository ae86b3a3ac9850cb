#include "algorithm/algo_memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"

namespace {

/* Every block starts with a header that keeps its size, so that the block
 * can be wiped whole when it goes back. The header is as large as the
 * strictest alignment, so the caller's bytes stay as aligned as malloc
 * leaves them. */
constexpr size_t HEADER_SIZE = alignof(std::max_align_t);
static_assert(HEADER_SIZE >= sizeof(uint32_t), "the header holds the size");
static_assert(SIZE_MAX - HEADER_SIZE >= ALGO_MAX_BLOCK, "a block and its header fit in size_t");

/* A request for 0 bytes still yields a block of its own, so that null always
 * means "exhausted". */
uint32_t at_least_one(uint32_t size) { return size == 0 ? 1 : size; }

/* The caller's part of a fresh block of `size` bytes after the header. */
void* place(void* whole, uint32_t size) {
    if (whole == nullptr) return nullptr;
    std::memcpy(whole, &size, sizeof size);
    return static_cast<unsigned char*>(whole) + HEADER_SIZE;
}

void* whole_of(void* block) { return static_cast<unsigned char*>(block) - HEADER_SIZE; }

uint32_t size_of(void* block) {
    uint32_t size = 0;
    std::memcpy(&size, whole_of(block), sizeof size);
    return size;
}

}  // namespace

void* algo_malloc(uint32_t size) {
    size = at_least_one(size);
    return place(std::malloc(HEADER_SIZE + size), size);
}

void* algo_calloc(uint32_t count, uint32_t size) {
    const uint64_t total = static_cast<uint64_t>(count) * size;
    if (total > ALGO_MAX_BLOCK) return nullptr;
    const uint32_t bytes = at_least_one(static_cast<uint32_t>(total));
    return place(std::calloc(1, HEADER_SIZE + bytes), bytes);
}

/* Always moves: the old block is wiped before it is released, whichever way
 * the size went. On exhaustion the old block stays as it was. */
void* algo_realloc(void* block, uint32_t size) {
    if (block == nullptr) return algo_malloc(size);
    void* moved = algo_malloc(size);
    if (moved == nullptr) return nullptr;
    const uint32_t old_size = size_of(block);
    std::memcpy(moved, block, old_size < size ? old_size : size);
    algo_free(block);
    return moved;
}

void algo_free(void* block) {
    if (block == nullptr) return;
    void* whole = whole_of(block);
    secure_wipe(block, size_of(block));
    std::free(whole);
}
