/*
 * The algorithm library's only way to the heap. Sizes are 32-bit; every
 * wrapper answers null when memory is exhausted (or the size cannot be
 * represented). Every block keeps its size and is wiped whole when it is
 * released or moved, so images, features, templates and work memory never
 * stay behind in freed heap. A block from here goes back only through
 * algo_free or algo_realloc, and they take no other block.
 */
#ifndef YV_ALGORITHM_ALGO_MEMORY_H
#define YV_ALGORITHM_ALGO_MEMORY_H

#include <cstdint>

/* An uninitialised block. */
void* algo_malloc(uint32_t size);
/* A zero-filled block of count × size bytes; null when the product does not
 * fit in 32 bits. */
void* algo_calloc(uint32_t count, uint32_t size);
/* Grows or shrinks a block, keeping its content; the block always moves
 * (null is a fresh block). On exhaustion null, the old block untouched. */
void* algo_realloc(void* block, uint32_t size);
/* Wipes and releases a block; null is allowed. */
void algo_free(void* block);

/* The largest block the wrappers can be asked for; callers that add up the
 * parts of an allocation do so in 64 bits and compare with this. */
constexpr uint64_t ALGO_MAX_BLOCK = UINT32_MAX;

#endif
