// Image helpers: known answers, and the median, the area resampling and the
// Otsu split compared with plain references on random images.
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "tests/sensor/metrics_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Image = std::vector<uint8_t>;
using sensor_reference::Otsu;
using sensor_reference::RandomImage;
using sensor_reference::Resample;
using sensor_reference::OtsuSplit;

// Vertical stripes (ridges along the columns): a value per column.
Image VerticalStripes(uint32_t w, uint32_t h, uint32_t period, uint8_t dark, uint8_t bright) {
    // Pixels are stored row by row, so pixel (x, y) sits at y · w + x.
    Image image(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        // The first half of each period is dark and the rest bright; with period 6, columns 0 to 2
        // are dark and 3 to 5 bright, repeating.
        for (uint32_t x = 0; x < w; ++x) image[y * w + x] = (x % period) < period / 2 ? dark : bright;
    }
    return image;
}

TEST(ImageHelpers, ArctangentTableFollowsItsFormula) {
    for (uint32_t i = 0; i < ATAN_TABLE_SIZE; ++i) {
        // Each entry is the arctangent of i / 128 scaled so that π maps to 960 and then rounded to
        // nearest; for i = 128 that gives atan(1) · 960 / π = 240.
        const double exact = std::atan(i / 128.0) * 960.0 / M_PI;
        EXPECT_EQ(ATAN_TABLE[i], static_cast<uint8_t>(std::lround(exact))) << i;
    }
}

TEST(ImageHelpers, OrientationAngleOfEachQuadrant) {
    struct Case {
        int32_t dx, dy, angle;
    };
    // Each sign combination of dx and dy is covered, plus the zero gradient and a nearly
    // horizontal one. The extreme pair must give the same angle as (−5, 5).
    const Case cases[] = {{0, 0, 30},  {0, 5, 90},   {0, -5, 30}, {5, 0, 60},   {-5, 0, 0},
                          {5, 5, 75},  {5, -5, 45},  {-5, 5, 105}, {-5, -5, 15}, {100, 3, 61},
                          {INT32_MIN, INT32_MAX, 105}};
    for (const Case& c : cases) EXPECT_EQ(orientation_angle(c.dx, c.dy), c.angle) << c.dx << "," << c.dy;
}

TEST(ImageHelpers, OtsuSplitOfTwoLevels) {
    // 3990 pixels: every third is 200, so 1330 sit at 200 and 2660 at 100. The split falls at 100
    // with class means 200 and 100 and a contrast of 100.
    Image image(70 * 57, 100);
    for (size_t i = 0; i < image.size(); i += 3) image[i] = 200;
    uint8_t upper = 0, lower = 0;
    EXPECT_EQ(otsu_threshold(image.data(), 70, 57), 100);
    EXPECT_EQ(otsu_class_means(image.data(), 70, 57, &upper, &lower), 100);
    EXPECT_EQ(upper, 200);
    EXPECT_EQ(lower, 100);
    EXPECT_EQ(otsu_contrast(image.data(), 70, 57), 100);

    // Pixels of 240 and above stay out of the unsaturated split only.
    for (size_t i = 1; i < image.size(); i += 3) image[i] = 250;
    // The 250s at 240 or above are left out here, so the unsaturated split still sees only 100 and
    // 200.
    EXPECT_EQ(otsu_contrast(image.data(), 70, 57), 100);
    // Over all pixels, thirds at 100, 200 and 250: splitting at 100 gives
    // 1330 · 2660 · 125², at 200 only 2660 · 1330 · 100².
    EXPECT_EQ(otsu_class_means(image.data(), 70, 57, &upper, &lower), 100);
    EXPECT_EQ(lower, 100);
    // The upper class holds equal counts of 200 and 250, so its mean is 225.
    EXPECT_EQ(upper, 225);

    // A uniform image has no split at all.
    const Image flat(100, 7);
    // With a single level there is nothing to split: the call returns 0 and sets both means to 0.
    EXPECT_EQ(otsu_class_means_unsaturated(flat.data(), 10, 10, &upper, &lower), 0);
    EXPECT_EQ(upper, 0);
    EXPECT_EQ(lower, 0);
}

