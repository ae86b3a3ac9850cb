/*
 * The block-quality pipeline: smoothing, local contrast normalisation, the
 * block orientation and coherence field and the vote that marks incoherent
 * blocks, with the counts of finger-covered corner and border blocks.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/exact_division.h"
#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/wiped_heap.h"

namespace {

/* Block moments are averaged over a 3 × 3 block neighbourhood of
 * 9 · 16 · 16 = 2304 pixels, rounded. */
constexpr int64_t MOMENT_PIXELS = 2304;
constexpr int64_t MOMENT_ROUND = MOMENT_PIXELS / 2;
/* Moment scaling before the coherence: / 36, then / 4 toward -∞. */
constexpr int64_t COHERENCE_SCALE = 36;
constexpr int64_t COHERENCE_FLOOR_DIVISOR = 4;
/* 255², the coherence's full scale. */
constexpr int64_t COHERENCE_FULL_SQUARED = 65025;
constexpr uint8_t COHERENCE_FULL = 255;
/* Orientations within a few degrees of horizontal. */
constexpr uint8_t HORIZONTAL_LOW = 3;
constexpr uint8_t HORIZONTAL_HIGH = 117;

int64_t floor_div(int64_t value, int64_t divisor) {
    const int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

/* The row pointers and the rows of a row-pointer image, in bytes. */
size_t bytes_2d(int32_t width, int32_t height) {
    return sizeof(uint8_t*) * static_cast<size_t>(height) + static_cast<size_t>(width) * height;
}

/* Copies a plain image into a new row-pointer image; null on exhaustion. */
uint8_t** copy_2d(const uint8_t* image, int32_t w, int32_t h) {
    uint8_t** rows = alloc_2d(w, h);
    if (rows != nullptr) std::memcpy(rows[0], image, static_cast<size_t>(w) * h);
    return rows;
}

/* The eight edge blocks of the cover counts: pixel position (row, column)
 * of the block's top-left corner, and its block in the coherence map. */
struct edge_block {
    int32_t row;
    int32_t column;
    int32_t map_row;
    int32_t map_column;
};
constexpr int32_t EDGE_CORNERS = 4;
constexpr int32_t EDGE_BLOCKS = 8;
/* The finger threshold of the edge blocks lies this fraction of the class
 * distance below the upper class mean (and never below BLANK_IMAGE_MEAN). */
constexpr int32_t EDGE_THRESHOLD_FRACTION = 8;

void edge_blocks(int32_t w, int32_t h, int32_t bw, int32_t bh, edge_block out[EDGE_BLOCKS]) {
    const int32_t k = (bw - 4) / 3;
    const int32_t bottom = h - (BLOCK_SIZE + 1);
    const int32_t right = w - (BLOCK_SIZE + 1);
    const int32_t inner_left = BLOCK_SIZE * k + (BLOCK_SIZE - 1);
    const int32_t inner_right = w - BLOCK_SIZE * k - (2 * BLOCK_SIZE + 1);
    const edge_block blocks[EDGE_BLOCKS] = {
        {0, 0, 0, 0},                                  /* top left */
        {0, right, 0, bw - 1},                         /* top right */
        {bottom, right, bh - 1, bw - 1},               /* bottom right */
        {bottom, 0, bh - 1, 0},                        /* bottom left */
        {0, inner_left, 0, k + 1},                     /* top inner left */
        {0, inner_right, 0, bw - k - 2},               /* top inner right */
        {bottom, inner_right, bh - 1, bw - k - 2},     /* bottom inner right */
        {bottom, inner_left, bh - 1, k + 1},           /* bottom inner left */
    };
    std::memcpy(out, blocks, sizeof blocks);
}

struct edge_counts {
    bool measured = false;
    int32_t means[EDGE_BLOCKS] = {};
    bool counted[EDGE_BLOCKS] = {};
};

/* Step 3 of the pipeline: which edge blocks are darker than the finger
 * threshold of the percentile-shifted image. */
bool measure_edges(const uint8_t* image, int32_t w, int32_t h, int32_t bw, int32_t bh,
                   edge_counts* counts) {
    uint8_t** s = copy_2d(image, w, h);
    if (s == nullptr) return false;
    shift_upper_to_percentile(s[0], static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              PERCENTILE_FRACTION);
    uint8_t upper = 0;
    const int32_t t =
        otsu_class_means(s[0], static_cast<uint32_t>(w), static_cast<uint32_t>(h), &upper, nullptr);
    const int32_t u = upper;
    const int32_t blank = static_cast<int32_t>(BLANK_IMAGE_MEAN);
    const int32_t candidate = u - (u - t) / EDGE_THRESHOLD_FRACTION;
    const int32_t threshold = candidate > blank ? candidate : blank;
    if (w > BLOCK_SIZE && h > BLOCK_SIZE) {
        edge_block blocks[EDGE_BLOCKS];
        edge_blocks(w, h, bw, bh, blocks);
        const int32_t measured = bw >= 4 ? EDGE_BLOCKS : EDGE_CORNERS;
        for (int32_t i = 0; i < measured; ++i) {
            counts->means[i] = block_mean(s[blocks[i].row] + blocks[i].column, w, BLOCK_SIZE);
            counts->counted[i] = counts->means[i] < threshold;
        }
        counts->measured = true;
    }
    free_2d(s, w, h);
    return true;
}

/* Step 10: a counted block that is at least as bright as the whole image
 * and incoherent is no finger after all. */
void correct_edges(int32_t w, int32_t h, int32_t bw, int32_t bh, uint32_t image_mean,
                   uint8_t** coherence, edge_counts* counts) {
    edge_block blocks[EDGE_BLOCKS];
    edge_blocks(w, h, bw, bh, blocks);
    for (int32_t i = 0; i < EDGE_BLOCKS; ++i) {
        if (!counts->counted[i]) continue;
        if (counts->means[i] >= static_cast<int32_t>(image_mean) &&
            coherence[blocks[i].map_row][blocks[i].map_column] < COHERENCE_THRESHOLD) {
            counts->counted[i] = false;
        }
    }
}

int32_t count_edges(const edge_counts& counts, int32_t blocks) {
    int32_t n = 0;
    for (int32_t i = 0; i < blocks; ++i) n += counts.counted[i] ? 1 : 0;
    return n;
}

int32_t quality_pipeline(uint8_t* image, int32_t w, int32_t h, int32_t* corner, int32_t* cover,
                         int32_t output_mode, bool with_cover) {
    const int32_t bw = w / BLOCK_SIZE;
    const int32_t bh = h / BLOCK_SIZE;
    const int32_t blocks = bw * bh;
    if (with_cover) {
        if (corner != nullptr) *corner = 0;
        if (cover != nullptr) *cover = 0;
    }
    /* Not one whole block (or a negative size): nothing to measure. */
    if (bw <= 0 || bh <= 0) return 0;

    const uint32_t mean = region_mean(image, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                      static_cast<uint32_t>(w));
    if (mean >= BLANK_IMAGE_MEAN) return 0;

    edge_counts edges;
    const bool want_edges = with_cover && (corner != nullptr || cover != nullptr);
    if (want_edges && !measure_edges(image, w, h, bw, bh, &edges)) return 0;

    uint8_t** a = copy_2d(image, w, h);
    uint8_t** m = alloc_2d(w, h);
    uint8_t** orientation = alloc_2d(bw, bh);
    uint8_t** coherence = alloc_2d(bw, bh);
    int32_t result = 0;
    if (a != nullptr && m != nullptr && orientation != nullptr && coherence != nullptr) {
        box_mean_3x3(w, h, a);
        std::memcpy(m[0], a[0], static_cast<size_t>(w) * h);
        box_mean(w, h, m, BOX_MEAN_RADIUS);
        local_normalize(w, h, a, m, NORMALIZE_RADIUS);
        box_mean_3x3(w, h, m);
        block_orientation_field(w, h, m, bw, bh, orientation, coherence, ENERGY_THRESHOLD);

        int32_t horizontal = 0;
        for (int32_t i = 0; i < blocks; ++i) {
            const uint8_t o = orientation[0][i];
            if (o <= HORIZONTAL_LOW || o >= HORIZONTAL_HIGH) ++horizontal;
        }
        const int32_t bad = vote_blocks(bw, bh, orientation, coherence, COHERENCE_THRESHOLD);
        if (output_mode == BLOCK_OUTPUT_COHERENCE) {
            std::memcpy(image, coherence[0], static_cast<size_t>(blocks));
        }

        if (want_edges && edges.measured) {
            correct_edges(w, h, bw, bh, mean, coherence, &edges);
            if (corner != nullptr) *corner = count_edges(edges, EDGE_CORNERS);
            if (cover != nullptr && bw >= 4) *cover = count_edges(edges, EDGE_BLOCKS);
        }
        result = BLOCK_QUALITY_FULL - (bad * BLOCK_QUALITY_FULL) / blocks;
        if (with_cover && horizontal >= (2 * blocks) / 3) result = 0;
    }
    free_2d(a, w, h);
    free_2d(m, w, h);
    free_2d(orientation, bw, bh);
    free_2d(coherence, bw, bh);
    return result;
}

}  // namespace

