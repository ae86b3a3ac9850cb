#include "algorithm/integer_filters.h"

#include <algorithm>
#include <cstddef>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/fixed_point.h"
#include "algorithm/gaussian_kernels.h"

namespace {

constexpr uint32_t Q13_FROM_PIXEL = 0x202020; /* 8192 / 255 in Q16 */
constexpr uint32_t PIXEL_FROM_Q13 = 2040;     /* 255 / 8192 in Q16 */
constexpr int32_t DERIVATIVE_SMOOTH_OUTER = 1536;
constexpr int32_t DERIVATIVE_SMOOTH_CENTRE = 5120;
constexpr int32_t BOX3_WEIGHTS = 37; /* 5 + 8 · 4 */

/* Index i folded into 0 .. n - 1 by reflection without repeating the edge:
 * -k reads k, n - 1 + k reads n - 1 - k. */
int32_t reflect_index(int32_t i, int32_t n) {
    if (n == 1) return 0;
    const int32_t period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

/* Index i folded by reflection that repeats the edge: -1 reads 0, -2 reads 1,
 * n reads n - 1, n + 1 reads n - 2. */
int32_t mirror_index(int32_t i, int32_t n) {
    const int32_t period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
}

int32_t border_index(int32_t i, int32_t n, border_mode mode) {
    return mode == BORDER_REFLECT ? reflect_index(i, n) : std::clamp(i, 0, n - 1);
}

bool same_size(const int_image* a, const int_image* b) {
    return a->width == b->width && a->height == b->height;
}

/* Values one vectorised step of the filters computes: loops over this many
 * values have a fixed length, which the compiler turns into vector code. */
constexpr int32_t LANES = 8;

/* A tap times a value in 32 bits that wrap. Taps and values that fit 16
 * bits multiply exactly in 32, which vector code does in one step. */
inline uint32_t tap_product(int32_t tap, int32_t value) { return static_cast<uint32_t>(tap) * static_cast<uint32_t>(value); }
inline uint32_t tap_product(int16_t tap, int16_t value) { return static_cast<uint32_t>(tap * value); }

/* The sum of two values of a term, in 32 bits that wrap; 16-bit values are
 * kept where their sum fits 16 bits. */
inline int32_t pair_sum(int32_t a, int32_t b) { return wrap_add(a, b); }
inline int16_t pair_sum(int16_t a, int16_t b) { return static_cast<int16_t>(a + b); }

/* Values one step of the weighing takes: one lane group of 32-bit values,
 * two of 16-bit ones (the tap's broadcast then serves both). */
template <typename Value>
constexpr int32_t step_groups() { return sizeof(Value) == sizeof(int16_t) ? 2 : 1; }

template <typename Value>
int32_t round_up_to_steps(int32_t n) {
    constexpr int32_t step = LANES * step_groups<Value>();
    return (n + step - 1) / step * step;
}

/* The taps as terms tap · (value a + value b): taps k and n - 1 - k share
 * the term t_k · (v_k + v_(n-1-k)), and a term (t_(n-1-k) - t_k) · v_(n-1-k)
 * alone (b reads a line of zeros) makes up their difference, which is the
 * same sum in 32 bits that wrap. The stored kernels are symmetric up to a
 * unit or two, so about half the multiplications remain. */
template <typename Value>
struct tap_terms {
    int32_t count;
    Value* taps;
    int32_t* first;  /* the tap index whose line is value a */
    int32_t* second; /* that of value b, or -1 for zeros */
};

template <typename Value>
void pair_taps(const int32_t* taps, int32_t n, tap_terms<Value>* terms) {
    terms->count = 0;
    auto add = [&](int32_t tap, int32_t first, int32_t second) {
        terms->taps[terms->count] = static_cast<Value>(tap);
        terms->first[terms->count] = first;
        terms->second[terms->count] = second;
        ++terms->count;
    };
    for (int32_t k = 0; k < n / 2; ++k) {
        const int32_t m = n - 1 - k;
        add(taps[k], k, m);
        if (taps[m] != taps[k]) add(wrap_sub(taps[m], taps[k]), m, -1);
    }
    if (n % 2 != 0) add(taps[n / 2], n / 2, -1);
}

/* The lines of one step: line a and line b of every term. */
template <typename Value>
struct term_lines {
    const Value** a;
    const Value** b;
};

/* out[x] = (Σ taps[t] · (a_t[x] + b_t[x]) + 16384) >> 15 in 32 bits that
 * wrap, for x < count rounded up to whole steps (the lines must hold that
 * many). */
template <typename Value>
void weigh_lines(const term_lines<Value>& lines, const tap_terms<Value>& terms, int32_t count, int32_t* out) {
    constexpr int32_t groups = step_groups<Value>();
    for (int32_t x0 = 0; x0 < count; x0 += groups * LANES) {
        uint32_t low[LANES] = {};
        uint32_t high[LANES] = {};
        for (int32_t t = 0; t < terms.count; ++t) {
            const Value tap = terms.taps[t];
            const Value* a = lines.a[t] + x0;
            const Value* b = lines.b[t] + x0;
            for (int32_t i = 0; i < LANES; ++i) low[i] += tap_product(tap, pair_sum(a[i], b[i]));
            if (groups == 2)
                for (int32_t i = 0; i < LANES; ++i) high[i] += tap_product(tap, pair_sum(a[LANES + i], b[LANES + i]));
        }
        for (int32_t i = 0; i < LANES; ++i) out[x0 + i] = static_cast<int32_t>(low[i] + Q15_ONE / 2) >> 15;
        if (groups == 2)
            for (int32_t i = 0; i < LANES; ++i) out[x0 + LANES + i] = static_cast<int32_t>(high[i] + Q15_ONE / 2) >> 15;
    }
}

/* to[i] = from[i] for i < n, a whole number of lanes at a time (vector code;
 * narrowing to 16 bits only values known to fit). */
template <typename Value>
void copy_values(const int32_t* from, Value* to, int32_t n) {
    int32_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        const int32_t* chunk = from + i;
        Value lanes[LANES];
        for (int32_t k = 0; k < LANES; ++k) lanes[k] = static_cast<Value>(chunk[k]);
        std::copy_n(lanes, LANES, to + i);
    }
    for (; i < n; ++i) to[i] = static_cast<Value>(from[i]);
}

/* The buffers of one separable convolution: the terms, their lines, a line
 * of zeros, rows of values (a padded row, or the ring of n rows) and an
 * output row. */
template <typename Value>
struct separable_buffers {
    tap_terms<Value> terms;
    term_lines<Value> lines;
    const Value* zeros;
    Value* values;
    int32_t* out;
};

/* Points every term's lines at the line of its taps. */
template <typename Value, typename LineOf>
void aim_lines(const separable_buffers<Value>& b, LineOf line_of) {
    for (int32_t t = 0; t < b.terms.count; ++t) {
        b.lines.a[t] = line_of(b.terms.first[t]);
        b.lines.b[t] = b.terms.second[t] < 0 ? b.zeros : line_of(b.terms.second[t]);
    }
}

/* The taps along every row, in place: each row is copied with n/2 replicated
 * values on each side (and more up to whole steps), and the tap k of output
 * x reads the copy at x + k. */
template <typename Value>
void convolve_rows(int_image* img, int32_t n, const separable_buffers<Value>& b) {
    const int32_t w = img->width;
    const int32_t half = n / 2;
    const int32_t lanes = round_up_to_steps<Value>(w);
    Value* padded = b.values;
    aim_lines(b, [&](int32_t k) { return padded + k; });
    for (int32_t y = 0; y < img->height; ++y) {
        const int32_t* row = img->rows[y];
        std::fill_n(padded, half, static_cast<Value>(row[0]));
        copy_values(row, padded + half, w);
        std::fill(padded + half + w, padded + lanes + n, static_cast<Value>(row[w - 1]));
        weigh_lines(b.lines, b.terms, w, b.out);
        std::copy_n(b.out, w, img->rows[y]);
    }
}

/* The taps along every column, in place, a row at a time: a ring of n rows
 * keeps the values of the rows still to be read after they are written. */
template <typename Value>
void convolve_columns(int_image* img, int32_t n, const separable_buffers<Value>& b) {
    const int32_t w = img->width;
    const int32_t h = img->height;
    const int32_t half = n / 2;
    const int32_t lanes = round_up_to_steps<Value>(w);
    auto slot = [&](int32_t y) { return b.values + static_cast<size_t>(y % n) * lanes; };
    int32_t loaded = 0; /* rows copied into the ring so far */
    for (int32_t y = 0; y < h; ++y) {
        /* Output y reads rows y - half .. y - half + n - 1, clamped. */
        for (; loaded < h && loaded <= y - half + n - 1; ++loaded) {
            Value* copy = slot(loaded);
            copy_values(img->rows[loaded], copy, w);
            std::fill(copy + w, copy + lanes, Value{0});
        }
        aim_lines(b, [&](int32_t k) { return slot(std::clamp(y - half + k, 0, h - 1)); });
        weigh_lines(b.lines, b.terms, w, b.out);
        std::copy_n(b.out, w, img->rows[y]);
    }
}

/* The bytes of the buffers of n taps over rows of that many lanes. */
template <typename Value>
uint64_t separable_block_size(int32_t n, int32_t lanes) {
    const uint64_t values = std::max<uint64_t>(static_cast<uint64_t>(lanes) + n, static_cast<uint64_t>(lanes) * n);
    return 2 * sizeof(Value*) * static_cast<uint64_t>(n) + 2 * sizeof(int32_t) * static_cast<uint64_t>(n) +
           sizeof(int32_t) * static_cast<uint64_t>(lanes) + sizeof(Value) * (static_cast<uint64_t>(n) + lanes + values);
}

/* Carves the buffers out of one block: the terms' lines, then their tap
 * indices, the output row, the zeros, the terms' taps and the values. */
template <typename Value>
separable_buffers<Value> carve_buffers(void* block, int32_t n, int32_t lanes) {
    separable_buffers<Value> b;
    b.lines.a = static_cast<const Value**>(block);
    b.lines.b = b.lines.a + n;
    b.terms.first = reinterpret_cast<int32_t*>(b.lines.b + n);
    b.terms.second = b.terms.first + n;
    b.out = b.terms.second + n;
    Value* zeros = reinterpret_cast<Value*>(b.out + lanes);
    std::fill_n(zeros, lanes, Value{0});
    b.zeros = zeros;
    b.terms.taps = zeros + lanes;
    b.values = b.terms.taps + n;
    return b;
}

template <typename Value>
int32_t convolve_rows_then_columns(int_image* img, const int32_t* taps, int32_t n) {
    const int32_t lanes = round_up_to_steps<Value>(img->width);
    const uint64_t size = separable_block_size<Value>(n, lanes);
    if (size > ALGO_MAX_BLOCK) return ALGO_ERR_NO_MEMORY;
    void* block = algo_malloc(static_cast<uint32_t>(size));
    if (block == nullptr) return ALGO_ERR_NO_MEMORY;
    separable_buffers<Value> b = carve_buffers<Value>(block, n, lanes);
    pair_taps(taps, n, &b.terms);
    convolve_rows(img, n, b);
    convolve_columns(img, n, b);
    algo_free(block);
    return ALGO_OK;
}

/* Values whose magnitude stays at or below this, smoothed by taps whose
 * magnitudes add up to at most 32768, give sums below 2^29 and results that
 * stay at or below it too: both passes can then work in 16 bits, where
 * nothing wraps and the results are those of the 32-bit sums. */
constexpr int32_t SIXTEEN_BIT_VALUE_MAX = 16383;

bool fits_sixteen_bits(const int_image* img, const int32_t* taps, int32_t count) {
    int64_t weight = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (taps[k] < -INT16_MAX || taps[k] > INT16_MAX) return false;
        weight += std::abs(taps[k]);
        /* the difference of a pair is a tap of its own */
        if (std::abs(static_cast<int64_t>(taps[count - 1 - k]) - taps[k]) > INT16_MAX) return false;
    }
    if (weight > Q15_ONE) return false;
    /* |v| <= 16383 exactly when v + 16383, taken unsigned, is at most 32766. */
    const int32_t* values = img->rows[0];
    const int64_t n = static_cast<int64_t>(img->width) * img->height;
    int64_t outside = 0;
    int64_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        const int32_t* chunk = values + i;
        int32_t step = 0;
        for (int32_t k = 0; k < LANES; ++k)
            step += static_cast<uint32_t>(chunk[k]) + SIXTEEN_BIT_VALUE_MAX > 2u * SIXTEEN_BIT_VALUE_MAX ? 1 : 0;
        outside += step;
    }
    for (; i < n; ++i)
        outside += static_cast<uint32_t>(values[i]) + SIXTEEN_BIT_VALUE_MAX > 2u * SIXTEEN_BIT_VALUE_MAX ? 1 : 0;
    return outside == 0;
}

