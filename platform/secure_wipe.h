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

/* The stack below a caller's frame that secure_wipe_stack clears: more than
 * the deepest chain of the AES and GHASH helpers takes in an unoptimised
 * build. */
constexpr size_t SECURE_WIPE_STACK_BYTES = 1024;

/* Clears SECURE_WIPE_STACK_BYTES of the stack just below the caller's frame,
 * where the functions it called kept theirs. The AES rounds, the key
 * expansion and the GHASH multiplication hold round keys and the hash key in
 * vector temporaries, which the compiler may keep on the stack (an
 * unoptimised build keeps every one there) and which no wipe of a named
 * buffer reaches: the functions that run them call this before they return,
 * so that no round key outlives the call in the enclave's stack. */
void secure_wipe_stack();

/* Test support: called with every range wiped, before it is wiped. */
typedef void (*secure_wipe_observer)(const void* buffer, size_t length);
void secure_wipe_set_observer(secure_wipe_observer observer);

#endif
