/*
 * Allocates, copies and rearranges int_image values. make_image sizes the header, row-pointer
 * table and values in 64 bits, checks the total against ALGO_MAX_BLOCK, and lays all three out in
 * one block, so a single algo_free releases an image. Whole-image copy and fill work on the
 * contiguous values from rows[0]; crop, paste, mirror and flip go row by row. Copy, crop and paste
 * check sizes or bounds first and change nothing when they fail.
 */
#include "algorithm/int_image.h"

#include <algorithm>
#include <cstring>

#include "algorithm/algo_memory.h"

namespace {

size_t value_count(const int_image* img) { return static_cast<size_t>(img->width) * img->height; }

// Null at height 0; callers pass it on only when value_count is nonzero.
int32_t* values(const int_image* img) { return img->height > 0 ? img->rows[0] : nullptr; }

}  // namespace

namespace {

int_image* make_image(int32_t w, int32_t h, bool zeroed) {
    if (w < 0 || h < 0) return nullptr;
    // Summed in 64 bits before narrowing to the uint32_t that algo_malloc takes: 65536 × 65536
    // values already need 2^34 bytes.
    const uint64_t size = sizeof(int_image) + static_cast<uint64_t>(h) * sizeof(int32_t*) +
                          static_cast<uint64_t>(w) * h * sizeof(int32_t);
    if (size > ALGO_MAX_BLOCK) return nullptr;
    void* block = zeroed ? algo_calloc(1, static_cast<uint32_t>(size)) : algo_malloc(static_cast<uint32_t>(size));
    int_image* img = static_cast<int_image*>(block);
    if (img == nullptr) return nullptr;
    img->width = w;
    img->height = h;
    // The row table follows the header at once and the values follow the table, so row y begins y
    // × w values into the area.
    img->rows = reinterpret_cast<int32_t**>(img + 1);
    int32_t* area = reinterpret_cast<int32_t*>(img->rows + h);
    for (int32_t y = 0; y < h; ++y) img->rows[y] = area + static_cast<size_t>(y) * w;
    return img;
}

}  // namespace

int_image* int_image_alloc(int32_t w, int32_t h) { return make_image(w, h, true); }

int_image* int_image_alloc_unfilled(int32_t w, int32_t h) { return make_image(w, h, false); }

void int_image_free(int_image* img) { algo_free(img); }

int_image* int_image_clone(const int_image* img) {
    int_image* copy = int_image_alloc_unfilled(img->width, img->height);
    if (copy != nullptr) int_image_copy(copy, img);
    return copy;
}

void int_image_copy(int_image* dst, const int_image* src) {
    // A zero count skips memcpy, which would otherwise receive null pointers.
    if (dst->width != src->width || dst->height != src->height || value_count(src) == 0) return;
    std::memcpy(values(dst), values(src), value_count(src) * sizeof(int32_t));
}

void int_image_fill(int_image* img, int32_t v) {
    if (value_count(img) != 0) std::fill_n(values(img), value_count(img), v);
}

bool int_image_crop(const int_image* src, int32_t x, int32_t y, int_image* dst) {
    // Written as x > width difference so that no sum can overflow; src width 10 and dst width 4
    // allow x from 0 to 6.
    if (x < 0 || y < 0 || x > src->width - dst->width || y > src->height - dst->height) return false;
    for (int32_t row = 0; row < dst->height; ++row)
        std::copy_n(src->rows[y + row] + x, dst->width, dst->rows[row]);
    return true;
}

bool int_image_paste(int_image* dst, int32_t x, int32_t y, const int_image* src) {
    if (x < 0 || y < 0 || x > dst->width - src->width || y > dst->height - src->height) return false;
    for (int32_t row = 0; row < src->height; ++row)
        std::copy_n(src->rows[row], src->width, dst->rows[y + row] + x);
    return true;
}

void int_image_mirror(int_image* img) {
    for (int32_t y = 0; y < img->height; ++y) std::reverse(img->rows[y], img->rows[y] + img->width);
}

void int_image_flip(int_image* img) {
    if (img->width == 0) return;
    int32_t* buffer = static_cast<int32_t*>(algo_malloc(static_cast<uint32_t>(img->width) * sizeof(int32_t)));
    if (buffer == nullptr) return;
    const size_t row_bytes = static_cast<size_t>(img->width) * sizeof(int32_t);
    // With an odd height the middle row meets itself and stays in place.
    for (int32_t top = 0, bottom = img->height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(buffer, img->rows[top], row_bytes);
        std::memcpy(img->rows[top], img->rows[bottom], row_bytes);
        std::memcpy(img->rows[bottom], buffer, row_bytes);
    }
    algo_free(buffer);
}

bool int_image_contains(const int_image* img, int32_t x, int32_t y) {
    return x >= 0 && x < img->width && y >= 0 && y < img->height;
}
