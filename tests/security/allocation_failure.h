// A way to make one heap allocation of the code under test fail: the test
// program is linked with malloc wrapped (-Wl,--wrap=malloc), so every malloc
// call of the code linked into it passes through here first.
#ifndef YV_TESTS_SECURITY_ALLOCATION_FAILURE_H
#define YV_TESTS_SECURITY_ALLOCATION_FAILURE_H

#include <cstddef>

namespace test {

// The next malloc of exactly `size` bytes answers null; 0 cancels a failure
// that has not struck yet.
void FailNextAllocationOf(size_t size);

}  // namespace test

#endif