/* (p · 0x202020 + 32768) >> 16, the product written as the shifts of its
 * three set bits: the vector code has no 32-bit multiply, and the sum is
 * below 2^29 for a pixel, so nothing is lost. */
int32_t pixel_to_q13(uint8_t p) {
    const uint32_t v = p;
    return static_cast<int32_t>(((v << 21) + (v << 13) + (v << 5) + 32768) >> 16);
}
static_assert(Q13_FROM_PIXEL == (1u << 21) + (1u << 13) + (1u << 5), "the three bits of the scale");

}  // namespace

void image_to_q13(int32_t* dst, const uint8_t* src, uint32_t count) {
    /* A whole number of byte lanes at a time into values of their own (vector
     * code), unless the two areas overlap: then one by one, each value
     * written before the next pixel is read. */
    constexpr uint32_t BYTE_LANES = 16;
    const uintptr_t dst_begin = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t src_begin = reinterpret_cast<uintptr_t>(src);
    const bool apart = dst_begin >= src_begin + count || src_begin >= dst_begin + uintptr_t{count} * sizeof(int32_t);
    uint32_t i = 0;
    for (; apart && i + BYTE_LANES <= count; i += BYTE_LANES) {
        const uint8_t* pixels = src + i;
        int32_t values[BYTE_LANES];
        for (uint32_t k = 0; k < BYTE_LANES; ++k) values[k] = pixel_to_q13(pixels[k]);
        std::copy_n(values, BYTE_LANES, dst + i);
    }
    for (; i < count; ++i) dst[i] = pixel_to_q13(src[i]);
}

