#include "UMDF/UMDFSource/YV9XX/image_helpers.h"

#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/pixel_lanes.h"
#include "platform/secure_wipe.h"

const uint8_t ATAN_TABLE[ATAN_TABLE_SIZE] = {
    0,   2,   5,   7,   10,  12,  14,  17,  19,  21,  24,  26,  29,  31,  33,  36,  38,
    40,  43,  45,  47,  50,  52,  54,  57,  59,  61,  64,  66,  68,  70,  73,  75,  77,
    79,  82,  84,  86,  88,  90,  93,  95,  97,  99,  101, 103, 105, 108, 110, 112, 114,
    116, 118, 120, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140, 142, 144, 145, 147,
    149, 151, 153, 155, 157, 158, 160, 162, 164, 165, 167, 169, 171, 172, 174, 176, 177,
    179, 181, 182, 184, 186, 187, 189, 190, 192, 194, 195, 197, 198, 200, 201, 203, 204,
    206, 207, 209, 210, 211, 213, 214, 216, 217, 218, 220, 221, 222, 224, 225, 226, 228,
    229, 230, 231, 233, 234, 235, 236, 238, 239, 240};

namespace {

/* Neighbours in the order of the weight table: (dx, dy). */
constexpr int32_t NEIGHBOUR_DX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int32_t NEIGHBOUR_DY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

/* Weights of the eight neighbours (up-left, up, up-right, left, right,
 * down-left, down, down-right) for each direction. */
constexpr int32_t DIRECTION_WEIGHTS[DIRECTION_COUNT][8] = {
    {0, 0, 0, 16, 16, 0, 0, 0},  {8, 0, 0, 8, 8, 0, 0, 8},   {16, 0, 0, 0, 0, 0, 0, 16},
    {8, 8, 0, 0, 0, 0, 8, 8},    {0, 16, 0, 0, 0, 0, 16, 0}, {0, 8, 8, 0, 0, 8, 8, 0},
    {0, 0, 16, 0, 0, 16, 0, 0},  {0, 0, 8, 8, 8, 8, 0, 0},
};

/* Orientation units (1.5 degrees) to one of eight 22.5-degree directions:
 * d = ((o + 7) · 274 / 4096) mod 8. */
constexpr int32_t DIRECTION_ROUND = 7;
constexpr int32_t DIRECTION_SCALE = 274;
constexpr int32_t DIRECTION_SHIFT_DIVISOR = 4096;

/* Fixed point of the area resampler: 1024 units a pixel. */
constexpr uint32_t RESAMPLE_ONE = 1024;

struct otsu_split {
    uint8_t threshold;
    uint8_t upper;
    uint8_t lower;
};

/* The Otsu split of a histogram: the first k with the largest between-class
 * value v = s0²·c1/c0 + s1²·c0/c1 - 2·s0·s1 (64-bit). */
otsu_split otsu_of(const uint32_t histogram[256]) {
    uint64_t n = 0;
    uint64_t total = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        n += histogram[v];
        total += uint64_t{histogram[v]} * v;
    }

    otsu_split split = {0, 0, 0};
    bool found = false;
    uint64_t best = 0;
    uint64_t c0 = 0;
    uint64_t s0 = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        if (histogram[k] == 0) continue;
        c0 += histogram[k];
        s0 += uint64_t{histogram[k]} * k;
        const uint64_t c1 = n - c0;
        const uint64_t s1 = total - s0;
        if (c0 == 0 || c1 == 0) continue;
        const int64_t v = static_cast<int64_t>((s0 * s0 * c1) / c0) +
                          static_cast<int64_t>((s1 * s1 * c0) / c1) -
                          static_cast<int64_t>(2 * s0 * s1);
        const uint64_t value = static_cast<uint64_t>(v);
        if (!found || value > best) {
            found = true;
            best = value;
            split.threshold = static_cast<uint8_t>(k);
            split.upper = static_cast<uint8_t>(s1 / c1);
            split.lower = static_cast<uint8_t>(s0 / c0);
        }
    }
    return split;
}

/* The split of an image, its pixels of OTSU_SATURATED and above left out
 * when `unsaturated`. */
