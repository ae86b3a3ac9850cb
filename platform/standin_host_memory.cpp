/*
 * Stand-in for the host's memory as the platform lays it out: the address
 * range outside the enclave, which the runtime's sgx_is_outside_enclave and
 * sgx_is_within_enclave test and from which sgx_ocalloc takes the untrusted
 * stack. Enclave and host share one process here, so the host's memory is a
 * window reserved from the system (mmap).
 */
#include "platform/untrusted_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// YV_ASAN is set by either compiler's address-sanitizer signal, and it only selects which POISON
// and UNPOISON definitions follow.
#define YV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define YV_ASAN 1
#endif

#ifdef YV_ASAN
#include <sanitizer/asan_interface.h>
// Under ASan any access to poisoned bytes traps, so a host block is readable only between its
// allocation and its release.
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without ASan the macros evaluate their arguments and discard them, so they have no effect.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The window is 128 << 20 bytes of address space, reserved once for the life of the process.
constexpr size_t kWindowSize = size_t{128} << 20;
constexpr size_t kAlignment = 16;
/* Poisoned gap behind every block, so that an overrun is caught under ASan. */
constexpr size_t kRedZone = 32;

// Rounds up to a multiple of 16 using a mask, which works because 16 is a power of two: 20 becomes
// 32, and 32 stays 32.
size_t round_up(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

class Window {
public:
    // If mmap fails, base_ stays null and every method reports failure: Alloc returns null, and
    // Contains, Overlaps and Free return false. On success the whole window starts poisoned as one
    // free run at offset 0.
    Window() {
        void* base = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(base);
        POISON(base_, kWindowSize);
        free_[0] = kWindowSize;
    }

    // Rejecting sizes larger than the window first keeps round_up from wrapping.
    void* Alloc(size_t size) {
        if (base_ == nullptr || size > kWindowSize) return nullptr;
        // A zero-byte request still takes a slot, so every block has its own address. For example,
        // 20 bytes need 32 + 32 = 64, and 0 bytes need 16 + 32 = 48.
        const size_t need = round_up(size == 0 ? 1 : size) + kRedZone;
        std::lock_guard<std::mutex> lock(mutex_);
        // First fit in address order: the lowest free run that is large enough is split, its front
        // becomes the block, and any remainder stays free at offset + need.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < need) continue;
            const size_t offset = it->first;
            const size_t rest = it->second - need;
            free_.erase(it);
            if (rest != 0) free_[offset + need] = rest;
            used_[offset] = need;
            // Only the requested bytes are unpoisoned; the rounding padding and the red zone stay
            // poisoned, so a read past size traps under ASan.
            UNPOISON(base_ + offset, size);
            return base_ + offset;
        }
        return nullptr;
    }

    // Returns false, changing nothing, for a pointer outside the window or one that is not the
    // exact start of a live block; null is accepted as a no-op.
    bool Free(void* block) {
        if (block == nullptr) return true;
        if (!Contains(block, 1)) return false;
        const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - base_);
        std::lock_guard<std::mutex> lock(mutex_);
        auto used = used_.find(offset);
        if (used == used_.end()) return false;
        size_t start = offset;
        size_t length = used->second;
        used_.erase(used);
        // The whole recorded length is poisoned again, including the padding and the red zone.
        POISON(base_ + start, length);
        // Merges with the next run if it begins where this block ends, then with the previous run
        // if it ends where this block begins, so free_ never holds two adjacent runs.
        auto next = free_.lower_bound(start);
        if (next != free_.end() && next->first == start + length) {
            length += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == start) {
                start = prev->first;
                length += prev->second;
                free_.erase(prev);
            }
        }
        free_[start] = length;
        return true;
    }

    // A zero size is tested as the single byte at address, and a range whose end wraps past the
    // top of the address space is never contained.
    bool Contains(const void* address, size_t size) const {
        if (base_ == nullptr) return false;
        const uintptr_t start = reinterpret_cast<uintptr_t>(address);
        const uintptr_t last = start + (size == 0 ? 0 : size - 1);
        if (last < start) return false;
        const uintptr_t lo = reinterpret_cast<uintptr_t>(base_);
        return start >= lo && last < lo + kWindowSize;
    }

    // Unlike Contains, a range that wraps answers true here.
    bool Overlaps(const void* address, size_t size) const {
        if (base_ == nullptr) return false;
        const uintptr_t start = reinterpret_cast<uintptr_t>(address);
        const uintptr_t last = start + (size == 0 ? 0 : size - 1);
        if (last < start) return true;
        const uintptr_t lo = reinterpret_cast<uintptr_t>(base_);
        return start < lo + kWindowSize && last >= lo;
    }

    size_t LiveBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return used_.size();
    }

private:
    uint8_t* base_ = nullptr;
    std::mutex mutex_;
    std::map<size_t, size_t> free_;            /* offset -> length, address order */
    std::unordered_map<size_t, size_t> used_;  /* offset -> length */
};

// The window is built on first use through thread-safe static initialisation, so it exists before
// the first call from any thread.
Window& window() {
    static Window instance;
    return instance;
}

}  // namespace

void* untrusted_alloc(size_t size) { return window().Alloc(size); }

bool untrusted_free(void* block) { return window().Free(block); }

bool untrusted_contains(const void* address, size_t size) {
    return window().Contains(address, size);
}

bool untrusted_overlaps(const void* address, size_t size) {
    return window().Overlaps(address, size);
}

size_t untrusted_live_blocks() { return window().LiveBlocks(); }
