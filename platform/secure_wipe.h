/*
 * Wipes secrets (keys, unsealed data, identifiers) in a way the compiler
 * cannot drop as a dead store.
 */
#ifndef YV_PLATFORM_SECURE_WIPE_H
#define YV_PLATFORM_SECURE_WIPE_H

#include <cstddef>
#include <cstdlib>

void secure_wipe(void* buffer, size_t length);

/* Wipes the `size` bytes a heap block was allocated with, then frees it;
 * null is allowed. For blocks that held secrets or finger images, so that
 * nothing of them stays behind in freed heap. */
inline void free_wiped(void* block, size_t size) {
    if (block == nullptr) return;
    secure_wipe(block, size);
    std::free(block);
}

/* A local array wiped when it goes out of scope, on every path: for stack
 * copies of finger frames, which would otherwise stay in the enclave's stack
 * memory after the ecall that made them returns. */
template <size_t N>
struct wiped_bytes {
    unsigned char bytes[N];
    wiped_bytes() = default;
    wiped_bytes(const wiped_bytes&) = delete;
    wiped_bytes& operator=(const wiped_bytes&) = delete;
    ~wiped_bytes() { secure_wipe(bytes, N); }
};

/* Test support: called with every range wiped, before it is wiped. */
typedef void (*secure_wipe_observer)(const void* buffer, size_t length);
void secure_wipe_set_observer(secure_wipe_observer observer);

#endif
