/*
 * Serves random bytes from the operating system's getrandom by default or, once a test has set a
 * seed, from a process-wide SplitMix64 stream, after first taking any failure a test has queued.
 * The mutex guards the seeded flag and the stream state; the failure counter is atomic and is read
 * without the lock. sgx_read_rand checks its arguments first, so a rejected call never uses up a
 * queued failure.
 */
#include "platform/sgx_random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::mutex g_mutex;
bool g_seeded = false;
uint64_t g_state = 0;
// Queued failures: 0 means none, UINT32_MAX means fail every call until it is reset.
std::atomic<uint32_t> g_fail_count{0};

/* SplitMix64: tiny, fast and identical on every machine. */
uint64_t next_seeded() {
    uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool take_failure() {
    uint32_t count = g_fail_count.load();
    while (count != 0) {
        // UINT32_MAX is never counted down, so the failures last until sgx_sim_rand_use_system or
        // another sgx_sim_rand_fail call.
        if (count == UINT32_MAX) return true;
        // A failed exchange reloads count, and the loop retries, so two threads can never both
        // take the last queued failure.
        if (g_fail_count.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
}

bool read_system(unsigned char* buffer, size_t length) {
    while (length != 0) {
        const ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

sgx_status_t sgx_read_rand(unsigned char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return SGX_ERROR_INVALID_PARAMETER;
    if (take_failure()) return SGX_ERROR_UNEXPECTED;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_seeded) {
            while (length != 0) {
                uint64_t word = next_seeded();
                // Bytes come low byte first, and each call starts a fresh word. A 3-byte request
                // uses three bytes of one word and drops the other five, so two 4-byte calls give
                // different bytes than one 8-byte call.
                for (int i = 0; i < 8 && length != 0; ++i, --length, word >>= 8) {
                    *buffer++ = static_cast<unsigned char>(word);
                }
            }
            return SGX_SUCCESS;
        }
    }
    return read_system(buffer, length) ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

void sgx_sim_rand_use_system() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seeded = false;
    // Going back to the system source also clears queued failures; sgx_sim_rand_use_seed leaves
    // them as they are.
    g_fail_count.store(0);
}

void sgx_sim_rand_use_seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seeded = true;
    g_state = seed;
}

void sgx_sim_rand_fail(uint32_t count) { g_fail_count.store(count); }