TEST(ImageHelpers, OtsuMatchesANaiveSplit) {
    // Random images with saturated pixels and empty levels between.
    for (uint32_t seed = 40; seed < 46; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> value(0, 255);
        Image image(70 * 57);
        for (uint8_t& p : image) {
            const int v = value(rng);
            // Odd seeds keep only multiples of 7, leaving six empty levels between each used one.
            // Even seeds map dark values into 20..62 and bright ones into 150..255, leaving a gap
            // and including saturated pixels.
            p = static_cast<uint8_t>(seed % 2 ? v - v % 7 : (v < 128 ? v / 3 + 20 : 150 + v % 106));
        }
        const OtsuSplit all = Otsu(image);
        const OtsuSplit unsaturated = Otsu(image, true);
        OtsuSplit got;
        got.threshold = otsu_class_means(image.data(), 70, 57, &got.upper, &got.lower);
        EXPECT_TRUE(got == all) << seed;
        got.threshold = otsu_class_means_unsaturated(image.data(), 70, 57, &got.upper, &got.lower);
        EXPECT_TRUE(got == unsaturated) << seed;
        EXPECT_EQ(otsu_threshold(image.data(), 70, 57), unsaturated.threshold) << seed;
        // The contrast must equal the unsaturated upper mean minus the lower mean, wrapped to
        // eight bits.
        EXPECT_EQ(otsu_contrast(image.data(), 70, 57),
                  static_cast<uint8_t>(unsaturated.upper - unsaturated.lower));
    }
}

TEST(ImageHelpers, ContrastStretchMovesTheThresholdTowardsTheTarget) {
    // Otsu threshold 100: gain 16 · 115 / 155 = 11.
    Image image = {100, 200, 100, 200};
    contrast_stretch(image.data(), 2, 2, 140);
    // Each pixel becomes 255 − ((255 − p) · gain + 8) / 16. For p = 100 that is 255 − 1713 / 16 =
    // 148, and for p = 200 it is 255 − 613 / 16 = 217.
    EXPECT_EQ(image, (Image{148, 217, 148, 217}));

    // All pixels at 240 or more: threshold 0, gain 16 · 115 / 255 = 7.
    Image bright;
    for (int p = 240; p <= 255; ++p) bright.push_back(static_cast<uint8_t>(p));
    Image expected;
    // For example, p = 240 gives 255 − (15 · 7 + 8) / 16 = 255 − 7 = 248.
    for (int p = 240; p <= 255; ++p) expected.push_back(static_cast<uint8_t>(255 - ((255 - p) * 7 + 8) / 16));
    contrast_stretch(bright.data(), 16, 1, 140);
    EXPECT_EQ(bright, expected);
}

TEST(ImageHelpers, LocalOrientationOfStripes) {
    const Image vertical = VerticalStripes(40, 40, 6, 40, 200);
    const Image clear(40 * 40, 0);
    // Stripes that change along x give the same angle, 60, as orientation_angle(5, 0); horizontal
    // stripes below give 0, like (−5, 0).
    EXPECT_EQ(local_orientation(vertical.data(), clear.data(), 20, 20, 40, 40, 16), 60);

    Image horizontal(40 * 40);
    for (uint32_t y = 0; y < 40; ++y) {
        for (uint32_t x = 0; x < 40; ++x) horizontal[y * 40 + x] = (y % 6) < 3 ? 40 : 200;
    }
    EXPECT_EQ(local_orientation(horizontal.data(), clear.data(), 20, 20, 40, 40, 16), 0);

    // An 80 × 80 window of the strongest gradients (|gx| = 765 everywhere):
    // its moment sums pass 2^31 and must not wrap.
    const Image strong = VerticalStripes(200, 200, 4, 0, 255);
    const Image clear200(200 * 200, 0);
    // The window has 6400 samples of 765², each 585225, which together come to about 3.7 · 10⁹,
    // past 2³¹ ≈ 2.1 · 10⁹.
    EXPECT_EQ(local_orientation(strong.data(), clear200.data(), 100, 100, 200, 200, 80), 60);

    // Every sample point next to a masked pixel, or a window of one: none.
    const Image masked(40 * 40, 1);
    // With every mask pixel set, no sample point is usable. A window of 1 has no samples either.
    EXPECT_EQ(local_orientation(vertical.data(), masked.data(), 20, 20, 40, 40, 16), NO_ORIENTATION);
    EXPECT_EQ(local_orientation(vertical.data(), clear.data(), 20, 20, 40, 40, 1), NO_ORIENTATION);
}