void q13_to_image(const int_image* src, uint8_t* dst) {
    for (int32_t y = 0; y < src->height; ++y)
        for (int32_t x = 0; x < src->width; ++x) {
            const uint32_t v = static_cast<uint32_t>(src->rows[y][x]) * PIXEL_FROM_Q13 + 32768;
            *dst++ = static_cast<uint8_t>(v >> 16);
        }
}

int32_t convolve_separable(int_image* img, const int32_t* taps, int32_t count) {
    if (count <= 0 || img->width == 0 || img->height == 0) return ALGO_OK;
    if (fits_sixteen_bits(img, taps, count)) return convolve_rows_then_columns<int16_t>(img, taps, count);
    return convolve_rows_then_columns<int32_t>(img, taps, count);
}

int32_t smooth_gaussian_separable(int_image* img, int32_t sigma10) {
    if (sigma10 < GAUSSIAN_SIGMA10_MIN) return ALGO_ERR_BAD_PARAMETER;
    const int32_t index = std::min(sigma10 - GAUSSIAN_SIGMA10_MIN, GAUSSIAN_KERNEL_COUNT - 1);
    return convolve_separable(img, gaussian_kernels_1d[index], gaussian_kernel_sizes[index]);
}

int32_t smooth_gaussian_2d(int_image* img, int32_t sigma10) {
    if (sigma10 < GAUSSIAN_SIGMA10_MIN || sigma10 > GAUSSIAN_SIGMA10_MAX) return ALGO_ERR_BAD_PARAMETER;
    const gaussian_kernel_2d& table = gaussian_kernels_2d[sigma10 - GAUSSIAN_SIGMA10_MIN];
    int_image* kernel = int_image_alloc(table.size, table.size);
    if (kernel == nullptr) return ALGO_ERR_NO_MEMORY;
    for (int32_t j = 0; j < table.size; ++j)
        for (int32_t i = 0; i < table.size; ++i) kernel->rows[j][i] = table.taps[j][i];
    const int32_t status = convolve_2d(img, kernel, img, BORDER_REPLICATE);
    int_image_free(kernel);
    return status;
}

