/*
 * Orientation and description of the detected keypoints: a gradient
 * orientation histogram around each keypoint gives its angle, and three grids
 * of cells turned to that angle give its descriptor bits.
 */
#include <algorithm>
#include <cstddef>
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

/* The channels of one cell from the sums of its k samples; channel c goes
 * to cell[c * stride]. */
inline void cell_values(int32_t* cell, int32_t stride, int32_t k, int32_t sum_i, int32_t first, int32_t second,
                        int32_t channels, int32_t cos_angle, int32_t sin_angle) {
    cell[0] = sum_i / k;
    if (channels == 2) {
        cell[stride] = first / k;
    } else if (channels == 3) {
        const int32_t p = round_shift(first, 4);
        const int32_t q = round_shift(second, 4);
        cell[stride] = round_shift(wrap_add(wrap_mul(p, cos_angle), wrap_mul(q, sin_angle)), 12) / k;
        cell[2 * stride] = round_shift(wrap_sub(wrap_mul(q, cos_angle), wrap_mul(p, sin_angle)), 12) / k;
    }
}

/* ---- The samples of all three grids in one pass ----------------------------
 * Every grid samples the whole offsets (a, b) from -R on, and where a sample
 * lies depends on (a, b) alone: the grids differ only in how they group the
 * samples into cells. So each sample is read once. Its values go into sums
 * along its row, kept at the cell edges of all grids, and those into sums
 * over the rows above, kept at the edge rows: a summed-area table at the
 * cells' corners, from which every cell's sums are four entries. The sums
 * are kept modulo 2^32 and the cells' 32-bit sums wrap, so the differences
 * give the cells' sums exactly. */
constexpr int32_t EDGES_MAX = 12; /* 3 + 4 + 5 edges of the grids, 0 counted once */
enum corner_plane : int32_t { PLANE_INTENSITY, PLANE_FIRST, PLANE_SECOND, PLANE_COUNT, PLANES };

/* The cell edges of the three grids along one side, as offsets from -R. */
struct grid_edges {
    int32_t count;               /* distinct edges; the last is the span sampled */
    int32_t at[EDGES_MAX];       /* ascending, from 0 */
    int32_t index[GRID_COUNT][5]; /* which of them edge j of grid g is */
};

/* The three grids' edges j · size merged in ascending order, each distinct
 * offset once. */
grid_edges edges_of(const int32_t sizes[GRID_COUNT]) {
    grid_edges edges{};
    int32_t next[GRID_COUNT] = {}; /* the next edge j of each grid */
    for (;;) {
        int32_t lowest = INT32_MAX;
        for (int32_t g = 0; g < GRID_COUNT; ++g)
            if (next[g] <= kGridCells[g]) lowest = std::min(lowest, next[g] * sizes[g]);
        if (lowest == INT32_MAX) return edges;
        for (int32_t g = 0; g < GRID_COUNT; ++g)
            if (next[g] <= kGridCells[g] && next[g] * sizes[g] == lowest) edges.index[g][next[g]++] = edges.count;
        edges.at[edges.count++] = lowest;
    }
}

/* corner[r][plane][c]: the plane's sum over the samples above edge row r and
 * left of edge column c. */
struct corner_sums {
    uint32_t corner[EDGES_MAX][PLANES][EDGES_MAX];
};

/* Samples per row the lattice may span for the row to be addressed in one
 * go (every spacing the grids allow up to 15; wider lattices take the
 * checked path), and values one vectorised step computes. */
constexpr int32_t SPAN_MAX = 32;
constexpr int32_t LANES = 8;

/* The images, and how one sample position steps to the next along a row. */
struct sampler {
    const int32_t* intensity;
    const int32_t* lx;
    const int32_t* ly;
    uint32_t width;
    uint32_t height;
    int32_t step_x; /* Q16, per step of b */
    int32_t step_y;
    /* b · step for b = 0 .. SPAN_MAX - 1 (32 bits), when the lattice lies inside */
    int32_t steps_x[SPAN_MAX];
    int32_t steps_y[SPAN_MAX];
};

/* The running sums of one row of samples: intensity, and the gradient
 * channels the descriptor has (squared magnitude for two, x and y for three). */
template <int32_t CHANNELS>
struct row_sums {
    uint32_t intensity = 0, first = 0, second = 0;

