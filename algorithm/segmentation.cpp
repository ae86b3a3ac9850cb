/*
 * Segmentation of an 8-bit image into foreground (the finger) and background
 * (255 in the mask), with the foreground share in 1/128 of the image: by the
 * gradient coherence of 12 × 12 blocks (mask type 1) or by the variance of
 * 6 × 6 blocks (mask type 2).
 */
#include <algorithm>
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/preprocessing.h"

namespace {

/* classify_block's thresholds: the block energy must exceed a floor that
 * grows with the image variance, and the squared coherence must reach
 * 0.63² (class 2) or 0.31² (class 1) of the squared energy. */
constexpr int32_t ENERGY_FLOOR_MIN = 4900;
constexpr int32_t ENERGY_FLOOR_MAX = 7056;
constexpr int32_t ENERGY_FLOOR_SLOPE = 66;
constexpr int32_t ENERGY_FLOOR_OFFSET = 2617;
constexpr int64_t SQUARED_FULL_SCALE = 65025; /* 255² */
constexpr int64_t COHERENCE_CLEAR = 25600;
constexpr int64_t COHERENCE_WEAK = 6400;
constexpr int32_t COHERENCE_FIRST_BLOCK = 1;

/* segment_by_variance: block variance threshold 15/128 of the largest (at
 * least 20), the sum threshold 9/8 of the busy blocks' mean sum, flat blocks
 * below variance 15, and each pixel judged by the block 2 pixels up-left. */
constexpr int32_t VARIANCE_FLAT = 15;
constexpr int32_t VARIANCE_FLOOR = 20;
constexpr int32_t VARIANCE_SHARE = 15;
constexpr int32_t VARIANCE_PIXEL_OFFSET = 2;
constexpr int32_t VARIANCE_BLOCK_PIXELS = VARIANCE_BLOCK_SIZE * VARIANCE_BLOCK_SIZE;

int32_t foreground_share(const row_image mask, int32_t w, int32_t h) {
    uint64_t foreground = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (mask[y][x] != MASK_BACKGROUND) ++foreground;
    return static_cast<int32_t>(foreground * FOREGROUND_SHARE_ALL / (static_cast<uint64_t>(w) * h));
}

void fill_mask(row_image mask, int32_t w, int32_t h, uint8_t value) {
    if (w > 0 && h > 0) std::memset(mask[0], value, static_cast<size_t>(w) * h);
}

/* Sum and variance of the 6 × 6 block at (x0, y0). */
void variance_block(const row_image image, int32_t x0, int32_t y0, int32_t* sum, int32_t* variance) {
    int32_t s = 0;
    for (int32_t y = y0; y < y0 + VARIANCE_BLOCK_SIZE; ++y)
        for (int32_t x = x0; x < x0 + VARIANCE_BLOCK_SIZE; ++x) s += image[y][x];
    const int32_t mean = s / VARIANCE_BLOCK_PIXELS;
    int32_t squares = 0;
    for (int32_t y = y0; y < y0 + VARIANCE_BLOCK_SIZE; ++y)
        for (int32_t x = x0; x < x0 + VARIANCE_BLOCK_SIZE; ++x) {
            const int32_t d = image[y][x] - mean;
            squares += d * d;
        }
    *sum = s;
    *variance = squares / VARIANCE_BLOCK_PIXELS;
}

}  // namespace

int32_t image_variance(const row_image image, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return 0;
    const uint64_t count = static_cast<uint64_t>(w) * h;
    uint64_t sum = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) sum += image[y][x];
    const int64_t mean = static_cast<int64_t>(sum / count);
    uint64_t squares = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int64_t d = image[y][x] - mean;
            squares += static_cast<uint64_t>(d * d);
        }
    return static_cast<int32_t>(squares / count);
}

int32_t classify_block(const row_image image, int32_t x0, int32_t y0, uint8_t* block_class, int32_t variance) {
    /* 1. Structure tensor of the block with the 4-weighted central difference. */
    int64_t gxx = 0, gyy = 0, gxy = 0;
    int32_t sum = 0;
    for (int32_t y = y0; y < y0 + CLASSIFY_BLOCK_SIZE; ++y) {
        const uint8_t* u = image[y - 1];
        const uint8_t* c = image[y];
        const uint8_t* d = image[y + 1];
        for (int32_t x = x0; x < x0 + CLASSIFY_BLOCK_SIZE; ++x) {
            const int32_t gx = 4 * (c[x + 1] - c[x - 1]) + u[x + 1] - u[x - 1] + d[x + 1] - d[x - 1];
            const int32_t gy = 4 * (d[x] - u[x]) + d[x - 1] - u[x - 1] + d[x + 1] - u[x + 1];
            gxx += gx * gx;
            gyy += gy * gy;
            gxy += gx * gy;
            sum += c[x];
        }
    }
    /* 2. Squared coherence and squared energy; the squares exceed 32 bits. */
    const int64_t k = ((gxx - gyy) / 128) / 8;
    const int64_t l = ((2 * gxy) / 128) / 8;
    const int64_t coherence2 = k * k + l * l;
    const int64_t energy = gyy / 128 + gxx / 128;
    const int64_t energy8 = energy / 8;
    const int64_t v = energy8 * energy8 / SQUARED_FULL_SCALE;
    /* 3. The energy floor. */
    const int32_t floor = std::clamp(ENERGY_FLOOR_SLOPE * variance + ENERGY_FLOOR_OFFSET, ENERGY_FLOOR_MIN,
                                     ENERGY_FLOOR_MAX);
    /* 4. The class. */
    uint8_t cls = BLOCK_CLASS_NONE;
    if (v > 0 && energy > floor) {
        if (coherence2 >= COHERENCE_CLEAR * v) cls = BLOCK_CLASS_CLEAR;
        else if (coherence2 >= COHERENCE_WEAK * v) cls = BLOCK_CLASS_WEAK;
    }
    *block_class = cls;
    /* 5. The block mean. */
    return sum / (CLASSIFY_BLOCK_SIZE * CLASSIFY_BLOCK_SIZE);
}