int32_t smooth_box3_weighted(int_image* img) {
    const int32_t w = img->width;
    const int32_t h = img->height;
    if (w == 0 || h == 0) return ALGO_OK;
    /* The unfiltered rows above, at and below the row being written. */
    int32_t* rows = static_cast<int32_t*>(algo_malloc(static_cast<uint32_t>(3 * w) * sizeof(int32_t)));
    if (rows == nullptr) return ALGO_ERR_NO_MEMORY;
    int32_t* above = rows;
    int32_t* centre = rows + w;
    int32_t* below = rows + 2 * w;
    std::copy_n(img->rows[0], w, centre);
    for (int32_t y = 0; y < h; ++y) {
        if (y + 1 < h) std::copy_n(img->rows[y + 1], w, below);
        const bool has_above = y > 0;
        const bool has_below = y + 1 < h;
        for (int32_t x = 0; x < w; ++x) {
            int32_t sum = 0;
            int32_t count = 0;
            for (int32_t i = std::max(0, x - 1); i <= std::min(w - 1, x + 1); ++i) {
                sum = wrap_add(sum, centre[i]);
                ++count;
                if (has_above) sum = wrap_add(sum, above[i]), ++count;
                if (has_below) sum = wrap_add(sum, below[i]), ++count;
            }
            if (count == 9) {
                const int32_t weighted = wrap_mul(2, wrap_add(centre[x], wrap_mul(4, sum)));
                img->rows[y][x] = wrap_add(weighted, BOX3_WEIGHTS) / (2 * BOX3_WEIGHTS);
            } else {
                img->rows[y][x] = sum / count;
            }
        }
        std::swap(above, centre); /* the old centre row is the next row's above */
        std::swap(centre, below);
    }
    algo_free(rows);
    return ALGO_OK;
}