    void add(const sampler& s, ptrdiff_t at) {
        intensity += static_cast<uint32_t>(s.intensity[at]);
        const uint32_t gx = static_cast<uint32_t>(s.lx[at]);
        const uint32_t gy = static_cast<uint32_t>(s.ly[at]);
        if (CHANNELS == 2) first += gx * gx + gy * gy;
        if (CHANNELS == 3) {
            first += gx;
            second += gy;
        }
    }

    void add_to(uint32_t columns[PLANES][EDGES_MAX], int32_t e) const {
        columns[PLANE_INTENSITY][e] += intensity;
        if (CHANNELS >= 2) columns[PLANE_FIRST][e] += first;
        if (CHANNELS == 3) columns[PLANE_SECOND][e] += second;
    }
};

/* Adds the running sums of one row of samples, taken at each edge column, to
 * the column sums; each sample is rounded and checked, and counted when it
 * lies inside the image. */
template <int32_t CHANNELS>
void add_checked_row(const sampler& s, const grid_edges& edges, int32_t px, int32_t py,
                     uint32_t columns[PLANES][EDGES_MAX]) {
    row_sums<CHANNELS> sums;
    uint32_t count = 0;
    int32_t e = 1; /* the next edge; edge 0 is the row's start, where every sum is 0 */
    for (int32_t b = 0; e < edges.count; ++b) {
        const int32_t col = round_shift(px, 16);
        const int32_t line = round_shift(py, 16);
        px = wrap_add(px, s.step_x);
        py = wrap_add(py, s.step_y);
        if (static_cast<uint32_t>(col) < s.width && static_cast<uint32_t>(line) < s.height) {
            sums.add(s, static_cast<ptrdiff_t>(line) * s.width + static_cast<uint32_t>(col));
            ++count;
        }
        if (b + 1 < edges.at[e]) continue;
        sums.add_to(columns, e);
        columns[PLANE_COUNT][e] += count;
        ++e;
    }
}

/* The same for a row of a lattice that lies inside the image, with (px, py)
 * carrying half a pixel so that rounding is a shift: first the offsets of
 * all its samples (a whole number of lanes at a time: vector code), then the
 * sums between the edges. */
template <int32_t CHANNELS>
void add_inside_row(const sampler& s, const grid_edges& edges, int32_t px, int32_t py,
                    uint32_t columns[PLANES][EDGES_MAX]) {
    const int32_t span = edges.at[edges.count - 1];
    int32_t offsets[SPAN_MAX];
    for (int32_t b0 = 0; b0 < span; b0 += LANES)
        for (int32_t i = b0; i < b0 + LANES; ++i) {
            const int32_t col = wrap_add(px, s.steps_x[i]) >> 16;
            const int32_t line = wrap_add(py, s.steps_y[i]) >> 16;
            offsets[i] = wrap_add(wrap_mul(line, static_cast<int32_t>(s.width)), col);
        }
    row_sums<CHANNELS> sums;
    int32_t b = 0;
    for (int32_t e = 1; e < edges.count; ++e) {
        for (; b < edges.at[e]; ++b) sums.add(s, offsets[b]);
        sums.add_to(columns, e);
    }
}

/* The corner sums of the lattice of samples whose first row starts at the Q16
 * position (px, py) and steps by (row_x, row_y) from row to row. */
template <int32_t CHANNELS, bool INSIDE>
void sample_corners(const sampler& s, const grid_edges& edges, int32_t px, int32_t py, int32_t row_x,
                    int32_t row_y, corner_sums* sums) {
    uint32_t columns[PLANES][EDGES_MAX] = {};
    int32_t a = 0;
    for (int32_t e = 0; e < edges.count; ++e) {
        for (; a < edges.at[e]; ++a) {
            if (INSIDE) add_inside_row<CHANNELS>(s, edges, px, py, columns);
            else add_checked_row<CHANNELS>(s, edges, px, py, columns);
            px = wrap_add(px, row_x);
            py = wrap_add(py, row_y);
        }
        std::copy(&columns[0][0], &columns[0][0] + PLANES * EDGES_MAX, &sums->corner[e][0][0]);
    }
}

/* True when every sample of the lattice rounds to a pixel inside the image
 * and its Q16 position p plus half a pixel stays within 32 bits: the
 * position is linear in (a, b), so the corners of the lattice bound it.
 * Then rounding half away from zero is (p + half) >> 16: for p > 0 that is
 * the rounding itself, and for -half < p <= 0 both give 0 (p = -half itself
 * rounds to -1, outside, so the lattice must keep p + half >= 1). */