otsu_split otsu(const uint8_t* image, uint32_t width, uint32_t height, bool unsaturated) {
    uint32_t histogram[256] = {};
    add_to_histogram(image, size_t{width} * height, histogram);
    if (unsaturated) {
        for (uint32_t v = OTSU_SATURATED; v < 256; ++v) histogram[v] = 0;
    }
    return otsu_of(histogram);
}

}  // namespace

void add_to_histogram(const uint8_t* pixels, size_t count, uint32_t histogram[256]) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        ++histogram[pixels[i]];
        ++histogram[pixels[i + 1]];
        ++histogram[pixels[i + 2]];
        ++histogram[pixels[i + 3]];
    }
    for (; i < count; ++i) ++histogram[pixels[i]];
}

uint8_t otsu_class_means_of_histogram(const uint32_t histogram[256], uint8_t* upper, uint8_t* lower) {
    const otsu_split split = otsu_of(histogram);
    if (upper != nullptr) *upper = split.upper;
    if (lower != nullptr) *lower = split.lower;
    return split.threshold;
}

void contrast_stretch(uint8_t* image, uint32_t width, uint32_t height, uint8_t target) {
    const int32_t t = otsu_threshold(image, width, height);
    /* The threshold is taken below OTSU_SATURATED, so the divisor is at
     * least 16. */
    const int32_t gain = (16 * (255 - int32_t{target})) / (255 - t);
    const uint32_t count = width * height;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t v = ((255 - int32_t{image[i]}) * gain + 8) / 16;
        if (v >= 255) image[i] = 0;
        else if (v < 0) image[i] = 255;
        else image[i] = static_cast<uint8_t>(255 - v);
    }
}

int32_t orientation_angle(int32_t dx, int32_t dy) {
    if (dx == 0) return dy > 0 ? 90 : 30;
    /* 64-bit: |INT32_MIN| and 128 · |dx| do not fit 32 bits. */
    const int64_t ax = dx < 0 ? -int64_t{dx} : dx;
    const int64_t ay = dy < 0 ? -int64_t{dy} : dy;
    int32_t q;
    if (ay > ax) q = 480 - ATAN_TABLE[(128 * ax + ay / 2) / ay];
    else q = ATAN_TABLE[(128 * ay + ax / 2) / ax];
    const int32_t s = (q + 8) / 16;
    if (dx > 0) return dy >= 0 ? 60 + s : 60 - s;
    if (dy >= 0) return s == 0 ? 0 : 120 - s;
    return s;
}

uint8_t local_orientation(const uint8_t* image, const uint8_t* mask, int32_t x, int32_t y,
                          int32_t width, int32_t height, int32_t window) {
    const int32_t h = window / 2;
    if (x - h >= x + h) return NO_ORIENTATION;
    /* 64-bit sums: a sample adds up to 765², so a window of more than about
     * 60 × 60 strong gradients exceeds 32 bits. */
    int64_t gxx = 0;
    int64_t gyy = 0;
    int64_t gxy = 0;
    int64_t count = 0;
    for (int32_t j = y - h; j < y + h; ++j) {
        if (j < 1 || j > height - 2) continue;
        for (int32_t i = x - h; i < x + h; ++i) {
            if (i < 1 || i > width - 2) continue;
            bool masked = false;
            for (int32_t r = j - 1; r <= j + 1 && !masked; ++r) {
                for (int32_t c = i - 1; c <= i + 1; ++c) {
                    if (mask[r * width + c] != 0) {
                        masked = true;
                        break;
                    }
                }
            }
            if (masked) continue;
            int32_t gx = 0;
            int32_t gy = 0;
            for (int32_t k = -1; k <= 1; ++k) {
                gx += image[(j + k) * width + i + 1] - image[(j + k) * width + i - 1];
                gy += image[(j + 1) * width + i + k] - image[(j - 1) * width + i + k];
            }
            gxx += gx * gx;
            gyy += gy * gy;
            gxy += gx * gy;
            ++count;
        }
    }
    if (count == 0) return NO_ORIENTATION;
    /* Means of at most 765² each: their differences fit 32 bits. */
    const int64_t half = count / 2;
    const int64_t mxx = (gxx + half) / count;
    const int64_t myy = (gyy + half) / count;
    const int64_t mxy = (gxy + half) / count;
    return static_cast<uint8_t>(
        orientation_angle(static_cast<int32_t>(mxx - myy), static_cast<int32_t>(2 * mxy)));
}

