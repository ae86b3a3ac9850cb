/*
 * Orientation and description of the detected keypoints: a gradient
 * orientation histogram around each keypoint gives its angle, and three grids
 * of cells turned to that angle give its descriptor bits.
 */
#include <algorithm>
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/fixed_point.h"
#include "algorithm/trig_tables.h"

/* A Gaussian of σ = 2.5 scaled to 425 at the centre, cut off outside
 * dx² + dy² <= 34; rows dy = -5 .. 5, columns dx = -5 .. 5. */
const int32_t orientation_window[ORIENTATION_WINDOW_SIZE * ORIENTATION_WINDOW_SIZE] = {
    0,  0,   28,  42,  53,  57,  53,  42,  28,  0,   0,   /* dy = -5 */
    0,  33,  57,  86,  109, 118, 109, 86,  57,  33,  0,   /* dy = -4 */
    28, 57,  101, 150, 191, 207, 191, 150, 101, 57,  28,  /* dy = -3 */
    42, 86,  150, 224, 285, 308, 285, 224, 150, 86,  42,  /* dy = -2 */
    53, 109, 191, 285, 362, 392, 362, 285, 191, 109, 53,  /* dy = -1 */
    57, 118, 207, 308, 392, 425, 392, 308, 207, 118, 57,  /* dy = 0 */
    53, 109, 191, 285, 362, 392, 362, 285, 191, 109, 53,  /* dy = 1 */
    42, 86,  150, 224, 285, 308, 285, 224, 150, 86,  42,  /* dy = 2 */
    28, 57,  101, 150, 191, 207, 191, 150, 101, 57,  28,  /* dy = 3 */
    0,  33,  57,  86,  109, 118, 109, 86,  57,  33,  0,   /* dy = 4 */
    0,  0,   28,  42,  53,  57,  53,  42,  28,  0,   0,   /* dy = 5 */
};