TEST(ImageHelpers, DirectionalInterpolationAtTheBorders) {
    // 4 × 3 image, pixel value 10 · column + row.
    Image image(12);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) image[y * 4 + x] = static_cast<uint8_t>(10 * x + y);
    }
    const Image clear(12, 0);
    // With direction 0, the pixel at the left edge can only take its right neighbour (1, 1), whose
    // value is 11.
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 0, 1, 0), 11);  // right only
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 3, 1, 0), 21);  // left only
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 2, 1, 0), 11);  // the last column is no source
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 1, 0, 4), 11);  // below only
    // Direction 4 reads the pixels above and below: (1, 0) = 10 and (1, 2) = 12, which average to
    // 11.
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 1, 1, 4), 11);  // (10 + 12) / 2
    Image mask = clear;
    mask[1 * 4 + 1] = MASK_BAD;  // the left neighbour of (2, 1)
    // Once the only source is bad, no value can be made and the call returns −1.
    EXPECT_EQ(directional_interpolate(image.data(), mask.data(), 4, 3, 2, 1, 0), -1);
    mask[1 * 4 + 1] = MASK_REPAIRED;  // a repaired pixel serves again
    EXPECT_EQ(directional_interpolate(image.data(), mask.data(), 4, 3, 2, 1, 0), 11);
    // There are eight directions only.
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 1, 1, 8), -1);
    EXPECT_EQ(directional_interpolate(image.data(), clear.data(), 4, 3, 1, 1, -1), -1);
}

TEST(ImageHelpers, RepairFollowsTheRidges) {
    Image image = VerticalStripes(70, 57, 6, 40, 200);
    Image mask(70 * 57, 0);
    const Image original = image;
    // Three pixels, one of them near the left edge, are inverted and flagged; two passes must
    // restore the stripes exactly and leave no pixel counted as still bad.
    for (const uint32_t at : {28u * 70 + 34, 10u * 70 + 11, 40u * 70 + 3}) {
        image[at] = 255 - image[at];
        mask[at] = MASK_BAD;
    }
    EXPECT_EQ(repair_bad_pixels(image.data(), 70, 57, mask.data(), 2), 0);
    EXPECT_EQ(image, original);
    EXPECT_EQ(mask[28 * 70 + 34], MASK_REPAIRED);

    // A negative pass count and a null image or mask are each refused with −1; zero passes are
    // accepted.
    EXPECT_EQ(repair_bad_pixels(image.data(), 70, 57, mask.data(), -1), -1);
    EXPECT_EQ(repair_bad_pixels(nullptr, 70, 57, mask.data(), 2), -1);
    EXPECT_EQ(repair_bad_pixels(image.data(), 70, 57, nullptr, 2), -1);
    EXPECT_EQ(repair_bad_pixels(image.data(), 70, 57, mask.data(), 0), 0);

    // Nothing usable anywhere: every pixel stays bad and is counted.
    Image all_bad(8 * 8, MASK_BAD);
    Image small(8 * 8, 100);
    // The return value counts the pixels still bad after the passes, here all 8 · 8 = 64.
    EXPECT_EQ(repair_bad_pixels(small.data(), 8, 8, all_bad.data(), 2), 64);
}

