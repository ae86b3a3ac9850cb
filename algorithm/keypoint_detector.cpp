/*
 * The keypoint detector: derivatives of the smoothed image, the determinant
 * of the Hessian as the response, its spaced local maxima, and their
 * sub-pixel refinement.
 */
#include <algorithm>
#include <cstdlib>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "algorithm/fixed_point.h"
#include "algorithm/integer_filters.h"

namespace {

constexpr int32_t EXTRA_ORIENTATION_ROOM = 3; /* each keypoint may gain two more orientations */
constexpr int32_t DERIVATIVE_RADIUS_PERCENT = 15;

struct candidate {
    int32_t x;
    int32_t y;
    uint32_t strength;
    uint8_t polarity;
};

/* The radius of the derivative kernels: σ·10 × 15 / 100, a 32-bit product
 * like every product of the pipeline (an absurd σ gives a radius the kernels
 * refuse, never undefined arithmetic). */
int32_t derivative_radius(const int32_t* params) {
    return wrap_mul(params[PARAM_SMOOTHING_SCALE], DERIVATIVE_RADIUS_PERCENT) / 100;
}

/* Both images by the same first-derivative operator. */
int32_t derive(int32_t method, const int_image* src, int_image* dx, int_image* dy) {
    return method == DERIVATIVE_DIFFERENCES ? derive_differences(src, dx, dy) : derive_sobel(src, dx, dy);
}

/* Values one vectorised step computes: loops over this many values have a
 * fixed length, which the compiler turns into vector code. */
constexpr int32_t LANES = 8;

/* The determinant of the Hessian, rounded /16. */
inline int32_t response_at(int32_t lxx, int32_t lyy, int32_t lxy) {
    return round_shift(wrap_sub(wrap_mul(lxx, lyy), wrap_mul(lxy, lxy)), 4);
}

/* One row of the response (out may be the Lxy row). */
void response_row(const int32_t* lxx, const int32_t* lyy, const int32_t* lxy, int32_t* out, int32_t w) {
    int32_t x = 0;
    for (; x + LANES <= w; x += LANES) {
        int32_t lanes[LANES]; /* apart from the rows, so that the loop needs no overlap check */
        for (int32_t i = 0; i < LANES; ++i) lanes[i] = response_at(lxx[x + i], lyy[x + i], lxy[x + i]);
        std::copy_n(lanes, LANES, out + x);
    }
    for (; x < w; ++x) out[x] = response_at(lxx[x], lyy[x], lxy[x]);
}

/* One row of the mask: foreground pixels take the polarity, 1 where Lxx < 0.
 * As a formula (background 255 | polarity is 255) it is vector code, a
 * whole number of byte lanes at a time. */
void polarity_row(const int32_t* lxx, uint8_t* mask, int32_t w) {
    constexpr int32_t BYTE_LANES = 16;
    int32_t x = 0;
    for (; x + BYTE_LANES <= w; x += BYTE_LANES) {
        uint8_t polarity[BYTE_LANES];
        uint8_t background[BYTE_LANES];
        for (int32_t i = 0; i < BYTE_LANES; ++i) polarity[i] = lxx[x + i] < 0 ? 1 : 0;
        for (int32_t i = 0; i < BYTE_LANES; ++i) background[i] = mask[x + i] == MASK_BACKGROUND ? MASK_BACKGROUND : 0;
        for (int32_t i = 0; i < BYTE_LANES; ++i) mask[x + i] = polarity[i] | background[i];
    }
    for (; x < w; ++x)
        if (mask[x] != MASK_BACKGROUND) mask[x] = lxx[x] < 0 ? 1 : 0;
}

/* The detected maxima in scan order, each keeping the first slot of the
 * maxima close to it. */
struct candidate_list {
    candidate* slots;
    int32_t n;
    int64_t closeness; /* squared distance below which two maxima compete */

