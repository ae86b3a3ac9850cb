// Freed-memory scan for the fault sweep: every block that the enclave code
// (and anything else linked statically into the test program: the platform
// stand-ins, mbed TLS, the simulators) hands back to the heap is searched,
// just before it goes, for secrets the test knows. A secret found there was
// freed without being wiped first.
//
// It works by link-time wrapping: the sweep program is linked with
// --wrap=free and --wrap=realloc, so every such call reaches the wrappers in
// free_scan.cpp first. Blocks freed by the shared C++ runtime (operator
// delete of the test's own vectors) are not seen, which keeps the test's
// copies of the secrets out of the scan.
#ifndef YV_TESTS_E2E_FREE_SCAN_H
#define YV_TESTS_E2E_FREE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace free_scan {

// Patterns shorter than this are refused: they would match by chance.
constexpr size_t kMinPattern = 16;
constexpr size_t kMaxPattern = 64;

// Adds a secret (at most kMaxPattern bytes are kept) under `name`; false
// when it is too short or the table is full.
bool Watch(const char* name, const uint8_t* bytes, size_t length);
void ForgetAll();

// Scanning happens only while armed.
void Arm(bool on);

// Blocks freed while armed that held a secret, and the first of them.
size_t Findings();
std::string FirstFinding();
void ClearFindings();

// Blocks scanned since the last ClearFindings (shows that the wrappers are
// in place).
size_t Scanned();

// True when the `n` bytes at `at` are all zero: a wiped buffer or global.
inline bool AllZero(const void* at, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(at);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// `n` bytes for the scan to look for that no heap block holds by chance: a
// xorshift stream from `seed` (not 0), with no runs and no pattern.
inline std::vector<uint8_t> DistinctBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return bytes;
}

}  // namespace free_scan

#endif