int32_t directional_interpolate(const uint8_t* image, const uint8_t* mask, int32_t width,
                                int32_t height, int32_t x, int32_t y, int32_t direction) {
    if (direction < 0 || direction >= DIRECTION_COUNT) return -1;
    int32_t sum = 0;
    int32_t total = 0;
    for (int32_t n = 0; n < 8; ++n) {
        const int32_t c = x + NEIGHBOUR_DX[n];
        const int32_t r = y + NEIGHBOUR_DY[n];
        /* The last column never serves as a source. */
        if (r < 0 || r > height - 1 || c < 0 || c > width - 2) continue;
        if ((mask[r * width + c] & MASK_BAD) != 0) continue;
        const int32_t weight = DIRECTION_WEIGHTS[direction][n];
        sum += weight * image[r * width + c];
        total += weight;
    }
    if (total < 1) return -1;
    return sum / total;
}

int32_t repair_bad_pixels(uint8_t* image, int32_t width, int32_t height, uint8_t* mask,
                          int32_t passes) {
    if (passes < 0 || image == nullptr || mask == nullptr) return -1;
    int32_t unrepaired = 0;
    for (int32_t pass = 0; pass < passes; ++pass) {
        unrepaired = 0;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const int32_t at = y * width + x;
                if ((mask[at] & MASK_BAD) == 0) continue;
                const uint8_t o = local_orientation(image, mask, x, y, width, height,
                                                    REPAIR_ORIENTATION_WINDOW);
                if (o == NO_ORIENTATION) {
                    ++unrepaired;
                    continue;
                }
                const int32_t d =
                    ((o + DIRECTION_ROUND) * DIRECTION_SCALE / DIRECTION_SHIFT_DIVISOR) %
                    DIRECTION_COUNT;
                const int32_t v = directional_interpolate(image, mask, width, height, x, y, d);
                if (v < 0) {
                    ++unrepaired;
                    continue;
                }
                image[at] = static_cast<uint8_t>(v);
                mask[at] = MASK_REPAIRED;
            }
        }
        if (unrepaired == 0) break;
    }
    return unrepaired;
}

uint32_t region_mean(const uint8_t* image, uint32_t width, uint32_t height, uint32_t stride) {
    /* 64 bits: the sum of more than 2^24 pixels exceeds 32. */
    const uint64_t count = uint64_t{width} * height;
    if (count == 0) return 0;
    uint64_t sum = 0;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < width; ++c) sum += image[size_t{r} * stride + c];
    }
    return static_cast<uint32_t>(sum / count);
}

namespace {

inline uint8_t min_u8(uint8_t a, uint8_t b) { return a < b ? a : b; }
inline uint8_t max_u8(uint8_t a, uint8_t b) { return a < b ? b : a; }
inline uint8_t median_of_three(uint8_t a, uint8_t b, uint8_t c) {
    return max_u8(min_u8(a, b), min_u8(max_u8(a, b), c));
}

/* Each column of three rows, sorted: the least, middle and greatest value. */
void sort_columns(const uint8_t* __restrict above, const uint8_t* __restrict row, const uint8_t* __restrict below,
                  uint8_t* __restrict least, uint8_t* __restrict middle, uint8_t* __restrict greatest,
                  int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const uint8_t low = min_u8(above[x + k], row[x + k]);
            const uint8_t high = max_u8(above[x + k], row[x + k]);
            least[x + k] = min_u8(low, below[x + k]);
            greatest[x + k] = max_u8(high, below[x + k]);
            middle[x + k] = max_u8(low, min_u8(high, below[x + k]));
        }
    }
}

/* The median of nine is the median of the greatest of the three columns'
 * least values, the median of their middle values and the least of their
 * greatest values. */
