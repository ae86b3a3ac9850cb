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

int32_t hessian_response(extract_context* ctx, const int32_t* params) {
    const int32_t w = static_cast<int32_t>(ctx->width);
    const int32_t h = static_cast<int32_t>(ctx->height);
    int_image** images[] = {&ctx->lx, &ctx->ly, &ctx->lxx, &ctx->lxy, &ctx->lyy};
    for (int_image** image : images) {
        *image = int_image_alloc(w, h);
        if (*image == nullptr) return ALGO_ERR_NO_MEMORY;
    }
    const int32_t status = compute_derivatives(ctx, params);
    if (status != ALGO_OK) return status;

    for (int32_t y = 0; y < h; ++y) {
        const int32_t* lxx = ctx->lxx->rows[y];
        const int32_t* lyy = ctx->lyy->rows[y];
        int32_t* lxy = ctx->lxy->rows[y];
        uint8_t* mask = ctx->mask[y];
        for (int32_t x = 0; x < w; ++x) {
            const int32_t det = wrap_sub(wrap_mul(lxx[x], lyy[x]), wrap_mul(lxy[x], lxy[x]));
            lxy[x] = round_shift(det, 4);
            if (mask[x] != MASK_BACKGROUND) mask[x] = lxx[x] < 0 ? 1 : 0;
        }
    }
    ctx->response = ctx->lxy;
    ctx->lxy = nullptr;
    int_image_free(ctx->lxx);
    int_image_free(ctx->lyy);
    ctx->lxx = nullptr;
    ctx->lyy = nullptr;
    return ALGO_OK;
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
    int32_t n = 0;
    const int_image* response = ctx->response;
    for (int32_t y = DETECTION_BORDER; y <= h - 1 - DETECTION_BORDER && n < capacity; ++y) {
        for (int32_t x = DETECTION_BORDER; x <= w - 1 - DETECTION_BORDER && n < capacity; ++x) {
            const int32_t v = response->rows[y][x];
            if (ctx->mask[y][x] == MASK_BACKGROUND || v <= threshold || !strict_local_maximum(response, x, y))
                continue;
            const uint32_t strength = static_cast<uint32_t>(std::llabs(static_cast<int64_t>(v)));
            candidate* slot = nullptr;
            bool close = false;
            for (int32_t i = 0; i < n; ++i) {
                const int64_t dx = x - list[i].x;
                const int64_t dy = y - list[i].y;
                if (dy * dy + dx * dx < closeness) {
                    close = true;
                    if (strength > list[i].strength) slot = &list[i];
                    break;
                }
            }
            if (!close) slot = &list[n++];
            if (slot != nullptr) *slot = candidate{x, y, strength, ctx->mask[y][x]};
        }
    }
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
