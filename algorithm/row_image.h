/*
 * The algorithm's 8-bit image: one block holding h row pointers followed by
 * the w × h pixels, row pointer y addressing pixel y × w, so the pixels are
 * contiguous and image[0] addresses all of them. The image carries no size:
 * every operation is given w and h. It is released with one algo_free.
 * Masks are row images too: 255 marks background, any other value foreground.
 */
#ifndef YV_ALGORITHM_ROW_IMAGE_H
#define YV_ALGORITHM_ROW_IMAGE_H

#include <cstdint>

using row_image = uint8_t**;

constexpr uint8_t MASK_BACKGROUND = 255;

/* A new image, pixels not cleared; null on exhaustion or a negative size. */
row_image image_alloc(int32_t w, int32_t h);
/* A new image with every pixel 0. */
row_image image_alloc_zeroed(int32_t w, int32_t h);
/* Copies the w × h pixel area. */
void image_copy(row_image destination, const row_image source, int32_t w, int32_t h);
/* A new image with the pixels copied; null on exhaustion. */
row_image image_clone(const row_image image, int32_t w, int32_t h);

#endif
