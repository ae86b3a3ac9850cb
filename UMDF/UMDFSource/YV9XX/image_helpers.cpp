#include "UMDF/UMDFSource/YV9XX/image_helpers.h"

#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/exact_division.h"
#include "UMDF/UMDFSource/YV9XX/wiped_heap.h"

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

/* The Otsu split of the histogram: the first k with the largest
 * between-class value v = s0²·c1/c0 + s1²·c0/c1 - 2·s0·s1 (64-bit). */
otsu_split otsu(const uint8_t* image, uint32_t width, uint32_t height, bool unsaturated) {
    uint32_t histogram[256] = {};
    const uint32_t count = width * height;
    for (uint32_t i = 0; i < count; ++i) ++histogram[image[i]];
    if (unsaturated) {
        for (uint32_t v = OTSU_SATURATED; v < 256; ++v) histogram[v] = 0;
    }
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

}  // namespace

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
void sort_columns(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint32_t width,
                  uint8_t* least, uint8_t* middle, uint8_t* greatest) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t low = min_u8(above[x], row[x]);
        const uint8_t high = max_u8(above[x], row[x]);
        least[x] = min_u8(low, below[x]);
        greatest[x] = max_u8(high, below[x]);
        middle[x] = max_u8(low, min_u8(high, below[x]));
    }
}

}  // namespace

