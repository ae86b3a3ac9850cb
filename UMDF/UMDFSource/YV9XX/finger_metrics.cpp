/*
 * The ridge level, the finger coverage percentage and the finger quality of
 * a frame. The block-quality pipeline under the quality is in
 * block_quality.cpp.
 */
#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "platform/secure_wipe.h"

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

/* The transition strength of every window of a line: for the window of 8
 * pixels from p, the difference of its extremes when the maximum exceeds
 * the minimum and their first places lie 2 to 5 pixels apart, else 0 (a
 * transition needs a difference above the threshold, and a difference is at
 * least 1). `line` holds the line's pixels and 8 more readable bytes past
 * `windows` rounded up to a lane group; windows are worked in lanes. */
void window_strengths(const uint8_t* __restrict line, int32_t windows, uint8_t* __restrict strength) {
    for (int32_t x = 0; x < windows; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const uint8_t* window = line + x + k;
            uint8_t low = window[0];
            uint8_t high = window[0];
            uint8_t low_at = 0;
            uint8_t high_at = 0;
#pragma GCC unroll 8
            for (int32_t i = 1; i < RIDGE_WINDOW; ++i) {
                const uint8_t v = window[i];
                low_at = v < low ? static_cast<uint8_t>(i) : low_at;
                low = v < low ? v : low;
                high_at = v > high ? static_cast<uint8_t>(i) : high_at;
                high = v > high ? v : high;
            }
            const uint8_t distance = static_cast<uint8_t>(high_at > low_at ? high_at - low_at : low_at - high_at);
            const bool apart = distance >= RIDGE_MIN_DISTANCE && distance <= RIDGE_MAX_DISTANCE;
            strength[x + k] = static_cast<uint8_t>(apart ? high - low : 0);
        }
    }
}

/* Does a line hold ridges: at least 5 transitions above t, the next window
 * starting past each one? Its windows start from position 2 while
 * p < length − 8. */
bool line_has_ridges(const uint8_t* strength, int32_t length, int32_t t) {
    /* A strength above a negative threshold is any transition at all. */
    const int32_t above = t > 0 ? t : 0;
    int32_t transitions = 0;
    int32_t p = RIDGE_FIRST_POSITION;
    while (p < length - RIDGE_WINDOW) {
        if (strength[p] > above) {
            /* Five are enough: the rest of the line cannot change it. */
            if (++transitions == RIDGE_TRANSITIONS) return true;
            p += RIDGE_SKIP;
        } else {
            ++p;
        }
    }
    return false;
}

/* The lines of one band (rows or columns of an image), copied out one at a
 * time into a padded buffer, with their window strengths. */
class band_lines {
public:
    band_lines(const uint8_t* image, int32_t lines, int32_t line_step, int32_t length, int32_t pixel_step)
        : image_(image), lines_(lines), line_step_(line_step), length_(length), pixel_step_(pixel_step),
          windows_(length > RIDGE_WINDOW ? length - RIDGE_WINDOW : 0),
          stride_(lane_stride(length > 0 ? length : 0) + LANES),
          size_(2 * static_cast<size_t>(stride_)) {
        block_ = static_cast<uint8_t*>(calloc(1, size_));
    }
    ~band_lines() { free_wiped(block_, size_); }
    band_lines(const band_lines&) = delete;
    band_lines& operator=(const band_lines&) = delete;

    bool ready() const { return block_ != nullptr; }
    int32_t lines() const { return lines_; }
    int32_t length() const { return length_; }

    /* The window strengths of line i. */
    const uint8_t* strengths(int32_t i) {
        uint8_t* line = block_;
        uint8_t* strength = block_ + stride_;
        const uint8_t* first = image_ + static_cast<ptrdiff_t>(i) * line_step_;
        if (pixel_step_ == 1) std::memcpy(line, first, static_cast<size_t>(length_));
        else {
            for (int32_t p = 0; p < length_; ++p) line[p] = first[static_cast<ptrdiff_t>(p) * pixel_step_];
        }
        window_strengths(line, windows_, strength);
        return strength;
    }

private:
    const uint8_t* image_;
    int32_t lines_;
    int32_t line_step_;
    int32_t length_;
    int32_t pixel_step_;
    int32_t windows_;
    int32_t stride_;
    size_t size_;
    uint8_t* block_;
};

/* The band test for the thresholds t[0..count): band i passes when at least
 * n / 2 of the lines centre − half..centre + half hold ridges above t[i]
 * (0 when the band does not fit). Each line's strengths serve every
 * threshold; a line is read only while some threshold is undecided. */