    /* The first candidate close to (x, y) keeps its slot unless v is stronger,
     * in which case (x, y) takes the slot; with none close, (x, y) is added. */
    void offer(int32_t x, int32_t y, int32_t v, uint8_t polarity) {
        const uint32_t strength = static_cast<uint32_t>(std::llabs(static_cast<int64_t>(v)));
        for (int32_t i = 0; i < n; ++i) {
            const int64_t dx = x - slots[i].x;
            const int64_t dy = y - slots[i].y;
            if (dy * dy + dx * dx < closeness) {
                if (strength > slots[i].strength) slots[i] = candidate{x, y, strength, polarity};
                return;
            }
        }
        slots[n++] = candidate{x, y, strength, polarity};
    }
};

bool strict_local_maximum(const int_image* response, int32_t x, int32_t y) {
    const int32_t v = response->rows[y][x];
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
            if ((dx != 0 || dy != 0) && v <= response->rows[y + dy][x + dx]) return false;
    return true;
}

}  // namespace

int32_t compute_derivatives(extract_context* ctx, const int32_t* params) {
    const int32_t method = params[PARAM_DERIVATIVE_METHOD];
    if (method == DERIVATIVE_DIFFERENCES || method == DERIVATIVE_SOBEL) {
        int32_t status = derive(method, ctx->smoothed, ctx->lx, ctx->ly);
        if (status == ALGO_OK) status = derive(method, ctx->lx, ctx->lxx, ctx->lxy);
        if (status == ALGO_OK) status = derive(method, ctx->ly, nullptr, ctx->lyy);
        return status;
    }
    const int32_t r = derivative_radius(params);
    struct pass {
        const int_image* src;
        int_image* dst;
        int32_t x_order;
        int32_t y_order;
    } const passes[] = {
        {ctx->smoothed, ctx->lx, 1, 0}, /* difference along x, smoothing along y */
        {ctx->smoothed, ctx->ly, 0, 1},
        {ctx->lx, ctx->lxx, 1, 0},
        {ctx->ly, ctx->lyy, 0, 1},
        {ctx->lx, ctx->lxy, 0, 1},
    };
    for (const pass& p : passes) {
        const int32_t status = convolve_derivative_kernels(p.src, p.dst, p.x_order, p.y_order, r);
        if (status != ALGO_OK) return status;
    }
    return ALGO_OK;
}

namespace {

/* The response from all five derivative images (the kernels' derivatives,
 * two passes over whole images each): over Lxy, Lxx and Lyy released. */
int32_t response_from_images(extract_context* ctx, const int32_t* params) {
    const int32_t w = static_cast<int32_t>(ctx->width);
    const int32_t h = static_cast<int32_t>(ctx->height);
    int_image** images[] = {&ctx->lxx, &ctx->lxy, &ctx->lyy};
    for (int_image** image : images) {
        *image = int_image_alloc_unfilled(w, h);
        if (*image == nullptr) return ALGO_ERR_NO_MEMORY;
    }
    const int32_t status = compute_derivatives(ctx, params);
    if (status != ALGO_OK) return status;
    for (int32_t y = 0; y < h; ++y) {
        response_row(ctx->lxx->rows[y], ctx->lyy->rows[y], ctx->lxy->rows[y], ctx->lxy->rows[y], w);
        polarity_row(ctx->lxx->rows[y], ctx->mask[y], w);
    }
    ctx->response = ctx->lxy;
    ctx->lxy = nullptr;
    int_image_free(ctx->lxx);
    int_image_free(ctx->lyy);
    ctx->lxx = nullptr;
    ctx->lyy = nullptr;
    return ALGO_OK;
}

/* The response row by row for the 3 × 3 and 5 × 5 operators, whose second
 * derivatives at a row need only a few rows of Lx and Ly: Lxx, Lxy and Lyy
 * are never whole images. */
int32_t response_from_rows(extract_context* ctx, int32_t method) {
    const int32_t w = static_cast<int32_t>(ctx->width);
    const int32_t h = static_cast<int32_t>(ctx->height);
    ctx->response = int_image_alloc_unfilled(w, h);
    int32_t* rows = static_cast<int32_t*>(algo_malloc(3 * static_cast<uint32_t>(w) * sizeof(int32_t)));
    int32_t status = ctx->response != nullptr && rows != nullptr ? ALGO_OK : ALGO_ERR_NO_MEMORY;
    if (status == ALGO_OK) status = derive(method, ctx->smoothed, ctx->lx, ctx->ly);
    if (status == ALGO_OK) {
        int32_t* lxx = rows;
        int32_t* lxy = rows + w;
        int32_t* lyy = rows + 2 * w;
        auto derive_row = method == DERIVATIVE_DIFFERENCES ? differences_of_row : sobel_of_row;
        for (int32_t y = 0; y < h; ++y) {
            derive_row(ctx->lx, y, lxx, lxy);
            derive_row(ctx->ly, y, nullptr, lyy);
            response_row(lxx, lyy, lxy, ctx->response->rows[y], w);
            polarity_row(lxx, ctx->mask[y], w);
        }
    }
    algo_free(rows);
    return status;
}

}  // namespace