namespace {

constexpr int32_t ORIENTATION_HALF = ORIENTATION_WINDOW_SIZE / 2;
constexpr int32_t FINE_SPACING_MAX = 6;       /* spacing up to this samples every pixel */
constexpr int32_t DEFAULT_WINDOW_DEGREES = 64;
constexpr int32_t EXTRA_CLEAR_DEGREES = 32;   /* windows cleared on each side of an accepted one */

/* The three descriptor grids: 2, 3 and 4 cells per side, cell sizes the
 * spacing times these Q14 factors, rounded up. */
constexpr int32_t GRID_COUNT = 3;
constexpr int32_t kGridCells[GRID_COUNT] = {2, 3, 4};
constexpr int32_t kGridFactorsQ14[GRID_COUNT] = {16384, 10923, 8192};
constexpr int32_t MAX_CELLS = 16;
constexpr int32_t MIN_CELL_SAMPLES = 12;
constexpr int32_t SPACING_MAX = INT32_MAX / Q14_ONE;

/* The cell size of each grid for a spacing; false when the grids would not
 * come out at 2, 3 and 4 cells per side. */
bool grid_cell_sizes(int32_t spacing, int32_t sizes[GRID_COUNT]) {
    if (spacing < 1 || spacing > SPACING_MAX) return false;
    for (int32_t g = 0; g < GRID_COUNT; ++g) {
        sizes[g] = q14_ceil(spacing * kGridFactorsQ14[g]);
        const int32_t per_side = (2 * spacing + sizes[g] - 1) / sizes[g];
        if (per_side != kGridCells[g]) return false;
    }
    return true;
}

bool channels_valid(int32_t channels) { return channels >= 1 && channels <= DESCRIPTOR_RINGS_MAX; }

void set_bit(keypoint* kp, int32_t bit) {
    keypoint_descriptor_bytes(kp)[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

/* Clears the windows within 32° of the accepted one, around the circle (the
 * last window repeats the first). */
void clear_around(orientation_peak* windows, const orientation_setup& setup, int32_t accepted) {
    const int32_t reach = EXTRA_CLEAR_DEGREES / setup.bin_width;
    for (int32_t t = -reach; t <= reach; ++t) {
        const int32_t index = ((accepted + t) % setup.bins + setup.bins) % setup.bins;
        windows[index].magnitude = 0;
        if (index == 0) windows[setup.bins].magnitude = 0;
    }
}

/* The window with the greatest magnitude at or above the threshold (the later
 * one of equals), among those not cleared; -1 when there is none. */
int32_t next_peak(const orientation_peak* windows, const orientation_setup& setup, uint32_t threshold) {
    int32_t chosen = -1;
    for (int32_t i = 0; i <= setup.bins; ++i) {
        const uint32_t m = windows[i].magnitude;
        if (m == 0 || m < threshold) continue;
        if (chosen < 0 || m >= windows[chosen].magnitude) chosen = i;
    }
    return chosen;
}

}  // namespace

bool descriptor_params_valid(const int32_t* params) {
    int32_t sizes[GRID_COUNT];
    return channels_valid(params[PARAM_DESCRIPTOR_RINGS]) && grid_cell_sizes(params[PARAM_KEYPOINT_SPACING], sizes);
}

bool orientation_setup_from(const int32_t* params, orientation_setup* setup) {
    const int32_t value = params[PARAM_ORIENTATION];
    if (value < 0) return false;
    const int32_t width = value % 10;
    if (width != 1 && width != 2 && width != 4 && width != 8) return false;
    const int32_t degrees = value / 10 == 0 ? DEFAULT_WINDOW_DEGREES : value / 10;
    setup->step = params[PARAM_KEYPOINT_SPACING] <= FINE_SPACING_MAX ? 1 : 2;
    setup->bin_width = width;
    setup->shift = 0;
    for (int32_t q = width; q > 1; q >>= 1) ++setup->shift;
    setup->bins = DEGREES >> setup->shift;
    setup->window_bins = degrees >> setup->shift;
    return setup->window_bins >= 1 && setup->window_bins <= setup->bins;
}

int32_t keypoint_orientation(const int_image* lx, const int_image* ly, int32_t x, int32_t y,
                             const orientation_setup& setup, const int32_t* params, int32_t* x_sums,
                             int32_t* y_sums, orientation_peak* windows, int32_t* best) {
    const int32_t bins = setup.bins;
    const int32_t wb = setup.window_bins;
    std::fill_n(x_sums, bins + wb, 0);
    std::fill_n(y_sums, bins + wb, 0);
    *best = -1;

    /* a, b. The weighted gradients of the 11 × 11 samples into the bins of
     * their direction; samples outside the images contribute nothing. */
    for (int32_t j = 0; j < ORIENTATION_WINDOW_SIZE; ++j) {
        const int32_t sy = y + (j - ORIENTATION_HALF) * setup.step;
        if (sy < 0 || sy >= lx->height) continue;
        for (int32_t i = 0; i < ORIENTATION_WINDOW_SIZE; ++i) {
            const int32_t sx = x + (i - ORIENTATION_HALF) * setup.step;
            if (sx < 0 || sx >= lx->width) continue;
            const int32_t weight = orientation_window[j * ORIENTATION_WINDOW_SIZE + i];
            const int32_t a = wrap_mul(lx->rows[sy][sx], weight);
            const int32_t b = wrap_mul(ly->rows[sy][sx], weight);
            if (a == 0 && b == 0) continue;
            const int32_t bin = atan2_degrees(b, a) >> setup.shift;
            x_sums[bin] = wrap_add(x_sums[bin], a);
            y_sums[bin] = wrap_add(y_sums[bin], b);
        }
    }
    std::copy_n(x_sums, wb, x_sums + bins);
    std::copy_n(y_sums, wb, y_sums + bins);

    /* c. Slide the window over the bins; the first strictly greatest wins. */
    int32_t sx = 0, sy = 0;
    for (int32_t k = 0; k < wb; ++k) {
        sx = wrap_add(sx, x_sums[k]);
        sy = wrap_add(sy, y_sums[k]);
    }
    uint32_t best_magnitude = 0;
    int32_t best_sx = 0, best_sy = 0;
    for (int32_t start = 0; start <= bins; ++start) {
        if (start > 0) {
            sx = wrap_add(wrap_sub(sx, x_sums[start - 1]), x_sums[start + wb - 1]);
            sy = wrap_add(wrap_sub(sy, y_sums[start - 1]), y_sums[start + wb - 1]);
        }
        const uint32_t rx = static_cast<uint32_t>(round_shift(sx, 13));
        const uint32_t ry = static_cast<uint32_t>(round_shift(sy, 13));
        const uint32_t magnitude = rx * rx + ry * ry;
        if (windows != nullptr) windows[start] = orientation_peak{sx, sy, magnitude};
        if (magnitude > best_magnitude) {
            best_magnitude = magnitude;
            best_sx = sx;
            best_sy = sy;
            *best = start;
        }
    }

    /* d. Too little magnitude, or no direction at all: deleted. */
    const int32_t minimum = wrap_mul(params[PARAM_MIN_ORIENTATION], params[PARAM_MIN_ORIENTATION]);
    if (minimum > 0 && best_magnitude < static_cast<uint32_t>(minimum)) return KEYPOINT_DELETED;
    if (*best < 0 || (best_sx == 0 && best_sy == 0)) return KEYPOINT_DELETED;
    return atan2_degrees(best_sy, best_sx);
}

int32_t sample_descriptor_grid(const int_image* const images[3], int32_t x, int32_t y, int32_t radius,
                               int32_t cell_size, int32_t cos_angle, int32_t sin_angle, int32_t channels,
                               int32_t* values) {
    const int_image* intensity = images[0];
    const int_image* lx = images[1];
    const int_image* ly = images[2];
    const uint32_t width = static_cast<uint32_t>(intensity->width);
    const uint32_t height = static_cast<uint32_t>(intensity->height);
    int32_t cells = 0;
    for (int32_t u = -radius; u < radius; u += cell_size) {
        for (int32_t v = -radius; v < radius; v += cell_size) {
            int32_t k = 0;
            int32_t sum_i = 0, sum_x = 0, sum_y = 0, sum_energy = 0;
            for (int32_t a = u; a < u + cell_size; ++a) {
                /* Q16 position of sample (a, b): along the keypoint's direction by a, across it by b. */
                int32_t px = wrap_sub(wrap_add(x, wrap_mul(a, cos_angle)), wrap_mul(v, sin_angle));
                int32_t py = wrap_add(wrap_add(y, wrap_mul(a, sin_angle)), wrap_mul(v, cos_angle));
                for (int32_t b = v; b < v + cell_size; ++b) {
                    const int32_t col = round_shift(px, 16);
                    const int32_t row = round_shift(py, 16);
                    px = wrap_sub(px, sin_angle);
                    py = wrap_add(py, cos_angle);
                    if (static_cast<uint32_t>(col) >= width || static_cast<uint32_t>(row) >= height) continue;
                    ++k;
                    sum_i = wrap_add(sum_i, intensity->rows[row][col]);
                    const int32_t gx = lx->rows[row][col];
                    const int32_t gy = ly->rows[row][col];
                    if (channels == 2) {
                        sum_energy = wrap_add(sum_energy, wrap_add(wrap_mul(gx, gx), wrap_mul(gy, gy)));
                    } else if (channels == 3) {
                        sum_x = wrap_add(sum_x, gx);
                        sum_y = wrap_add(sum_y, gy);
                    }
                }
            }
            if (k < MIN_CELL_SAMPLES) return -1;
            int32_t* cell = values + cells * channels;
            cell[0] = sum_i / k;
            if (channels == 2) {
                cell[1] = sum_energy / k;
            } else if (channels == 3) {
                const int32_t p = round_shift(sum_x, 4);
                const int32_t q = round_shift(sum_y, 4);
                cell[1] = round_shift(wrap_add(wrap_mul(p, cos_angle), wrap_mul(q, sin_angle)), 12) / k;
                cell[2] = round_shift(wrap_sub(wrap_mul(q, cos_angle), wrap_mul(p, sin_angle)), 12) / k;
            }
            ++cells;
        }
    }
    return cells;
}

int32_t describe_keypoint(keypoint* kp, const int_image* const images[3], int32_t x, int32_t y,
                          const int32_t* params) {
    const int32_t spacing = params[PARAM_KEYPOINT_SPACING];
    const int32_t channels = params[PARAM_DESCRIPTOR_RINGS];
    int32_t sizes[GRID_COUNT];
    const int32_t angle = kp->angle == DEGREES ? 0 : kp->angle;
    if (!channels_valid(channels) || !grid_cell_sizes(spacing, sizes) || angle < 0 || angle >= DEGREES) {
        kp->angle = KEYPOINT_DELETED;
        return -1;
    }
    const int32_t cos_angle = cos_q16[angle];
    const int32_t sin_angle = sin_q16[angle];
    int32_t values[MAX_CELLS * DESCRIPTOR_RINGS_MAX];
    int32_t bit = 0;
    for (int32_t g = 0; g < GRID_COUNT; ++g) {
        const int32_t cells =
            sample_descriptor_grid(images, x, y, spacing, sizes[g], cos_angle, sin_angle, channels, values);
        if (cells < 0) {
            kp->angle = KEYPOINT_DELETED;
            return -1;
        }
        for (int32_t c = 0; c < channels; ++c)
            for (int32_t i = 0; i < cells; ++i)
                for (int32_t j = i + 1; j < cells; ++j, ++bit)
                    if (values[i * channels + c] > values[j * channels + c]) set_bit(kp, bit);
    }
    return 0;
}

void compact_keypoints(feature_record* feature) {
    int32_t kept = 0;
    for (int32_t i = 0; i < feature->count; ++i) {
        if (!keypoint_live(feature->keypoints[i])) continue;
        if (kept != i) *feature->keypoints[kept] = *feature->keypoints[i];
        ++kept;
    }
    feature->count = kept;
}

int32_t orient_and_describe(extract_context* ctx, feature_record* feature, const int32_t* params) {
    orientation_setup setup;
    if (!orientation_setup_from(params, &setup)) return ALGO_ERR_BAD_PARAMETER;
    const int32_t extra_ratio = params[PARAM_EXTRA_ORIENTATIONS];
    const uint32_t sums = static_cast<uint32_t>(setup.bins + setup.window_bins);
    int32_t* x_sums = static_cast<int32_t*>(algo_calloc(sums, sizeof(int32_t)));
    int32_t* y_sums = static_cast<int32_t*>(algo_calloc(sums, sizeof(int32_t)));
    orientation_peak* windows = nullptr;
    if (extra_ratio != 0)
        windows = static_cast<orientation_peak*>(algo_calloc(static_cast<uint32_t>(setup.bins + 1),
                                                             sizeof(orientation_peak)));
    if (x_sums == nullptr || y_sums == nullptr || (extra_ratio != 0 && windows == nullptr)) {
        algo_free(x_sums);
        algo_free(y_sums);
        algo_free(windows);
        return ALGO_ERR_NO_MEMORY;
    }

    const int_image* const images[3] = {ctx->smoothed, ctx->lx, ctx->ly};
    const int32_t n = feature->count;
    const int32_t room = std::min(feature->capacity, 3 * n);
    for (int32_t i = 0; i < n; ++i) {
        keypoint* kp = feature->keypoints[i];
        /* 1. The refined position, rounded, becomes the keypoint's position. */
        kp->x = round_shift(ctx->refined_x[i], 16);
        kp->y = round_shift(ctx->refined_y[i], 16);
        /* 2. */
        int32_t best = -1;
        kp->angle = static_cast<int16_t>(
            keypoint_orientation(ctx->lx, ctx->ly, kp->x, kp->y, setup, params, x_sums, y_sums, windows, &best));
        /* 3. */
        if (!keypoint_live(kp)) continue;
        describe_keypoint(kp, images, ctx->refined_x[i], ctx->refined_y[i], params);
        /* 4. Further orientations whose windows come close to the best one. */
        if (extra_ratio == 0 || feature->count >= room) continue;
        const uint32_t threshold = (windows[best].magnitude * static_cast<uint32_t>(extra_ratio)) >> 10;
        for (int32_t last = best; feature->count < room;) {
            clear_around(windows, setup, last);
            last = next_peak(windows, setup, threshold);
            if (last < 0) break;
            keypoint* extra = feature->keypoints[feature->count++];
            *extra = keypoint{};
            extra->x = kp->x;
            extra->y = kp->y;
            extra->strength = kp->strength;
            extra->flag = kp->flag;
            extra->life = kp->life;
            extra->angle = static_cast<int16_t>(atan2_degrees(windows[last].sy, windows[last].sx));
            describe_keypoint(extra, images, ctx->refined_x[i], ctx->refined_y[i], params);
        }
    }
    algo_free(x_sums);
    algo_free(y_sums);
    algo_free(windows);
    algo_free(ctx->refined_x);
    algo_free(ctx->refined_y);
    ctx->refined_x = nullptr;
    ctx->refined_y = nullptr;
    /* 5. */
    compact_keypoints(feature);
    return ALGO_OK;
}
