/*
 * The classifier's entry points: scaling the capture, the contrast stretch
 * about the Otsu threshold, the features and the vote.
 */
#include "algorithm/quality_classifier.h"

#include <cstring>

#include "algorithm/algo_memory.h"
#include "algorithm/n5api_state.h"
#include "algorithm/preprocessing.h"

namespace {

// The stretch sends the lower Otsu class mean to about 70 and the upper to about 70 + 150 = 220;
// quality_contrast_stretch refuses any pair whose sum passes 255.
constexpr uint8_t STRETCH_RANGE = 150;   /* the class means land about 70 and 220 */
constexpr uint8_t STRETCH_LOW = 70;
// Any exclusion value of 1 or more makes the Otsu histogram skip pixels of SATURATED and above.
constexpr int32_t EXCLUDE_SATURATED = 1;
constexpr int32_t SATURATED = 240;       /* Otsu leaves these pixels out when asked */
constexpr int32_t GREY_LEVELS = 256;
// Slopes are fixed point with 16 as 1.0, so a slope of 24 multiplies a grey difference by 1.5, and
// the division truncates toward zero.
constexpr int32_t SLOPE_ONE = 16;        /* stretch slopes in sixteenths */

/* Shifts of the features before the classifier weighs them: left by a
 * positive count, right by a negative one. */
constexpr int32_t kFeatureShifts[QUALITY_FEATURES] = {2, 3, 3, -5, 3, 2, 8, 2};

// The value is clamped before it is narrowed, so a stretched 300 becomes 255 instead of wrapping
// to 44.
uint8_t clamp_grey(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void* quality_malloc(uint32_t size) { return algo_malloc(size); }

void* quality_calloc(uint32_t count, uint32_t size) { return algo_calloc(count, size); }

// One calloc holds height row pointers followed by the rows, so a single algo_free releases the
// image. Sizes are computed in 64 bits and refused above ALGO_MAX_BLOCK before the uint32 cast.
// For example, 70 × 57 bytes with 8-byte pointers needs 57 · (8 + 70) = 4446 bytes.
row_image quality_alloc_2d_elems(int32_t width, int32_t height, int32_t element_size) {
    if (width < 0 || height < 0 || element_size < 1) return nullptr;
    const uint64_t row_bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(element_size);
    const uint64_t size = static_cast<uint64_t>(height) * (sizeof(uint8_t*) + row_bytes);
    if (size > ALGO_MAX_BLOCK) return nullptr;
    row_image image = static_cast<row_image>(quality_calloc(1, static_cast<uint32_t>(size)));
    if (image == nullptr) return nullptr;
    // The rows follow the pointer array back to back, so image[0] also addresses all width ·
    // height elements as one flat buffer.
    uint8_t* area = reinterpret_cast<uint8_t*>(image + height);
    for (int32_t y = 0; y < height; ++y) image[y] = area + static_cast<size_t>(y) * row_bytes;
    return image;
}

row_image quality_alloc_2d(int32_t width, int32_t height) { return quality_alloc_2d_elems(width, height, 1); }

// A split at t puts levels up to t in the lower class. between is s²(N−n)/n + r²n/(N−n) − 2sr,
// which equals n(N−n)(μlow − μhigh)², the Otsu criterion times N². Only a strictly larger value
// replaces the best, so ties keep the lowest t. For example, with 10 pixels at 50 and 10 at 150, t
// = 50 scores 100 · 100² and the means come out as 50 and 150.
int32_t quality_otsu_means(const uint8_t* pixels, int32_t w, int32_t h, uint8_t* upper, uint8_t* lower,
                           int32_t exclusion) {
    uint32_t histogram[GREY_LEVELS] = {};
    const int64_t count = static_cast<int64_t>(w) * h;
    for (int64_t i = 0; i < count; ++i)
        if (exclusion < 1 || pixels[i] < SATURATED) ++histogram[pixels[i]];
    int64_t total = 0;
    int64_t sum = 0;
    for (int32_t v = 0; v < GREY_LEVELS; ++v) {
        total += histogram[v];
        sum += int64_t{histogram[v]} * v;
    }
    int32_t threshold = 0;
    uint64_t best = 0;
    int64_t n = 0;
    int64_t s = 0;
    int64_t chosen_n = 0;
    int64_t chosen_s = 0;
    for (int32_t t = 0; t < GREY_LEVELS; ++t) {
        // Empty levels repeat the previous split, so the threshold is always a level that occurs.
        if (histogram[t] == 0) continue;
        n += histogram[t];
        s += int64_t{histogram[t]} * t;
        // At the last occupied level the upper class is empty, and skipping it avoids a division
        // by zero.
        if (n == 0 || total - n == 0) continue;
        const int64_t rest = sum - s;
        const int64_t between = s * s * (total - n) / n + rest * rest * n / (total - n) - 2 * s * rest;
        if (static_cast<uint64_t>(between) > best) {
            best = static_cast<uint64_t>(between);
            threshold = t;
            chosen_n = n;
            chosen_s = s;
        }
    }
    // One grey level, or every pixel excluded, leaves chosen_n at 0, so the threshold is 0 and
    // both means are 0.
    const bool found = chosen_n > 0;
    if (upper != nullptr) *upper = found ? static_cast<uint8_t>((sum - chosen_s) / (total - chosen_n)) : 0;
    if (lower != nullptr) *lower = found ? static_cast<uint8_t>(chosen_s / chosen_n) : 0;
    return threshold;
}

int32_t quality_otsu_threshold(const uint8_t* pixels, int32_t w, int32_t h) {
    return quality_otsu_means(pixels, w, h, nullptr, nullptr, EXCLUDE_SATURATED);
}

// Piecewise linear map through lower → low, t → level and upper → low + range. For example, with
// lower 50, t 90, upper 150: level = 40 · 150 / 100 + 70 = 130 and both slopes are 24. Pixel 50
// then becomes 70, and pixel 150 becomes 220.
int32_t quality_contrast_stretch(uint8_t* pixels, int32_t w, int32_t h, uint8_t range, uint8_t low, int32_t exclusion) {
    if (range == 0 || low == 0 || range + low > 255) return 0;
    uint8_t upper = 0;
    uint8_t lower = 0;
    const int32_t t = quality_otsu_means(pixels, w, h, &upper, &lower, exclusion);
    // Zero means or a threshold equal to a mean would divide by zero below. For example, t = lower
    // when the lower class is a single level.
    if (lower == 0 || upper == 0 || t == lower || t == upper) return 0;
    const int32_t level = (t - lower) * range / (upper - lower) + low;
    const int32_t slope_low = (level - low) * SLOPE_ONE / (t - lower);
    const int32_t slope_high = (low + range - level) * SLOPE_ONE / (upper - t);
    const int64_t count = static_cast<int64_t>(w) * h;
    // Every pixel is remapped, including the saturated ones that Otsu left out.
    for (int64_t i = 0; i < count; ++i) {
        const int32_t p = pixels[i];
        pixels[i] = p < t ? clamp_grey(level - (t - p) * slope_low / SLOPE_ONE)
                          : clamp_grey(level + (p - t) * slope_high / SLOPE_ONE);
    }
    return 1;
}

// The stretch works on a copy, so the caller's pixels stay unchanged.
int32_t quality_classify_image(const uint8_t* pixels, int32_t w, int32_t h, uint32_t* amp, uint32_t* score,
                               const int32_t* weights, const int32_t* biases) {
    const uint32_t pixel_count = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
    uint8_t* copy = static_cast<uint8_t*>(quality_malloc(pixel_count));
    if (copy == nullptr) return QUALITY_ERR_NO_MEMORY;
    std::memcpy(copy, pixels, pixel_count);
    if (quality_contrast_stretch(copy, w, h, STRETCH_RANGE, STRETCH_LOW, EXCLUDE_SATURATED) == 0) {
        algo_free(copy);
        return QUALITY_ERR_NO_CONTRAST;
    }
    int64_t sum = 0;
    for (uint32_t i = 0; i < pixel_count; ++i) sum += copy[i];
    int32_t f[QUALITY_FEATURES] = {};
    // f7 is the mean grey of the stretched copy, not of the capture.
    f[7] = static_cast<int32_t>(sum / pixel_count);
    f[0] = quality_block_features(copy, w, h, &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    algo_free(copy);
    if (f[0] < 0) return QUALITY_ERR_NO_MEMORY;

    svm_context* context = svm_context_create(QUALITY_FEATURES, QUALITY_CLASSES);
    if (context == nullptr) return QUALITY_ERR_NO_MEMORY;
    const int32_t* default_weights = nullptr;
    const int32_t* default_biases = nullptr;
    // Type 5's tables fill in for weights and for biases independently, wherever a pointer is
    // null.
    quality_tables_for(5, &default_weights, &default_biases);
    context->weights = weights != nullptr ? weights : default_weights;
    context->biases = biases != nullptr ? biases : default_biases;
    for (int32_t k = 0; k < QUALITY_FEATURES; ++k) {
        context->features[k] = f[k];
        context->shifts[k] = kFeatureShifts[k];
    }
    // The rules read the unshifted features, because only svm_classify applies kFeatureShifts, for
    // example turning f3 = 15900 into 496.
    const int32_t quality_class = refine_quality_class(svm_classify(context), context);
    if (amp != nullptr) *amp = static_cast<uint32_t>(f[3]);
    if (score != nullptr) *score = static_cast<uint32_t>(f[0]);
    svm_context_free(context);
    return quality_class;
}

// Tables are looked up before the input is checked. Work-image and resize failures give
// QUALITY_ERR_WORK_IMAGE, while classifier errors pass through unchanged.
int32_t count_image_type_identifier(const uint8_t* pixels, int32_t w, int32_t h, uint32_t* amp, uint32_t* score,
                                    uint32_t sensor_type) {
    const int32_t* weights = nullptr;
    const int32_t* biases = nullptr;
    quality_tables_for(sensor_type, &weights, &biases);
    if (pixels == nullptr || w <= 0 || h <= 0) return QUALITY_ERR_WORK_IMAGE;
    row_image image = image_alloc(w, h);
    if (image == nullptr) return QUALITY_ERR_WORK_IMAGE;
    std::memcpy(image[0], pixels, static_cast<size_t>(w) * h);
    const int32_t sw = n5_classifier_sizes.scaled_width;
    const int32_t sh = n5_classifier_sizes.scaled_height;
    row_image scaled = resize_bilinear(image, w, h, sw, sh);
    int32_t result = QUALITY_ERR_WORK_IMAGE;
    if (scaled != nullptr) result = quality_classify_image(scaled[0], sw, sh, amp, score, weights, biases);
    algo_free(scaled);
    algo_free(image);
    return result;
}
