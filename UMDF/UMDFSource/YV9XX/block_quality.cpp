/*
 * The block-quality pipeline: smoothing, local contrast normalisation, the
 * block orientation and coherence field and the vote that marks incoherent
 * blocks, with the counts of finger-covered corner and border blocks.
 *
 * The work images are planes whose rows are padded to whole lane groups
 * (pixel_lanes.h) with zero padding, so that every row operation runs in
 * vector lanes without a scalar tail. The capture's measurements take
 * their resampled frames stored by columns (the resampler's cheap form):
 * every window operation of the pipeline is symmetric in rows and columns
 * except the gradients, whose x and y swap, so the pipeline runs on that
 * form as it is and turns only the block moments back.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/exact_division.h"
#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "platform/secure_wipe.h"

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
/* Radius of the first smoothing and of the smoothing after the
 * normalisation. */
constexpr int32_t SMOOTH_RADIUS = 1;

int64_t floor_div(int64_t value, int64_t divisor) {
    const int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

/* The row pointers and the rows of a row-pointer image, in bytes. */
size_t bytes_2d(int32_t width, int32_t height) {
    return sizeof(uint8_t*) * static_cast<size_t>(height) + static_cast<size_t>(width) * height;
}

/* ---------------------------------------------------------------------
 * Planes and their work memory.
 */

/* An image of `width` pixels a row and `height` rows, rows `stride` bytes
 * apart; the bytes from width to stride of every row are 0. */
struct plane {
    uint8_t* pixels;
    int32_t width;
    int32_t height;
    int32_t stride;
    uint8_t* row(int32_t y) const { return pixels + static_cast<size_t>(y) * stride; }
};

/* Carves the pieces of one heap block, each aligned to a lane group. */
class carver {
public:
    explicit carver(uint8_t* base) : base_(base) {}
    template <typename T>
    T* take(size_t count) {
        const size_t at = used_;
        used_ += (count * sizeof(T) + LANES - 1) / LANES * LANES;
        return base_ == nullptr ? nullptr : reinterpret_cast<T*>(base_ + at);
    }
    plane take_plane(int32_t width, int32_t height) {
        const int32_t stride = lane_stride(width);
        return {take<uint8_t>(static_cast<size_t>(stride) * height), width, height, stride};
    }
    size_t used() const { return used_; }

private:
    uint8_t* base_;
    size_t used_ = 0;
};

/* Scratch rows of the window operations, for planes up to `stride` bytes a
 * row and `height` rows. */
struct window_scratch {
    uint16_t* box_sums;    /* BOX_PAD + stride + LANES + BOX_PAD, zero padded */
    uint16_t* box_scale;   /* stride */
    uint16_t* box_magic;   /* stride */
    uint16_t* box_triples; /* stride + 3 + LANES: sums of three columns, from -3 */
    int16_t* vertical;     /* stride + 2 */
    int16_t* rise;         /* stride + 2 */
    int16_t* masks;        /* stride: the gradient columns of each block */
};

/* The box filter's windows (3 × 3 and 9 × 9) stay within the lane divisor
 * and their sums within 16 bits; its column sums carry zero columns on each
 * side for the windows and the lane groups that reach past the row. */
constexpr int32_t BOX_PAD = 5;
static_assert((2 * BOX_MEAN_RADIUS + 1) * (2 * BOX_MEAN_RADIUS + 1) <= static_cast<int32_t>(LANE_DIVISOR_LAST),
              "box windows within the lane divisor");
static_assert(BOX_PAD > BOX_MEAN_RADIUS, "room for the widest window");

size_t box_sums_count(int32_t stride) { return static_cast<size_t>(stride) + LANES + 2 * BOX_PAD; }

window_scratch take_scratch(carver& c, int32_t stride) {
    window_scratch s;
    s.box_sums = c.take<uint16_t>(box_sums_count(stride));
    s.box_scale = c.take<uint16_t>(static_cast<size_t>(stride));
    s.box_magic = c.take<uint16_t>(static_cast<size_t>(stride));
    s.box_triples = c.take<uint16_t>(static_cast<size_t>(stride) + 3 + LANES);
    s.vertical = c.take<int16_t>(static_cast<size_t>(stride) + 2);
    s.rise = c.take<int16_t>(static_cast<size_t>(stride) + 2);
    s.masks = c.take<int16_t>(static_cast<size_t>(stride));
    return s;
}

/* The plane of an image's columns: row x of the plane is column x. */
void transpose_into(const plane& p, const uint8_t* image, int32_t image_width) {
    for (int32_t x = 0; x < p.height; ++x) {
        uint8_t* row = p.row(x);
        for (int32_t y = 0; y < p.width; ++y) row[y] = image[static_cast<size_t>(y) * image_width + x];
        std::memset(row + p.width, 0, static_cast<size_t>(p.stride - p.width));
    }
}

/* ---------------------------------------------------------------------
 * Clipped box means: a 16-bit sum per column over the window's rows (the
 * entering row added, the leaving one taken away) and a sum over the
 * window's columns, divided by the clipped pixel count in the lanes.
 */

/* Column sums gaining or losing a row (16 bits for the box means, 16 or 32
 * for the normalisation). */
template <typename Sum>
void add_row(Sum* __restrict sums, const uint8_t* __restrict row, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) sums[x + k] = static_cast<Sum>(sums[x + k] + row[x + k]);
    }
}

template <typename Sum>
void remove_row(Sum* __restrict sums, const uint8_t* __restrict row, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) sums[x + k] = static_cast<Sum>(sums[x + k] - row[x + k]);
    }
}

void slide_row(uint16_t* __restrict sums, const uint8_t* __restrict entering, const uint8_t* __restrict leaving,
               int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            sums[x + k] = static_cast<uint16_t>(sums[x + k] + entering[x + k] - leaving[x + k]);
        }
    }
}

/* One output row of the 3 × 3 means: the column sums (zero outside the
 * image) summed over three columns and divided. */
void box_row(const uint16_t* __restrict sums, const uint16_t* __restrict scale, const uint16_t* __restrict magic,
             uint8_t* __restrict out, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const uint16_t sum = static_cast<uint16_t>(sums[x + k - 1] + sums[x + k] + sums[x + k + 1]);
            out[x + k] = lane_divide(sum, scale[x + k], magic[x + k]);
        }
    }
}

/* The sums of three neighbouring columns, from -3 to stride + 3. */
void triple_sums(const uint16_t* __restrict sums, uint16_t* __restrict triples, int32_t stride) {
    for (int32_t x = -3; x < stride + 3; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            triples[x + k] = static_cast<uint16_t>(sums[x + k - 1] + sums[x + k] + sums[x + k + 1]);
        }
    }
}

/* The nine-column window as three sums of three. */
void box_row_of_triples(const uint16_t* __restrict triples, const uint16_t* __restrict scale,
                        const uint16_t* __restrict magic, uint8_t* __restrict out, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const uint16_t sum = static_cast<uint16_t>(triples[x + k - 3] + triples[x + k] + triples[x + k + 3]);
            out[x + k] = lane_divide(sum, scale[x + k], magic[x + k]);
        }
    }
}

