/*
 * The clipped box windows behind mean_filter, darkness_mean_filter and the
 * deviation of local_contrast_stretch. Every result is computed from the
 * input as it was before the operation although the output overwrites it:
 * a ring keeps the rows that are inside the window, running column sums gain
 * a row when it enters and lose it when it leaves, and a running sum over the
 * window's columns gives each mean at O(1) cost whatever the radius.
 */
#include <algorithm>
#include <cstdlib>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/preprocessing.h"

namespace {

/* Feeds the rows of a value image (each value 0..255) through the window.
 * load_row(y, values) fills row y's w values; it is called once per row, in
 * order, and always before row y's result is handed out, so an operation may
 * overwrite its input row by row. emit_row(y, means) receives the w window
 * means of row y. */
template <typename LoadRow, typename EmitRow>
int32_t clipped_box_means(int32_t w, int32_t h, int32_t r, LoadRow load_row, EmitRow emit_row) {
    if (w <= 0 || h <= 0) return ALGO_OK;
    r = std::clamp(r, 0, std::max(w, h)); /* a wider window changes nothing */
    const int32_t ring_rows = std::min(2 * r + 1, h);
    uint8_t* ring = static_cast<uint8_t*>(algo_malloc(static_cast<uint32_t>(ring_rows) * w));
    uint32_t* column_sums = static_cast<uint32_t*>(algo_calloc(w, sizeof(uint32_t)));
    uint8_t* means = static_cast<uint8_t*>(algo_malloc(w));
    if (ring == nullptr || column_sums == nullptr || means == nullptr) {
        algo_free(ring);
        algo_free(column_sums);
        algo_free(means);
        return ALGO_ERR_NO_MEMORY;
    }
    auto ring_row = [&](int32_t y) { return ring + static_cast<size_t>(y % ring_rows) * w; };

    int32_t next_row = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t top = std::max(0, y - r);
        const int32_t bottom = std::min(h - 1, y + r);
        if (y - r - 1 >= 0) { /* leaves before the entering row takes its ring slot */
            const uint8_t* leaving = ring_row(y - r - 1);
            for (int32_t x = 0; x < w; ++x) column_sums[x] -= leaving[x];
        }
        for (; next_row <= bottom; ++next_row) {
            uint8_t* entering = ring_row(next_row);
            load_row(next_row, entering);
            for (int32_t x = 0; x < w; ++x) column_sums[x] += entering[x];
        }
        const uint32_t rows = static_cast<uint32_t>(bottom - top + 1);

        uint64_t sum = 0;
        for (int32_t x = 0; x <= std::min(r, w - 1); ++x) sum += column_sums[x];
        for (int32_t x = 0; x < w; ++x) {
            if (x > 0) {
                if (x + r <= w - 1) sum += column_sums[x + r];
                if (x - r - 1 >= 0) sum -= column_sums[x - r - 1];
            }
            const uint32_t columns = static_cast<uint32_t>(std::min(w - 1, x + r) - std::max(0, x - r) + 1);
            means[x] = static_cast<uint8_t>(sum / (rows * columns));
        }
        emit_row(y, means);
    }
    algo_free(ring);
    algo_free(column_sums);
    algo_free(means);
    return ALGO_OK;
}

}  // namespace

int32_t mean_filter(int32_t w, int32_t h, row_image image, int32_t r) {
    return clipped_box_means(
        w, h, r, [&](int32_t y, uint8_t* values) { std::copy(image[y], image[y] + w, values); },
        [&](int32_t y, const uint8_t* means) { std::copy(means, means + w, image[y]); });
}

int32_t darkness_mean_filter(int32_t w, int32_t h, row_image image, int32_t level, int32_t r) {
    return clipped_box_means(
        w, h, r,
        [&](int32_t y, uint8_t* values) {
            for (int32_t x = 0; x < w; ++x) values[x] = static_cast<uint8_t>(std::clamp(level - image[y][x], 0, 255));
        },
        [&](int32_t y, const uint8_t* means) { std::copy(means, means + w, image[y]); });
}

int32_t local_contrast_stretch(int32_t w, int32_t h, const row_image source, row_image mean, int32_t r) {
    return clipped_box_means(
        w, h, r,
        [&](int32_t y, uint8_t* values) {
            for (int32_t x = 0; x < w; ++x) values[x] = static_cast<uint8_t>(std::abs(mean[y][x] - source[y][x]));
        },
        [&](int32_t y, const uint8_t* deviations) {
            for (int32_t x = 0; x < w; ++x) {
                const int32_t m = mean[y][x];
                const int32_t p = source[y][x];
                const int32_t d = deviations[x];
                const int32_t lo = m >= d ? m - d : 0;
                const int32_t hi = m > 255 - d ? 255 : m + d;
                int32_t v;
                if (hi == lo) v = p;
                else if (p <= lo) v = 0;
                else if (p >= hi) v = 255;
                else v = (p - lo) * 255 / (hi - lo);
                mean[y][x] = static_cast<uint8_t>(v);
            }
        });
}