bool lattice_inside(const sampler& s, int64_t x, int64_t y, int64_t first, int64_t last, int64_t cos_angle,
                    int64_t sin_angle) {
    constexpr int64_t HALF = Q16_ONE / 2;
    for (const int64_t a : {first, last})
        for (const int64_t b : {first, last}) {
            const int64_t px = x + a * cos_angle - b * sin_angle + HALF;
            const int64_t py = y + a * sin_angle + b * cos_angle + HALF;
            if (px < 1 || py < 1 || px > INT32_MAX || py > INT32_MAX) return false;
            if ((px >> 16) >= s.width || (py >> 16) >= s.height) return false;
        }
    return true;
}

/* The sampling of sample_descriptor_grid, done once for all three grids:
 * their cells are unions of the same samples (offsets a, b from -R, rotated
 * and rounded to whole pixels), so the samples are summed once into corner
 * sums over the lattice and each grid's cells are read off them as box sums
 * (grid_cells). The corner sums around (x, y) for the keypoint's direction;
 * true when the whole lattice lies inside the image. */
template <int32_t CHANNELS>
bool sample_lattice(const int_image* const images[3], const grid_edges& edges, int32_t x, int32_t y,
                    int32_t radius, int32_t cos_angle, int32_t sin_angle, corner_sums* sums) {
    sampler s{images[0]->rows[0], images[1]->rows[0], images[2]->rows[0],
              static_cast<uint32_t>(images[0]->width), static_cast<uint32_t>(images[0]->height),
              -sin_angle, cos_angle, {}, {}};
    /* Sample (a, b) lies at x + a·cos - b·sin, y + a·sin + b·cos (Q16, 32 bits). */
    const int32_t px = wrap_sub(wrap_add(x, wrap_mul(-radius, cos_angle)), wrap_mul(-radius, sin_angle));
    const int32_t py = wrap_add(wrap_add(y, wrap_mul(-radius, sin_angle)), wrap_mul(-radius, cos_angle));
    const int32_t span = edges.at[edges.count - 1];
    const bool inside = span <= SPAN_MAX && lattice_inside(s, x, y, -radius, span - 1 - radius, cos_angle, sin_angle);
    if (inside) {
        for (int32_t b = 1; b < SPAN_MAX; ++b) {
            s.steps_x[b] = wrap_add(s.steps_x[b - 1], s.step_x);
            s.steps_y[b] = wrap_add(s.steps_y[b - 1], s.step_y);
        }
        sample_corners<CHANNELS, true>(s, edges, wrap_add(px, Q16_ONE / 2), wrap_add(py, Q16_ONE / 2), cos_angle,
                                       sin_angle, sums);
    } else {
        sample_corners<CHANNELS, false>(s, edges, px, py, cos_angle, sin_angle, sums);
    }
    return inside;
}

/* The sum of one plane over a box of the lattice between edge rows r0, r1
 * and edge columns c0, c1. */
int32_t box_sum(const corner_sums& sums, int32_t plane, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
    const uint32_t* above = sums.corner[r0][plane];
    const uint32_t* below = sums.corner[r1][plane];
    return static_cast<int32_t>(below[c1] - above[c1] - below[c0] + above[c0]);
}

/* The rest of sample_descriptor_grid for grid g: its cell values,
 * channel-major (values[c * cells + i]); -1 when a cell has fewer than 12
 * samples inside the image. */
template <int32_t CHANNELS>
int32_t grid_cells(const corner_sums& sums, const grid_edges& edges, bool inside, int32_t g, int32_t cell_size,
                   int32_t cos_angle, int32_t sin_angle, int32_t* values) {
    const int32_t per_side = kGridCells[g];
    const int32_t cells = per_side * per_side;
    const int32_t* index = edges.index[g];
    for (int32_t i = 0; i < per_side; ++i) {
        const int32_t r0 = index[i], r1 = index[i + 1];
        for (int32_t j = 0; j < per_side; ++j) {
            const int32_t c0 = index[j], c1 = index[j + 1];
            const int32_t k = inside ? cell_size * cell_size : box_sum(sums, PLANE_COUNT, r0, r1, c0, c1);
            if (k < MIN_CELL_SAMPLES) return -1;
            const int32_t sum_i = box_sum(sums, PLANE_INTENSITY, r0, r1, c0, c1);
            const int32_t first = CHANNELS >= 2 ? box_sum(sums, PLANE_FIRST, r0, r1, c0, c1) : 0;
            const int32_t second = CHANNELS == 3 ? box_sum(sums, PLANE_SECOND, r0, r1, c0, c1) : 0;
            cell_values(values + i * per_side + j, cells, k, sum_i, first, second, CHANNELS, cos_angle, sin_angle);
        }
    }
    return cells;
}

