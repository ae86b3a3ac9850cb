/*
 * The ridge level, the finger coverage percentage and the finger quality of
 * a frame. The block-quality pipeline under the quality is in
 * block_quality.cpp.
 */
#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/wiped_heap.h"

namespace {

/* Ridge transitions: windows of 8 pixels along a line, from position 2; a
 * window whose extremes lie 2 to 5 pixels apart and differ by more than the
 * threshold holds one, and the next window starts past it. */
constexpr int32_t RIDGE_WINDOW = 8;
constexpr int32_t RIDGE_FIRST_POSITION = 2;
constexpr int32_t RIDGE_SKIP = 9;
constexpr int32_t RIDGE_MIN_DISTANCE = 2;
constexpr int32_t RIDGE_MAX_DISTANCE = 5;
constexpr int32_t RIDGE_TRANSITIONS = 5;
/* Lowest transition threshold of the ridge level. */
constexpr int32_t RIDGE_MIN_THRESHOLD = 18;
/* Rows probed from the top and bottom edges. */
constexpr int32_t RIDGE_EDGE_ROW = 5;

constexpr uint32_t FRAME_WIDTH = 70;
constexpr uint32_t FRAME_HEIGHT = 57;

/* Does the line of `length` pixels, `step` bytes apart, hold ridges? */
bool line_has_ridges(const uint8_t* first, int32_t step, int32_t length, int32_t t) {
    int32_t transitions = 0;
    int32_t p = RIDGE_FIRST_POSITION;
    while (p < length - RIDGE_WINDOW) {
        int32_t min = 256;
        int32_t max = -1;
        int32_t min_at = 0;
        int32_t max_at = 0;
        for (int32_t i = p; i < p + RIDGE_WINDOW; ++i) {
            const int32_t v = first[i * step];
            if (v < min) {
                min = v;
                min_at = i;
            }
            if (v > max) {
                max = v;
                max_at = i;
            }
        }
        const int32_t distance = max_at > min_at ? max_at - min_at : min_at - max_at;
        if (max > min && distance >= RIDGE_MIN_DISTANCE && distance <= RIDGE_MAX_DISTANCE &&
            max - min > t) {
            ++transitions;
            p += RIDGE_SKIP;
        } else {
            ++p;
        }
    }
    return transitions >= RIDGE_TRANSITIONS;
}

/* The band test shared by rows and columns: `lines` lines (rows or columns)
 * of `length` pixels; line i starts at image + i · line_step and its pixels
 * lie pixel_step bytes apart. */
int32_t band_has_ridges(const uint8_t* image, int32_t lines, int32_t line_step, int32_t length,
                        int32_t pixel_step, int32_t centre, int32_t n, int32_t t) {
    const int32_t half = (n - 1) / 2;
    if (centre - half < 0 || centre + half >= lines) return 0;
    int32_t with_ridges = 0;
    for (int32_t line = centre - half; line <= centre + half; ++line) {
        if (line_has_ridges(image + line * line_step, pixel_step, length, t)) ++with_ridges;
    }
    return with_ridges >= n / 2 ? 1 : 0;
}

}  // namespace

int32_t has_horizontal_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre,
                              int32_t n, int32_t t) {
    return band_has_ridges(image, h, w, w, 1, centre, n, t);
}

int32_t has_vertical_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre, int32_t n,
                            int32_t t) {
    return band_has_ridges(image, w, 1, h, w, centre, n, t);
}

int32_t ridge_level(const uint8_t* image, int32_t w, int32_t h, int32_t n) {
    const int32_t c = otsu_contrast(image, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const int32_t t1 = c / 2 > RIDGE_MIN_THRESHOLD ? c / 2 : RIDGE_MIN_THRESHOLD;
    const int32_t t2 = (3 * t1) / 2;
    const int32_t rows[3] = {RIDGE_EDGE_ROW, h / 2, h - RIDGE_EDGE_ROW};
    const int32_t columns[3] = {w / 4, w / 2, (3 * w) / 4};
    int32_t level = 0;
    for (const int32_t t : {t1, t2}) {
        for (const int32_t row : rows) level += has_horizontal_ridges(image, w, h, row, n, t);
        for (const int32_t column : columns) level += has_vertical_ridges(image, w, h, column, n, t);
    }
    return level;
}

int32_t finger_level(const uint8_t* image, int32_t w, int32_t h, int32_t* percentage) {
    if (percentage != nullptr) *percentage = finger_coverage_percent(image, w, h);
    return ridge_level(image, w, h, RIDGE_BAND);
}

void darken_below(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount) {
    if (w <= 0 || h <= 0) return;
    const size_t count = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < count; ++i) {
        if (image[i] < threshold) image[i] = image[i] > amount ? static_cast<uint8_t>(image[i] - amount) : 0;
    }
}

