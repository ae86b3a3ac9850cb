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

/* classify_block's copy of a block and its ring, 14 × 14 values, in rows of
 * 16 lanes of gradients, each reading up to two values further. */
constexpr int32_t TILE_SIZE = CLASSIFY_BLOCK_SIZE + 2;
constexpr int32_t TILE_LANES = 16;
constexpr int32_t TILE_STRIDE = TILE_LANES + 2;
constexpr int32_t GRADIENT_VALUES = CLASSIFY_BLOCK_SIZE * TILE_LANES;
/* Keeps the lanes of the block's 12 columns. */
constexpr int16_t kBlockLanes[TILE_LANES] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0};

/* Σ a[k] · b[k] over one block's gradients. */
int32_t block_dot(const int16_t* a, const int16_t* b) {
    int32_t sum = 0;
    for (int32_t k = 0; k < GRADIENT_VALUES; ++k) sum += a[k] * b[k];
    return sum;
}

/* Loops over a whole number of these pixels at a time have a fixed length,
 * which the compiler turns into vector code. */
constexpr int32_t BYTE_LANES = 16;

int32_t foreground_share(const row_image mask, int32_t w, int32_t h) {
    const uint8_t* pixels = mask[0]; /* contiguous */
    const uint64_t count = static_cast<uint64_t>(w) * h;
    const uint64_t whole = count / BYTE_LANES * BYTE_LANES;
    uint64_t foreground = 0;
    for (uint64_t i = 0; i < whole; i += BYTE_LANES) {
        const uint8_t* chunk = pixels + i;
        uint32_t step = 0;
        for (int32_t k = 0; k < BYTE_LANES; ++k) step += chunk[k] != MASK_BACKGROUND ? 1 : 0;
        foreground += step;
    }
    for (uint64_t i = whole; i < count; ++i) foreground += pixels[i] != MASK_BACKGROUND ? 1 : 0;
    return static_cast<int32_t>(foreground * FOREGROUND_SHARE_ALL / count);
}

/* mask = 255 (background) where the smoothed pixel is at least the
 * threshold, else 0 (foreground). */
void mark_bright(const row_image smoothed, row_image mask, int32_t w, int32_t h, int32_t threshold) {
    const uint64_t count = static_cast<uint64_t>(w) * h;
    if (threshold <= 0 || threshold > UINT8_MAX) {
        std::memset(mask[0], threshold <= 0 ? MASK_BACKGROUND : 0, count);
        return;
    }
    const uint8_t level = static_cast<uint8_t>(threshold);
    const uint8_t* from = smoothed[0];
    uint8_t* to = mask[0];
    const uint64_t whole = count / BYTE_LANES * BYTE_LANES;
    for (uint64_t i = 0; i < whole; i += BYTE_LANES) {
        const uint8_t* chunk = from + i;
        uint8_t marks[BYTE_LANES];
        for (int32_t k = 0; k < BYTE_LANES; ++k) marks[k] = chunk[k] >= level ? MASK_BACKGROUND : 0;
        std::copy_n(marks, BYTE_LANES, to + i);
    }
    for (uint64_t i = whole; i < count; ++i) to[i] = from[i] >= level ? MASK_BACKGROUND : 0;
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
    /* The pixels are contiguous; both sums go a whole number of byte lanes
     * at a time (vector code) into 32-bit sums of one step each (at most
     * 16 · 255², far inside 32 bits), the rest one by one. */
    const uint8_t* pixels = image[0];
    const uint64_t count = static_cast<uint64_t>(w) * h;
    const uint64_t whole = count / BYTE_LANES * BYTE_LANES;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < whole; i += BYTE_LANES) {
        uint32_t step = 0;
        for (int32_t k = 0; k < BYTE_LANES; ++k) step += pixels[i + k];
        sum += step;
    }
    for (uint64_t i = whole; i < count; ++i) sum += pixels[i];
    const int32_t mean = static_cast<int32_t>(sum / count); /* 0 .. 255, so p - mean fits 16 bits */
    uint64_t squares = 0;
    for (uint64_t i = 0; i < whole; i += BYTE_LANES) {
        uint32_t step = 0;
        for (int32_t k = 0; k < BYTE_LANES; ++k) {
            const int16_t d = static_cast<int16_t>(pixels[i + k] - mean);
            step += static_cast<uint32_t>(d * d);
        }
        squares += step;
    }
    for (uint64_t i = whole; i < count; ++i) {
        const int32_t d = pixels[i] - mean;
        squares += static_cast<uint64_t>(d * d);
    }
    return static_cast<int32_t>(squares / count);
}

int32_t classify_block(const row_image image, int32_t x0, int32_t y0, uint8_t* block_class, int32_t variance) {
    /* 1. Structure tensor of the block with the 4-weighted central difference,
     * on a 16-bit copy of the block and its ring, a row of 16 lanes at a
     * time (vector code; lanes past the block are masked to 0). |gx|, |gy|
     * <= 6 · 255 fit 16 bits, and each sum of 144 products stays below
     * 144 · 1530² < 2^31, so the 32-bit sums are exact. */
    int16_t tile[TILE_SIZE][TILE_STRIDE] = {};
    for (int32_t r = 0; r < TILE_SIZE; ++r) {
        const uint8_t* from = image[y0 - 1 + r] + (x0 - 1);
        std::copy_n(from, TILE_SIZE, tile[r]);
    }
    int16_t gx[CLASSIFY_BLOCK_SIZE][TILE_LANES];
    int16_t gy[CLASSIFY_BLOCK_SIZE][TILE_LANES];
    int32_t sum = 0;
    for (int32_t r = 0; r < CLASSIFY_BLOCK_SIZE; ++r) {
        const int16_t* u = tile[r];
        const int16_t* c = tile[r + 1];
        const int16_t* d = tile[r + 2];
        for (int32_t i = 0; i < TILE_LANES; ++i) {
            gx[r][i] = static_cast<int16_t>(kBlockLanes[i] & (4 * (c[i + 2] - c[i]) + u[i + 2] - u[i] + d[i + 2] - d[i]));
            gy[r][i] = static_cast<int16_t>(kBlockLanes[i] & (4 * (d[i + 1] - u[i + 1]) + d[i] - u[i] + d[i + 2] - u[i + 2]));
        }
        for (int32_t i = 1; i <= CLASSIFY_BLOCK_SIZE; ++i) sum += c[i];
    }
    const int64_t gxx = block_dot(gx[0], gx[0]);
    const int64_t gyy = block_dot(gy[0], gy[0]);
    const int64_t gxy = block_dot(gx[0], gy[0]);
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
        fill_mask(mask, w, h, 0);
        return ALGO_ERR_NO_MEMORY;
    }
    const int32_t threshold = 255 - ((255 - finger_level) - (255 - finger_level) / 2);
    mark_bright(work, mask, w, h, threshold);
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