int32_t hessian_response(extract_context* ctx, const int32_t* params) {
    const int32_t w = static_cast<int32_t>(ctx->width);
    const int32_t h = static_cast<int32_t>(ctx->height);
    ctx->lx = int_image_alloc_unfilled(w, h);
    ctx->ly = int_image_alloc_unfilled(w, h);
    if (ctx->lx == nullptr || ctx->ly == nullptr) return ALGO_ERR_NO_MEMORY;
    const int32_t method = params[PARAM_DERIVATIVE_METHOD];
    if (method == DERIVATIVE_DIFFERENCES || method == DERIVATIVE_SOBEL) return response_from_rows(ctx, method);
    return response_from_images(ctx, params);
}

int32_t detect_keypoints(extract_context* ctx, const int32_t* params, feature_record** feature) {
    const int32_t w = static_cast<int32_t>(ctx->width);
    const int32_t h = static_cast<int32_t>(ctx->height);
    const int32_t spacing = params[PARAM_KEYPOINT_SPACING];
    const int32_t threshold = params[PARAM_DETECTOR_THRESHOLD];
    if (spacing < 1) return ALGO_ERR_BAD_PARAMETER;
    const int64_t closeness = spacing - (spacing >> 2); /* squared distance below which two maxima compete */
    const int64_t room = static_cast<int64_t>(w) * h / (static_cast<int64_t>(spacing) * spacing);
    const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(room, MAX_KEYPOINTS));

    candidate* list = static_cast<candidate*>(algo_calloc(static_cast<uint32_t>(capacity), sizeof(candidate)));
    if (list == nullptr) return ALGO_ERR_NO_MEMORY;
    const int_image* response = ctx->response;
    candidate_list candidates{list, 0, closeness};
    for (int32_t y = DETECTION_BORDER; y <= h - 1 - DETECTION_BORDER && candidates.n < capacity; ++y) {
        const int32_t* row = response->rows[y];
        const uint8_t* mask = ctx->mask[y];
        for (int32_t x = DETECTION_BORDER; x <= w - 1 - DETECTION_BORDER; ++x) {
            /* Most pixels fail here, in a loop kept short for them. */
            if (row[x] <= threshold) continue;
            if (mask[x] == MASK_BACKGROUND || !strict_local_maximum(response, x, y)) continue;
            candidates.offer(x, y, row[x], mask[x]);
            if (candidates.n == capacity) break; /* the scan stops at the capacity */
        }
    }
    const int32_t n = candidates.n;
    algo_free(ctx->mask);
    ctx->mask = nullptr;

    const int32_t room_for = params[PARAM_EXTRA_ORIENTATIONS] != 0 ? EXTRA_ORIENTATION_ROOM * n : n;
    feature_record* record = feature_alloc(room_for);
    if (record == nullptr) {
        algo_free(list);
        return ALGO_ERR_NO_MEMORY;
    }
    record->count = n;
    for (int32_t i = 0; i < n; ++i) {
        keypoint* kp = record->keypoints[i];
        kp->x = list[i].x;
        kp->y = list[i].y;
        kp->strength = std::min(list[i].strength, KEYPOINT_STRENGTH_MAX);
        kp->flag = list[i].polarity;
        kp->life = 0;
        kp->angle = 0;
    }
    algo_free(list);
    *feature = record;
    return ALGO_OK;
}

