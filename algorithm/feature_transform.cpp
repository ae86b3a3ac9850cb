/*
 * Moving and comparing keypoints: descriptor distances, angle differences,
 * rotations and translations of features, the inverse mapping back into a
 * probe's own image, and the nearest-keypoint search.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algorithm/fixed_point.h"
#include "algorithm/matching.h"
#include "algorithm/trig_tables.h"

namespace {

constexpr int32_t HALF_TURN = 180;
constexpr int32_t Q10_SHIFT = 10;
constexpr int32_t Q16_SHIFT = 16;
constexpr int32_t Q16_TO_Q10 = 6;
constexpr int64_t Q10_ONE = 1024;
constexpr int64_t Q10_HALF_PIXEL = Q10_ONE / 2;  /* the image centre in Q10: size × 512 */

/* v / 2^k rounded half away from zero, for 64-bit intermediates (the same
 * rule as round_shift; products of positions and Q16 values can exceed 32
 * bits with large records). */
int64_t round_shift64(int64_t v, int k) {
    const int64_t bias = (int64_t{1} << (k - 1)) - 1 + (v > 0 ? 1 : 0);
    return (v + bias) >> k;
}

/* The table index of a rotation by θ: 360 − θ for θ > 0, −θ for θ < 0. */
int32_t rotation_index(int32_t theta) {
    const int32_t phi = theta > 0 ? DEGREES - theta : -theta;
    return (phi % DEGREES + DEGREES) % DEGREES;
}

/* Turns a live keypoint's angle back by θ into 0 .. 359. A deleted keypoint
 * stays deleted: turning its −1 would bring it back to life. */
void turn_angle(keypoint* kp, int32_t theta) {
    if (!keypoint_live(kp)) return;
    int32_t angle = kp->angle - theta;
    if (angle < 0) angle += DEGREES;
    else if (angle >= DEGREES) angle -= DEGREES;
    kp->angle = static_cast<int16_t>(angle);
}

/* The Q10 rotation of feature_rotate and its offsets into the rotated box. */
struct q10_rotation {
    int64_t co, si;
    int64_t off_x, off_y;
};

q10_rotation make_q10_rotation(int32_t theta, int32_t width, int32_t height) {
    const int32_t phi = rotation_index(theta);
    q10_rotation r;
    r.co = round_shift(cos_q16[phi], Q16_TO_Q10);
    r.si = round_shift(sin_q16[phi], Q16_TO_Q10);
    const int64_t aco = r.co < 0 ? -r.co : r.co;
    const int64_t asi = r.si < 0 ? -r.si : r.si;
    r.off_x = (asi * height + (aco - Q10_ONE) * width) / 2;
    r.off_y = (asi * width + (aco - Q10_ONE) * height) / 2;
    return r;
}

}  // namespace

/* One exclusive or and one population count instruction per word. */
ALGO_POPCNT_TARGET uint32_t hamming_distance(const keypoint* a, const keypoint* b, int32_t words) {
    uint32_t distance = 0;
    for (int32_t w = 0; w < words; ++w)
        distance += static_cast<uint32_t>(__builtin_popcountll(a->descriptor[w] ^ b->descriptor[w]));
    return distance;
}

int32_t circular_angle_difference(int32_t a, int32_t b) {
    const int32_t d = std::abs(a - b);
    return d > HALF_TURN ? DEGREES - d : d;
}

int32_t keypoint_index(const feature_record* feature, const keypoint* kp) {
    /* The keypoints lie one after another from the first slot's. */
    return static_cast<int32_t>(kp - feature->keypoints[0]);
}

void feature_rotate(feature_record* feature, int32_t theta) {
    if (theta == 0 || feature->count <= 0) return;
    const q10_rotation r = make_q10_rotation(theta, feature->width, feature->height);
    const int64_t cx = int64_t{feature->width} * Q10_HALF_PIXEL;
    const int64_t cy = int64_t{feature->height} * Q10_HALF_PIXEL;
    for (int32_t i = 0; i < feature->count; ++i) {
        keypoint* kp = feature->keypoints[i];
        const int64_t x = int64_t{kp->x} * Q10_ONE - cx;
        const int64_t y = int64_t{kp->y} * Q10_ONE - cy;
        const int64_t x1 = round_shift64(x * r.co - y * r.si, Q10_SHIFT) + cx;
        const int64_t y1 = round_shift64(x * r.si + y * r.co, Q10_SHIFT) + cy;
        kp->x = static_cast<int32_t>(round_shift64(x1 + r.off_x, Q10_SHIFT));
        kp->y = static_cast<int32_t>(round_shift64(y1 + r.off_y, Q10_SHIFT));
        turn_angle(kp, theta);
    }
}