int32_t median_filter_3x3(uint8_t* image, uint32_t width, uint32_t height) {
    if (width < 3 || height < 3) return 0;
    /* The ring keeps the unfiltered rows y - 1, y and y + 1: row y is written
     * only after row y + 1 has been saved, and row y - 1 is needed unfiltered
     * by row y. Behind it, each column of the three rows sorted once: the
     * median of nine is the median of the greatest of the three columns'
     * least values, the median of their middle values and the least of their
     * greatest values. */
    const size_t ring_size = size_t{6} * width;
    uint8_t* ring = static_cast<uint8_t*>(malloc(ring_size));
    if (ring == nullptr) return 0;
    uint8_t* least = ring + size_t{3} * width;
    uint8_t* middle = least + width;
    uint8_t* greatest = middle + width;
    std::memcpy(ring, image, width);
    std::memcpy(ring + width, image + width, width);
    for (uint32_t y = 1; y + 1 < height; ++y) {
        const uint8_t* above = ring + ((y - 1) % 3) * width;
        const uint8_t* row = ring + (y % 3) * width;
        uint8_t* below = ring + ((y + 1) % 3) * width;
        std::memcpy(below, image + (y + 1) * width, width);
        sort_columns(above, row, below, width, least, middle, greatest);
        uint8_t* out = image + y * width;
        for (uint32_t x = 1; x + 1 < width; ++x) {
            const uint8_t low = max_u8(max_u8(least[x - 1], least[x]), least[x + 1]);
            const uint8_t mid = median_of_three(middle[x - 1], middle[x], middle[x + 1]);
            const uint8_t high = min_u8(min_u8(greatest[x - 1], greatest[x]), greatest[x + 1]);
            out[x] = median_of_three(low, mid, high);
        }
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
/* The rounded division of a span's weighted sum (at most 255 · step +
 * step / 2) by its step goes through a reciprocal. */
static_assert(reciprocal_exact(255ull * SPAN_STEP_LIMIT + SPAN_STEP_LIMIT / 2, SPAN_STEP_LIMIT),
              "span sums");

/* The two source pixels under a span and their overlaps; a span inside one
 * pixel repeats it with weight 0, so that every span reads two pixels
 * inside the image. */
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

uint8_t span_mean(uint32_t sum, uint32_t step, uint64_t reciprocal) {
    return static_cast<uint8_t>(divide_by_reciprocal(sum + step / 2, reciprocal));
}

/* The two passes with every span's pixels and weights worked out once per
 * output row (vertical) or column (horizontal). */
void resample_by_spans(uint8_t* image, uint8_t* work, span_weights* columns, uint32_t wi, uint32_t wo,
                       uint32_t ho, uint32_t vstep, uint32_t hstep) {
    const uint64_t vreciprocal = reciprocal_of(vstep);
    for (uint32_t j = 0; j < ho; ++j) {
        const span_weights span = span_at(j * vstep, vstep);
        const uint8_t* first = image + span.first * wi;
        const uint8_t* second = image + span.second * wi;
        uint8_t* out = work + j * wi;
        for (uint32_t x = 0; x < wi; ++x) {
            out[x] = span_mean(span.first_weight * first[x] + span.second_weight * second[x], vstep, vreciprocal);
        }
    }
    for (uint32_t i = 0; i < wo; ++i) columns[i] = span_at(i * hstep, hstep);
    const uint64_t hreciprocal = reciprocal_of(hstep);
    for (uint32_t j = 0; j < ho; ++j) {
        const uint8_t* row = work + j * wi;
        uint8_t* out = image + j * wo;
        for (uint32_t i = 0; i < wo; ++i) {
            const span_weights& span = columns[i];
            out[i] = span_mean(span.first_weight * row[span.first] + span.second_weight * row[span.second], hstep,
                               hreciprocal);
        }
    }
}

}  // namespace

bool resample_area(uint8_t* image, uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho) {
    if (wi == 0 || hi == 0 || wo == 0 || ho == 0) return false;
    const uint32_t vstep = (hi * RESAMPLE_ONE) / ho;
    const uint32_t hstep = (wi * RESAMPLE_ONE) / wo;
    /* A reduction by more than 1024 would leave a span empty. */
    if (vstep == 0 || hstep == 0) return false;
    /* Spans end at ho · step ≤ hi · 1024 (and wo · step ≤ wi · 1024), so no
     * source sample beyond the image is read. */
    if (vstep <= SPAN_STEP_LIMIT && hstep <= SPAN_STEP_LIMIT) {
        /* The columns' spans, then the work image. */
        const size_t size = sizeof(span_weights) * wo + size_t{wi} * ho;
        span_weights* columns = static_cast<span_weights*>(malloc(size));
        if (columns == nullptr) return false;
        resample_by_spans(image, reinterpret_cast<uint8_t*>(columns + wo), columns, wi, wo, ho, vstep, hstep);
        free_wiped(columns, size);
        return true;
    }
    uint8_t* work = static_cast<uint8_t*>(malloc(size_t{wi} * ho));
    if (work == nullptr) return false;
    for (uint32_t j = 0; j < ho; ++j) {
        for (uint32_t x = 0; x < wi; ++x) work[j * wi + x] = resample_span(image + x, wi, j * vstep, vstep);
    }
    for (uint32_t j = 0; j < ho; ++j) {
        for (uint32_t i = 0; i < wo; ++i) image[j * wo + i] = resample_span(work + j * wi, 1, i * hstep, hstep);
    }
    free_wiped(work, size_t{wi} * ho);
    return true;
}

void add_offset(uint8_t* image, uint32_t width, uint32_t height, int32_t offset) {
    const uint32_t count = width * height;
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t v = int64_t{image[i]} + offset;
        image[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

namespace {

/* The highest level L such that at least (width · height) / k pixels lie at
 * L or above. */
int32_t percentile_level(const uint8_t* image, uint32_t count, int32_t k) {
    uint32_t histogram[256] = {};
    for (uint32_t i = 0; i < count; ++i) ++histogram[image[i]];
    int64_t quota = count / static_cast<uint32_t>(k);
    int32_t level = 255;
    for (; level > 0; --level) {
        quota -= histogram[level];
        if (quota <= 0) break;
    }
    return level;
}

void shift_from_percentile(uint8_t* image, uint32_t width, uint32_t height, int32_t k,
                           bool upper_only) {
    if (k <= 0) return;
    const uint32_t count = width * height;
    const int32_t level = percentile_level(image, count, k);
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
