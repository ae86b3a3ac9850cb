/*
 * Resizing, denoising, contrast and dilation of 8-bit images.
 */
#include <algorithm>
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/preprocessing.h"

namespace {

constexpr int32_t Q10_ONE = 1024;
constexpr int32_t STRETCH_SCALE = 261120; /* 255 · 1024 */
constexpr int32_t HIGHPASS_OFFSET = 128;
constexpr uint8_t DILATE_MARK = 128;

/* Position (j - ½) · step of output index j in Q10, split into a whole source
 * index (truncated toward zero) and a fraction that is negative before the
 * first source pixel. step is the source-per-output ratio in Q10. */
struct source_position {
    int32_t index;
    int32_t fraction;
};

source_position bilinear_position(int32_t j, int32_t step, int32_t source_size) {
    const int64_t q10 = (static_cast<int64_t>(j) * (static_cast<int64_t>(step) << 10) -
                         (static_cast<int64_t>(step) << 9)) / Q10_ONE;
    source_position p;
    p.index = static_cast<int32_t>(q10 / Q10_ONE);
    p.fraction = static_cast<int32_t>(q10 - static_cast<int64_t>(p.index) * Q10_ONE);
    /* A downscale by two or more puts the first output position more than a
     * whole pixel before the source: it uses the first row or column. */
    if (p.index < 0) p.index = 0;
    if (p.index >= source_size - 1) {
        p.index = source_size - 1;
        p.fraction = 0;
    }
    return p;
}

}  // namespace

row_image resize_bilinear(const row_image source, int32_t w, int32_t h, int32_t new_w, int32_t new_h) {
    if (w <= 0 || h <= 0 || new_w <= 0 || new_h <= 0) return nullptr;
    const int64_t sy64 = (static_cast<int64_t>(h) << 10) / new_h;
    const int64_t sx64 = (static_cast<int64_t>(w) << 10) / new_w;
    if (sy64 > INT32_MAX || sx64 > INT32_MAX) return nullptr;
    const int32_t sy = static_cast<int32_t>(sy64);
    const int32_t sx = static_cast<int32_t>(sx64);
    row_image out = image_alloc(new_w, new_h);
    /* The source column of every output column, the same on every row, and
     * one row blended between two source rows (one more entry, weighted 0). */
    source_position* columns =
        static_cast<source_position*>(algo_calloc(static_cast<uint32_t>(new_w), sizeof(source_position)));
    int32_t* blended = static_cast<int32_t*>(algo_calloc(static_cast<uint32_t>(w) + 1, sizeof(int32_t)));
    if (out == nullptr || columns == nullptr || blended == nullptr) {
        algo_free(out);
        algo_free(columns);
        algo_free(blended);
        return nullptr;
    }
    for (int32_t i = 0; i < new_w; ++i) {
        columns[i] = bilinear_position(i, sx, w);
        columns[i].fraction = std::max(columns[i].fraction, 0);
    }

    /* A fraction of 0 or less weighs the next row or column by 0, and the
     * four cases of the blend are one formula: with the row blend b(x) =
     * a·(1024 - fy) + c·fy, v = (b(ix)·(1024 - fx) + b(ix + 1)·fx + 2^19) >> 20.
     * Where fy is 0 every b is 1024 times a pixel and the sum 2^10 times that
     * of the one-dimensional blend, whose rounding (+ 2^9, >> 10) it keeps;
     * where fx is 0 likewise; where both are, v is the pixel. */
    for (int32_t j = 0; j < new_h; ++j) {
        const source_position py = bilinear_position(j, sy, h);
        const int32_t fy = std::max(py.fraction, 0);
        const uint8_t* row = source[py.index];
        if (fy == 0) {
            for (int32_t x = 0; x < w; ++x) blended[x] = row[x] * Q10_ONE;
        } else {
            const uint8_t* next_row = source[py.index + 1];
            for (int32_t x = 0; x < w; ++x) blended[x] = row[x] * (Q10_ONE - fy) + next_row[x] * fy;
        }
        uint8_t* pixels = out[j];
        for (int32_t i = 0; i < new_w; ++i) {
            const int32_t fx = columns[i].fraction;
            const int32_t* b = blended + columns[i].index;
            pixels[i] = static_cast<uint8_t>((b[0] * (Q10_ONE - fx) + b[1] * fx + 524288) >> 20);
        }
    }
    algo_free(columns);
    algo_free(blended);
    return out;
}

