/*
 * Integer helpers of the fixed-point pipeline. The filters and the feature
 * extraction are defined on 32-bit values whose sums and products wrap; C++
 * leaves signed overflow undefined, so the wrapping operations go through
 * unsigned arithmetic. Right shifts of negative values are arithmetic.
 */
#ifndef YV_ALGORITHM_FIXED_POINT_H
#define YV_ALGORITHM_FIXED_POINT_H

#include <cstdint>

constexpr int32_t Q13_ONE = 8192;   /* pixel value 255 */
constexpr int32_t Q14_ONE = 16384;
constexpr int32_t Q15_ONE = 32768;
constexpr int32_t Q16_ONE = 65536;

inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

/* s / 2^k rounded half away from zero: (s + 2^(k-1) - 1 + [s > 0]) >> k. */
inline int32_t round_shift(int32_t s, int k) {
    const uint32_t bias = (1u << (k - 1)) - 1u + (s > 0 ? 1u : 0u);
    return static_cast<int32_t>(static_cast<uint32_t>(s) + bias) >> k;
}

#endif
