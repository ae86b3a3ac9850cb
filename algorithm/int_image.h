/*
 * The algorithm's 32-bit image: one zero-filled allocation holding the width
 * and height, a pointer to the row-pointer table that follows at once, the
 * height row pointers (row y at value y × width), and the width × height
 * values, row-major. It is released with one free. Smoothed images hold Q13
 * values (8192 = pixel value 255); derivative images plain integers derived
 * from them.
 */
#ifndef YV_ALGORITHM_INT_IMAGE_H
#define YV_ALGORITHM_INT_IMAGE_H

#include <cstdint>

struct int_image {
    int32_t width;
    int32_t height;
    int32_t** rows;
};

/* A new zeroed image; null when memory is exhausted or a size is negative. */
int_image* int_image_alloc(int32_t w, int32_t h);
/* The same, values not cleared: for an image whose every value is written
 * before it is read (clearing a whole image first costs as much as a pass). */
int_image* int_image_alloc_unfilled(int32_t w, int32_t h);
/* Releases an image; null is allowed. */
void int_image_free(int_image* img);
/* A new image of the same size and values; null when allocation fails. */
int_image* int_image_clone(const int_image* img);
/* Copies the values of src into dst of the same size (nothing otherwise). */
void int_image_copy(int_image* dst, const int_image* src);
/* Sets every value to v. */
void int_image_fill(int_image* img, int32_t v);
/* Copies the dst-sized rectangle of src whose top-left corner is (x, y) into
 * dst; false, and nothing copied, when the rectangle is not inside src. */
bool int_image_crop(const int_image* src, int32_t x, int32_t y, int_image* dst);
/* Copies src into dst with its top-left corner at (x, y); false, and nothing
 * copied, when src does not fit there. */
bool int_image_paste(int_image* dst, int32_t x, int32_t y, const int_image* src);
/* Reverses the order of the values in every row. */
void int_image_mirror(int_image* img);
/* Reverses the order of the rows (through a one-row buffer; a width of 0 or a
 * failed allocation leaves the image unchanged). */
void int_image_flip(int_image* img);
/* True when 0 <= x < width and 0 <= y < height. */
bool int_image_contains(const int_image* img, int32_t x, int32_t y);

#endif