int_image* pad_image(const int_image* src, int32_t columns, int32_t rows, border_mode mode) {
    if (columns < 0 || rows < 0 || src->width == 0 || src->height == 0) return nullptr;
    const int64_t width = static_cast<int64_t>(src->width) + 2 * static_cast<int64_t>(columns);
    const int64_t height = static_cast<int64_t>(src->height) + 2 * static_cast<int64_t>(rows);
    if (width > INT32_MAX || height > INT32_MAX) return nullptr;
    int_image* padded = int_image_alloc_unfilled(static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (padded == nullptr) return nullptr;
    for (int32_t y = 0; y < padded->height; ++y) {
        const int32_t* from = src->rows[border_index(y - rows, src->height, mode)];
        int32_t* to = padded->rows[y];
        for (int32_t x = 0; x < columns; ++x) to[x] = from[border_index(x - columns, src->width, mode)];
        std::copy_n(from, src->width, to + columns);
        for (int32_t x = columns + src->width; x < padded->width; ++x)
            to[x] = from[border_index(x - columns, src->width, mode)];
    }
    return padded;
}

int32_t convolve_2d(const int_image* src, const int_image* kernel, int_image* dst, border_mode mode) {
    if (!same_size(src, dst)) return ALGO_ERR_BAD_PARAMETER;
    if (src->width == 0 || src->height == 0) return ALGO_OK;
    const int32_t kw = kernel->width;
    const int32_t kh = kernel->height;
    int_image* padded = pad_image(src, kw / 2, kh / 2, mode);
    if (padded == nullptr) return ALGO_ERR_NO_MEMORY;
    for (int32_t y = 0; y < dst->height; ++y) {
        for (int32_t x = 0; x < dst->width; ++x) {
            uint32_t s = 0;
            for (int32_t j = 0; j < kh; ++j) {
                const int32_t* weights = kernel->rows[j];
                const int32_t* values = padded->rows[y + j] + x;
                for (int32_t i = 0; i < kw; ++i)
                    s += static_cast<uint32_t>(weights[i]) * static_cast<uint32_t>(values[i]);
            }
            const int32_t sum = static_cast<int32_t>(s);
            dst->rows[y][x] = wrap_add(sum, sum > 0 ? Q14_ONE / 2 : -Q14_ONE / 2) / Q14_ONE;
        }
    }
    int_image_free(padded);
    return ALGO_OK;
}

namespace {

/* The differences operator at x of rows u, c, d (two rows above and below)
 * with its neighbours at l and r (two columns left and right). */
inline int32_t difference_x(const int32_t* u, const int32_t* c, const int32_t* d, int32_t l, int32_t r) {
    const int32_t s = wrap_add(wrap_add(wrap_mul(10, wrap_sub(c[r], c[l])), wrap_mul(3, wrap_sub(u[r], u[l]))),
                               wrap_mul(3, wrap_sub(d[r], d[l])));
    return round_shift(s, 6);
}

inline int32_t difference_y(const int32_t* u, const int32_t* d, int32_t l, int32_t x, int32_t r) {
    const int32_t s = wrap_add(wrap_add(wrap_mul(10, wrap_sub(d[x], u[x])), wrap_mul(3, wrap_sub(d[l], u[l]))),
                               wrap_mul(3, wrap_sub(d[r], u[r])));
    return round_shift(s, 6);
}

/* One row of the differences operator: the two columns at each end with
 * their neighbours mirrored, the columns between directly, a whole number of
 * lanes at a time where they can (vector code). */
void differences_row(const int32_t* u, const int32_t* c, const int32_t* d, int32_t w, int32_t* dx, int32_t* dy) {
    auto mirrored_column = [&](int32_t x) {
        const int32_t l = x >= 2 ? x - 2 : mirror_index(x - 2, w);
        const int32_t r = x + 2 < w ? x + 2 : mirror_index(x + 2, w);
        if (dx != nullptr) dx[x] = difference_x(u, c, d, l, r);
        dy[x] = difference_y(u, d, l, x, r);
    };
    const int32_t inner_end = std::max(2, w - 2); /* columns 2 .. w - 3 have both neighbours */
    for (int32_t x = 0; x < std::min(2, w); ++x) mirrored_column(x);
    int32_t x = 2;
    if (inner_end - x >= LANES) {
        /* Computed into lanes of their own, which the rows cannot overlap;
         * both outputs in one loop, which reads the values they share once.
         * The last step ends at the last inner column, recomputing a few
         * columns of the step before (the same values). */
        int32_t x_lanes[LANES];
        int32_t y_lanes[LANES];
        for (; dx != nullptr && x < inner_end; x += LANES) {
            const int32_t at = std::min(x, inner_end - LANES);
            for (int32_t i = 0; i < LANES; ++i) {
                x_lanes[i] = difference_x(u, c, d, at + i - 2, at + i + 2);
                y_lanes[i] = difference_y(u, d, at + i - 2, at + i, at + i + 2);
            }
            std::copy_n(x_lanes, LANES, dx + at);
            std::copy_n(y_lanes, LANES, dy + at);
        }
        for (; x < inner_end; x += LANES) {
            const int32_t at = std::min(x, inner_end - LANES);
            for (int32_t i = 0; i < LANES; ++i) y_lanes[i] = difference_y(u, d, at + i - 2, at + i, at + i + 2);
            std::copy_n(y_lanes, LANES, dy + at);
        }
    }
    for (; x < inner_end; ++x) {
        if (dx != nullptr) dx[x] = difference_x(u, c, d, x - 2, x + 2);
        dy[x] = difference_y(u, d, x - 2, x, x + 2);
    }
    for (x = inner_end; x < w; ++x) mirrored_column(x);
}

}  // namespace

void differences_of_row(const int_image* src, int32_t y, int32_t* dx, int32_t* dy) {
    const int32_t h = src->height;
    const int32_t* u = src->rows[mirror_index(y - 2, h)];
    const int32_t* c = src->rows[y];
    const int32_t* d = src->rows[mirror_index(y + 2, h)];
    differences_row(u, c, d, src->width, dx, dy);
}

int32_t derive_differences(const int_image* src, int_image* dx, int_image* dy) {
    if ((dx != nullptr && (dx == src || !same_size(dx, src))) || dy == nullptr || dy == src || !same_size(dy, src))
        return ALGO_ERR_BAD_PARAMETER;
    for (int32_t y = 0; y < src->height; ++y)
        differences_of_row(src, y, dx != nullptr ? dx->rows[y] : nullptr, dy->rows[y]);
    return ALGO_OK;
}

void sobel_of_row(const int_image* src, int32_t y, int32_t* dx, int32_t* dy) {
    const int32_t w = src->width;
    const int32_t h = src->height;
    const int32_t* u = src->rows[std::max(0, y - 1)];
    const int32_t* c = src->rows[y];
    const int32_t* d = src->rows[std::min(h - 1, y + 1)];
    for (int32_t x = 0; x < w; ++x) {
        const int32_t l = std::max(0, x - 1);
        const int32_t r = std::min(w - 1, x + 1);
        if (dx != nullptr) {
            const int32_t s = wrap_add(wrap_add(wrap_mul(2, wrap_sub(c[r], c[l])), wrap_sub(u[r], u[l])),
                                       wrap_sub(d[r], d[l]));
            dx[x] = round_shift(s, 3);
        }
        if (dy != nullptr) {
            const int32_t s = wrap_add(wrap_add(wrap_mul(2, wrap_sub(d[x], u[x])), wrap_sub(d[l], u[l])),
                                       wrap_sub(d[r], u[r]));
            dy[x] = round_shift(s, 3);
        }
    }
}

int32_t derive_sobel(const int_image* src, int_image* dx, int_image* dy) {
    if ((dx != nullptr && (dx == src || !same_size(dx, src))) || (dy != nullptr && (dy == src || !same_size(dy, src))))
        return ALGO_ERR_BAD_PARAMETER;
    for (int32_t y = 0; y < src->height; ++y)
        sobel_of_row(src, y, dx != nullptr ? dx->rows[y] : nullptr, dy != nullptr ? dy->rows[y] : nullptr);
    return ALGO_OK;
}

int32_t derivative_kernels(int32_t* x_kernel, int32_t* y_kernel, int32_t x_order, int32_t y_order, int32_t r) {
    if (r < DERIVATIVE_RADIUS_MIN || r > DERIVATIVE_RADIUS_MAX || x_order < 0 || x_order > 1 || y_order < 0 ||
        y_order > 1)
        return ALGO_ERR_BAD_PARAMETER;
    auto build = [r](int32_t* taps, int32_t order) {
        std::fill_n(taps, 2 * r + 1, 0);
        if (order == 0) { /* smoothing with a gain of 0.5 / r */
            taps[0] = (r / 2 + DERIVATIVE_SMOOTH_OUTER) / r;
            taps[r] = (r / 2 + DERIVATIVE_SMOOTH_CENTRE) / r;
            taps[2 * r] = taps[0];
        } else { /* difference over 2r pixels */
            taps[0] = -Q14_ONE;
            taps[2 * r] = Q14_ONE;
        }
    };
    build(x_kernel, x_order);
    build(y_kernel, y_order);
    return ALGO_OK;
}

int32_t convolve_derivative_kernels(const int_image* src, int_image* dst, int32_t x_order, int32_t y_order,
                                    int32_t r) {
    int32_t x_taps[DERIVATIVE_MAX_TAPS];
    int32_t y_taps[DERIVATIVE_MAX_TAPS];
    int32_t status = derivative_kernels(x_taps, y_taps, x_order, y_order, r);
    if (status != ALGO_OK) return status;
    if (!same_size(src, dst)) return ALGO_ERR_BAD_PARAMETER;
    const int32_t taps = 2 * r + 1;
    int_image* x_kernel = int_image_alloc(taps, 1);
    int_image* y_kernel = int_image_alloc(1, taps);
    if (x_kernel == nullptr || y_kernel == nullptr) {
        status = ALGO_ERR_NO_MEMORY;
    } else {
        for (int32_t i = 0; i < taps; ++i) {
            x_kernel->rows[0][i] = x_taps[i];
            y_kernel->rows[i][0] = y_taps[i];
        }
        status = convolve_2d(src, x_kernel, dst, BORDER_REFLECT);
        if (status == ALGO_OK) status = convolve_2d(dst, y_kernel, dst, BORDER_REFLECT);
    }
    int_image_free(x_kernel);
    int_image_free(y_kernel);
    return status;
}