void feature_rotate_pixels(feature_record* feature, int32_t theta) {
    if (theta == 0 || feature->count <= 0) return;
    const int32_t phi = rotation_index(theta);
    const int64_t co = cos_q16[phi];
    const int64_t si = sin_q16[phi];
    const int64_t width = feature->width;
    const int64_t height = feature->height;
    const int64_t hw = width / 2;
    const int64_t hh = height / 2;
    const int64_t aco = co < 0 ? -co : co;
    const int64_t asi = si < 0 ? -si : si;
    const int64_t rotated_w = round_shift64(aco * width + asi * height, Q16_SHIFT);
    const int64_t rotated_h = round_shift64(aco * height + asi * width, Q16_SHIFT);
    const int64_t off_x = (rotated_w - width) / 2;
    const int64_t off_y = (rotated_h - height) / 2;
    for (int32_t i = 0; i < feature->count; ++i) {
        keypoint* kp = feature->keypoints[i];
        const int64_t x = kp->x - hw;
        const int64_t y = kp->y - hh;
        kp->x = static_cast<int32_t>(round_shift64(x * co - y * si, Q16_SHIFT) + off_x + hw);
        kp->y = static_cast<int32_t>(round_shift64(x * si + y * co, Q16_SHIFT) + off_y + hh);
        turn_angle(kp, theta);
    }
}

void feature_translate(feature_record* feature, int32_t dx, int32_t dy) {
    for (int32_t i = 0; i < feature->count; ++i) {
        feature->keypoints[i]->x -= dx;
        feature->keypoints[i]->y -= dy;
    }
}

void aligned_to_source_point(int32_t px, int32_t py, int32_t dx, int32_t dy, int32_t theta, int32_t width,
                             int32_t height, int32_t* sx, int32_t* sy) {
    const q10_rotation r = make_q10_rotation(theta, width, height);
    const int64_t cx = int64_t{width} * Q10_HALF_PIXEL;
    const int64_t cy = int64_t{height} * Q10_HALF_PIXEL;
    const int64_t x = (int64_t{px} + dx) * Q10_ONE - r.off_x - cx;
    const int64_t y = (int64_t{py} + dy) * Q10_ONE - r.off_y - cy;
    *sx = static_cast<int32_t>(round_shift64(round_shift64(x * r.co + y * r.si, Q10_SHIFT) + cx, Q10_SHIFT));
    *sy = static_cast<int32_t>(round_shift64(round_shift64(y * r.co - x * r.si, Q10_SHIFT) + cy, Q10_SHIFT));
}