int32_t segment_by_coherence(const row_image image, int32_t w, int32_t h, row_image mask) {
    /* Too small for one block and its ring: nothing can be judged foreground. */
    if (w < COHERENCE_MIN_SIZE || h < COHERENCE_MIN_SIZE) {
        fill_mask(mask, w, h, MASK_BACKGROUND);
        return 0;
    }
    /* 1. */
    const int32_t variance = image_variance(image, w, h);
    row_image work = image_clone(image, w, h);
    if (work == nullptr) return ALGO_ERR_NO_MEMORY;
    fill_mask(mask, w, h, 0);

    /* 2. Classes and mean brightness of the blocks. */
    int32_t blocks[3] = {};
    int32_t mean_sums[3] = {};
    for (int32_t y0 = COHERENCE_FIRST_BLOCK; y0 < h - CLASSIFY_BLOCK_SIZE; y0 += CLASSIFY_BLOCK_SIZE) {
        for (int32_t x0 = COHERENCE_FIRST_BLOCK; x0 < w - CLASSIFY_BLOCK_SIZE; x0 += CLASSIFY_BLOCK_SIZE) {
            uint8_t cls = BLOCK_CLASS_NONE;
            const int32_t mean = classify_block(work, x0, y0, &cls, variance);
            ++blocks[cls];
            mean_sums[cls] += mean;
        }
    }
    /* 3. The typical brightness of the finger: of the clearest class present. */
    int32_t finger_level = 0;
    for (int32_t cls = BLOCK_CLASS_CLEAR; cls >= BLOCK_CLASS_NONE; --cls) {
        if (blocks[cls] > 0) {
            finger_level = mean_sums[cls] / blocks[cls];
            break;
        }
    }
    /* 4. Areas brighter than halfway from the finger to white are background. */
    if (mean_filter(w, h, work, COHERENCE_MEAN_RADIUS) != ALGO_OK) {
        algo_free(work);
        return ALGO_ERR_NO_MEMORY;
    }
    const int32_t threshold = 255 - ((255 - finger_level) - (255 - finger_level) / 2);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (work[y][x] >= threshold) mask[y][x] = MASK_BACKGROUND;
    algo_free(work);

    /* 5. */
    if (blocks[BLOCK_CLASS_WEAK] == 0 && blocks[BLOCK_CLASS_CLEAR] == 0) return 0;
    return foreground_share(mask, w, h);
}

int32_t segment_by_variance(const row_image image, int32_t w, int32_t h, row_image mask) {
    if (w < VARIANCE_BLOCK_SIZE || h < VARIANCE_BLOCK_SIZE) {
        fill_mask(mask, w, h, MASK_BACKGROUND);
        return 0;
    }
    /* 1. The largest block variance. */
    int32_t largest = 0;
    for (int32_t y0 = 0; y0 < h - VARIANCE_BLOCK_SIZE; y0 += VARIANCE_BLOCK_SIZE)
        for (int32_t x0 = 0; x0 < w - VARIANCE_BLOCK_SIZE; x0 += VARIANCE_BLOCK_SIZE) {
            int32_t s, v;
            variance_block(image, x0, y0, &s, &v);
            largest = std::max(largest, v);
        }
    /* 2. Thresholds from the busy blocks. */
    const int32_t busy = std::max(largest * VARIANCE_SHARE / 128, VARIANCE_FLOOR);
    int64_t busy_sum = 0;
    int32_t busy_count = 0;
    for (int32_t y0 = 0; y0 < h - VARIANCE_BLOCK_SIZE; y0 += VARIANCE_BLOCK_SIZE)
        for (int32_t x0 = 0; x0 < w - VARIANCE_BLOCK_SIZE; x0 += VARIANCE_BLOCK_SIZE) {
            int32_t s, v;
            variance_block(image, x0, y0, &s, &v);
            if (v > busy) {
                busy_sum += s;
                ++busy_count;
            }
        }
    const int32_t sum_threshold = busy_count > 0 ? static_cast<int32_t>(busy_sum / busy_count) * 9 / 8 : 0;
    /* 3. Each pixel by its block. */
    for (int32_t y = 0; y < h; ++y) {
        const int32_t y0 = std::clamp(y - VARIANCE_PIXEL_OFFSET, 0, h - VARIANCE_BLOCK_SIZE);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = std::clamp(x - VARIANCE_PIXEL_OFFSET, 0, w - VARIANCE_BLOCK_SIZE);
            int32_t s, v;
            variance_block(image, x0, y0, &s, &v);
            const bool background = v < VARIANCE_FLAT || (s >= sum_threshold && v <= busy);
            mask[y][x] = background ? MASK_BACKGROUND : 0;
        }
    }
    /* 4. */
    return foreground_share(mask, w, h);
}