/* Appends descriptor bits in order, a 64-bit word at a time; the words are
 * OR-ed into the descriptor, so bits already set stay set. Bit k of the
 * descriptor is bit k % 8 of byte k / 8, which on x86 (little-endian, as the
 * enclave's processors all are) is bit k % 64 of its 64-bit word k / 64. */
#if defined(__BYTE_ORDER__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor words are little-endian bytes");
#endif

struct bit_sink {
    uint64_t* words;
    int32_t word_index = 0;
    int32_t fill = 0;   /* bits of word used */
    uint64_t word = 0;

    /* The n (< 32) low bits of bits, lowest first. */
    void push(uint32_t bits, int32_t n) {
        word |= static_cast<uint64_t>(bits) << fill;
        fill += n;
        if (fill < 64) return;
        fill -= 64;
        flush();
        word = fill > 0 ? bits >> (n - fill) : 0;
    }
    void flush() { words[word_index++] |= word; }
};

/* The bits of one channel of a grid: every pair of cells i < j in cell
 * order, set when cell i's value is the greater. */
inline void push_pair_bits(bit_sink* sink, const int32_t* values, int32_t cells) {
    for (int32_t i = 0; i + 1 < cells; ++i) {
        const int32_t vi = values[i];
        uint32_t bits = 0; /* bit j - i - 1 for pair (i, j) */
        for (int32_t j = cells - 1; j > i; --j) bits = bits * 2 + (vi > values[j] ? 1 : 0);
        sink->push(bits, cells - 1 - i);
    }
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
     * their direction; samples outside the images contribute nothing, so the
     * columns are clipped to the image once (they are the same on every row). */
    int32_t first = 0, last = ORIENTATION_WINDOW_SIZE - 1;
    while (first <= last && x + (first - ORIENTATION_HALF) * setup.step < 0) ++first;
    while (last >= first && x + (last - ORIENTATION_HALF) * setup.step >= lx->width) --last;
    for (int32_t j = 0; j < ORIENTATION_WINDOW_SIZE && first <= last; ++j) {
        const int32_t sy = y + (j - ORIENTATION_HALF) * setup.step;
        if (sy < 0 || sy >= lx->height) continue;
        const int32_t* weights = orientation_window + j * ORIENTATION_WINDOW_SIZE;
        const int32_t* gx = lx->rows[sy] + x + (first - ORIENTATION_HALF) * setup.step;
        const int32_t* gy = ly->rows[sy] + x + (first - ORIENTATION_HALF) * setup.step;
        for (int32_t i = first; i <= last; ++i, gx += setup.step, gy += setup.step) {
            const int32_t a = wrap_mul(*gx, weights[i]);
            const int32_t b = wrap_mul(*gy, weights[i]);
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

namespace {

/* The bits of a descriptor of CHANNELS channels; -1 when a grid fails. */
template <int32_t CHANNELS>
int32_t describe_lattice(keypoint* kp, const int_image* const images[3], int32_t x, int32_t y, int32_t spacing,
                         const int32_t sizes[GRID_COUNT], int32_t angle) {
    const int32_t cos_angle = cos_q16[angle];
    const int32_t sin_angle = sin_q16[angle];
    const grid_edges edges = edges_of(sizes);
    corner_sums sums;
    const bool inside = sample_lattice<CHANNELS>(images, edges, x, y, spacing, cos_angle, sin_angle, &sums);
    bit_sink bits{kp->descriptor};
    int32_t values[MAX_CELLS * CHANNELS];
    int32_t status = 0;
    for (int32_t g = 0; g < GRID_COUNT && status == 0; ++g) {
        const int32_t cells = grid_cells<CHANNELS>(sums, edges, inside, g, sizes[g], cos_angle, sin_angle, values);
        if (cells < 0) status = -1;
        for (int32_t c = 0; c < CHANNELS && cells > 0; ++c) push_pair_bits(&bits, values + c * cells, cells);
    }
    if (bits.fill > 0) bits.flush();
    return status;
}

}  // namespace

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
    int32_t status = -1;
    if (channels == 1) status = describe_lattice<1>(kp, images, x, y, spacing, sizes, angle);
    if (channels == 2) status = describe_lattice<2>(kp, images, x, y, spacing, sizes, angle);
    if (channels == 3) status = describe_lattice<3>(kp, images, x, y, spacing, sizes, angle);
    if (status < 0) kp->angle = KEYPOINT_DELETED;
    return status;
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
