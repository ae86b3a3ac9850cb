/*
 * The extraction pipeline: preprocessing of the 8-bit image, conversion to
 * fixed point, smoothing, then detection and description.
 */
#include "algorithm/feature_extraction.h"

#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/gaussian_kernels.h"
#include "algorithm/integer_filters.h"
#include "algorithm/preprocessing.h"

namespace {

enum denoise_type : int32_t { DENOISE_FLATTEN = 1, DENOISE_HIGHPASS = 2 };
enum mask_type : int32_t { MASK_COHERENCE = 1, MASK_VARIANCE = 2 };
enum enhancement_type : int32_t { ENHANCE_STRETCH = 1, ENHANCE_LOCAL = 2 };
enum smoothing_type : int32_t { SMOOTH_GAUSSIAN_2D = 1, SMOOTH_GAUSSIAN_SEPARABLE = 2, SMOOTH_BOX3 = 3 };
constexpr int32_t WORKING_SIZE_MAX = UINT16_MAX; /* the record's width and height are 16-bit */

/* Working size of one dimension: (scale · n + 512) >> 10, (scale · n + 511) >> 10 for a product of 0 or less. */
int64_t working_size(int32_t scale, int32_t n) {
    // The scale is in 1024ths, rounded to nearest. Scale 512 with n 300 gives (153600 + 512) >> 10
    // = 150. A zero product gives 511 >> 10 = 0 and a negative product gives a negative size, and
    // the caller refuses both.
    const int64_t product = static_cast<int64_t>(scale) * n;
    return (product + (product > 0 ? 512 : 511)) >> 10;
}

/* The parameters of the stages the block selects, within what the filters
 * and the descriptor accept. */
bool extraction_params_valid(const int32_t* params) {
    const int32_t sigma10 = params[PARAM_SMOOTHING_SCALE];
    const int32_t smoothing = params[PARAM_SMOOTHING_METHOD];
    if (smoothing == SMOOTH_GAUSSIAN_2D && (sigma10 < GAUSSIAN_SIGMA10_MIN || sigma10 > GAUSSIAN_SIGMA10_MAX))
        return false;
    if (smoothing == SMOOTH_GAUSSIAN_SEPARABLE && sigma10 < GAUSSIAN_SIGMA10_MIN) return false;
    const int32_t derivative = params[PARAM_DERIVATIVE_METHOD];
    if (derivative != DERIVATIVE_DIFFERENCES && derivative != DERIVATIVE_SOBEL) {
        // The kernel radius is 15% of sigma10: 20 gives 300 / 100 = 3. The product is 64-bit, so a
        // large scale cannot overflow before the range check.
        const int64_t radius = static_cast<int64_t>(sigma10) * 15 / 100;
        if (radius < DERIVATIVE_RADIUS_MIN || radius > DERIVATIVE_RADIUS_MAX) return false;
    }
    // Mask types of 0 or below are accepted and select no segmentation; only values above
    // MASK_VARIANCE are refused.
    if (params[PARAM_MASK_TYPE] > MASK_VARIANCE) return false;
    orientation_setup setup;
    // The setup is filled only as a check and is then discarded.
    return orientation_setup_from(params, &setup) && descriptor_params_valid(params);
}

int32_t denoise(row_image image, int32_t w, int32_t h, int32_t type) {
    if (type == DENOISE_FLATTEN) return flatten_background(image, w, h, FLATTEN_BACKGROUND_SIZE);
    if (type == DENOISE_HIGHPASS) return highpass_filter(image, w, h, HIGHPASS_SIZE);
    // Any other type leaves the image unchanged.
    return ALGO_OK;
}

/* The mask of the working image; answers the foreground share or an error. */
int32_t segment(row_image image, int32_t w, int32_t h, row_image mask, int32_t type) {
    if (type == MASK_COHERENCE) return segment_by_coherence(image, w, h, mask);
    if (type == MASK_VARIANCE) return segment_by_variance(image, w, h, mask);
    // With no segmentation method the mask is all zero, so no pixel is marked 255, and the share
    // reported is FOREGROUND_SHARE_ALL.
    std::memset(mask[0], 0, static_cast<size_t>(w) * h);
    return FOREGROUND_SHARE_ALL;
}

int32_t enhance(row_image image, int32_t w, int32_t h, int32_t type) {
    // Stretching returns nothing, so this type falls through to the success answer.
    if (type == ENHANCE_STRETCH) stretch_min_max(image, w, h);
    if (type == ENHANCE_LOCAL) return enhance_local_contrast(image, w, h);
    return ALGO_OK;
}

int32_t smooth(int_image* image, const int32_t* params) {
    const int32_t sigma10 = params[PARAM_SMOOTHING_SCALE];
    switch (params[PARAM_SMOOTHING_METHOD]) {
        case SMOOTH_GAUSSIAN_2D: return smooth_gaussian_2d(image, sigma10);
        case SMOOTH_GAUSSIAN_SEPARABLE: return smooth_gaussian_separable(image, sigma10);
        case SMOOTH_BOX3: return smooth_box3_weighted(image);
        // Unknown methods leave the Q13 image unsmoothed.
        default: return ALGO_OK;
    }
}

/* Step 9: clones of the smoothed image and its derivatives for a debugger. */
void fill_debug_slot(const extract_context* ctx, const int32_t* params) {
    // Without a slot nothing is cloned. Null derivative images give null entries.
    int_image** slot = params_debug_slot(params);
    if (slot == nullptr) return;
    slot[0] = int_image_clone(ctx->smoothed);
    slot[1] = ctx->lx != nullptr ? int_image_clone(ctx->lx) : nullptr;
    slot[2] = ctx->ly != nullptr ? int_image_clone(ctx->ly) : nullptr;
}

/* Step 8: the smoothed image as 8-bit pixels, attached to the record. */
int32_t attach_smoothed_image(feature_record* record, const int_image* smoothed) {
    // One byte per working-image pixel, so the attached image matches the record's width and
    // height.
    record->image = static_cast<uint8_t*>(
        algo_malloc(static_cast<uint32_t>(smoothed->width) * static_cast<uint32_t>(smoothed->height)));
    if (record->image == nullptr) return ALGO_ERR_NO_MEMORY;
    q13_to_image(smoothed, record->image);
    return ALGO_OK;
}

}  // namespace

