/*
 * Host memory of the simulated machine.
 *
 * The enclave and its host share one process here, so "outside the enclave"
 * needs an address range of its own: one reserved window from which every
 * piece of host memory comes (ecall records and buffers, the untrusted stack
 * of the ocalls, host allocations). Everything else counts as enclave memory.
 * The block bookkeeping is kept apart from the window, so a host that
 * scribbles over its own memory cannot break the allocator.
 */
#ifndef YV_PLATFORM_UNTRUSTED_MEMORY_H
#define YV_PLATFORM_UNTRUSTED_MEMORY_H

#include <cstddef>

/* A block of at least size bytes in the window, 16-byte aligned; null when the
 * window is exhausted. A size of 0 gets a block of its own as well. */
void* untrusted_alloc(size_t size);

/* Frees a block from untrusted_alloc; null is ignored. Answers false for an
 * address that is not the start of a live block (nothing is freed). */
bool untrusted_free(void* block);

/* True when [address, address + size) lies wholly inside the window and does
 * not wrap; a size of 0 tests the address alone. */
bool untrusted_contains(const void* address, size_t size);

/* True when [address, address + size) shares at least one byte with the
 * window (a wrapping range counts as overlapping); a size of 0 tests the
 * address alone. */
bool untrusted_overlaps(const void* address, size_t size);

/* Number of live blocks, for leak checks in tests. */
size_t untrusted_live_blocks();

#endif
