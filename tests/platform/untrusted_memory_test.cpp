/*
 * Tests the allocator for the untrusted window and its range checks. Every block is 16-byte
 * aligned, distinct from the others and counted as live until it is freed. Free accepts only the
 * exact start of a live block, or null. Neighbouring free blocks merge, an allocation that cannot
 * be met returns null, and contains and overlaps test whole ranges.
 */
#include "platform/untrusted_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(UntrustedMemory, BlocksAreAlignedDisjointAndReusable) {
    // The count is taken relative to its value on entry, so blocks left live by other tests do not
    // affect the result.
    const size_t before = untrusted_live_blocks();
    std::vector<uint8_t*> blocks;
    // A size of 0 still returns its own non-null block, which is counted as live and freed like
    // the rest.
    for (size_t size : {1u, 15u, 16u, 17u, 4096u, 0u}) {
        auto* p = static_cast<uint8_t*>(untrusted_alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_TRUE(untrusted_contains(p, size));
        std::memset(p, 0xA5, size);
        for (uint8_t* q : blocks) EXPECT_NE(p, q);
        blocks.push_back(p);
    }
    EXPECT_EQ(untrusted_live_blocks(), before + blocks.size());
    for (uint8_t* p : blocks) EXPECT_TRUE(untrusted_free(p));
    EXPECT_EQ(untrusted_live_blocks(), before);
}

TEST(UntrustedMemory, FreeingTwiceOrAForeignAddressIsRefused) {
    void* p = untrusted_alloc(64);
    ASSERT_NE(p, nullptr);
    // An address 16 bytes into a live block is refused, and the block stays live, because the next
    // free of its start succeeds.
    EXPECT_FALSE(untrusted_free(static_cast<uint8_t*>(p) + 16));
    EXPECT_TRUE(untrusted_free(p));
    EXPECT_FALSE(untrusted_free(p));
    int local = 0;
    EXPECT_FALSE(untrusted_free(&local));
    // Freeing null is accepted as doing nothing.
    EXPECT_TRUE(untrusted_free(nullptr));
}

TEST(UntrustedMemory, FreedNeighboursMergeIntoOneLargeBlock) {
    // Three neighbours freed in a mixed order must serve a request of their
    // combined size again: the free list coalesces both ways.
    const size_t big = size_t{16} << 20;
    void* a = untrusted_alloc(big);
    void* b = untrusted_alloc(big);
    void* c = untrusted_alloc(big);
    ASSERT_TRUE(a && b && c);
    untrusted_free(a);
    untrusted_free(c);
    untrusted_free(b);
    // 3 × 16 MiB = 48 MiB. Freeing b last means the free list has to merge b with the a before it
    // and the c after it.
    void* whole = untrusted_alloc(3 * big);
    EXPECT_NE(whole, nullptr);
    untrusted_free(whole);
}

TEST(UntrustedMemory, ExhaustionAnswersNull) {
    // 1 << 40 bytes is 1 TiB.
    EXPECT_EQ(untrusted_alloc(size_t{1} << 40), nullptr);
}

TEST(UntrustedMemory, ContainsAndOverlapsMeasureWholeRanges) {
    auto* p = static_cast<uint8_t*>(untrusted_alloc(32));
    ASSERT_NE(p, nullptr);
    int local = 0;
    EXPECT_FALSE(untrusted_contains(&local, sizeof local));
    EXPECT_FALSE(untrusted_overlaps(&local, sizeof local));
    // A range from enclave memory reaching into the window overlaps it but
    // is not contained.
    const uintptr_t q = reinterpret_cast<uintptr_t>(p);
    // The range starts 1 GiB below p and is 1 GiB + 1 bytes long, so its last byte is p[0].
    EXPECT_TRUE(untrusted_overlaps(reinterpret_cast<void*>(q - (size_t{1} << 30)),
                                   (size_t{1} << 30) + 1));
    EXPECT_FALSE(untrusted_contains(reinterpret_cast<void*>(q - (size_t{1} << 30)),
                                    (size_t{1} << 30) + 1));
    // Wrap-around.
    EXPECT_FALSE(untrusted_contains(p, SIZE_MAX));
    // p + SIZE_MAX wraps past the end of the address space. The range still overlaps the window
    // because p lies inside it, but it is not contained.
    EXPECT_TRUE(untrusted_overlaps(p, SIZE_MAX));
    untrusted_free(p);
}

}  // namespace