void median_row(const uint8_t* __restrict least, const uint8_t* __restrict middle,
                const uint8_t* __restrict greatest, uint8_t* __restrict out, int32_t stride) {
    for (int32_t x = 0; x < stride; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const int32_t i = x + k;
            const uint8_t low = max_u8(max_u8(least[i - 1], least[i]), least[i + 1]);
            const uint8_t mid = median_of_three(middle[i - 1], middle[i], middle[i + 1]);
            const uint8_t high = min_u8(min_u8(greatest[i - 1], greatest[i]), greatest[i + 1]);
            out[i] = median_of_three(low, mid, high);
        }
    }
}

}  // namespace

int32_t median_filter_3x3(uint8_t* image, uint32_t width, uint32_t height) {
    if (width < 3 || height < 3) return 0;
    /* The ring keeps the unfiltered rows y - 1, y and y + 1: row y is written
     * only after row y + 1 has been saved, and row y - 1 is needed unfiltered
     * by row y. Its rows and the sorted columns are padded to whole lane
     * groups, with a column on each side for the neighbours of the ends. */
    const int32_t w = static_cast<int32_t>(width);
    const int32_t groups = lane_stride(w);
    const int32_t stride = groups + LANES;
    const size_t ring_size = size_t{7} * stride;
    uint8_t* ring = static_cast<uint8_t*>(malloc(ring_size));
    if (ring == nullptr) return 0;
    std::memset(ring, 0, ring_size);
    uint8_t* sorted = ring + size_t{3} * stride + 1;
    uint8_t* least = sorted;
    uint8_t* middle = least + stride;
    uint8_t* greatest = middle + stride;
    uint8_t* out = greatest + stride;
    auto slot = [&](uint32_t y) { return ring + (y % 3) * stride; };
    std::memcpy(slot(0), image, width);
    std::memcpy(slot(1), image + width, width);
    for (uint32_t y = 1; y + 1 < height; ++y) {
        std::memcpy(slot(y + 1), image + (y + 1) * width, width);
        sort_columns(slot(y - 1), slot(y), slot(y + 1), least, middle, greatest, groups);
        median_row(least, middle, greatest, out, groups);
        std::memcpy(image + y * width + 1, out + 1, width - 2);
    }
    free_wiped(ring, ring_size);
    return 0;
}

uint8_t otsu_threshold(const uint8_t* image, uint32_t width, uint32_t height) {
    return otsu(image, width, height, true).threshold;
}

uint8_t otsu_class_means(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* upper,
                         uint8_t* lower) {
    const otsu_split split = otsu(image, width, height, false);
    if (upper != nullptr) *upper = split.upper;
    if (lower != nullptr) *lower = split.lower;
    return split.threshold;
}

uint8_t otsu_class_means_unsaturated(const uint8_t* image, uint32_t width, uint32_t height,
                                     uint8_t* upper, uint8_t* lower) {
    const otsu_split split = otsu(image, width, height, true);
    if (upper != nullptr) *upper = split.upper;
    if (lower != nullptr) *lower = split.lower;
    return split.threshold;
}

uint8_t otsu_contrast(const uint8_t* image, uint32_t width, uint32_t height) {
    const otsu_split split = otsu(image, width, height, true);
    return static_cast<uint8_t>(split.upper - split.lower);
}