uint8_t** alloc_2d(int32_t width, int32_t height) {
    if (width < 0 || height < 0) return nullptr;
    const size_t pointers = sizeof(uint8_t*) * static_cast<size_t>(height);
    void* block = malloc(bytes_2d(width, height));
    if (block == nullptr) return nullptr;
    uint8_t** rows = static_cast<uint8_t**>(block);
    uint8_t* data = static_cast<uint8_t*>(block) + pointers;
    for (int32_t i = 0; i < height; ++i) rows[i] = data + static_cast<size_t>(i) * width;
    return rows;
}

void free_2d(uint8_t** rows, int32_t width, int32_t height) { free_wiped(rows, bytes_2d(width, height)); }

int32_t block_mean(const uint8_t* first, int32_t stride, int32_t n) {
    if (n < 1) return 0;
    /* 64 bits: the sum of a block wider than 2900 pixels exceeds 32. */
    int64_t sum = 0;
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t c = 0; c < n; ++c) sum += first[static_cast<ptrdiff_t>(r) * stride + c];
    }
    return static_cast<int32_t>(sum / (int64_t{n} * n));
}

namespace {

/* Windows up to this many pixels a side divide through the reciprocal
 * table: first the window's sum by its row count, then by its column count
 * (⌊⌊s / a⌋ / b⌋ = ⌊s / (a · b)⌋). Both steps are exact: the sum is at most
 * 255 · a · b. */
constexpr int64_t TABLE_WINDOW_SIDE = RECIPROCAL_TABLE_LAST;
static_assert(reciprocal_exact(255ull * TABLE_WINDOW_SIDE * TABLE_WINDOW_SIDE, TABLE_WINDOW_SIDE),
              "window sum over its rows");
static_assert(reciprocal_exact(255ull * TABLE_WINDOW_SIDE, TABLE_WINDOW_SIDE), "row mean over its columns");

uint8_t window_mean(uint32_t sum, uint32_t rows, uint32_t columns, bool by_table) {
    if (!by_table) return static_cast<uint8_t>(sum / (rows * columns));
    return static_cast<uint8_t>(
        divide_by_reciprocal(divide_by_reciprocal(sum, RECIPROCALS.of[rows]), RECIPROCALS.of[columns]));
}

}  // namespace

