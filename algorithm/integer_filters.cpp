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

/* The taps applied along a line of count values at the given stride, in place:
 * v'(x) = (Σ taps[k] · v(clamp(x - n/2 + k)) + 16384) >> 15. buffer holds the
 * line with n/2 replicated values on each side. */
void convolve_line(int32_t* line, int32_t stride, int32_t count, const int32_t* taps, int32_t n, int32_t* buffer) {
    const int32_t half = n / 2;
    for (int32_t i = 0; i < count + 2 * half; ++i)
        buffer[i] = line[static_cast<std::ptrdiff_t>(std::clamp(i - half, 0, count - 1)) * stride];
    for (int32_t x = 0; x < count; ++x) {
        uint32_t sum = 0;
        for (int32_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(taps[k]) * static_cast<uint32_t>(buffer[x + k]);
        line[static_cast<std::ptrdiff_t>(x) * stride] = wrap_add(static_cast<int32_t>(sum), Q15_ONE / 2) >> 15;
    }
}

}  // namespace

void image_to_q13(int32_t* dst, const uint8_t* src, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<int32_t>((src[i] * Q13_FROM_PIXEL + 32768) >> 16);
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
    const int32_t longest = std::max(img->width, img->height) + 2 * (count / 2);
    int32_t* buffer = static_cast<int32_t*>(algo_calloc(static_cast<uint32_t>(longest), sizeof(int32_t)));
    if (buffer == nullptr) return ALGO_ERR_NO_MEMORY;
    for (int32_t y = 0; y < img->height; ++y) convolve_line(img->rows[y], 1, img->width, taps, count, buffer);
    for (int32_t x = 0; x < img->width; ++x)
        convolve_line(img->rows[0] + x, img->width, img->height, taps, count, buffer);
    algo_free(buffer);
    return ALGO_OK;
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
    int_image* padded = int_image_alloc(static_cast<int32_t>(width), static_cast<int32_t>(height));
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

int32_t derive_differences(const int_image* src, int_image* dx, int_image* dy) {
    if ((dx != nullptr && (dx == src || !same_size(dx, src))) || dy == nullptr || dy == src || !same_size(dy, src))
        return ALGO_ERR_BAD_PARAMETER;
    const int32_t w = src->width;
    const int32_t h = src->height;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t* u = src->rows[mirror_index(y - 2, h)];
        const int32_t* c = src->rows[y];
        const int32_t* d = src->rows[mirror_index(y + 2, h)];
        for (int32_t x = 0; x < w; ++x) {
            const int32_t l = x >= 2 ? x - 2 : mirror_index(x - 2, w);
            const int32_t r = x + 2 < w ? x + 2 : mirror_index(x + 2, w);
            if (dx != nullptr) {
                const int32_t s = wrap_add(wrap_add(wrap_mul(10, wrap_sub(c[r], c[l])), wrap_mul(3, wrap_sub(u[r], u[l]))),
                                           wrap_mul(3, wrap_sub(d[r], d[l])));
                dx->rows[y][x] = round_shift(s, 6);
            }
            const int32_t s = wrap_add(wrap_add(wrap_mul(10, wrap_sub(d[x], u[x])), wrap_mul(3, wrap_sub(d[l], u[l]))),
                                       wrap_mul(3, wrap_sub(d[r], u[r])));
            dy->rows[y][x] = round_shift(s, 6);
        }
    }
    return ALGO_OK;
}

int32_t derive_sobel(const int_image* src, int_image* dx, int_image* dy) {
    if ((dx != nullptr && (dx == src || !same_size(dx, src))) || (dy != nullptr && (dy == src || !same_size(dy, src))))
        return ALGO_ERR_BAD_PARAMETER;
    const int32_t w = src->width;
    const int32_t h = src->height;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t* u = src->rows[std::max(0, y - 1)];
        const int32_t* c = src->rows[y];
        const int32_t* d = src->rows[std::min(h - 1, y + 1)];
        for (int32_t x = 0; x < w; ++x) {
            const int32_t l = std::max(0, x - 1);
            const int32_t r = std::min(w - 1, x + 1);
            if (dx != nullptr) {
                const int32_t s = wrap_add(wrap_add(wrap_mul(2, wrap_sub(c[r], c[l])), wrap_sub(u[r], u[l])),
                                           wrap_sub(d[r], d[l]));
                dx->rows[y][x] = round_shift(s, 3);
            }
            if (dy != nullptr) {
                const int32_t s = wrap_add(wrap_add(wrap_mul(2, wrap_sub(d[x], u[x])), wrap_sub(d[l], u[l])),
                                           wrap_sub(d[r], u[r]));
                dy->rows[y][x] = round_shift(s, 3);
            }
        }
    }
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