/* One output row of the (2R + 1)² window means. */
template <int32_t R>
void window_row(const window_scratch& s, const uint16_t* sums, uint8_t* out, int32_t stride);

template <>
void window_row<SMOOTH_RADIUS>(const window_scratch& s, const uint16_t* sums, uint8_t* out, int32_t stride) {
    box_row(sums, s.box_scale, s.box_magic, out, stride);
}

template <>
void window_row<BOX_MEAN_RADIUS>(const window_scratch& s, const uint16_t* sums, uint8_t* out, int32_t stride) {
    static_assert(BOX_MEAN_RADIUS == 4, "nine columns as three sums of three");
    triple_sums(sums, s.box_triples + 3, stride);
    box_row_of_triples(s.box_triples + 3, s.box_scale, s.box_magic, out, stride);
}

/* The divisors of one row of windows spanning `rows` rows: the clipped
 * column count of each pixel, and 0 for the padding. Only the r columns at
 * each edge see a clipped window. */
void fill_divisors(uint16_t* __restrict scale, uint16_t* __restrict magic, lane_divisor d, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            scale[x + k] = d.scale;
            magic[x + k] = d.magic;
        }
    }
}

void box_divisors(int32_t width, int32_t stride, int32_t r, int32_t rows, uint16_t* scale, uint16_t* magic) {
    fill_divisors(scale, magic, LANE_DIVISORS.of[rows * (2 * r + 1 < width ? 2 * r + 1 : width)], stride);
    auto clipped = [&](int32_t x) {
        const int32_t left = x - r > 0 ? x - r : 0;
        const int32_t right = x + r < width - 1 ? x + r : width - 1;
        const lane_divisor d = LANE_DIVISORS.of[rows * (right - left + 1)];
        scale[x] = d.scale;
        magic[x] = d.magic;
    };
    for (int32_t x = 0; x < r && x < width; ++x) clipped(x);
    for (int32_t x = width - r > r ? width - r : r; x < width; ++x) clipped(x);
    for (int32_t x = width; x < stride; ++x) {
        scale[x] = LANE_DIVISORS.of[0].scale;
        magic[x] = LANE_DIVISORS.of[0].magic;
    }
}

/* Rows y0..y1 of `out` from the clipped (2R + 1)² means of `in`. */
template <int32_t R>
void box_filter(const plane& in, const plane& out, int32_t y0, int32_t y1, const window_scratch& s) {
    static_assert(R == SMOOTH_RADIUS || R == BOX_MEAN_RADIUS, "box radius");
    const int32_t h = in.height;
    uint16_t* sums = s.box_sums + BOX_PAD;
    std::memset(s.box_sums, 0, sizeof(uint16_t) * box_sums_count(in.stride));
    const int32_t top = y0 - R > 0 ? y0 - R : 0;
    const int32_t bottom = y0 + R < h - 1 ? y0 + R : h - 1;
    for (int32_t y = top; y <= bottom; ++y) add_row(sums, in.row(y), in.stride);
    int32_t divisor_rows = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        if (y > y0) {
            const int32_t entering = y + R;
            const int32_t leaving = y - R - 1;
            if (entering < h && leaving >= 0) slide_row(sums, in.row(entering), in.row(leaving), in.stride);
            else if (entering < h) add_row(sums, in.row(entering), in.stride);
            else if (leaving >= 0) remove_row(sums, in.row(leaving), in.stride);
        }
        const int32_t first = y - R > 0 ? y - R : 0;
        const int32_t last = y + R < h - 1 ? y + R : h - 1;
        if (last - first + 1 != divisor_rows) {
            divisor_rows = last - first + 1;
            box_divisors(in.width, in.stride, R, divisor_rows, s.box_scale, s.box_magic);
        }
        window_row<R>(s, sums, out.row(y), in.stride);
    }
}

/* ---------------------------------------------------------------------
 * Local contrast normalisation: each pixel p of the smoothed image a is
 * stretched between μ ∓ D, μ its value in the mean image m and D the
 * clipped window mean of d = |μ - p|.
 */

/* (255 · t) / r for a range r of 1..255 and t of 0..r, at r · 256 + t: the
 * stretch's division, looked up. Row 0 (no range) holds each level t
 * itself. */
struct stretch_table {
    uint8_t of[256 * 256];
};

constexpr stretch_table make_stretch_table() {
    stretch_table table = {};
    for (uint32_t t = 0; t < 256; ++t) table.of[t] = static_cast<uint8_t>(t);
    for (uint32_t r = 1; r < 256; ++r) {
        for (uint32_t t = 0; t <= r; ++t) table.of[r * 256 + t] = static_cast<uint8_t>((255 * t) / r);
    }
    return table;
}

inline constexpr stretch_table STRETCH = make_stretch_table();

/* Windows up to this many pixels a side divide through the reciprocal
 * table: first the window's sum by its row count, then by its column count
 * (⌊⌊s / a⌋ / b⌋ = ⌊s / (a · b)⌋). Both steps are exact: the sum is at most
 * 255 · a · b. */
constexpr int64_t TABLE_WINDOW_SIDE = RECIPROCAL_TABLE_LAST;
static_assert(reciprocal_exact(255ull * TABLE_WINDOW_SIDE * TABLE_WINDOW_SIDE, TABLE_WINDOW_SIDE),
              "window sum over its rows");
static_assert(reciprocal_exact(255ull * TABLE_WINDOW_SIDE, TABLE_WINDOW_SIDE), "row mean over its columns");

uint8_t window_mean(uint32_t sum, uint32_t rows, uint32_t columns) {
    if (rows > TABLE_WINDOW_SIDE || columns > TABLE_WINDOW_SIDE) return static_cast<uint8_t>(sum / (rows * columns));
    return static_cast<uint8_t>(
        divide_by_reciprocal(divide_by_reciprocal(sum, RECIPROCALS.of[rows]), RECIPROCALS.of[columns]));
}

void absolute_difference(const uint8_t* __restrict a, const uint8_t* __restrict m, uint8_t* __restrict d,
                         int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            d[x + k] = static_cast<uint8_t>(a[x + k] > m[x + k] ? a[x + k] - m[x + k] : m[x + k] - a[x + k]);
        }
    }
}

/* The normalisation's column sums of d over up to `rows` rows: 16 bits
 * while 255 · rows fits them, else 32. */
template <typename Sum>
uint32_t total_of(const Sum* __restrict sums, int32_t stride) {
    uint32_t total = 0;
    for (int32_t x = 0; x < stride; x += LANES) {
        uint32_t part = 0;
        for (int32_t k = 0; k < LANES; ++k) part += sums[x + k];
        total += part;
    }
    return total;
}

/* The work rows of the normalisation for planes of `width` pixels a row and
 * a radius r (at most the longer side): the column sums of d over the
 * window's rows, with r + 1 zero columns on each side so that the running
 * sum along a row needs no test at the ends; the reciprocal of each pixel's
 * column count; the current row of D; and a row of output. */