namespace {

/* One output sample of the area resampler: the source samples at
 * src[0], src[pitch], … weighted by their overlap with the span
 * [start, start + step) in 1/1024 units. */
uint8_t resample_span(const uint8_t* src, uint32_t pitch, uint32_t start, uint32_t step) {
    const uint32_t end = start + step;
    uint32_t sum = 0;
    for (uint32_t k = start / RESAMPLE_ONE; k * RESAMPLE_ONE < end; ++k) {
        const uint32_t lo = k * RESAMPLE_ONE > start ? k * RESAMPLE_ONE : start;
        const uint32_t hi = (k + 1) * RESAMPLE_ONE < end ? (k + 1) * RESAMPLE_ONE : end;
        sum += (hi - lo) * src[k * pitch];
    }
    return static_cast<uint8_t>((sum + step / 2) / step);
}

/* A span of `step` units touches ⌊(o + step − 1) / 1024⌋ + 1 source pixels
 * when it starts o units into one; up to 1025 units that is at most two,
 * which covers every enlargement (the callers only enlarge). */
constexpr uint32_t SPAN_STEP_LIMIT = RESAMPLE_ONE + 1;

/* The two source pixels under a span and their overlaps; a span inside one
 * pixel has a second weight of 0. */
struct span_weights {
    uint32_t first;
    uint32_t second;
    uint32_t first_weight;
    uint32_t second_weight;
};

span_weights span_at(uint32_t start, uint32_t step) {
    const uint32_t end = start + step;
    const uint32_t first = start / RESAMPLE_ONE;
    const uint32_t boundary = (first + 1) * RESAMPLE_ONE;
    if (end <= boundary) return {first, first, step, 0};
    return {first, first + 1, boundary - start, end - boundary};
}

/*
 * The rounded mean of a span over two pixels a and b, (w1 · a + w2 · b +
 * step / 2) / step with w1 + w2 = step, is b + ⌊(w1 · t + step / 2) / step⌋
 * for t = a − b (|t| ≤ 255), which the lanes work out in 16 bits:
 *
 *  - an estimate E = ⌊t · slope / 2^15⌋ with slope = ⌊w1 · 2^15 / step⌋ (a
 *    16-bit high product of 2t and the slope). The slope is less than 1
 *    below w1 · 2^15 / step, so the true quotient x = (w1 · t + half) / step
 *    exceeds t · slope / 2^15 by half / step (at least 1/3 for a step of 2
 *    or more) less at most 255 / 2^15 < 0.008 when t < 0, and by at most
 *    0.5 + 0.008: x lies in (E, E + 1.508), its floor is E or E + 1;
 *  - the remainder r = w1 · t + half − E · step, in (0, 1.508 · step), well
 *    inside 16 signed bits for steps up to 1025: worked out modulo 2^16
 *    (wrapping 16-bit products) it is exact;
 *  - the floor is E + 1 when r ≥ step, else E.
 *
 * A span inside one pixel (second weight 0) gives (step · a + half) / step,
 * which is a itself.
 */
struct span_blend {
    int16_t weight; /* w1, 1 .. step − 1 */
    int16_t slope;
    int16_t step;
    int16_t half;
};

span_blend blend_of(const span_weights& span, uint32_t step) {
    const uint32_t slope = (span.first_weight << 15) / step;
    return {static_cast<int16_t>(span.first_weight), static_cast<int16_t>(slope), static_cast<int16_t>(step),
            static_cast<int16_t>(step / 2)};
}

inline uint8_t blend(uint8_t a, uint8_t b, span_blend s) {
    const int16_t t = static_cast<int16_t>(a - b);
    const int16_t estimate = static_cast<int16_t>((int32_t{static_cast<int16_t>(2 * t)} * s.slope) >> 16);
    const int16_t rest = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<uint16_t>(s.weight) * static_cast<uint16_t>(t) + static_cast<uint16_t>(s.half) -
        static_cast<uint16_t>(estimate) * static_cast<uint16_t>(s.step)));
    const int16_t quotient = static_cast<int16_t>(estimate + (rest >= s.step ? 1 : 0));
    return static_cast<uint8_t>(b + quotient);
}

/* Line `out` from the lines under a two-pixel span. */
void blend_lines(const uint8_t* __restrict first, const uint8_t* __restrict second, uint8_t* __restrict out,
                 int32_t count, span_blend s) {
    int32_t x = 0;
    for (; x + LANES <= count; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) out[x + k] = blend(first[x + k], second[x + k], s);
    }
    for (; x < count; ++x) out[x] = blend(first[x], second[x], s);
}

/*
 * A span whose weights and step share a factor g is the same mean in units
 * of g: (w1 · a + w2 · b + h) / step with w = g · w', step = g · step' is
 * ⌊(w1' · a + w2' · b + h / g) / step'⌋, and h / g may be taken truncated
 * (an integer numerator reaches a multiple of step' no sooner with the
 * fraction than without). The enlargements to the metrics' widths step by
 * 448 and 640 units, multiples of 64 and 128 as every boundary is of 1024:
 * their spans come down to steps of 7 and 5, whose means the lanes take in
 * 16 bits through the window divisor (the sum is at most 255 · step' +
 * step' / 2).
 */