int32_t band_passes(band_lines& band, int32_t centre, int32_t n, const int32_t* t, int32_t count) {
    const int32_t half = (n - 1) / 2;
    if (centre - half < 0 || centre + half >= band.lines() || !band.ready()) return 0;
    constexpr int32_t MOST = 2;
    int32_t with_ridges[MOST] = {};
    int32_t passes = 0;
    for (int32_t line = centre - half; line <= centre + half; ++line) {
        const int32_t left = centre + half - line + 1;
        bool undecided = false;
        for (int32_t i = 0; i < count; ++i) {
            undecided = undecided || (with_ridges[i] < n / 2 && with_ridges[i] + left >= n / 2);
        }
        if (!undecided) break;
        const uint8_t* strength = band.strengths(line);
        for (int32_t i = 0; i < count && i < MOST; ++i) {
            if (with_ridges[i] < n / 2 && line_has_ridges(strength, band.length(), t[i])) ++with_ridges[i];
        }
    }
    for (int32_t i = 0; i < count && i < MOST; ++i) passes += with_ridges[i] >= n / 2 ? 1 : 0;
    return passes;
}

}  // namespace

int32_t has_horizontal_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre,
                              int32_t n, int32_t t) {
    band_lines rows(image, h, w, w, 1);
    return band_passes(rows, centre, n, &t, 1);
}

int32_t has_vertical_ridges(const uint8_t* image, int32_t w, int32_t h, int32_t centre, int32_t n,
                            int32_t t) {
    band_lines columns(image, w, 1, h, w);
    return band_passes(columns, centre, n, &t, 1);
}

int32_t ridge_level(const uint8_t* image, int32_t w, int32_t h, int32_t n) {
    const int32_t c = otsu_contrast(image, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    const int32_t t1 = c / 2 > RIDGE_MIN_THRESHOLD ? c / 2 : RIDGE_MIN_THRESHOLD;
    const int32_t t2 = (3 * t1) / 2;
    const int32_t thresholds[2] = {t1, t2};
    const int32_t row_centres[3] = {RIDGE_EDGE_ROW, h / 2, h - RIDGE_EDGE_ROW};
    const int32_t column_centres[3] = {w / 4, w / 2, (3 * w) / 4};
    band_lines rows(image, h, w, w, 1);
    band_lines columns(image, w, 1, h, w);
    int32_t level = 0;
    for (const int32_t row : row_centres) level += band_passes(rows, row, n, thresholds, 2);
    for (const int32_t column : column_centres) level += band_passes(columns, column, n, thresholds, 2);
    return level;
}

int32_t finger_level(const uint8_t* image, int32_t w, int32_t h, int32_t* percentage) {
    if (percentage != nullptr) *percentage = finger_coverage_percent(image, w, h);
    return ridge_level(image, w, h, RIDGE_BAND);
}

namespace {

inline uint8_t darkened(uint8_t p, uint8_t threshold, uint8_t amount) {
    const uint8_t lowered = static_cast<uint8_t>(p > amount ? p - amount : 0);
    return p < threshold ? lowered : p;
}

uint32_t count_below(const uint8_t* __restrict pixels, size_t count, uint8_t threshold) {
    uint32_t n = 0;
    size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        uint8_t group = 0;
        for (int32_t k = 0; k < LANES; ++k) group = static_cast<uint8_t>(group + (pixels[i + k] < threshold ? 1 : 0));
        n += group;
    }
    for (; i < count; ++i) n += pixels[i] < threshold ? 1 : 0;
    return n;
}

/*
 * One row of the dark-region growth. The raster pass visits (y, x) after
 * (y, x − 1); a pixel that spreads lowers its right neighbour before that
 * neighbour is visited, so whether x spreads depends on x − 1. But the chain
 * is short. With v and m the row's values and marks as the rows above left
 * them (a pixel is lowered only when above the threshold T, by A):
 *  - a pixel below T spreads when its mark is at most 1 (being below T, it
 *    was not lowered from the left);
 *  - a pixel above T spreads only when lowered from the left to below T
 *    with its mark still at most 1 after the rise: its own mark 0, and the
 *    rise 1, that is a left neighbour with mark 0 that was not itself
 *    lowered, so a left neighbour below T with mark 0;
 *  - a pixel at T neither spreads nor is lowered.
 * So every pixel's part follows from itself and its left neighbour, and the
 * row is worked in lanes: whether each pixel spreads, then which pixels are
 * lowered from the left (above T, left neighbour spreading) and the rise
 * each spreading pixel gives (1 when its own mark stays 0, else 2), then the
 * row's lowering and the lowering of the row below.
 */
struct growth_row {
    uint8_t* values; /* index −1 is a sentinel that is never below T */
    uint8_t* marks;
};

/* Which pixels of the row spread (v, m: the row's values and marks). */
void row_spreads(const uint8_t* __restrict v, const uint8_t* __restrict m, uint8_t* __restrict spreads,
                 int32_t groups, uint8_t threshold, uint8_t amount) {
    for (int32_t x = 0; x < groups; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            /* Every operand read up front and the tests combined without
             * branches, so that the lanes can take them all. */
            const int32_t i = x + k;
            const uint8_t value = v[i];
            const uint8_t mark = m[i];
            const uint8_t left = v[i - 1];
            const uint8_t left_mark = m[i - 1];
            const uint8_t lowered = static_cast<uint8_t>(value - amount);
            const bool dark = (value < threshold) & (mark <= 1);
            const bool chained = (value > threshold) & (mark == 0) & (lowered < threshold) & (left < threshold) &
                                 (left_mark == 0);
            spreads[i] = static_cast<uint8_t>(dark | chained);
        }
    }
}