void box_mean(int32_t w, int32_t h, uint8_t** image, int32_t r) {
    if (w <= 0 || h <= 0 || r < 0) return;
    /* A window reaching past the image on every side is the whole image,
     * whatever the radius. */
    const int32_t longest = w > h ? w : h;
    if (r > longest) r = longest;
    const int32_t side = 2 * r + 1;
    const int32_t ring_rows = side < h ? side : h;
    const bool by_table = (side < w ? side : w) <= TABLE_WINDOW_SIDE && ring_rows <= TABLE_WINDOW_SIDE;
    /* One block: a sum per column over the window's rows, with r empty
     * columns on each side so that the running sum over the window's columns
     * needs no test at the edges (column x at x + r); the number of columns
     * inside each column's window; and input copies of the rows the window
     * still needs. */
    const size_t sum_count = static_cast<size_t>(w) + 2 * static_cast<size_t>(r) + 1;
    const size_t block_size =
        sizeof(uint32_t) * (sum_count + static_cast<size_t>(w)) + static_cast<size_t>(ring_rows) * w;
    void* block = calloc(1, block_size);
    if (block == nullptr) return;
    uint32_t* padded_sum = static_cast<uint32_t*>(block);
    uint32_t* column_sum = padded_sum + r;
    uint32_t* window_columns = padded_sum + sum_count;
    uint8_t* ring = reinterpret_cast<uint8_t*>(window_columns + w);
    for (int32_t x = 0; x < w; ++x) {
        const int32_t left = x - r > 0 ? x - r : 0;
        const int32_t right = x + r < w - 1 ? x + r : w - 1;
        window_columns[x] = static_cast<uint32_t>(right - left + 1);
    }
    auto slot_of = [&](int32_t row) { return ring + static_cast<size_t>(row % ring_rows) * w; };
    auto enter = [&](int32_t row) {
        uint8_t* slot = slot_of(row);
        std::memcpy(slot, image[row], static_cast<size_t>(w));
        for (int32_t x = 0; x < w; ++x) column_sum[x] += slot[x];
    };
    for (int32_t row = 0; row <= r && row < h; ++row) enter(row);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t top = y - r > 0 ? y - r : 0;
        const int32_t bottom = y + r < h - 1 ? y + r : h - 1;
        const uint32_t rows = static_cast<uint32_t>(bottom - top + 1);
        uint8_t* out = image[y];
        /* The first window: the empty columns on its left add nothing. */
        uint32_t run = 0;
        for (int32_t x = 0; x <= r; ++x) run += column_sum[x];
        for (int32_t x = 0; x < w; ++x) {
            out[x] = window_mean(run, rows, window_columns[x], by_table);
            run += padded_sum[x + side];
            run -= padded_sum[x];
        }
        /* Row y is written; the rows the next window needs are read from the
         * ring (those above) or still unwritten in the image (the new one).
         * A row that enters takes the ring slot of the row that leaves. */
        const bool leaving = y - r >= 0;
        const bool entering = y + r + 1 < h;
        if (leaving && entering) {
            uint8_t* slot = slot_of(y - r);
            const uint8_t* in = image[y + r + 1];
            for (int32_t x = 0; x < w; ++x) {
                column_sum[x] += in[x];
                column_sum[x] -= slot[x];
                slot[x] = in[x];
            }
        } else if (leaving) {
            const uint8_t* slot = slot_of(y - r);
            for (int32_t x = 0; x < w; ++x) column_sum[x] -= slot[x];
        } else if (entering) {
            enter(y + r + 1);
        }
    }
    free_wiped(block, block_size);
}