struct small_blend {
    uint16_t first_weight;
    uint16_t second_weight;
    uint16_t half;
    uint16_t scale;
    uint16_t magic;
};

uint32_t common_factor(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

void blend_small_lines(const uint8_t* __restrict first, const uint8_t* __restrict second, uint8_t* __restrict out,
                       int32_t count, small_blend s) {
    int32_t x = 0;
    for (; x + LANES <= count; x += LANES) {
        for (int32_t k = 0; k < LANES; ++k) {
            const uint16_t sum =
                static_cast<uint16_t>(s.first_weight * first[x + k] + s.second_weight * second[x + k] + s.half);
            out[x + k] = lane_divide(sum, s.scale, s.magic);
        }
    }
    for (; x < count; ++x) {
        const uint16_t sum = static_cast<uint16_t>(s.first_weight * first[x] + s.second_weight * second[x] + s.half);
        out[x] = lane_divide(sum, s.scale, s.magic);
    }
}

/* One pass over whole lines: output line j from the source lines under its
 * span (lines `length` bytes long, `length` bytes apart). */
void resample_lines(const uint8_t* source, uint8_t* out, uint32_t lines_out, uint32_t length, uint32_t step) {
    for (uint32_t j = 0; j < lines_out; ++j) {
        const span_weights span = span_at(j * step, step);
        const uint8_t* first = source + size_t{span.first} * length;
        const uint8_t* second = source + size_t{span.second} * length;
        uint8_t* line = out + size_t{j} * length;
        const int32_t count = static_cast<int32_t>(length);
        if (span.second_weight == 0) {
            std::memcpy(line, first, length);
            continue;
        }
        const uint32_t g = common_factor(span.first_weight, step);
        const uint32_t small_step = step / g;
        if (small_step <= LANE_DIVISOR_LAST) {
            const lane_divisor d = LANE_DIVISORS.of[small_step];
            const small_blend s = {static_cast<uint16_t>(span.first_weight / g),
                                   static_cast<uint16_t>(span.second_weight / g),
                                   static_cast<uint16_t>((step / 2) / g), d.scale, d.magic};
            blend_small_lines(first, second, line, count, s);
        } else {
            blend_lines(first, second, line, count, blend_of(span, step));
        }
    }
}

/* out (columns × rows, by columns) from image (rows × columns, by rows,
 * rows `stride` bytes apart). Groups of 16 pixels of a column are gathered
 * with fixed offsets, which the compiler packs into wide stores. */
void transpose(const uint8_t* __restrict image, uint32_t columns, uint32_t rows, size_t stride,
               uint8_t* __restrict out) {
    const int32_t w = static_cast<int32_t>(columns);
    const int32_t h = static_cast<int32_t>(rows);
    const ptrdiff_t pitch = static_cast<ptrdiff_t>(stride);
    for (int32_t x = 0; x < w; ++x) {
        const uint8_t* in = image + x;
        uint8_t* column = out + static_cast<size_t>(x) * rows;
        int32_t y = 0;
        for (; y + LANES <= h; y += LANES) {
#pragma GCC unroll 16
            for (int32_t k = 0; k < LANES; ++k) column[y + k] = in[(y + k) * pitch];
        }
        for (; y < h; ++y) column[y] = in[y * pitch];
    }
}

/* The source rows copied to whole lane groups, so that the vertical pass
 * blends whole groups without a scalar tail. */
size_t padded_width(uint32_t wi) { return static_cast<size_t>(lane_stride(static_cast<int32_t>(wi))); }

}  // namespace

size_t resample_columns_work(uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho) {
    const size_t padded = padded_width(wi);
    /* The padded source and the vertical pass's rows, then its columns (or,
     * for the reductions, the rows and the horizontal pass's rows). */
    const size_t enlarging = padded * hi + padded * ho + size_t{wi} * ho;
    const size_t reducing = size_t{wi} * ho + size_t{wo} * ho;
    return enlarging > reducing ? enlarging : reducing;
}