int32_t detect_and_describe(extract_context* ctx, const int32_t* params, feature_record** feature) {
    *feature = nullptr;
    feature_record* record = nullptr;
    // Each stage runs only after the one before it succeeded, because each uses what the earlier
    // one left in the context. On the first failure the partial record is freed and *feature stays
    // null.
    int32_t status = hessian_response(ctx, params);
    if (status == ALGO_OK) status = detect_keypoints(ctx, params, &record);
    if (status == ALGO_OK) status = refine_keypoints(ctx, record);
    if (status == ALGO_OK) status = orient_and_describe(ctx, record, params);
    if (status != ALGO_OK) {
        feature_free(record);
        return status;
    }
    *feature = record;
    return ALGO_OK;
}

void extract_context_free(extract_context* ctx) {
    if (ctx == nullptr) return;
    // The context comes from a zeroing allocation, so members that were never filled are null when
    // they reach these calls.
    int_image* images[] = {ctx->lx, ctx->ly, ctx->lxx, ctx->lxy, ctx->lyy, ctx->smoothed, ctx->response};
    for (int_image* image : images) int_image_free(image);
    algo_free(ctx->mask);
    algo_free(ctx->refined_x);
    algo_free(ctx->refined_y);
    algo_free(ctx);
}

int32_t extract_feature_from_image(row_image* image, int32_t width, int32_t height, feature_record** feature,
                                   const int32_t* params) {
    if (feature != nullptr) *feature = nullptr;
    if (params == nullptr || image == nullptr || *image == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    // The parameters are checked before any step touches *image, so a refused block leaves the
    // caller's pixels unchanged.
    if (!extraction_params_valid(params)) return ALGO_ERR_NO_MEMORY;

    /* 1. */
    if (denoise(*image, width, height, params[PARAM_DENOISE]) != ALGO_OK) return ALGO_ERR_NO_MEMORY;

    /* 2. The working image. */
    const int32_t scale = params[PARAM_WORKING_SCALE];
    const int64_t w64 = working_size(scale, width);
    const int64_t h64 = working_size(scale, height);
    // The upper limit keeps w and h within the record's 16-bit width and height, so the casts in
    // step 8 keep their values.
    if (w64 < 1 || h64 < 1 || w64 > WORKING_SIZE_MAX || h64 > WORKING_SIZE_MAX) return ALGO_ERR_NO_MEMORY;
    const int32_t w = static_cast<int32_t>(w64);
    const int32_t h = static_cast<int32_t>(h64);
    row_image working = resize_bilinear(*image, width, height, w, h);
    if (working == nullptr) return ALGO_ERR_NO_MEMORY;
    // The input is released only after the resize succeeded; after an earlier failure *image stays
    // with the caller.
    if (params[PARAM_RELEASE_INPUT] != 0) {
        algo_free(*image);
        *image = nullptr;
    }

    /* 3. The mask and the foreground share. */
    row_image mask = image_alloc(w, h);
    // A failed mask allocation becomes the share itself. Any negative share is an error that
    // carries into status and skips every later step.
    const int32_t share = mask != nullptr ? segment(working, w, h, mask, params[PARAM_MASK_TYPE]) : ALGO_ERR_NO_MEMORY;
    /* 4. */
    int32_t status = share >= 0 ? enhance(working, w, h, params[PARAM_ENHANCEMENT]) : share;

    /* 5. The context and the Q13 image. */
    extract_context* ctx = nullptr;
    if (status == ALGO_OK) {
        ctx = static_cast<extract_context*>(algo_calloc(1, sizeof(extract_context)));
        if (ctx == nullptr) status = ALGO_ERR_NO_MEMORY;
    }
    if (status == ALGO_OK) {
        ctx->width = static_cast<uint32_t>(w);
        ctx->height = static_cast<uint32_t>(h);
        // Ownership of the mask moves to the context. Clearing the local makes the algo_free below
        // release the mask only when no context took it.
        ctx->mask = mask;
        mask = nullptr;
        ctx->smoothed = int_image_alloc_unfilled(w, h);
        if (ctx->smoothed == nullptr) status = ALGO_ERR_NO_MEMORY;
        else image_to_q13(ctx->smoothed->rows[0], working[0], static_cast<uint32_t>(w * h));
    }
    // The 8-bit working image is freed on every path, because the Q13 copy replaces it.
    algo_free(working);
    algo_free(mask);

    /* 6, 7. */
    if (status == ALGO_OK) status = smooth(ctx->smoothed, params);
    feature_record* record = nullptr;
    if (status == ALGO_OK) status = detect_and_describe(ctx, params, &record);

    /* 8. */
    if (status == ALGO_OK) {
        record->width = static_cast<uint16_t>(w);
        record->height = static_cast<uint16_t>(h);
        record->rings = static_cast<uint8_t>(params[PARAM_DESCRIPTOR_RINGS]);
        // share is non-negative here, because a negative one would have stopped the steps above.
        record->foreground_share = static_cast<uint8_t>(share);
        record->flags = 0;
        if (params[PARAM_ATTACH_IMAGE] != 0) status = attach_smoothed_image(record, ctx->smoothed);
    }
    /* 9. */
    if (status == ALGO_OK) fill_debug_slot(ctx, params);
    /* 10. */
    extract_context_free(ctx);
    // Whatever stage failed, the answer is ALGO_ERR_NO_MEMORY. The context has already been freed
    // on both paths.
    if (status != ALGO_OK) {
        feature_free(record);
        return ALGO_ERR_NO_MEMORY;
    }
    // With no place to put it, the finished record is freed and the call still answers success.
    if (feature != nullptr) *feature = record;
    else feature_free(record);
    return ALGO_OK;
}