void box_mean_3x3(int32_t w, int32_t h, uint8_t** image) { box_mean(w, h, image, 1); }

/* The stretch (p − lo) · 255 / (hi − lo), p clamped to lo..hi, divides at
 * most 255 · 255 by a range of 1 to 255 levels. */
static_assert(reciprocal_exact(255 * 255, 255), "contrast stretch");

void local_normalize(int32_t w, int32_t h, uint8_t** a, uint8_t** m, int32_t radius) {
    if (w <= 0 || h <= 0) return;
    /* d = |μ - p| per pixel, then its clipped window mean D. */
    uint8_t** d = alloc_2d(w, h);
    if (d == nullptr) return;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = a[y];
        const uint8_t* mu = m[y];
        uint8_t* diff = d[y];
        for (int32_t x = 0; x < w; ++x) diff[x] = static_cast<uint8_t>(mu[x] > p[x] ? mu[x] - p[x] : p[x] - mu[x]);
    }
    box_mean(w, h, d, radius);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* pixels = a[y];
        const uint8_t* spreads = d[y];
        uint8_t* out = m[y];
        for (int32_t x = 0; x < w; ++x) {
            const int32_t p = pixels[x];
            const int32_t mu = out[x];
            const int32_t spread = spreads[x];
            const int32_t lo = mu < spread ? 0 : mu - spread;
            const int32_t hi = mu > 255 - spread ? 255 : mu + spread;
            /* p at or below lo gives 0, at or above hi 255; a range of
             * nothing keeps p. */
            const int32_t clamped = p < lo ? lo : p > hi ? hi : p;
            const uint32_t stretched =
                divide_by_reciprocal(static_cast<uint32_t>((clamped - lo) * 255), RECIPROCALS.of[hi - lo]);
            out[x] = static_cast<uint8_t>(hi == lo ? p : static_cast<int32_t>(stretched));
        }
    }
    free_2d(d, w, h);
}