struct spread_scratch {
    uint8_t* padded_sums;
    bool narrow; /* 16-bit sums */
    uint64_t* column_reciprocals;
    uint8_t* spread;
    uint8_t* stretched;
    int32_t r;
    size_t sums_size;
    template <typename Sum>
    Sum* sums() const {
        return reinterpret_cast<Sum*>(padded_sums) + r + 1;
    }
};

/* Radii past the image see the whole image. */
int32_t spread_radius(int32_t r, int32_t width, int32_t height) {
    const int32_t longest = width > height ? width : height;
    return r < 0 ? 0 : r > longest ? longest : r;
}

spread_scratch take_spread_scratch(carver& c, int32_t width, int32_t height, int32_t stride, int32_t r) {
    spread_scratch s;
    s.r = r;
    s.narrow = 255 * static_cast<int64_t>(height) <= UINT16_MAX;
    s.sums_size = (s.narrow ? sizeof(uint16_t) : sizeof(uint32_t)) * (static_cast<size_t>(stride) + 2 * (static_cast<size_t>(r) + 1));
    s.padded_sums = c.take<uint8_t>(s.sums_size);
    s.column_reciprocals = c.take<uint64_t>(static_cast<size_t>(width));
    s.spread = c.take<uint8_t>(static_cast<size_t>(stride));
    s.stretched = c.take<uint8_t>(static_cast<size_t>(stride));
    return s;
}

void start_spread(const spread_scratch& s, int32_t width) {
    std::memset(s.padded_sums, 0, s.sums_size);
    for (int32_t x = 0; x < width; ++x) {
        const int32_t left = x - s.r > 0 ? x - s.r : 0;
        const int32_t right = x + s.r < width - 1 ? x + s.r : width - 1;
        const int32_t columns = right - left + 1;
        s.column_reciprocals[x] = columns <= TABLE_WINDOW_SIDE ? RECIPROCALS.of[columns] : 0;
    }
}

/* The sliding windows along a row of D: `window` holds the sum of pixel
 * x's window; on the way to x + 1 column x + r + 1 enters and column x − r
 * leaves (zeros past the ends). Up to x = r − 1 nothing leaves, from
 * x = width − 1 − r nothing enters. D divides through the reciprocals:
 * every window here spans at most 256 rows and columns. */
template <typename Sum>
struct spread_slider {
    const Sum* sums;
    const uint64_t* column_reciprocals;
    uint64_t row_reciprocal;
    int32_t r;
    uint8_t* spread;
    uint32_t window;

    uint8_t mean(int32_t x) const {
        return static_cast<uint8_t>(
            divide_by_reciprocal(divide_by_reciprocal(window, row_reciprocal), column_reciprocals[x]));
    }
    void entering(int32_t first, int32_t last) {
        for (int32_t x = first; x <= last; ++x) {
            spread[x] = mean(x);
            window += sums[x + 1 + r];
        }
    }
    void both(int32_t first, int32_t last) {
        for (int32_t x = first; x <= last; ++x) {
            spread[x] = mean(x);
            window += sums[x + 1 + r];
            window -= sums[x - r];
        }
    }
    void leaving(int32_t first, int32_t last) {
        for (int32_t x = first; x <= last; ++x) {
            spread[x] = mean(x);
            window -= sums[x - r];
        }
    }
};

/* One row of D from the column sums over the window's `rows` rows. */
template <typename Sum>
void spread_row(const spread_scratch& s, int32_t width, int32_t stride, uint32_t rows) {
    const int32_t r = s.r;
    const Sum* sums = s.sums<Sum>();
    uint8_t* spread = s.spread;
    const uint32_t total = total_of(sums, stride);
    /* The window of x = 0 holds columns 0..r: the total less the rest. */
    uint32_t window = total;
    for (int32_t c = r + 1; c < width; ++c) window -= sums[c];
    /* Windows clipped on the left up to r, on the right from width − 1 − r. */
    const int32_t left_last = r < width - 1 ? r : width - 1;
    const int32_t right_first = width - 1 - r > 0 ? width - 1 - r : 0;
    if (rows > TABLE_WINDOW_SIDE || width > TABLE_WINDOW_SIDE) {
        for (int32_t x = 0; x < width; ++x) {
            const int32_t left = x - r > 0 ? x - r : 0;
            const int32_t right = x + r < width - 1 ? x + r : width - 1;
            spread[x] = window_mean(window, rows, static_cast<uint32_t>(right - left + 1));
            window += sums[x + 1 + r];
            window -= sums[x - r];
        }
    } else {
        spread_slider<Sum> slide = {sums, s.column_reciprocals, RECIPROCALS.of[rows], r, spread, window};
        if (right_first <= left_last) {
            /* The windows from right_first to left_last span every column:
             * one value. */
            slide.entering(0, right_first - 1);
            spread[right_first] = slide.mean(right_first);
            std::memset(spread + right_first + 1, spread[right_first], static_cast<size_t>(left_last - right_first));
            slide.window = total - sums[left_last - r];
            slide.leaving(left_last + 1, width - 1);
        } else {
            /* Column 0 leaves on the way from r to r + 1. */
            slide.entering(0, r - 1);
            slide.both(r, right_first - 1);
            slide.leaving(right_first, width - 1);
        }
    }
    std::memset(spread + width, 0, static_cast<size_t>(stride - width));
}

/* One row of the stretch. The lanes clamp in bytes and lay each pixel's
 * offset t and range r side by side, which read as 16 bits (little-endian)
 * is the table index t + 256 · r; the division is a table look-up per
 * pixel. A window without spread (D = 0, so hi = lo and r = 0) keeps p: its
 * t is p itself, in the table's first row, which holds every level
 * unchanged. Kept out of line: inlined into its caller's loop, the compiler
 * no longer vectorises the clamping. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index bytes read as 16 bits");

__attribute__((noinline)) void stretch_row(const uint8_t* __restrict p, const uint8_t* __restrict mu,
                                           const uint8_t* __restrict spread, uint8_t* __restrict out, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        uint8_t pairs[2 * LANES];
        for (int32_t k = 0; k < LANES; ++k) {
            const uint8_t d = spread[x + k];
            const uint8_t pixel = p[x + k];
            const uint8_t mean = mu[x + k];
            /* lo = μ − D or 0, hi = μ + D or 255, without leaving 8 bits. */
            const uint8_t lo = static_cast<uint8_t>((mean > d ? mean : d) - d);
            const uint8_t hi = static_cast<uint8_t>((mean < 255 - d ? mean : 255 - d) + d);
            const uint8_t clamped = pixel < lo ? lo : pixel > hi ? hi : pixel;
            pairs[2 * k] = d == 0 ? pixel : static_cast<uint8_t>(clamped - lo);
            pairs[2 * k + 1] = static_cast<uint8_t>(hi - lo);
        }
        uint16_t index[LANES];
        std::memcpy(index, pairs, sizeof index);