bool resample_columns(const uint8_t* image, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho, uint8_t* columns,
                      uint8_t* work) {
    if (wi == 0 || hi == 0 || wo == 0 || ho == 0) return false;
    const uint32_t vstep = (hi * RESAMPLE_ONE) / ho;
    const uint32_t hstep = (wi * RESAMPLE_ONE) / wo;
    /* A reduction by more than 1024 would leave a span empty. */
    if (vstep == 0 || hstep == 0) return false;
    /* Spans end at ho · step ≤ hi · 1024 (and wo · step ≤ wi · 1024), so no
     * source sample beyond the image is read. */
    if (vstep <= SPAN_STEP_LIMIT && hstep <= SPAN_STEP_LIMIT) {
        /* Each span covers at most two pixels. The vertical pass blends
         * whole rows; turned by columns, the horizontal pass blends whole
         * columns the same way and leaves its result by columns. */
        const size_t padded = padded_width(wi);
        uint8_t* source = work;
        uint8_t* rows = source + padded * hi;
        uint8_t* turned = rows + padded * ho;
        for (uint32_t y = 0; y < hi; ++y) {
            std::memcpy(source + y * padded, image + size_t{y} * wi, wi);
            std::memset(source + y * padded + wi, 0, padded - wi);
        }
        resample_lines(source, rows, ho, static_cast<uint32_t>(padded), vstep);
        transpose(rows, wi, ho, padded, turned);
        resample_lines(turned, columns, wo, ho, hstep);
        return true;
    }
    uint8_t* rows = work;
    uint8_t* second = work + size_t{wi} * ho;
    for (uint32_t j = 0; j < ho; ++j) {
        for (uint32_t x = 0; x < wi; ++x) rows[j * wi + x] = resample_span(image + x, wi, j * vstep, vstep);
    }
    for (uint32_t j = 0; j < ho; ++j) {
        for (uint32_t i = 0; i < wo; ++i) second[j * wo + i] = resample_span(rows + j * wi, 1, i * hstep, hstep);
    }
    transpose(second, wo, ho, wo, columns);
    return true;
}

bool resample_area(uint8_t* image, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho) {
    if (wi == 0 || hi == 0 || wo == 0 || ho == 0) return false;
    const size_t columns_size = size_t{wo} * ho;
    const size_t size = columns_size + resample_columns_work(wi, hi, wo, ho);
    uint8_t* columns = static_cast<uint8_t*>(malloc(size));
    if (columns == nullptr) return false;
    const bool done = resample_columns(image, wi, hi, wo, ho, columns, columns + columns_size);
    if (done) transpose(columns, ho, wo, ho, image);
    free_wiped(columns, size);
    return done;
}

namespace {

inline uint8_t offset_pixel(uint8_t p, int16_t offset) {
    const int16_t v = static_cast<int16_t>(p + offset);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

void add_offset(uint8_t* image, uint32_t width, uint32_t height, int32_t offset) {
    /* An offset beyond ±255 clamps every pixel as ±255 does; inside it the
     * sum fits 16 bits. */
    const int32_t bounded = offset < -255 ? -255 : offset > 255 ? 255 : offset;
    const int16_t step = static_cast<int16_t>(bounded);
    map_pixels(image, size_t{width} * height, [=](uint8_t p) { return offset_pixel(p, step); });
}

int32_t percentile_level_of(const uint32_t histogram[256], uint32_t count, int32_t k) {
    int64_t quota = count / static_cast<uint32_t>(k);
    int32_t level = 255;
    for (; level > 0; --level) {
        quota -= histogram[level];
        if (quota <= 0) break;
    }
    return level;
}

namespace {

void shift_from_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k,
                           bool upper_only) {
    if (k <= 0) return;
    const uint32_t count = width * height;
    uint32_t histogram[256] = {};
    add_to_histogram(image, count, histogram);
    const int32_t level = percentile_level_of(histogram, count, k);
    const int32_t shift = 255 - level;
    for (uint32_t i = 0; i < count; ++i) {
        if (upper_only && image[i] < level) continue;
        const int32_t v = image[i] + shift;
        image[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

}  // namespace

void shift_to_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k) {
    shift_from_percentile(image, width, height, k, false);
}

void shift_upper_to_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k) {
    shift_from_percentile(image, width, height, k, true);
}
