/*
 * Stand-in for the platform's random source: sgx_read_rand, and the draw of
 * the simulated processor's fused secret (sgx_sim_hardware_rand).
 *
 * Both take their bytes from the processor's RDRAND instruction, which an
 * enclave may execute, as the trusted runtime's own sgx_read_rand does; no
 * system call is made. The test hooks (a seeded, reproducible stream and
 * armed failures) apply to sgx_read_rand alone: a test that fails the
 * enclave's random source does not fail the machine it runs on.
 */
#include "platform/sgx_random.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

/* RDRAND answers "no value ready" (carry clear) when its generator is
 * momentarily drained; the instruction's documentation asks for ten tries
 * before the generator is taken to have failed. */
constexpr int kRdrandTries = 10;

std::mutex g_mutex;
bool g_seeded = false;
uint64_t g_state = 0;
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
        if (count == UINT32_MAX) return true;
        if (g_fail_count.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
}

/* Every processor with the enclave instructions has RDRAND, so it is used
 * without asking (asking would take CPUID, which an enclave cannot execute). */
__attribute__((target("rdrnd"))) bool rdrand_word(unsigned long long* word) {
    for (int i = 0; i < kRdrandTries; ++i) {
        if (_rdrand64_step(word) != 0) return true;
    }
    return false;
}

bool read_processor(unsigned char* buffer, size_t length) {
    while (length != 0) {
        unsigned long long word;
        if (!rdrand_word(&word)) return false;
        const size_t take = std::min(length, sizeof word);
        std::memcpy(buffer, &word, take);
        buffer += take;
        length -= take;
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
                for (int i = 0; i < 8 && length != 0; ++i, --length, word >>= 8) {
                    *buffer++ = static_cast<unsigned char>(word);
                }
            }
            return SGX_SUCCESS;
        }
    }
    return read_processor(buffer, length) ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

sgx_status_t sgx_sim_hardware_rand(unsigned char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return SGX_ERROR_INVALID_PARAMETER;
    return read_processor(buffer, length) ? SGX_SUCCESS : SGX_ERROR_UNEXPECTED;
}

void sgx_sim_rand_use_system() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seeded = false;
    g_fail_count.store(0);
}

void sgx_sim_rand_use_seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seeded = true;
    g_state = seed;
}

void sgx_sim_rand_fail(uint32_t count) { g_fail_count.store(count); }