#pragma GCC unroll 16
        for (int32_t k = 0; k < LANES; ++k) out[x + k] = STRETCH.of[index[k]];
    }
}

/* The column sums of d over a window of rows, moved from one window to the
 * next; `spread` holds the D row of the window `spread_top`..`spread_bottom`. */
struct spread_window {
    int32_t top = 0;
    int32_t bottom = -1;
    int32_t spread_top = 0;
    int32_t spread_bottom = -1;
};

/* Rows y0..y1 (ascending across calls) of the normalised image into `out`
 * (which may be m itself: each row is read before it is written). */
template <typename Sum>
void normalize_rows(const plane& a, const plane& m, const plane& d, const plane& out, int32_t y0, int32_t y1,
                    const spread_scratch& s, spread_window& w) {
    const int32_t h = a.height;
    const int32_t r = s.r;
    Sum* sums = s.sums<Sum>();
    for (int32_t y = y0; y <= y1; ++y) {
        const int32_t top = y - r > 0 ? y - r : 0;
        const int32_t bottom = y + r < h - 1 ? y + r : h - 1;
        if (top > w.bottom || bottom < w.top) {
            std::memset(sums, 0, sizeof(Sum) * static_cast<size_t>(a.stride));
            w.top = top;
            w.bottom = top - 1;
        }
        for (int32_t row = w.top; row < top; ++row) remove_row(sums, d.row(row), a.stride);
        for (int32_t row = w.bottom + 1; row <= bottom; ++row) add_row(sums, d.row(row), a.stride);
        w.top = top;
        w.bottom = bottom;
        if (top != w.spread_top || bottom != w.spread_bottom) {
            spread_row<Sum>(s, a.width, a.stride, static_cast<uint32_t>(bottom - top + 1));
            w.spread_top = top;
            w.spread_bottom = bottom;
        }
        stretch_row(a.row(y), m.row(y), s.spread, s.stretched, a.stride);
        std::memcpy(out.row(y), s.stretched, static_cast<size_t>(a.stride));
    }
}

void normalize_rows(const plane& a, const plane& m, const plane& d, const plane& out, int32_t y0, int32_t y1,
                    const spread_scratch& s, spread_window& w) {
    if (s.narrow) normalize_rows<uint16_t>(a, m, d, out, y0, y1, s, w);
    else normalize_rows<uint32_t>(a, m, d, out, y0, y1, s, w);
}

/* ---------------------------------------------------------------------
 * Block moments of the gradients.
 */

/* The moments of a block grid, each block's Sxx, Syy and Sxy. */
struct moment_grid {
    int32_t bw;
    int32_t bh;
    int64_t* xx;
    int64_t* yy;
    int64_t* xy;
};

/* Per column of row y: the vertical 1-4-1 sum (gx is its difference two
 * columns apart) and the vertical difference (gy is its horizontal 1-4-1
 * sum), at index x + 1. */
void gradient_columns(const uint8_t* __restrict up, const uint8_t* __restrict row, const uint8_t* __restrict down,
                      int16_t* __restrict vertical, int16_t* __restrict rise, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            vertical[x + k + 1] = static_cast<int16_t>(up[x + k] + 4 * row[x + k] + down[x + k]);
            rise[x + k + 1] = static_cast<int16_t>(down[x + k] - up[x + k]);
        }
    }
}

struct moments {
    int32_t xx;
    int32_t yy;
    int32_t xy;
};

/* The moments of one row of a block: 16 columns from `vertical` and `rise`
 * (pointing at the block's first column), lanes outside the block's
 * gradient columns masked. Each gradient is within ±6 · 255, so each sum
 * of 16 products is well within 32 bits. */
moments block_row_moments(const int16_t* __restrict vertical, const int16_t* __restrict rise,
                          const int16_t* __restrict mask) {
    int32_t xx = 0;
    int32_t yy = 0;
    int32_t xy = 0;
    for (int32_t k = 0; k < LANES; ++k) {
        const int16_t gx = static_cast<int16_t>((vertical[k + 1] - vertical[k - 1]) & mask[k]);
        const int16_t gy = static_cast<int16_t>((rise[k - 1] + 4 * rise[k] + rise[k + 1]) & mask[k]);
        xx += gx * gx;
        yy += gy * gy;
        xy += gx * gy;
    }
    return {xx, yy, xy};
}

/* The block moments of plane a for the blocks marked in `wanted` (a grid of
 * bw × bh blocks of the plane). The outermost pixel rows and columns carry
 * no gradient: rows from max(16r, 1), and a block's last row left out when
 * it is the plane's last row; the same for columns. */
void plane_moments(const plane& a, const bool* wanted, const moment_grid& g, const window_scratch& s) {
    static_assert(BLOCK_SIZE == LANES, "a block row is one lane group");
    for (int32_t c = 0; c < g.bw; ++c) {
        const int32_t x0 = BLOCK_SIZE * c > 1 ? BLOCK_SIZE * c : 1;
        const int32_t x1 = BLOCK_SIZE * c + BLOCK_SIZE - 1 < a.width - 2 ? BLOCK_SIZE * c + BLOCK_SIZE - 1 : a.width - 2;
        for (int32_t k = 0; k < LANES; ++k) {
            const int32_t x = BLOCK_SIZE * c + k;
            s.masks[c * LANES + k] = static_cast<int16_t>(x >= x0 && x <= x1 ? -1 : 0);
        }
    }
    for (int32_t r = 0; r < g.bh; ++r) {
        bool any = false;
        for (int32_t c = 0; c < g.bw; ++c) any = any || wanted[r * g.bw + c];
        if (!any) continue;
        const int32_t y0 = BLOCK_SIZE * r > 1 ? BLOCK_SIZE * r : 1;
        const int32_t y1 = BLOCK_SIZE * r + BLOCK_SIZE - 1 < a.height - 2 ? BLOCK_SIZE * r + BLOCK_SIZE - 1 : a.height - 2;
        int64_t* xx = g.xx + r * g.bw;
        int64_t* yy = g.yy + r * g.bw;
        int64_t* xy = g.xy + r * g.bw;
        for (int32_t c = 0; c < g.bw; ++c) xx[c] = yy[c] = xy[c] = 0;
        s.vertical[0] = s.rise[0] = 0;
        s.vertical[a.stride + 1] = s.rise[a.stride + 1] = 0;
        for (int32_t y = y0; y <= y1; ++y) {
            gradient_columns(a.row(y - 1), a.row(y), a.row(y + 1), s.vertical, s.rise, a.stride);
            for (int32_t c = 0; c < g.bw; ++c) {
                if (!wanted[r * g.bw + c]) continue;
                const int32_t first = BLOCK_SIZE * c + 1;
                const moments m = block_row_moments(s.vertical + first, s.rise + first, s.masks + c * LANES);
                xx[c] += m.xx;
                yy[c] += m.yy;
                xy[c] += m.xy;
            }
        }
    }
}

