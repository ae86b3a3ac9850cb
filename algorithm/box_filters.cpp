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

/* Values one vectorised step of the column sums takes: loops over this many
 * values have a fixed length, which the compiler turns into vector code. */
constexpr int32_t LANES = 16;

/* column_sums[x] += row[x] (or -=) over whole lanes; the rows carry zeroed
 * padding up to them. Each step reads its lanes before it writes them, so
 * that the compiler need not fear the byte row overlapping the sums. */
void add_row(uint32_t* column_sums, const uint8_t* row, int32_t lanes) {
    for (int32_t x0 = 0; x0 < lanes; x0 += LANES) {
        uint32_t sums[LANES];
        for (int32_t i = 0; i < LANES; ++i) sums[i] = column_sums[x0 + i] + row[x0 + i];
        std::copy_n(sums, LANES, column_sums + x0);
    }
}

void subtract_row(uint32_t* column_sums, const uint8_t* row, int32_t lanes) {
    for (int32_t x0 = 0; x0 < lanes; x0 += LANES) {
        uint32_t sums[LANES];
        for (int32_t i = 0; i < LANES; ++i) sums[i] = column_sums[x0 + i] - row[x0 + i];
        std::copy_n(sums, LANES, column_sums + x0);
    }
}

/* The clipped window means of one row, from the column sums over its rows:
 * a running sum over the window's columns. The columns clipped at the left
 * end, those with the whole window and those clipped at the right end are
 * three loops, so that the middle one carries no tests. */
void row_means(const uint32_t* column_sums, int32_t w, int32_t r, uint32_t rows, uint8_t* means) {
    uint64_t sum = 0;
    const int32_t left_end = std::min(r, w - 1); /* columns 0 .. left_end see column 0 */
    for (int32_t x = 0; x <= left_end; ++x) sum += column_sums[x];
    for (int32_t x = 0; x <= left_end; ++x) {
        if (x > 0 && x + r <= w - 1) sum += column_sums[x + r];
        const uint32_t columns = static_cast<uint32_t>(std::min(w - 1, x + r) + 1);
        means[x] = static_cast<uint8_t>(sum / (rows * columns));
    }
    const uint32_t full = rows * static_cast<uint32_t>(2 * r + 1);
    int32_t x = left_end + 1;
    for (; x + r <= w - 1; ++x) {
        sum += column_sums[x + r];
        sum -= column_sums[x - r - 1];
        means[x] = static_cast<uint8_t>(sum / full);
    }
    for (; x < w; ++x) {
        sum -= column_sums[x - r - 1];
        means[x] = static_cast<uint8_t>(sum / (rows * static_cast<uint32_t>(w - x + r)));
    }
}

/* out[x] = |a[x] - b[x]|, a whole number of lanes at a time (vector code,
 * through bytes of its own since out may be any row). */
void absolute_differences(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t w) {
    int32_t x = 0;
    for (; x + LANES <= w; x += LANES) {
        uint8_t lanes[LANES];
        for (int32_t i = 0; i < LANES; ++i)
            lanes[i] = static_cast<uint8_t>(a[x + i] > b[x + i] ? a[x + i] - b[x + i] : b[x + i] - a[x + i]);
        std::copy_n(lanes, LANES, out + x);
    }
    for (; x < w; ++x) out[x] = static_cast<uint8_t>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
}

/* One row of the local contrast stretch, written over the mean row. */
void stretch_row(const uint8_t* source, const uint8_t* deviations, int32_t w, uint8_t* mean) {
    for (int32_t x = 0; x < w; ++x) {
        const int32_t m = mean[x];
        const int32_t p = source[x];
        const int32_t d = deviations[x];
        const int32_t lo = m >= d ? m - d : 0;
        const int32_t hi = m > 255 - d ? 255 : m + d;
        int32_t v;
        if (hi == lo) v = p;
        else if (p <= lo) v = 0;
        else if (p >= hi) v = 255;
        else v = (p - lo) * 255 / (hi - lo);
        mean[x] = static_cast<uint8_t>(v);
    }
}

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
    const int32_t lanes = (w + LANES - 1) / LANES * LANES;
    /* Zeroed, so that the padding of every ring row stays 0. */
    uint8_t* ring = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(ring_rows), static_cast<uint32_t>(lanes)));
    uint32_t* column_sums = static_cast<uint32_t*>(algo_calloc(static_cast<uint32_t>(lanes), sizeof(uint32_t)));
    uint8_t* means = static_cast<uint8_t*>(algo_malloc(static_cast<uint32_t>(w)));
    if (ring == nullptr || column_sums == nullptr || means == nullptr) {
        algo_free(ring);
        algo_free(column_sums);
        algo_free(means);
        return ALGO_ERR_NO_MEMORY;
    }
    auto ring_row = [&](int32_t y) { return ring + static_cast<size_t>(y % ring_rows) * lanes; };

    int32_t next_row = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t top = std::max(0, y - r);
        const int32_t bottom = std::min(h - 1, y + r);
        /* leaves before the entering row takes its ring slot */
        if (y - r - 1 >= 0) subtract_row(column_sums, ring_row(y - r - 1), lanes);
        for (; next_row <= bottom; ++next_row) {
            uint8_t* entering = ring_row(next_row);
            load_row(next_row, entering);
            add_row(column_sums, entering, lanes);
        }
        row_means(column_sums, w, r, static_cast<uint32_t>(bottom - top + 1), means);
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
        [&](int32_t y, uint8_t* values) { absolute_differences(mean[y], source[y], values, w); },
        [&](int32_t y, const uint8_t* deviations) { stretch_row(source[y], deviations, w, mean[y]); });
}
