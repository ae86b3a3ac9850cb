#include "platform/secure_wipe.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<secure_wipe_observer> g_observer{nullptr};

}  // namespace

void secure_wipe(void* buffer, size_t length) {
    if (buffer == nullptr) return;
    if (secure_wipe_observer observer = g_observer.load(std::memory_order_relaxed)) {
        observer(buffer, length);
    }
    std::memset(buffer, 0, length);
    /* The empty statement claims to read the buffer and all of memory, so the
     * compiler must keep the zeroes as stores it cannot see through, even
     * when the buffer is freed right after: the wipe runs at memset's speed
     * and is never dropped as dead. */
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

/* Not inlined: its frame must lie where the caller's callees had theirs. */
__attribute__((noinline)) void secure_wipe_stack() {
    unsigned char below[SECURE_WIPE_STACK_BYTES];
    secure_wipe(below, sizeof below);
}

void secure_wipe_set_observer(secure_wipe_observer observer) { g_observer.store(observer); }
