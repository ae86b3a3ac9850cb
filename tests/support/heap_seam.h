// Control over the heap as the code under test sees it: a test program linked
// with this library has malloc wrapped (-Wl,--wrap=malloc), so every malloc
// call of the code linked into it passes through here first. A test can make
// one allocation fail, by its size or by its place in the order, and can fill
// every block handed out with a byte of its choice, so that whatever reads a
// block before writing it reads that byte.
#ifndef YV_TESTS_SUPPORT_HEAP_SEAM_H
#define YV_TESTS_SUPPORT_HEAP_SEAM_H

#include <cstddef>
#include <cstdint>

namespace test {

// The next malloc of exactly `size` bytes answers null; 0 cancels a failure
// that has not struck yet.
void FailNextAllocationOf(size_t size);
// Counting from the next malloc as 1, call number `n` answers null; 0
// cancels a failure that has not struck yet.
void FailAllocation(uint32_t n);
// Whether the failure asked for with FailAllocation has struck.
bool AllocationFailed();
// Every block handed out from now on is filled with `junk` first; -1 leaves
// blocks as the heap gives them.
void FillAllocations(int junk);

// A counted failure and a junk fill for the life of the object, then the
// heap as it was.
struct ScopedHeap {
    ScopedHeap(uint32_t failing, int junk) {
        FailAllocation(failing);
        FillAllocations(junk);
    }
    ~ScopedHeap() {
        FailAllocation(0);
        FillAllocations(-1);
    }
};

}  // namespace test

#endif