/* Orientation and coherence of block (r, c) from the moments of its 3 × 3
 * neighbourhood, clipped to the grid. */
void finish_block(const moment_grid& g, int32_t r, int32_t c, uint8_t energy, uint8_t* orientation,
                  uint8_t* coherence) {
    int64_t xx = 0;
    int64_t yy = 0;
    int64_t xy = 0;
    for (int32_t rr = r - 1; rr <= r + 1; ++rr) {
        if (rr < 0 || rr >= g.bh) continue;
        for (int32_t cc = c - 1; cc <= c + 1; ++cc) {
            if (cc < 0 || cc >= g.bw) continue;
            xx += g.xx[rr * g.bw + cc];
            yy += g.yy[rr * g.bw + cc];
            xy += g.xy[rr * g.bw + cc];
        }
    }
    const int64_t mxx = (xx + MOMENT_ROUND) / MOMENT_PIXELS;
    const int64_t myy = (yy + MOMENT_ROUND) / MOMENT_PIXELS;
    const int64_t mxy = (xy + MOMENT_ROUND) / MOMENT_PIXELS;
    *orientation = static_cast<uint8_t>(
        block_orientation_angle(static_cast<int32_t>(mxx - myy), static_cast<int32_t>(2 * mxy)));

    const int64_t nxx = floor_div(mxx / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
    const int64_t nyy = floor_div(myy / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
    const int64_t nxy = floor_div(mxy / COHERENCE_SCALE, COHERENCE_FLOOR_DIVISOR);
    const int64_t n = (nxx + nyy) * (nxx + nyy) / COHERENCE_FULL_SQUARED;
    const int64_t energy_floor = int64_t{energy} * energy;
    uint8_t value = 0;
    if (mxx / COHERENCE_SCALE + myy / COHERENCE_SCALE >= energy_floor && n != 0) {
        const int64_t v = ((nxx - nyy) * (nxx - nyy) + (2 * nxy) * (2 * nxy)) / n;
        if (v >= COHERENCE_FULL_SQUARED) value = COHERENCE_FULL;
        else value = static_cast<uint8_t>(nearest_sqrt(static_cast<uint32_t>(v)));
    }
    *coherence = value;
}

/* The vote: a block is bad when at most half of its 3 × 3 neighbourhood
 * (clipped to the grid) is coherent above the threshold. Only coherences
 * are read, so marking does not change later votes. */
template <typename Coherence, typename Mark>
int32_t vote(int32_t bw, int32_t bh, Coherence coherence, Mark mark_bad, uint8_t threshold) {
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
                    if (coherence(rr, cc) > threshold) ++k;
                }
            }
            if (k <= n / 2) {
                mark_bad(r, c);
                ++bad;
            }
        }
    }
    return bad;
}

/* ---------------------------------------------------------------------
 * The edge-block counts.
 */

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

/* block_mean (n = 16) of the percentile-shifted image S over the 16 × 16
 * pixels from (row, column) of the original image, read from its columns.
 * S is never made: in S a pixel at the percentile level L or above is 255
 * (raised by 255 − L and clamped), the others are unchanged, so each pixel
 * is shifted as it is summed. */
int32_t shifted_block_mean(const plane& columns, int32_t row, int32_t column, uint8_t level) {
    uint32_t sum = 0;
    for (int32_t x = column; x < column + BLOCK_SIZE; ++x) {
        const uint8_t* p = columns.row(x) + row;
        uint32_t part = 0;
        for (int32_t k = 0; k < BLOCK_SIZE; ++k) part += p[k] >= level ? 255u : p[k];
        sum += part;
    }
    return static_cast<int32_t>(sum / (BLOCK_SIZE * BLOCK_SIZE));
}

/* Step 3 of the pipeline: which edge blocks are darker than the finger
 * threshold of the percentile-shifted image S, from the image's histogram:
 * S's histogram is the same with every level from L up moved to 255. */
void measure_edges(const plane& columns, const uint32_t histogram[256], int32_t w, int32_t h, int32_t bw, int32_t bh,
                   edge_counts* counts) {
    const uint32_t count = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    const int32_t level = percentile_level_of(histogram, count, PERCENTILE_FRACTION);
    uint32_t shifted[256];
    std::memcpy(shifted, histogram, sizeof shifted);
    for (int32_t v = level; v < 255; ++v) {
        shifted[255] += shifted[v];
        shifted[v] = 0;
    }
    uint8_t upper = 0;
    const int32_t t = otsu_class_means_of_histogram(shifted, &upper, nullptr);
    const int32_t u = upper;
    const int32_t blank = static_cast<int32_t>(BLANK_IMAGE_MEAN);
    const int32_t candidate = u - (u - t) / EDGE_THRESHOLD_FRACTION;
    const int32_t threshold = candidate > blank ? candidate : blank;
    if (w > BLOCK_SIZE && h > BLOCK_SIZE) {
        edge_block blocks[EDGE_BLOCKS];
        edge_blocks(w, h, bw, bh, blocks);
        const int32_t measured = bw >= 4 ? EDGE_BLOCKS : EDGE_CORNERS;
        for (int32_t i = 0; i < measured; ++i) {
            counts->means[i] = shifted_block_mean(columns, blocks[i].row, blocks[i].column, static_cast<uint8_t>(level));
            counts->counted[i] = counts->means[i] < threshold;
        }
        counts->measured = true;
    }
}

/* Step 10: a counted block that is at least as bright as the whole image
 * and incoherent is no finger after all. */
void correct_edges(int32_t w, int32_t h, int32_t bw, int32_t bh, uint32_t image_mean, const uint8_t* coherence,
                   edge_counts* counts) {
    edge_block blocks[EDGE_BLOCKS];
    edge_blocks(w, h, bw, bh, blocks);
    for (int32_t i = 0; i < EDGE_BLOCKS; ++i) {
        if (!counts->counted[i]) continue;
        if (counts->means[i] >= static_cast<int32_t>(image_mean) &&
            coherence[blocks[i].map_row * bw + blocks[i].map_column] < COHERENCE_THRESHOLD) {
            counts->counted[i] = false;
        }
    }
}

int32_t count_edges(const edge_counts& counts, int32_t blocks) {
    int32_t n = 0;
    for (int32_t i = 0; i < blocks; ++i) n += counts.counted[i] ? 1 : 0;
    return n;
}

/* ---------------------------------------------------------------------
 * The pipeline over an image stored by columns.
 */

/* The pipeline's planes and maps for a w × h image (planes of h pixels a
 * row, w rows), carved from one block. */
struct pipeline_memory {
    plane a;
    plane m;
    window_scratch scratch;
    spread_scratch spread;
    moment_grid plane_grid; /* blocks of the planes (by columns) */
    moment_grid grid;       /* blocks of the image */
    bool* wanted;           /* plane blocks */
    bool* rows;             /* plane rows whose normalised pixels are needed */
    uint8_t* orientation;
    uint8_t* coherence;
};

