/*
 * Images are built as one allocation: a table of row pointers followed by the pixels. One
 * algo_free releases an image, and its pixels can be copied in one pass; cloning allocates and
 * then copies.
 */
#include "algorithm/row_image.h"

#include <cstring>

#include "algorithm/algo_memory.h"

namespace {

row_image make_image(int32_t w, int32_t h, bool zeroed) {
    if (w < 0 || h < 0) return nullptr;
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t table = static_cast<uint64_t>(h) * sizeof(uint8_t*);
    // The table and pixel sizes are added in 64 bits before the limit check, so the sum cannot
    // wrap. With 8-byte pointers, a 4 × 3 image needs 24 + 12 = 36 bytes.
    if (table + pixels > ALGO_MAX_BLOCK) return nullptr;
    const uint32_t size = static_cast<uint32_t>(table + pixels);
    void* block = zeroed ? algo_calloc(1, size) : algo_malloc(size);
    if (block == nullptr) return nullptr;
    row_image image = static_cast<row_image>(block);
    uint8_t* area = reinterpret_cast<uint8_t*>(image + h);
    // Row y starts y × w bytes into the pixel area, which begins right after the h pointers.
    for (int32_t y = 0; y < h; ++y) image[y] = area + static_cast<size_t>(y) * w;
    return image;
}

}  // namespace

row_image image_alloc(int32_t w, int32_t h) { return make_image(w, h, false); }

row_image image_alloc_zeroed(int32_t w, int32_t h) { return make_image(w, h, true); }

void image_copy(row_image destination, const row_image source, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    // A single copy from row 0 covers every row because the pixels are contiguous.
    std::memcpy(destination[0], source[0], static_cast<size_t>(w) * h);
}

row_image image_clone(const row_image image, int32_t w, int32_t h) {
    row_image copy = image_alloc(w, h);
    if (copy != nullptr) image_copy(copy, image, w, h);
    return copy;
}