TEST(ImageHelpers, RegionMeanWithStrideAndOffsets) {
    Image image = {1, 2, 100, 3, 4, 100};
    // Only the first two bytes of each three-byte row are read: (1 + 2 + 3 + 4) / 4 = 2 after
    // truncation.
    EXPECT_EQ(region_mean(image.data(), 2, 2, 3), 2u);
    EXPECT_EQ(region_mean(image.data(), 0, 2, 3), 0u);

    Image pixels = {0, 10, 250, 255};
    // Results are clipped to 0..255: 250 + 10 stops at 255, and in the next call 10 − 15 stops at
    // 0.
    add_offset(pixels.data(), 4, 1, 10);
    EXPECT_EQ(pixels, (Image{10, 20, 255, 255}));
    add_offset(pixels.data(), 4, 1, -15);
    EXPECT_EQ(pixels, (Image{0, 5, 240, 240}));
}

// The border rows and columns are copied unchanged. Each interior pixel takes the fifth of its
// nine sorted neighbours, which is the median.
Image NaiveMedian(const Image& in, uint32_t w, uint32_t h) {
    Image out = in;
    for (uint32_t y = 1; y + 1 < h; ++y) {
        for (uint32_t x = 1; x + 1 < w; ++x) {
            std::vector<uint8_t> v;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) v.push_back(in[(y + dy) * w + x + dx]);
            }
            std::sort(v.begin(), v.end());
            out[y * w + x] = v[4];
        }
    }
    return out;
}

TEST(ImageHelpers, MedianMatchesANaiveMedian) {
    // 3 × 3 has a single interior pixel, and 2 × 9 has none, so that image must come back
    // unchanged.
    const uint32_t sizes[][2] = {{70, 57}, {3, 3}, {4, 5}, {17, 4}, {2, 9}};
    uint32_t seed = 1;
    for (const auto& s : sizes) {
        Image image = RandomImage(s[0], s[1], seed++);
        const Image expected = NaiveMedian(image, s[0], s[1]);
        EXPECT_EQ(median_filter_3x3(image.data(), s[0], s[1]), 0);
        EXPECT_EQ(image, expected) << s[0] << "x" << s[1];
    }
    // A lone bright pixel goes; the border stays.
    Image flat(10 * 10, 50);
    flat[5 * 10 + 5] = 255;
    // The corner pixel is on the border, which the filter leaves alone, so 255 stays there.
    flat[0] = 255;
    median_filter_3x3(flat.data(), 10, 10);
    EXPECT_EQ(flat[5 * 10 + 5], 50);
    EXPECT_EQ(flat[0], 255);
}

TEST(ImageHelpers, MedianMatchesANaiveMedianOnManyImages) {
    // Sizes from 3 × 3 up, and pixels drawn from narrow ranges so that ties
    // are the rule.
    std::mt19937 rng(77);
    const int ranges[][2] = {{0, 255}, {0, 3}, {100, 101}, {254, 255}};
    for (uint32_t n = 0; n < 200; ++n) {
        // Sizes run from 3 to 42 wide and 3 to 32 high. The four value ranges take turns, and
        // ASSERT stops at the first mismatch so that a failure is reported once.
        const uint32_t w = 3 + rng() % 40, h = 3 + rng() % 30;
        const auto& range = ranges[n % 4];
        Image image = RandomImage(w, h, 1000 + n, range[0], range[1]);
        const Image expected = NaiveMedian(image, w, h);
        median_filter_3x3(image.data(), w, h);
        ASSERT_EQ(image, expected) << w << "x" << h << " values " << range[0] << ".." << range[1];
    }
}