void grow_dark_regions(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount) {
    if (w <= 0 || h <= 0) return;
    /* Marks: 0 untouched, 1 darkened from an untouched pixel (spreads once
     * more), 2 or more darkened from a darkened one (spreads no further). */
    const size_t count = static_cast<size_t>(w) * h;
    uint8_t* mark = static_cast<uint8_t*>(calloc(count, 1));
    if (mark == nullptr) return;
    for (int32_t y = 0; y + 1 < h; ++y) {
        for (int32_t x = 0; x + 1 < w; ++x) {
            const int32_t at = y * w + x;
            if (mark[at] > 1 || image[at] >= threshold) continue;
            const uint8_t rise = mark[at] == 0 ? 1 : 2;
            for (const int32_t next : {at + w, at + 1}) {
                if (image[next] > threshold) {
                    image[next] = static_cast<uint8_t>(image[next] - amount);
                    mark[next] = static_cast<uint8_t>(mark[next] + rise);
                }
            }
        }
    }
    free_wiped(mark, count);
}

int32_t finger_coverage_percent(const uint8_t* image, int32_t w, int32_t h) {
    if (image == nullptr || w <= 0 || h <= 0) return COVERAGE_BAD_ARGUMENT;
    const size_t count = static_cast<size_t>(w) * h;
    uint8_t* copy = static_cast<uint8_t*>(malloc(count));
    if (copy == nullptr) return COVERAGE_NO_MEMORY;
    std::memcpy(copy, image, count);
    median_filter_3x3(copy, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    uint8_t upper = 0;
    const uint8_t t = otsu_class_means_unsaturated(copy, static_cast<uint32_t>(w),
                                                   static_cast<uint32_t>(h), &upper, nullptr);
    if (t == 0) {
        free_wiped(copy, count);
        return COVERAGE_NO_THRESHOLD;
    }
    darken_below(copy, w, h, upper, upper);
    grow_dark_regions(copy, w, h, upper, upper);
    grow_dark_regions(copy, w, h, upper, upper);
    int32_t dark = 0;
    for (size_t i = 0; i < count; ++i) {
        if (copy[i] < t) ++dark;
    }
    free_wiped(copy, count);
    return static_cast<int32_t>((int64_t{dark} * 100) / static_cast<int64_t>(count));
}

int32_t get_finger_quality(const uint8_t* frame, int32_t* corner, int32_t* cover,
                           int32_t* intensity) {
    uint8_t* work = static_cast<uint8_t*>(malloc(QUALITY_WIDTH * QUALITY_HEIGHT));
    /* Without the resampled image (no memory for it) no finger can be
     * judged: past the frame's bytes the buffer holds nothing written, and
     * the capture code reads zeros as none. */
    if (work != nullptr) std::memcpy(work, frame, FRAME_WIDTH * FRAME_HEIGHT);
    if (work == nullptr || !resample_area(work, FRAME_WIDTH, FRAME_HEIGHT, QUALITY_WIDTH, QUALITY_HEIGHT)) {
        free_wiped(work, QUALITY_WIDTH * QUALITY_HEIGHT);
        if (corner != nullptr) *corner = 0;
        if (cover != nullptr) *cover = 0;
        if (intensity != nullptr) *intensity = 0;
        return 0;
    }
    const int32_t qty = block_quality_with_cover(work, QUALITY_WIDTH, QUALITY_HEIGHT, corner, cover,
                                                 BLOCK_OUTPUT_NONE);
    if (intensity != nullptr) {
        *intensity = static_cast<int32_t>(region_mean(work, QUALITY_WIDTH, QUALITY_HEIGHT, QUALITY_WIDTH));
    }
    free_wiped(work, QUALITY_WIDTH * QUALITY_HEIGHT);
    return qty;
}
