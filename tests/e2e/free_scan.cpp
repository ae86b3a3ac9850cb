/*
 * Wrappers for free and realloc hand each block to Scan before the real call. While armed, Scan
 * measures the block with malloc_usable_size and searches it with memmem for each watched pattern.
 * It counts the blocks that hold one, and writes a description with a backtrace only for the
 * first, into a static buffer. Watch appends patterns to a fixed table, and ClearFindings resets
 * both counters.
 */
#include "tests/e2e/free_scan.h"

#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
void __real_free(void* block);
void* __real_realloc(void* block, size_t size);
void __wrap_free(void* block);
void* __wrap_realloc(void* block, size_t size);
}

namespace free_scan {
namespace {

// Plain static storage: the scan runs inside free() and must not allocate.
struct Pattern {
    char name[32];
    uint8_t bytes[kMaxPattern];
    size_t length;
};
constexpr size_t kMaxPatterns = 32;
Pattern g_patterns[kMaxPatterns];
std::atomic<size_t> g_count{0};
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_findings{0};
std::atomic<size_t> g_scanned{0};
char g_first[512];
thread_local bool t_inside = false;

void Describe(const Pattern& p, size_t block_size, size_t offset) {
    void* frames[8];
    const int depth = backtrace(frames, 8);
    int at = std::snprintf(g_first, sizeof g_first, "%s at offset %zu of a freed %zu-byte block; freed from",
                           p.name, offset, block_size);
    // Frame 0 is Describe, 1 Scan, 2 the wrapper: the caller follows.
    for (int i = 3; i < depth && at > 0 && static_cast<size_t>(at) < sizeof g_first; ++i) {
        // snprintf returns the length it wanted to write, so once `at` reaches the buffer size the
        // loop stops and the text ends truncated.
        at += std::snprintf(g_first + at, sizeof g_first - static_cast<size_t>(at), " %p", frames[i]);
    }
}

void Scan(void* block) {
    // t_inside makes any free reached from inside the scan on this thread return at once instead
    // of scanning again.
    if (block == nullptr || !g_armed.load(std::memory_order_relaxed) || t_inside) return;
    t_inside = true;
    // The usable size can exceed the size asked for, so slack bytes past the requested end are
    // searched too.
    const size_t size = malloc_usable_size(block);
    g_scanned.fetch_add(1, std::memory_order_relaxed);
    const size_t count = g_count.load();
    for (size_t i = 0; i < count; ++i) {
        const Pattern& p = g_patterns[i];
        const void* hit = memmem(block, size, p.bytes, p.length);
        if (hit == nullptr) continue;
        // fetch_add returns the old count, so only the call that raises it from 0 to 1 writes
        // g_first.
        if (g_findings.fetch_add(1) == 0) {
            Describe(
                p, size,
                static_cast<size_t>(static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(block)));
        }
        // A block counts once, however many patterns it holds.
        break;
    }
    t_inside = false;
}

}  // namespace

bool Watch(const char* name, const uint8_t* bytes, size_t length) {
    const size_t i = g_count.load();
    if (length < kMinPattern || i == kMaxPatterns) return false;
    Pattern& p = g_patterns[i];
    std::snprintf(p.name, sizeof p.name, "%s", name);
    // A 100-byte secret keeps its first 64 bytes.
    p.length = length < kMaxPattern ? length : kMaxPattern;
    std::memcpy(p.bytes, bytes, p.length);
    // The count is published after the copy, so a Scan that sees it finds the pattern complete.
    g_count.store(i + 1);
    return true;
}

void ForgetAll() { g_count.store(0); }
void Arm(bool on) { g_armed.store(on); }
size_t Findings() { return g_findings.load(); }
std::string FirstFinding() { return g_findings.load() != 0 ? std::string(g_first) : std::string(); }
size_t Scanned() { return g_scanned.load(); }

void ClearFindings() {
    g_findings.store(0);
    g_scanned.store(0);
    g_first[0] = 0;
}

}  // namespace free_scan

extern "C" void __wrap_free(void* block) {
    free_scan::Scan(block);
    __real_free(block);
}

// Realloc may move a block and free the old one with its bytes in it; the
// caller cannot tell beforehand, so a secret in a reallocated block counts.
extern "C" void* __wrap_realloc(void* block, size_t size) {
    free_scan::Scan(block);
    return __real_realloc(block, size);
}