bool subpixel_offset(const int_image* response, int32_t x, int32_t y, int32_t* offset_x, int32_t* offset_y) {
    if (x < 1 || y < 1 || x > response->width - 2 || y > response->height - 2) return false;
    const int32_t* u = response->rows[y - 1];
    const int32_t* c = response->rows[y];
    const int32_t* d = response->rows[y + 1];
    const int32_t dx = wrap_add(wrap_sub(c[x + 1], c[x - 1]), 1) / 2;
    const int32_t dy = wrap_add(wrap_sub(d[x], u[x]), 1) / 2;
    const int32_t dxy = wrap_add(wrap_add(wrap_sub(wrap_sub(d[x + 1], u[x + 1]), d[x - 1]), u[x - 1]), 2) / 4;
    const int32_t dxx = wrap_add(wrap_sub(c[x - 1], wrap_mul(2, c[x])), c[x + 1]);
    const int32_t dyy = wrap_add(wrap_sub(u[x], wrap_mul(2, c[x])), d[x]);

    const int32_t det = wrap_sub(wrap_mul(dxy, dxy), wrap_mul(dxx, dyy));
    if (det == 0) return false;
    const int32_t nx = wrap_sub(wrap_mul(dyy, dx), wrap_mul(dxy, dy));
    const int32_t ny = wrap_sub(wrap_mul(dxx, dy), wrap_mul(dxy, dx));
    const int64_t limit = std::llabs(static_cast<int64_t>(det));
    if (std::llabs(static_cast<int64_t>(nx)) > limit || std::llabs(static_cast<int64_t>(ny)) > limit) return false;

    const int32_t scaled = det >> 16; /* offsets in Q16 */
    if (scaled == 0) {
        *offset_x = 0;
        *offset_y = 0;
    } else {
        /* 32-bit sums that wrap; |scaled| > 1 whenever a sum can wrap, so the
         * division itself is always defined. */
        const int32_t half = scaled / 2;
        *offset_x = wrap_add(nx, half) / scaled;
        *offset_y = wrap_add(ny, half) / scaled;
    }
    return true;
}

int32_t refine_keypoints(extract_context* ctx, feature_record* feature) {
    const uint32_t n = static_cast<uint32_t>(feature->count);
    ctx->refined_x = static_cast<int32_t*>(algo_calloc(n, sizeof(int32_t)));
    ctx->refined_y = static_cast<int32_t*>(algo_calloc(n, sizeof(int32_t)));
    if (ctx->refined_x == nullptr || ctx->refined_y == nullptr) return ALGO_ERR_NO_MEMORY;
    int32_t kept = 0;
    for (int32_t i = 0; i < feature->count; ++i) {
        const keypoint* kp = feature->keypoints[i];
        int32_t ox, oy;
        if (!subpixel_offset(ctx->response, kp->x, kp->y, &ox, &oy)) continue;
        ctx->refined_x[kept] = wrap_add(static_cast<int32_t>(static_cast<uint32_t>(kp->x) << 16), ox);
        ctx->refined_y[kept] = wrap_add(static_cast<int32_t>(static_cast<uint32_t>(kp->y) << 16), oy);
        if (kept != i) *feature->keypoints[kept] = *kp;
        feature->keypoints[kept]->angle = 0;
        ++kept;
    }
    feature->count = kept;
    int_image_free(ctx->response);
    ctx->response = nullptr;
    return ALGO_OK;
}
