/*
 * Operations on 8-bit images that feature extraction runs before it turns an
 * image into fixed point: denoising (background flattening, high-pass),
 * bilinear resizing, segmentation into foreground and background with the
 * foreground share, contrast enhancement, and the dilation that the
 * enrolment engine's coverage estimate uses.
 *
 * Every operation is a plain function of the image, its width and height
 * and its own options. In-place operations that need a temporary copy, a
 * row ring or a table answer ALGO_ERR_NO_MEMORY when it cannot be had and
 * then leave the image as it was; otherwise they answer 0.
 */
#ifndef YV_ALGORITHM_PREPROCESSING_H
#define YV_ALGORITHM_PREPROCESSING_H

#include <cstdint>

#include "algorithm/row_image.h"

/* Sizes of the denoise steps and the enhancement windows. */
constexpr int32_t FLATTEN_BACKGROUND_SIZE = 5;
constexpr int32_t HIGHPASS_SIZE = 7;
constexpr int32_t LOCAL_CONTRAST_MEAN_RADIUS = 5;
constexpr int32_t LOCAL_CONTRAST_DEVIATION_RADIUS = 8;

/* Segmentation: foreground share in 1/128 (128 is all of the image). */
constexpr int32_t FOREGROUND_SHARE_ALL = 128;
constexpr int32_t CLASSIFY_BLOCK_SIZE = 12;
constexpr int32_t COHERENCE_MIN_SIZE = 14;   /* one block and its one-pixel ring */
constexpr int32_t COHERENCE_MEAN_RADIUS = 12;
constexpr int32_t VARIANCE_BLOCK_SIZE = 6;

/* Block classes of classify_block: 0 no usable ridge flow, 1 some, 2 clear. */
constexpr uint8_t BLOCK_CLASS_NONE = 0;
constexpr uint8_t BLOCK_CLASS_WEAK = 1;
constexpr uint8_t BLOCK_CLASS_CLEAR = 2;

/* A new new_w × new_h image resampled bilinearly in 10-bit fixed point; null
 * on exhaustion or when a size is not positive. */
row_image resize_bilinear(const row_image source, int32_t w, int32_t h, int32_t new_w, int32_t new_h);

/* Each pixel becomes the mean of its (2r + 1)² window clipped to the image. */
int32_t mean_filter(int32_t w, int32_t h, row_image image, int32_t r);
/* Each pixel becomes p - mean + 128 (clamped) with the mean of radius size/2. */
int32_t highpass_filter(row_image image, int32_t w, int32_t h, int32_t size);
/* Each pixel becomes the clipped window mean of max(level - p, 0). */
int32_t darkness_mean_filter(int32_t w, int32_t h, row_image image, int32_t level, int32_t r);
/* Flattens the background to its level and scales every ridge's local
 * darkness up to the image's largest. */
int32_t flatten_background(row_image image, int32_t w, int32_t h, int32_t size);

/* Global min/max stretch to 0..255 (enhancement type 1). */
void stretch_min_max(row_image image, int32_t w, int32_t h);
/* Local contrast stretch against the 11 × 11 mean (enhancement type 2). */
int32_t enhance_local_contrast(row_image image, int32_t w, int32_t h);
/* Stretches each source pixel between mean ∓ its mean absolute deviation of
 * radius r; the result is written into the mean image. */
int32_t local_contrast_stretch(int32_t w, int32_t h, const row_image source, row_image mean, int32_t r);

/* Population variance of the pixels (truncating). */
int32_t image_variance(const row_image image, int32_t w, int32_t h);
/* Classifies the 12 × 12 block at (x0, y0) by its gradient coherence and
 * energy (the one-pixel ring around it is read too); answers the block mean. */
int32_t classify_block(const row_image image, int32_t x0, int32_t y0, uint8_t* block_class, int32_t variance);
/* Masks background (255) by block coherence (mask type 1); answers the
 * foreground share 0..128, or ALGO_ERR_NO_MEMORY. */
int32_t segment_by_coherence(const row_image image, int32_t w, int32_t h, row_image mask);
/* Masks background (255) by block variance (mask type 2); answers the
 * foreground share 0..128, or ALGO_ERR_NO_MEMORY. */
int32_t segment_by_variance(const row_image image, int32_t w, int32_t h, row_image mask);

/* Every pixel with an 8-neighbour equal to value becomes value. */
void dilate_value(row_image image, int32_t w, int32_t h, uint8_t value);

#endif