pipeline_memory carve_pipeline(carver& c, int32_t w, int32_t h) {
    const int32_t bw = w / BLOCK_SIZE;
    const int32_t bh = h / BLOCK_SIZE;
    const size_t blocks = static_cast<size_t>(bw) * bh;
    pipeline_memory p;
    p.a = c.take_plane(h, w);
    p.m = c.take_plane(h, w);
    p.scratch = take_scratch(c, p.a.stride);
    p.spread = take_spread_scratch(c, p.a.width, p.a.height, p.a.stride,
                                   spread_radius(NORMALIZE_RADIUS, p.a.width, p.a.height));
    p.plane_grid = {bh, bw, c.take<int64_t>(blocks), c.take<int64_t>(blocks), c.take<int64_t>(blocks)};
    p.grid = {bw, bh, c.take<int64_t>(blocks), c.take<int64_t>(blocks), c.take<int64_t>(blocks)};
    p.wanted = c.take<bool>(blocks);
    p.rows = c.take<bool>(static_cast<size_t>(w));
    p.orientation = c.take<uint8_t>(blocks);
    p.coherence = c.take<uint8_t>(blocks);
    return p;
}

/* The rows of the normalised plane that the wanted blocks' gradients reach
 * through the smoothing after the normalisation: a gradient row y reads the
 * smoothed rows y ± 1, and those the normalised rows y ± 2. */
void mark_rows(const pipeline_memory& p) {
    const int32_t height = p.a.height;
    std::memset(p.rows, 0, static_cast<size_t>(height));
    for (int32_t r = 0; r < p.plane_grid.bh; ++r) {
        bool any = false;
        for (int32_t c = 0; c < p.plane_grid.bw; ++c) any = any || p.wanted[r * p.plane_grid.bw + c];
        if (!any) continue;
        const int32_t first = BLOCK_SIZE * r - 2;
        const int32_t last = BLOCK_SIZE * r + BLOCK_SIZE + 1;
        for (int32_t y = first > 0 ? first : 0; y <= last && y < height; ++y) p.rows[y] = true;
    }
}

/* The next run of marked rows from `from`; false when none is left. */
bool next_rows(const bool* rows, int32_t height, int32_t from, int32_t* first, int32_t* last) {
    int32_t y = from;
    while (y < height && !rows[y]) ++y;
    if (y == height) return false;
    *first = y;
    while (y < height && rows[y]) ++y;
    *last = y - 1;
    return true;
}

/* Steps 4 to 6 for the wanted blocks: the smoothings, the normalisation and
 * the block moments, turned from the planes' blocks to the image's. The
 * columns plane becomes d on the way. */
void pipeline_moments(const plane& columns, const pipeline_memory& p) {
    const int32_t height = columns.height;
    box_filter<SMOOTH_RADIUS>(columns, p.a, 0, height - 1, p.scratch);
    box_filter<BOX_MEAN_RADIUS>(p.a, p.m, 0, height - 1, p.scratch);
    for (int32_t y = 0; y < height; ++y) absolute_difference(p.a.row(y), p.m.row(y), columns.row(y), columns.stride);
    mark_rows(p);
    start_spread(p.spread, p.a.width);
    spread_window window;
    int32_t first = 0;
    int32_t last = -1;
    while (next_rows(p.rows, height, last + 1, &first, &last)) {
        normalize_rows(p.a, p.m, columns, p.m, first, last, p.spread, window);
    }
    /* The normalised rows replaced m; their smoothing replaces a, which is no
     * longer read. Each run of normalised rows gives its smoothed rows but
     * the outer ones, whose windows reach unnormalised rows (and which no
     * gradient reads). */
    last = -1;
    while (next_rows(p.rows, height, last + 1, &first, &last)) {
        const int32_t smooth_first = first > 0 ? first + 1 : first;
        const int32_t smooth_last = last < height - 1 ? last - 1 : last;
        if (smooth_first <= smooth_last) box_filter<SMOOTH_RADIUS>(p.m, p.a, smooth_first, smooth_last, p.scratch);
    }
    plane_moments(p.a, p.wanted, p.plane_grid, p.scratch);
    /* Plane block (r, c) is image block (c, r), and the plane's x gradient
     * is the image's y gradient. */
    for (int32_t r = 0; r < p.grid.bh; ++r) {
        for (int32_t c = 0; c < p.grid.bw; ++c) {
            const int32_t from = c * p.plane_grid.bw + r;
            const int32_t to = r * p.grid.bw + c;
            p.grid.xx[to] = p.plane_grid.yy[from];
            p.grid.yy[to] = p.plane_grid.xx[from];
            p.grid.xy[to] = p.plane_grid.xy[from];
        }
    }
}

/* The wanted plane blocks: every block, or the 3 × 3 neighbourhoods of the
 * image's four corner blocks. */
void want_blocks(const pipeline_memory& p, bool corners_only) {
    const int32_t bw = p.grid.bw;
    const int32_t bh = p.grid.bh;
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t c = 0; c < bw; ++c) {
            const bool near_corner = (r <= 1 || r >= bh - 2) && (c <= 1 || c >= bw - 2);
            p.wanted[c * p.plane_grid.bw + r] = !corners_only || near_corner;
        }
    }
}

/* The mean of a plane's pixels, with its histogram when asked (the sum is
 * then the histogram's). Otherwise 16-bit sums per column over up to 257
 * rows at a time (255 · 257 fits 16 bits), `sums` a row of them. */
uint32_t plane_mean(const plane& image, uint32_t* histogram, uint16_t* sums) {
    const uint64_t count = static_cast<uint64_t>(image.width) * image.height;
    uint64_t sum = 0;
    if (histogram != nullptr) {
        for (int32_t y = 0; y < image.height; ++y) add_to_histogram(image.row(y), static_cast<size_t>(image.width), histogram);
        for (uint32_t v = 0; v < 256; ++v) sum += uint64_t{histogram[v]} * v;
        return static_cast<uint32_t>(sum / count);
    }
    constexpr int32_t ROWS_IN_16_BITS = UINT16_MAX / 255;
    for (int32_t y0 = 0; y0 < image.height; y0 += ROWS_IN_16_BITS) {
        std::memset(sums, 0, sizeof(uint16_t) * static_cast<size_t>(image.stride));
        for (int32_t y = y0; y < image.height && y < y0 + ROWS_IN_16_BITS; ++y) {
            add_row(sums, image.row(y), image.stride);
        }
        sum += total_of(sums, image.stride);
    }
    return static_cast<uint32_t>(sum / count);
}

size_t pipeline_size(int32_t w, int32_t h) {
    carver sizing(nullptr);
    sizing.take_plane(h, w);
    carve_pipeline(sizing, w, h);
    return sizing.used();
}

/* The block quality of the image stored by columns in the first plane of
 * `block` (carved as pipeline_size lays it out). */