int32_t highpass_filter(row_image image, int32_t w, int32_t h, int32_t size) {
    row_image mean = image_clone(image, w, h);
    if (mean == nullptr) return ALGO_ERR_NO_MEMORY;
    const int32_t status = mean_filter(w, h, mean, size / 2);
    if (status == ALGO_OK) {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const int32_t v = image[y][x] - mean[y][x] + HIGHPASS_OFFSET;
                image[y][x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
    algo_free(mean);
    return status;
}

int32_t flatten_background(row_image image, int32_t w, int32_t h, int32_t size) {
    if (w <= 0 || h <= 0) return ALGO_OK;
    /* 1. The background level: scanning from white down, the first level at
     *    which more than an eighth of the pixels are at least that bright. */
    uint32_t histogram[256] = {};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) ++histogram[image[y][x]];
    const uint32_t eighth = static_cast<uint32_t>(static_cast<uint64_t>(w) * h / 8);
    int32_t level = 255;
    uint32_t running = 0;
    for (int32_t v = 255; v >= 0; --v) {
        running += histogram[v];
        if (running > eighth) {
            level = v;
            break;
        }
    }

    /* 2. The local darkness below that level and its largest value. */
    row_image darkness = image_clone(image, w, h);
    if (darkness == nullptr) return ALGO_ERR_NO_MEMORY;
    if (darkness_mean_filter(w, h, darkness, level, size / 2) != ALGO_OK) {
        algo_free(darkness);
        return ALGO_ERR_NO_MEMORY;
    }
    int32_t largest = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) largest = std::max<int32_t>(largest, darkness[y][x]);

    /* 3. Every pixel's darkness scaled by largest / local darkness. */
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t p = image[y][x];
            const int32_t d = darkness[y][x];
            int32_t v;
            if (d == 0 || p >= level) {
                v = level;
            } else {
                v = level - (level - p) * largest / d;
                if (v < 0) v = 0;
            }
            image[y][x] = static_cast<uint8_t>(v);
        }
    }
    algo_free(darkness);
    return ALGO_OK;
}

void stretch_min_max(row_image image, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return;
    const uint8_t* first = image[0];
    const uint8_t* last = image[0] + static_cast<size_t>(w) * h;
    const auto [lowest, highest] = std::minmax_element(first, last);
    const int32_t lo = *lowest;
    const int32_t hi = *highest;
    if (lo == hi) return;
    const int32_t factor = STRETCH_SCALE / (hi - lo);
    for (uint8_t* p = image[0]; p != image[0] + static_cast<size_t>(w) * h; ++p)
        *p = static_cast<uint8_t>(((*p - lo) * factor + 512) / 1024);
}

int32_t enhance_local_contrast(row_image image, int32_t w, int32_t h) {
    row_image mean = image_clone(image, w, h);
    if (mean == nullptr) return ALGO_ERR_NO_MEMORY;
    int32_t status = mean_filter(w, h, mean, LOCAL_CONTRAST_MEAN_RADIUS);
    if (status == ALGO_OK) status = local_contrast_stretch(w, h, image, mean, LOCAL_CONTRAST_DEVIATION_RADIUS);
    if (status == ALGO_OK) image_copy(image, mean, w, h);
    algo_free(mean);
    return status;
}

void dilate_value(row_image image, int32_t w, int32_t h, uint8_t value) {
    /* New pixels are marked first and take the value at the end, so that
     * they do not spread further in the same pass. */
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (image[y][x] == value) continue;
            bool touches = false;
            for (int32_t ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && !touches; ++ny)
                for (int32_t nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                    if (image[ny][nx] == value) {
                        touches = true;
                        break;
                    }
            if (touches) image[y][x] = DILATE_MARK;
        }
    }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (image[y][x] == DILATE_MARK) image[y][x] = value;
}