TEST(ImageHelpers, ResamplingMatchesANaiveResampler) {
    const uint32_t sizes[][4] = {{70, 57, 112, 80}, {70, 57, 160, 80}, {5, 3, 7, 4}, {4, 4, 4, 4}};
    uint32_t seed = 10;
    for (const auto& s : sizes) {
        const Image source = RandomImage(s[0], s[1], seed++);
        // resample_area works in place, so the buffer must hold the larger of the source and
        // target images. Only the first target-size bytes are compared.
        Image buffer(std::max(s[0] * s[1], s[2] * s[3]));
        std::copy(source.begin(), source.end(), buffer.begin());
        resample_area(buffer.data(), s[0], s[1], s[2], s[3]);
        const Image expected = Resample(source, s[0], s[1], s[2], s[3]);
        EXPECT_EQ(Image(buffer.begin(), buffer.begin() + s[2] * s[3]), expected) << s[2] << "x" << s[3];
    }
    Image uniform(160 * 80, 0);
    std::fill(uniform.begin(), uniform.begin() + 70 * 57, 93);
    resample_area(uniform.data(), 70, 57, 160, 80);
    // Every output pixel is an area mean of input pixels that all equal 93, so the whole 160 × 80
    // result must be 93.
    EXPECT_TRUE(std::all_of(uniform.begin(), uniform.end(), [](uint8_t p) { return p == 93; }));
}

TEST(ImageHelpers, ResamplingOfEveryStep) {
    // Enlargements, no change, the slightest reductions whose spans still
    // touch at most two pixels (a step of 1025) and those just past them,
    // and strong reductions; on random and on saturated pixels.
    const uint32_t sizes[][4] = {{70, 57, 112, 80}, {1, 1, 9, 7},       {3, 2, 200, 3},    {70, 57, 70, 57},
                                 {1025, 2, 1024, 3}, {2, 1025, 3, 1024}, {1026, 2, 1024, 2}, {2, 1026, 2, 1024},
                                 {100, 90, 40, 31}, {200, 150, 13, 11},  {57, 70, 20, 80}};
    uint32_t seed = 50;
    for (const auto& s : sizes) {
        for (const bool saturated : {false, true}) {
            // Each size runs once on random pixels and once on all-255 pixels. The seed advances
            // only for the random ones.
            const Image source = saturated ? Image(s[0] * s[1], 255) : RandomImage(s[0], s[1], seed++);
            Image buffer(std::max(s[0] * s[1], s[2] * s[3]));
            std::copy(source.begin(), source.end(), buffer.begin());
            resample_area(buffer.data(), s[0], s[1], s[2], s[3]);
            EXPECT_EQ(Image(buffer.begin(), buffer.begin() + s[2] * s[3]), Resample(source, s[0], s[1], s[2], s[3]))
                << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3] << (saturated ? " saturated" : "");
        }
    }
}

TEST(ImageHelpers, PercentileShifts) {
    // 70 × 57 / 8 = 498: the 498 brightest pixels end at 255.
    Image image = RandomImage(70, 57, 5, 0, 200);
    Image sorted = image;
    std::sort(sorted.rbegin(), sorted.rend());
    // After sorting from brightest down, index 497 holds the level of the 498th brightest pixel.
    const uint8_t level = sorted[497];
    const Image original = image;
    Image upper = image;
    shift_to_percentile(image.data(), 70, 57, 8);
    shift_upper_to_percentile(upper.data(), 70, 57, 8);
    for (size_t i = 0; i < image.size(); ++i) {
        // The whole image moves up by 255 − level, clipped at 255. The upper variant moves only
        // the pixels at or above that level.
        EXPECT_EQ(image[i], std::min(255, original[i] + 255 - level));
        EXPECT_EQ(upper[i], original[i] >= level ? std::min(255, original[i] + 255 - level) : original[i]);
    }
    // Ties at the level can push more than 498 pixels to 255.
    EXPECT_GE(std::count(image.begin(), image.end(), 255), 498);
}

}  // namespace