/* The lowering of the row from the left and of the row below. */
void lower_rows(uint8_t* __restrict values, const uint8_t* __restrict marks, const uint8_t* __restrict spreads,
                uint8_t* __restrict below_values, uint8_t* __restrict below_marks, int32_t groups, uint8_t threshold,
                uint8_t amount) {
    for (int32_t x = 0; x < groups; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const int32_t i = x + k;
            const uint8_t value = values[i];
            const uint8_t under = below_values[i];
            const bool from_left = (value > threshold) & (spreads[i - 1] != 0);
            const bool down = (spreads[i] != 0) & (under > threshold);
            const uint8_t rise = static_cast<uint8_t>(((marks[i] == 0) & !from_left) ? 1 : 2);
            values[i] = from_left ? static_cast<uint8_t>(value - amount) : value;
            below_values[i] = down ? static_cast<uint8_t>(under - amount) : under;
            below_marks[i] = static_cast<uint8_t>(below_marks[i] + (down ? rise : 0));
        }
    }
}

void grow_row(const growth_row& row, const growth_row& below, uint8_t* spreads, int32_t w, int32_t groups,
              uint8_t threshold, uint8_t amount) {
    row_spreads(row.values, row.marks, spreads, groups, threshold, amount);
    /* The last column never spreads. */
    std::memset(spreads + w - 1, 0, static_cast<size_t>(groups - (w - 1)));
    lower_rows(row.values, row.marks, spreads, below.values, below.marks, groups, threshold, amount);
}

}  // namespace

void darken_below(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount) {
    if (w <= 0 || h <= 0) return;
    map_pixels(image, static_cast<size_t>(w) * h, [=](uint8_t p) { return darkened(p, threshold, amount); });
}

void grow_dark_regions(uint8_t* image, int32_t w, int32_t h, uint8_t threshold, uint8_t amount) {
    if (w <= 0 || h <= 0) return;
    /* Marks: 0 untouched, 1 darkened from an untouched pixel (spreads once
     * more), 2 or more darkened from a darkened one (spreads no further).
     * Two rows of values and marks (the row being worked and the row below)
     * and the row's spreads, each padded to lane groups with a leading
     * byte for the left neighbour of column 0. */
    const int32_t groups = lane_stride(w);
    const size_t stride = static_cast<size_t>(groups) + LANES;
    const size_t size = 5 * stride;
    uint8_t* block = static_cast<uint8_t*>(calloc(1, size));
    if (block == nullptr) return;
    growth_row rows[2] = {{block + 1, block + stride + 1}, {block + 2 * stride + 1, block + 3 * stride + 1}};
    uint8_t* spreads = block + 4 * stride + 1;
    rows[0].values[-1] = rows[1].values[-1] = 255;
    std::memcpy(rows[0].values, image, static_cast<size_t>(w));
    for (int32_t y = 0; y + 1 < h; ++y) {
        growth_row& row = rows[y % 2];
        growth_row& below = rows[(y + 1) % 2];
        std::memcpy(below.values, image + static_cast<size_t>(y + 1) * w, static_cast<size_t>(w));
        std::memset(below.marks, 0, static_cast<size_t>(groups));
        grow_row(row, below, spreads, w, groups, threshold, amount);
        std::memcpy(image + static_cast<size_t>(y) * w, row.values, static_cast<size_t>(w));
    }
    std::memcpy(image + static_cast<size_t>(h - 1) * w, rows[(h - 1) % 2].values, static_cast<size_t>(w));
    free_wiped(block, size);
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
    const uint32_t dark = count_below(copy, count, t);
    free_wiped(copy, count);
    return static_cast<int32_t>((int64_t{dark} * 100) / static_cast<int64_t>(count));
}

int32_t get_finger_quality(const uint8_t* frame, int32_t* corner, int32_t* cover,
                           int32_t* intensity) {
    /* Without memory no finger can be judged: quality, counts and intensity
     * 0, which the capture code reads as none. */
    return frame_quality(frame, FRAME_WIDTH, FRAME_HEIGHT, QUALITY_WIDTH, QUALITY_HEIGHT, corner, cover, intensity);
}

bool get_coherent_blocks(const uint8_t* frame, int32_t* count) {
    constexpr int32_t blocks = (QUALITY_WIDTH / BLOCK_SIZE) * (QUALITY_HEIGHT / BLOCK_SIZE);
    uint8_t map[blocks];
    *count = 0;
    if (!frame_coherence_map(frame, FRAME_WIDTH, FRAME_HEIGHT, QUALITY_WIDTH, QUALITY_HEIGHT, map)) return false;
    for (const uint8_t coherence : map) {
        if (coherence > COHERENCE_THRESHOLD) ++*count;
    }
    return true;
}