namespace {

/* The grid takes the smallest cells of which it needs at most this many
 * more than keypoints; keypoints spread beyond the largest cells are not
 * indexed. */
constexpr int64_t GRID_SPARE_CELLS = 64;
constexpr int32_t GRID_SHIFT_LARGEST = 12;

/* The largest r with r × r <= v, for v >= 0. */
int64_t isqrt(int64_t v) {
    int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

bool indexed(const keypoint* kp, bool live_only) { return !live_only || keypoint_live(kp); }

/* The cell of a place on the grid, or -1 off the grid. */
int64_t cell_of(const keypoint_grid* grid, int64_t x, int64_t y) {
    if (x < grid->first_x || y < grid->first_y) return -1;
    const int64_t column = (x - grid->first_x) >> grid->cell_shift;
    const int64_t row = (y - grid->first_y) >> grid->cell_shift;
    if (column >= grid->columns || row >= grid->rows) return -1;
    return row * grid->columns + column;
}

/* The lexicographic choice of nearest_keypoint: the smallest distance, then
 * the smallest angle difference, then the later keypoint. Visiting order
 * does not matter. */
struct nearest_choice {
    int64_t distance;
    int32_t angle;
    int32_t index;

    void consider(const feature_record* feature, int32_t i, const keypoint* kp) {
        const keypoint* c = feature->keypoints[i];
        if (!keypoint_live(c)) return;
        const int64_t ex = int64_t{c->x} - kp->x;
        const int64_t ey = int64_t{c->y} - kp->y;
        const int64_t e = ey * ey + ex * ex;
        if (e > distance) return;
        const int32_t g = circular_angle_difference(c->angle, kp->angle);
        if (e == distance && (g > angle || (g == angle && i < index))) return;
        distance = e;
        angle = g;
        index = i;
    }

    /* The keypoint chosen (none: null), its squared distance to the out
     * value (the radius when none was found). */
    keypoint* answer(const feature_record* feature, int32_t* distance_out) const {
        if (distance_out != nullptr) *distance_out = static_cast<int32_t>(distance);
        return index < 0 ? nullptr : feature->keypoints[index];
    }
};

/* The cell column or row of a coordinate, taken downwards (so that places
 * before the grid fall before its first cell). */
inline int64_t cell_index(int64_t v, int32_t first, int32_t shift) {
    const int64_t offset = v - first;
    return offset >= 0 ? offset >> shift : -((-offset + (int64_t{1} << shift) - 1) >> shift);
}

/* The cells overlapping a box (keypoint_grid_box_of), and the places of one
 * row of cells of a box (keypoint_grid_row_span): inline here so that the
 * nearest-keypoint search, which asks for them at every keypoint, has them
 * in its own loop. */
inline keypoint_grid_box box_of(const keypoint_grid* grid, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const int64_t first_column = std::max<int64_t>(cell_index(x0, grid->first_x, grid->cell_shift), 0);
    const int64_t last_column = std::min<int64_t>(cell_index(x1, grid->first_x, grid->cell_shift), grid->columns - 1);
    const int64_t first_row = std::max<int64_t>(cell_index(y0, grid->first_y, grid->cell_shift), 0);
    const int64_t last_row = std::min<int64_t>(cell_index(y1, grid->first_y, grid->cell_shift), grid->rows - 1);
    if (first_column > last_column || first_row > last_row) return {0, -1, 0, -1};
    return {static_cast<int32_t>(first_row), static_cast<int32_t>(last_row), static_cast<int32_t>(first_column),
            static_cast<int32_t>(last_column)};
}

inline keypoint_grid_span row_span(const keypoint_grid* grid, const keypoint_grid_box& box, int32_t row) {
    const int32_t first = row * grid->columns + box.first_column;
    const int32_t last = row * grid->columns + box.last_column;
    return {grid->cell_start[first], grid->cell_start[last + 1]};
}

void swap_places(keypoint_grid* grid, int32_t a, int32_t b) {
    const int32_t ia = grid->order[a];
    const int32_t ib = grid->order[b];
    grid->order[a] = ib;
    grid->order[b] = ia;
    grid->place[ib] = a;
    grid->place[ia] = b;
}

}  // namespace

uint32_t keypoint_grid_plan(keypoint_grid* grid, const feature_record* feature, bool live_only) {
    *grid = keypoint_grid{feature, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, live_only};
    int64_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    for (int32_t i = 0; i < feature->count; ++i) {
        const keypoint* kp = feature->keypoints[i];
        if (!indexed(kp, live_only)) continue;
        if (x1 < x0) {
            x0 = x1 = kp->x;
            y0 = y1 = kp->y;
        }
        x0 = kp->x < x0 ? kp->x : x0;
        x1 = kp->x > x1 ? kp->x : x1;
        y0 = kp->y < y0 ? kp->y : y0;
        y1 = kp->y > y1 ? kp->y : y1;
    }
    if (x1 < x0) return 0;
    const int64_t most_cells = feature->count + GRID_SPARE_CELLS;
    for (int32_t shift = 0; shift <= GRID_SHIFT_LARGEST; ++shift) {
        const int64_t columns = ((x1 - x0) >> shift) + 1;
        const int64_t rows = ((y1 - y0) >> shift) + 1;
        if (columns > most_cells || rows > most_cells || columns * rows > most_cells) continue;
        grid->first_x = static_cast<int32_t>(x0);
        grid->first_y = static_cast<int32_t>(y0);
        grid->cell_shift = shift;
        grid->columns = static_cast<int32_t>(columns);
        grid->rows = static_cast<int32_t>(rows);
        return 2 * static_cast<uint32_t>(feature->count) + static_cast<uint32_t>(columns * rows) + 1;
    }
    return 0;
}

void keypoint_grid_build(keypoint_grid* grid, int32_t* room) {
    if (room == nullptr || grid->rows == 0) {
        grid->rows = 0;
        return;
    }
    const feature_record* feature = grid->feature;
    const int32_t n = feature->count;
    const int32_t cells = grid->columns * grid->rows;
    grid->order = room;
    grid->place = room + n;
    grid->cell_start = room + 2 * n;
    /* A counting sort by cell, each cell in index order; place holds each
     * keypoint's cell until it holds its place. */
    int32_t* start = grid->cell_start;
    for (int32_t c = 0; c <= cells; ++c) start[c] = 0;
    for (int32_t i = 0; i < n; ++i) {
        const keypoint* kp = feature->keypoints[i];
        grid->place[i] = indexed(kp, grid->live_only) ? static_cast<int32_t>(cell_of(grid, kp->x, kp->y)) : -1;
        if (grid->place[i] >= 0) ++start[grid->place[i] + 1];
    }
    for (int32_t c = 0; c < cells; ++c) start[c + 1] += start[c];
    for (int32_t i = 0; i < n; ++i) {
        if (grid->place[i] < 0) continue;
        /* start[c] runs ahead while cell c fills, and ends where cell c + 1
         * begins; shifted back below. */
        const int32_t at = start[grid->place[i]]++;
        grid->order[at] = i;
        grid->place[i] = at;
    }
    for (int32_t c = cells; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
}

keypoint_grid_box keypoint_grid_box_of(const keypoint_grid* grid, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return box_of(grid, x0, y0, x1, y1);
}

keypoint_grid_span keypoint_grid_row_span(const keypoint_grid* grid, const keypoint_grid_box& box, int32_t row) {
    return row_span(grid, box, row);
}

void keypoint_grid_move(keypoint_grid* grid, int32_t index, int32_t old_x, int32_t old_y) {
    if (grid->rows == 0 || grid->place[index] < 0) return;
    const keypoint* kp = grid->feature->keypoints[index];
    const int64_t from = cell_of(grid, old_x, old_y);
    const int64_t to = cell_of(grid, kp->x, kp->y);
    if (from < 0 || to < 0) {
        grid->rows = 0; /* off the grid: search every keypoint from now on */
        return;
    }
    /* Across each cell boundary on the way, the keypoint trades places with
     * the boundary's neighbour and the boundary moves past it. */
    int32_t* start = grid->cell_start;
    for (int64_t c = from; c < to; ++c) {
        swap_places(grid, grid->place[index], start[c + 1] - 1);
        --start[c + 1];
    }
    for (int64_t c = from; c > to; --c) {
        swap_places(grid, grid->place[index], start[c]);
        ++start[c];
    }
}

keypoint* nearest_keypoint_in_grid(const keypoint_grid* grid, const keypoint* kp, int32_t radius_squared,
                                   int32_t* distance_out) {
    /* A negative radius finds nothing either way. */
    if (grid->rows == 0 || radius_squared < 0) return nearest_keypoint(grid->feature, kp, radius_squared, distance_out);
    nearest_choice best{radius_squared, DEGREES, -1};
    const int64_t reach = isqrt(radius_squared);
    const keypoint_grid_box box =
        box_of(grid, int64_t{kp->x} - reach, int64_t{kp->y} - reach, int64_t{kp->x} + reach, int64_t{kp->y} + reach);
    for (int32_t row = box.first_row; row <= box.last_row; ++row) {
        const keypoint_grid_span span = row_span(grid, box, row);
        for (int32_t at = span.begin; at < span.end; ++at) best.consider(grid->feature, grid->order[at], kp);
    }
    return best.answer(grid->feature, distance_out);
}

keypoint* nearest_keypoint(const feature_record* feature, const keypoint* kp, int32_t radius_squared,
                           int32_t* distance_out) {
    nearest_choice best{radius_squared, DEGREES, -1};
    for (int32_t i = 0; i < feature->count; ++i) best.consider(feature, i, kp);
    return best.answer(feature, distance_out);
}
