/*
 * Fixed-point operations on int_image: the conversions between 8-bit pixels
 * and Q13 values, the Gaussian and box smoothing filters, the 2-D and
 * separable convolutions with their border handling, and the three
 * first-derivative operators. Which smoothing and which derivative feature
 * extraction uses is chosen by the parameter block; the operations here take
 * their options as arguments.
 *
 * All sums and products are 32-bit and wrap. Operations that allocate answer
 * ALGO_ERR_NO_MEMORY when they cannot and leave their output unchanged;
 * options outside the kernel tables answer ALGO_ERR_BAD_PARAMETER without
 * doing anything. Derivative outputs are images of the source's size,
 * allocated by the caller and distinct from the source.
 */
#ifndef YV_ALGORITHM_INTEGER_FILTERS_H
#define YV_ALGORITHM_INTEGER_FILTERS_H

#include <cstdint>

#include "algorithm/int_image.h"

/* Border handling of pad_image and convolve_2d. */
enum border_mode : int32_t {
    BORDER_REPLICATE = 0, /* edge rows, columns and corners repeated */
    BORDER_REFLECT = 4,   /* reflected without repeating the edge: -k reads k */
};

/* Derivative radii of convolve_derivative_kernels and its kernels' taps. */
constexpr int32_t DERIVATIVE_RADIUS_MIN = 1;
constexpr int32_t DERIVATIVE_RADIUS_MAX = 7;
constexpr int32_t DERIVATIVE_MAX_TAPS = 2 * DERIVATIVE_RADIUS_MAX + 1;

/* v = (p · 0x202020 + 32768) >> 16: 0 → 0, 255 → 8192. */
void image_to_q13(int32_t* dst, const uint8_t* src, uint32_t count);
/* p = low byte of (v · 2040 + 32768) >> 16 over the whole image (no clamping). */
void q13_to_image(const int_image* src, uint8_t* dst);

/* In place, rows then columns, with the σ = min(sigma10, 20) / 10 kernel;
 * sigma10 below 10 is refused. */
int32_t smooth_gaussian_separable(int_image* img, int32_t sigma10);
/* In place with the two-dimensional kernel of σ = sigma10 / 10 (10 .. 20)
 * and replicated borders. */
int32_t smooth_gaussian_2d(int_image* img, int32_t sigma10);
/* In place: 5 for the centre and 4 for each neighbour over 37, rounded, and
 * the plain mean of the clipped window at the border. */
int32_t smooth_box3_weighted(int_image* img);

/* dst = kernel (Q14, centred at (kw/2, kh/2)) applied to src, rounded;
 * dst may be src. */
int32_t convolve_2d(const int_image* src, const int_image* kernel, int_image* dst, border_mode mode);
/* A new image enlarged by columns on each side and rows above and below;
 * null on exhaustion or a negative margin. */
int_image* pad_image(const int_image* src, int32_t columns, int32_t rows, border_mode mode);
/* In place, rows then columns, with count Q15 taps and replicated borders. */
int32_t convolve_separable(int_image* img, const int32_t* taps, int32_t count);

/* Derivatives over a distance of 4 pixels with 10/3/3 weights and mirrored
 * borders; dx may be null (then only dy is made). */
int32_t derive_differences(const int_image* src, int_image* dx, int_image* dy);
/* The 3 × 3 Sobel operator with replicated borders; either output may be null. */
int32_t derive_sobel(const int_image* src, int_image* dx, int_image* dy);
/* Row y of those two operators, into rows of the source's width (outputs
 * distinct from the source; dx, and for Sobel dy, may be null). */
void differences_of_row(const int_image* src, int32_t y, int32_t* dx, int32_t* dy);
void sobel_of_row(const int_image* src, int32_t y, int32_t* dx, int32_t* dy);
/* The x kernel, then in place the y kernel (2r + 1 Q14 taps each: order 0
 * smooths, order 1 differences), reflected borders. */
int32_t convolve_derivative_kernels(const int_image* src, int_image* dst, int32_t x_order, int32_t y_order,
                                    int32_t r);
/* The two kernels of convolve_derivative_kernels, 2r + 1 taps each. */
int32_t derivative_kernels(int32_t* x_kernel, int32_t* y_kernel, int32_t x_order, int32_t y_order, int32_t r);

#endif