int32_t columns_quality(uint8_t* block, int32_t w, int32_t h, int32_t* corner, int32_t* cover, bool with_cover,
                        uint8_t* coherence_out, uint32_t* image_mean) {
    const int32_t bw = w / BLOCK_SIZE;
    const int32_t bh = h / BLOCK_SIZE;
    const int32_t blocks = bw * bh;
    carver c(block);
    const plane columns = c.take_plane(h, w);
    const pipeline_memory p = carve_pipeline(c, w, h);

    const bool want_edges = with_cover && (corner != nullptr || cover != nullptr);
    uint32_t histogram[256] = {};
    const uint32_t mean = plane_mean(columns, want_edges ? histogram : nullptr, p.scratch.box_sums);
    if (image_mean != nullptr) *image_mean = mean;
    if (mean >= BLANK_IMAGE_MEAN) return 0;
    edge_counts edges;
    if (want_edges) measure_edges(columns, histogram, w, h, bw, bh, &edges);

    want_blocks(p, false);
    pipeline_moments(columns, p);
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t col = 0; col < bw; ++col) {
            finish_block(p.grid, r, col, ENERGY_THRESHOLD, &p.orientation[r * bw + col], &p.coherence[r * bw + col]);
        }
    }
    int32_t horizontal = 0;
    for (int32_t i = 0; i < blocks; ++i) {
        const uint8_t o = p.orientation[i];
        if (o <= HORIZONTAL_LOW || o >= HORIZONTAL_HIGH) ++horizontal;
    }
    const int32_t bad = vote(
        bw, bh, [&](int32_t r, int32_t col) { return p.coherence[r * bw + col]; },
        [&](int32_t r, int32_t col) { p.orientation[r * bw + col] = NO_ORIENTATION; }, COHERENCE_THRESHOLD);
    if (coherence_out != nullptr) std::memcpy(coherence_out, p.coherence, static_cast<size_t>(blocks));
    if (want_edges && edges.measured) {
        correct_edges(w, h, bw, bh, mean, p.coherence, &edges);
        if (corner != nullptr) *corner = count_edges(edges, EDGE_CORNERS);
        if (cover != nullptr && bw >= 4) *cover = count_edges(edges, EDGE_BLOCKS);
    }
    int32_t result = BLOCK_QUALITY_FULL - (bad * BLOCK_QUALITY_FULL) / blocks;
    if (with_cover && horizontal >= (2 * blocks) / 3) result = 0;
    return result;
}

/* block_quality and block_quality_with_cover on a plain image: its columns
 * into the pipeline's block, then the pipeline. */
