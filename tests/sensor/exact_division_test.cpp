// The reciprocal division of the filters against the hardware division: for
// every divisor of the table and the numerators at the edges of each bound,
// and exhaustively for small divisors.
#include "UMDF/UMDFSource/YV9XX/exact_division.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(ExactDivision, TableFollowsItsFormula) {
    for (uint32_t d = 1; d <= RECIPROCAL_TABLE_LAST; ++d) {
        EXPECT_EQ(RECIPROCALS.of[d], ((uint64_t{1} << 32) + d - 1) / d) << d;
    }
}

TEST(ExactDivision, ExactWithinItsBound) {
    std::mt19937 rng(3);
    for (uint32_t d = 1; d <= 4096; ++d) {
        const uint64_t m = reciprocal_of(d);
        // The largest numerator the bound admits, and the multiples of d
        // and their neighbours below it.
        const uint64_t largest = d == 1 ? 0xFFFFFFFFull : ((uint64_t{1} << 32) - 1) / (d - 1);
        ASSERT_TRUE(reciprocal_exact(largest, d));
        ASSERT_FALSE(d > 1 && reciprocal_exact(largest + 1, d));
        const uint32_t top = static_cast<uint32_t>(std::min<uint64_t>(largest, 0xFFFFFFFFull));
        for (uint32_t n : {0u, 1u, d - 1, d, d + 1, top - 1, top, top - top % d, top - top % d - 1}) {
            if (n > top) continue;
            ASSERT_EQ(divide_by_reciprocal(n, m), n / d) << n << " / " << d;
        }
        for (int k = 0; k < 200; ++k) {
            const uint32_t n = static_cast<uint32_t>(rng() % (uint64_t{top} + 1));
            ASSERT_EQ(divide_by_reciprocal(n, m), n / d) << n << " / " << d;
        }
    }
    for (uint32_t d = 1; d <= 16; ++d) {
        const uint64_t m = reciprocal_of(d);
        for (uint32_t n = 0; n < (1u << 20); ++n) ASSERT_EQ(divide_by_reciprocal(n, m), n / d) << n << " / " << d;
    }
}

}  // namespace
