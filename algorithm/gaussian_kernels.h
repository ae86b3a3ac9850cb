/*
 * The Gaussian smoothing kernels, indexed by σ·10 - 10 for σ = 1.0 .. 2.0.
 * The one-dimensional Q15 kernels are the library's stored table (each sums
 * to exactly 32768); the two-dimensional Q14 kernels follow the Gaussian rule
 * round(16384 · g / Σg), g = exp(-(dx² + dy²) / (2σ²)) over their window.
 */
#ifndef YV_ALGORITHM_GAUSSIAN_KERNELS_H
#define YV_ALGORITHM_GAUSSIAN_KERNELS_H

#include <cstdint>

constexpr int32_t GAUSSIAN_SIGMA10_MIN = 10; /* σ = 1.0 */
constexpr int32_t GAUSSIAN_SIGMA10_MAX = 20; /* σ = 2.0 */
constexpr int32_t GAUSSIAN_KERNEL_COUNT = GAUSSIAN_SIGMA10_MAX - GAUSSIAN_SIGMA10_MIN + 1;
constexpr int32_t GAUSSIAN_MAX_TAPS = 11;
/* The two-dimensional kernels stop at 9 × 9: for σ = 1.9 and 2.0 the window
 * is 9 × 9 although the one-dimensional kernels have 11 taps. */
constexpr int32_t GAUSSIAN_2D_MAX_SIZE = 9;

/* Taps of each one-dimensional kernel: 5, 5, 5, 7, 7, 7, 9, 9, 9, 11, 11. */
extern const uint8_t gaussian_kernel_sizes[GAUSSIAN_KERNEL_COUNT];
/* The Q15 taps, the first gaussian_kernel_sizes[i] of each row. */
extern const int32_t gaussian_kernels_1d[GAUSSIAN_KERNEL_COUNT][GAUSSIAN_MAX_TAPS];

struct gaussian_kernel_2d {
    int32_t size; /* n: the kernel is n × n, in the top-left of taps */
    int32_t taps[GAUSSIAN_2D_MAX_SIZE][GAUSSIAN_2D_MAX_SIZE];
};
extern const gaussian_kernel_2d gaussian_kernels_2d[GAUSSIAN_KERNEL_COUNT];

#endif