uint32_t nearest_sqrt(uint32_t v) {
    /* Integer square root, bit by bit, then rounded to the nearer of t and
     * t + 1. */
    uint32_t t = 0;
    for (uint32_t bit = 1u << 15; bit != 0; bit >>= 1) {
        const uint32_t candidate = t | bit;
        if (candidate * candidate <= v) t = candidate;
    }
    if ((t + 1) * (t + 1) - v < v - t * t) ++t;
    return t;
}

int32_t block_orientation_angle(int32_t dx, int32_t dy) { return orientation_angle(dx, dy); }

void block_orientation_field(int32_t w, int32_t h, uint8_t** a, int32_t bw, int32_t bh,
                             uint8_t** orientation, uint8_t** coherence, uint8_t energy) {
    const size_t blocks = static_cast<size_t>(bw) * bh;
    if (blocks == 0) return;
    /* Moments in 64 bits: a 3 × 3 neighbourhood of extreme gradients
     * exceeds 32. */
    int64_t* moments = static_cast<int64_t*>(calloc(blocks * 3, sizeof(int64_t)));
    if (moments == nullptr) {
        std::memset(orientation[0], 0, blocks);
        std::memset(coherence[0], 0, blocks);
        return;
    }
    int64_t* sxx = moments;
    int64_t* syy = moments + blocks;
    int64_t* sxy = moments + 2 * blocks;
    /* The outermost pixel rows and columns carry no gradient. */
    auto first = [](int32_t block) { return BLOCK_SIZE * block > 1 ? BLOCK_SIZE * block : 1; };
    auto last = [](int32_t block, int32_t size) {
        const int32_t end = BLOCK_SIZE * block + BLOCK_SIZE - 1;
        return end < size - 2 ? end : size - 2;
    };
    for (int32_t r = 0; r < bh; ++r) {
        const int32_t y0 = first(r);
        const int32_t y1 = last(r, h);
        for (int32_t c = 0; c < bw; ++c) {
            const int32_t x0 = first(c);
            const int32_t x1 = last(c, w);
            int64_t xx = 0;
            int64_t yy = 0;
            int64_t xy = 0;
            for (int32_t y = y0; y <= y1; ++y) {
                const uint8_t* up = a[y - 1];
                const uint8_t* row = a[y];
                const uint8_t* down = a[y + 1];
                /* Per column from x0 - 1 to x1 + 1: the vertical 1-4-1 sum
                 * (gx is its difference two columns apart) and the vertical
                 * difference (gy is its horizontal 1-4-1 sum). */
                int32_t column[BLOCK_SIZE + 2];
                int32_t rise[BLOCK_SIZE + 2];
                for (int32_t x = x0 - 1; x <= x1 + 1; ++x) {
                    column[x - x0 + 1] = up[x] + 4 * row[x] + down[x];
                    rise[x - x0 + 1] = down[x] - up[x];
                }
                for (int32_t i = 1; i <= x1 - x0 + 1; ++i) {
                    /* Each gradient is within ±6 · 255, its products within
                     * 32 bits. */
                    const int32_t gx = column[i + 1] - column[i - 1];
                    const int32_t gy = rise[i - 1] + 4 * rise[i] + rise[i + 1];
                    xx += gx * gx;
                    yy += gy * gy;
                    xy += gx * gy;
                }
            }
            sxx[r * bw + c] = xx;
            syy[r * bw + c] = yy;
            sxy[r * bw + c] = xy;
        }
    }
    const int64_t energy_floor = int64_t{energy} * energy;
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            int64_t xx = 0;
            int64_t yy = 0;
            int64_t xy = 0;
            for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
                if (rr < 0 || rr >= bh) continue;
                for (int32_t cc = c - 1; cc <= c + 1; ++cc) {
                    if (cc < 0 || cc >= bw) continue;
                    xx += sxx[rr * bw + cc];
                    yy += syy[rr * bw + cc];
                    xy += sxy[rr * bw + cc];
                }
            }
            const int64_t mxx = (xx + MOMENT_ROUND) / MOMENT_PIXELS;
            const int64_t myy = (yy + MOMENT_ROUND) / MOMENT_PIXELS;
            const int64_t mxy = (xy + MOMENT_ROUND) / MOMENT_PIXELS;
            orientation[r][c] = static_cast<uint8_t>(
                block_orientation_angle(static_cast<int32_t>(mxx - myy), static_cast<int32_t>(2 * mxy)));

            const int64_t nxx = floor_div(mxx / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
            const int64_t nyy = floor_div(myy / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
            const int64_t nxy = floor_div(mxy / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
            const int64_t n = (nxx + nyy) * (nxx + nyy) / COHERENCE_FULL_SQUARED;
            uint8_t value = 0;
            if (mxx / COHERENCE_SCALE + myy / COHERENCE_SCALE >= energy_floor && n != 0) {
                const int64_t v = ((nxx - nyy) * (nxx - nyy) + (2 * nxy) * (2 * nxy)) / n;
                if (v >= COHERENCE_FULL_SQUARED) value = COHERENCE_FULL;
                else value = static_cast<uint8_t>(nearest_sqrt(static_cast<uint32_t>(v)));
            }
            coherence[r][c] = value;
        }
    }
    free_wiped(moments, blocks * 3 * sizeof(int64_t));
}

int32_t vote_blocks(int32_t bw, int32_t bh, uint8_t** orientation, uint8_t** coherence,
                    uint8_t threshold) {
    int32_t bad = 0;
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            int32_t n = 0;
            int32_t k = 0;
            for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
                if (rr < 0 || rr >= bh) continue;
                for (int32_t cc = c - 1; cc <= c + 1; ++cc) {
                    if (cc < 0 || cc >= bw) continue;
                    ++n;
                    if (coherence[rr][cc] > threshold) ++k;
                }
            }
            if (k <= n / 2) {
                orientation[r][c] = NO_ORIENTATION;
                ++bad;
            }
        }
    }
    return bad;
}

int32_t block_quality(uint8_t* image, int32_t w, int32_t h, int32_t output_mode) {
    return quality_pipeline(image, w, h, nullptr, nullptr, output_mode, false);
}

int32_t block_quality_with_cover(uint8_t* image, int32_t w, int32_t h, int32_t* corner,
                                 int32_t* cover, int32_t output_mode) {
    return quality_pipeline(image, w, h, corner, cover, output_mode, true);
}