int32_t quality_pipeline(uint8_t* image, int32_t w, int32_t h, int32_t* corner, int32_t* cover,
                         int32_t output_mode, bool with_cover) {
    const int32_t bw = w / BLOCK_SIZE;
    const int32_t bh = h / BLOCK_SIZE;
    if (with_cover) {
        if (corner != nullptr) *corner = 0;
        if (cover != nullptr) *cover = 0;
    }
    /* Not one whole block (or a negative size): nothing to measure. */
    if (bw <= 0 || bh <= 0) return 0;
    const size_t size = pipeline_size(w, h);
    uint8_t* block = static_cast<uint8_t*>(malloc(size));
    if (block == nullptr) return 0;
    carver c(block);
    transpose_into(c.take_plane(h, w), image, w);
    uint8_t* coherence = output_mode == BLOCK_OUTPUT_COHERENCE ? image : nullptr;
    const int32_t result = columns_quality(block, w, h, corner, cover, with_cover, coherence, nullptr);
    free_wiped(block, size);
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

namespace {

/* The general box mean, for windows past the lane divisor: per column a
 * 32-bit sum over the window's rows, r empty columns on each side so that
 * the running sum over the window's columns needs no test at the edges,
 * and input copies of the rows the window still needs (it writes in
 * place). */
void box_mean_general(int32_t w, int32_t h, uint8_t** image, int32_t r) {
    /* A window reaching past the image on every side is the whole image,
     * whatever the radius. */
    const int32_t longest = w > h ? w : h;
    if (r > longest) r = longest;
    const int32_t side = 2 * r + 1;
    const int32_t ring_rows = side < h ? side : h;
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
        uint32_t run = 0;
        for (int32_t x = 0; x <= r; ++x) run += column_sum[x];
        for (int32_t x = 0; x < w; ++x) {
            out[x] = window_mean(run, rows, window_columns[x]);
            run += padded_sum[x + side];
            run -= padded_sum[x];
        }
        /* Row y is written; a row that enters takes the ring slot of the
         * row that leaves. */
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

/* A plane copy of a row-pointer image. */
void copy_rows_into(const plane& p, uint8_t* const* rows) {
    for (int32_t y = 0; y < p.height; ++y) {
        std::memcpy(p.row(y), rows[y], static_cast<size_t>(p.width));
        std::memset(p.row(y) + p.width, 0, static_cast<size_t>(p.stride - p.width));
    }
}

void copy_rows_out(const plane& p, uint8_t* const* rows) {
    for (int32_t y = 0; y < p.height; ++y) std::memcpy(rows[y], p.row(y), static_cast<size_t>(p.width));
}

}  // namespace

void box_mean(int32_t w, int32_t h, uint8_t** image, int32_t r) {
    if (w <= 0 || h <= 0 || r < 0) return;
    if (r != SMOOTH_RADIUS && r != BOX_MEAN_RADIUS) {
        box_mean_general(w, h, image, r);
        return;
    }
    carver sizing(nullptr);
    sizing.take_plane(w, h);
    sizing.take_plane(w, h);
    take_scratch(sizing, lane_stride(w));
    uint8_t* block = static_cast<uint8_t*>(malloc(sizing.used()));
    if (block == nullptr) return;
    carver c(block);
    const plane in = c.take_plane(w, h);
    const plane out = c.take_plane(w, h);
    const window_scratch s = take_scratch(c, in.stride);
    copy_rows_into(in, image);
    if (r == SMOOTH_RADIUS) box_filter<SMOOTH_RADIUS>(in, out, 0, h - 1, s);
    else box_filter<BOX_MEAN_RADIUS>(in, out, 0, h - 1, s);
    copy_rows_out(out, image);
    free_wiped(block, sizing.used());
}

void box_mean_3x3(int32_t w, int32_t h, uint8_t** image) { box_mean(w, h, image, SMOOTH_RADIUS); }

void local_normalize(int32_t w, int32_t h, uint8_t** a, uint8_t** m, int32_t radius) {
    if (w <= 0 || h <= 0) return;
    const int32_t r = spread_radius(radius, w, h);
    carver sizing(nullptr);
    for (int32_t i = 0; i < 4; ++i) sizing.take_plane(w, h);
    take_spread_scratch(sizing, w, h, lane_stride(w), r);
    uint8_t* block = static_cast<uint8_t*>(malloc(sizing.used()));
    if (block == nullptr) return;
    carver c(block);
    const plane pa = c.take_plane(w, h);
    const plane pm = c.take_plane(w, h);
    const plane pd = c.take_plane(w, h);
    const plane out = c.take_plane(w, h);
    const spread_scratch s = take_spread_scratch(c, w, h, pa.stride, r);
    copy_rows_into(pa, a);
    copy_rows_into(pm, m);
    for (int32_t y = 0; y < h; ++y) absolute_difference(pa.row(y), pm.row(y), pd.row(y), pa.stride);
    start_spread(s, w);
    spread_window window;
    normalize_rows(pa, pm, pd, out, 0, h - 1, s, window);
    copy_rows_out(out, m);
    free_wiped(block, sizing.used());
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
    /* Blocks past the image's whole blocks hold no gradient. */
    const int32_t inside_w = bw < w / BLOCK_SIZE ? bw : w / BLOCK_SIZE;
    const int32_t inside_h = bh < h / BLOCK_SIZE ? bh : h / BLOCK_SIZE;
    carver sizing(nullptr);
    sizing.take_plane(w, h);
    take_scratch(sizing, lane_stride(w));
    for (int32_t i = 0; i < 3; ++i) sizing.take<int64_t>(blocks);
    sizing.take<bool>(blocks);
    uint8_t* block = static_cast<uint8_t*>(calloc(1, sizing.used()));
    if (block == nullptr) {
        for (int32_t r = 0; r < bh; ++r) {
            std::memset(orientation[r], 0, static_cast<size_t>(bw));
            std::memset(coherence[r], 0, static_cast<size_t>(bw));
        }
        return;
    }
    carver c(block);
    const plane image = c.take_plane(w, h);
    const window_scratch s = take_scratch(c, image.stride);
    const moment_grid g = {bw, bh, c.take<int64_t>(blocks), c.take<int64_t>(blocks), c.take<int64_t>(blocks)};
    bool* wanted = c.take<bool>(blocks);
    for (int32_t r = 0; r < inside_h; ++r) {
        for (int32_t col = 0; col < inside_w; ++col) wanted[r * bw + col] = true;
    }
    copy_rows_into(image, a);
    plane_moments(image, wanted, g, s);
    for (int32_t r = 0; r < bh; ++r) {
        for (int32_t col = 0; col < bw; ++col) finish_block(g, r, col, energy, &orientation[r][col], &coherence[r][col]);
    }
    free_wiped(block, sizing.used());
}

int32_t vote_blocks(int32_t bw, int32_t bh, uint8_t** orientation, uint8_t** coherence,
                    uint8_t threshold) {
    return vote(
        bw, bh, [&](int32_t r, int32_t c) { return coherence[r][c]; },
        [&](int32_t r, int32_t c) { orientation[r][c] = NO_ORIENTATION; }, threshold);
}

int32_t block_quality(uint8_t* image, int32_t w, int32_t h, int32_t output_mode) {
    return quality_pipeline(image, w, h, nullptr, nullptr, output_mode, false);
}

int32_t block_quality_with_cover(uint8_t* image, int32_t w, int32_t h, int32_t* corner,
                                 int32_t* cover, int32_t output_mode) {
    return quality_pipeline(image, w, h, corner, cover, output_mode, true);
}

namespace {

/* The pipeline's block with the frame resampled into its first plane; the
 * resampler's work lies where the pipeline's planes will be. */
struct resampled_frame {
    uint8_t* block;
    size_t size;
};

resampled_frame resample_frame(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h) {
    static_assert(QUALITY_HEIGHT % LANES == 0, "resampled columns are whole lane groups");
    const size_t columns_size = static_cast<size_t>(lane_stride(h)) * w;
    const size_t work = resample_columns_work(frame_w, frame_h, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const size_t pipeline = pipeline_size(w, h);
    const size_t size = pipeline > columns_size + work ? pipeline : columns_size + work;
    uint8_t* block = static_cast<uint8_t*>(malloc(size));
    if (block == nullptr) return {nullptr, 0};
    if (lane_stride(h) != h ||
        !resample_columns(frame, frame_w, frame_h, static_cast<uint32_t>(w), static_cast<uint32_t>(h), block,
                          block + columns_size)) {
        free_wiped(block, size);
        return {nullptr, 0};
    }
    return {block, size};
}

}  // namespace

int32_t frame_quality(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                      int32_t* corner, int32_t* cover, int32_t* intensity) {
    if (corner != nullptr) *corner = 0;
    if (cover != nullptr) *cover = 0;
    if (intensity != nullptr) *intensity = 0;
    if (w / BLOCK_SIZE <= 0 || h / BLOCK_SIZE <= 0) return 0;
    const resampled_frame resampled = resample_frame(frame, frame_w, frame_h, w, h);
    if (resampled.block == nullptr) return 0;
    uint32_t mean = 0;
    const int32_t qty = columns_quality(resampled.block, w, h, corner, cover, true, nullptr, &mean);
    if (intensity != nullptr) *intensity = static_cast<int32_t>(mean);
    free_wiped(resampled.block, resampled.size);
    return qty;
}

bool frame_coherence_map(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                         uint8_t* map) {
    const int32_t blocks = (w / BLOCK_SIZE) * (h / BLOCK_SIZE);
    if (w / BLOCK_SIZE <= 0 || h / BLOCK_SIZE <= 0) return true;
    std::memset(map, 0, static_cast<size_t>(blocks));
    const resampled_frame resampled = resample_frame(frame, frame_w, frame_h, w, h);
    if (resampled.block == nullptr) return false;
    (void)columns_quality(resampled.block, w, h, nullptr, nullptr, false, map, nullptr);
    free_wiped(resampled.block, resampled.size);
    return true;
}

bool frame_corner_coherence(const uint8_t* frame, uint32_t frame_w, uint32_t frame_h, int32_t w, int32_t h,
                            uint8_t corners[4]) {
    const int32_t bw = w / BLOCK_SIZE;
    const int32_t bh = h / BLOCK_SIZE;
    if (bw <= 0 || bh <= 0) return false;
    const resampled_frame resampled = resample_frame(frame, frame_w, frame_h, w, h);
    if (resampled.block == nullptr) return false;
    carver c(resampled.block);
    const plane columns = c.take_plane(h, w);
    const pipeline_memory p = carve_pipeline(c, w, h);
    /* Map bytes of the corner blocks: top left, top right, bottom left,
     * bottom right. */
    const int32_t at[4] = {0, bw - 1, (bh - 1) * bw, bh * bw - 1};
    if (plane_mean(columns, nullptr, p.scratch.box_sums) >= BLANK_IMAGE_MEAN) {
        /* No map is written over a blank image: those bytes are the
         * resampled image's own (row-major places, read from its columns). */
        for (int32_t i = 0; i < 4; ++i) corners[i] = columns.row(at[i] % w)[at[i] / w];
    } else {
        want_blocks(p, true);
        pipeline_moments(columns, p);
        for (int32_t i = 0; i < 4; ++i) {
            uint8_t orientation = 0;
            finish_block(p.grid, at[i] / bw, at[i] % bw, ENERGY_THRESHOLD, &orientation, &corners[i]);
        }
    }
    free_wiped(resampled.block, resampled.size);
    return true;
}
