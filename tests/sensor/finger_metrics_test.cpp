// Finger-presence metrics: naive reference implementations of the box means,
// the local normalisation and the block orientation field compared on random
// images, and known answers for the ridge level, the coverage, the block
// vote and the block quality with its edge counts.
#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "tests/sensor/metrics_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Image = std::vector<uint8_t>;
using sensor_reference::RandomImage;

// A row-pointer image that frees itself.
struct Rows {
    Rows(int w, int h, const Image& pixels) : rows(alloc_2d(w, h)), width(w), height(h) {
        std::memcpy(rows[0], pixels.data(), pixels.size());
    }
    ~Rows() { free_2d(rows, width, height); }
    Image Pixels(int w, int h) const { return Image(rows[0], rows[0] + static_cast<size_t>(w) * h); }
    uint8_t** rows;
    int width;
    int height;
};

// Stripes along a direction: a ridge pattern of the given period.
Image Stripes(int w, int h, int period, bool vertical, uint8_t dark = 40, uint8_t bright = 200) {
    Image image(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) image[y * w + x] = ((vertical ? x : y) % period) < period / 2 ? dark : bright;
    }
    return image;
}

Image NaiveBoxMean(const Image& in, int w, int h, int r) {
    Image out(in.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t sum = 0, n = 0;
            for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy) {
                for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    sum += in[yy * w + xx];
                    ++n;
                }
            }
            out[y * w + x] = static_cast<uint8_t>(sum / n);
        }
    }
    return out;
}

TEST(FingerMetrics, BoxMeansMatchANaiveClippedMean) {
    const int sizes[][3] = {{112, 80, 1}, {112, 80, 4}, {160, 80, 64}, {5, 3, 4}, {1, 1, 1}, {9, 20, 2}};
    uint32_t seed = 1;
    for (const auto& s : sizes) {
        const Image source = RandomImage(s[0], s[1], seed++);
        Rows image(s[0], s[1], source);
        if (s[2] == 1) box_mean_3x3(s[0], s[1], image.rows);
        else box_mean(s[0], s[1], image.rows, s[2]);
        EXPECT_EQ(image.Pixels(s[0], s[1]), NaiveBoxMean(source, s[0], s[1], s[2]))
            << s[0] << "x" << s[1] << " r" << s[2];
    }
    // A corner divides by the 4 pixels inside its window.
    Rows corner(3, 3, Image{8, 0, 0, 0, 0, 0, 0, 0, 0});
    box_mean_3x3(3, 3, corner.rows);
    EXPECT_EQ(corner.rows[0][0], 2);
}

TEST(FingerMetrics, BoxMeansOfEveryWindowSize) {
    // Windows up to 256 pixels a side, just past it (257), clipped to 256 by
    // the image, and radii far beyond the image; random pixels, and all 255
    // for the largest sums.
    struct Case {
        int w, h;
        int32_t r;
    };
    const Case cases[] = {{112, 80, 1},  {160, 80, 4},   {160, 80, 64}, {300, 260, 127}, {300, 300, 128},
                          {257, 3, 200}, {256, 256, 200}, {20, 10, 2147483647}, {1, 40, 0}, {40, 1, 3}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        for (const bool saturated : {false, true}) {
            const Image source = saturated ? Image(static_cast<size_t>(c.w) * c.h, 255) : RandomImage(c.w, c.h, seed++);
            Rows image(c.w, c.h, source);
            box_mean(c.w, c.h, image.rows, c.r);
            EXPECT_EQ(image.Pixels(c.w, c.h), sensor_reference::BoxMean(source, c.w, c.h, c.r))
                << c.w << "x" << c.h << " r" << c.r << (saturated ? " saturated" : "");
        }
    }
}

TEST(FingerMetrics, LocalNormalisationMatchesANaiveOne) {
    const int sizes[][3] = {{112, 80, 64}, {40, 30, 3}, {7, 5, 1}};
    uint32_t seed = 20;
    for (const auto& s : sizes) {
        // a smoothed, m its 9 × 9 mean: as the quality pipeline makes them.
        const Image source = RandomImage(s[0], s[1], seed++);
        const Image a = NaiveBoxMean(source, s[0], s[1], 1);
        const Image m = NaiveBoxMean(a, s[0], s[1], 4);
        Rows ra(s[0], s[1], a), rm(s[0], s[1], m);
        local_normalize(s[0], s[1], ra.rows, rm.rows, s[2]);
        EXPECT_EQ(rm.Pixels(s[0], s[1]), sensor_reference::LocalNormalize(a, m, s[0], s[1], s[2])) << s[0] << "x" << s[1];
        EXPECT_EQ(ra.Pixels(s[0], s[1]), a);
    }
}

TEST(FingerMetrics, LocalNormalisationOfEveryRange) {
    // Unrelated a and m: differences and ranges from 0 to 255, and images of
    // one level (every range 0).
    const int sizes[][3] = {{112, 80, 64}, {50, 40, 3}, {160, 80, 64}};
    uint32_t seed = 40;
    for (const auto& s : sizes) {
        const Image a = RandomImage(s[0], s[1], seed++);
        Image m = RandomImage(s[0], s[1], seed++);
        for (size_t i = 0; i < m.size(); i += 7) m[i] = static_cast<uint8_t>(i % 2 ? 0 : 255);
        Rows ra(s[0], s[1], a), rm(s[0], s[1], m);
        local_normalize(s[0], s[1], ra.rows, rm.rows, s[2]);
        EXPECT_EQ(rm.Pixels(s[0], s[1]), sensor_reference::LocalNormalize(a, m, s[0], s[1], s[2])) << s[0] << "x" << s[1];
    }
    const Image flat(30 * 20, 77);
    Rows fa(30, 20, flat), fm(30, 20, flat);
    local_normalize(30, 20, fa.rows, fm.rows, 64);
    EXPECT_EQ(fm.Pixels(30, 20), flat);
}

TEST(FingerMetrics, OrientationFieldMatchesANaiveField) {
    // Curved ridges under noise: every direction, coherences from none to
    // full.
    std::vector<uint8_t> seen;
    for (uint32_t seed = 30; seed < 34; ++seed) {
        const int w = seed % 2 ? 112 : 160, h = 80;
        Image a = RandomImage(w, h, seed);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double ridge = std::sin((x * x + 3.0 * y * y) / (40.0 + 10 * seed));
                a[y * w + x] = static_cast<uint8_t>(std::clamp(128 + ridge * 100 + (a[y * w + x] - 128) * (seed - 29) * 0.3, 0.0, 255.0));
            }
        }
        Image expected_orientation, expected_coherence;
        sensor_reference::Field(a, w, h, &expected_orientation, &expected_coherence);
        seen.insert(seen.end(), expected_coherence.begin(), expected_coherence.end());
        const int bw = w / 16, bh = h / 16;
        Rows image(w, h, a);
        Rows orientation(bw, bh, Image(bw * bh)), coherence(bw, bh, Image(bw * bh));
        block_orientation_field(w, h, image.rows, bw, bh, orientation.rows, coherence.rows, 50);
        EXPECT_EQ(orientation.Pixels(bw, bh), expected_orientation);
        EXPECT_EQ(coherence.Pixels(bw, bh), expected_coherence);
    }
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](uint8_t c) { return c > 0 && c < 80; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](uint8_t c) { return c > 80 && c < 255; }));
    // Strong vertical ridges: orientation 60 and full coherence everywhere.
    const Image stripes = Stripes(112, 80, 8, true);
    Rows image(112, 80, stripes);
    Rows orientation(7, 5, Image(35)), coherence(7, 5, Image(35));
    block_orientation_field(112, 80, image.rows, 7, 5, orientation.rows, coherence.rows, 50);
    EXPECT_EQ(orientation.Pixels(7, 5), Image(35, 60));
    EXPECT_EQ(coherence.Pixels(7, 5), Image(35, 255));
}

TEST(FingerMetrics, OrientationFieldOfSmallAndOddSizes) {
    // One block, and images whose last block row or column reaches (or
    // misses) the last pixel row or column.
    const int sizes[][2] = {{16, 16}, {17, 33}, {47, 18}, {33, 16}, {64, 49}};
    uint32_t seed = 60;
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1], bw = w / 16, bh = h / 16;
        Image a = RandomImage(w, h, seed++);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) a[y * w + x] = static_cast<uint8_t>((a[y * w + x] / 4) + ((x + 2 * y) % 9 < 4 ? 0 : 180));
        }
        Image expected_orientation, expected_coherence;
        sensor_reference::Field(a, w, h, &expected_orientation, &expected_coherence);
        Rows image(w, h, a);
        Rows orientation(bw, bh, Image(bw * bh)), coherence(bw, bh, Image(bw * bh));
        block_orientation_field(w, h, image.rows, bw, bh, orientation.rows, coherence.rows, 50);
        EXPECT_EQ(orientation.Pixels(bw, bh), expected_orientation) << w << "x" << h;
        EXPECT_EQ(coherence.Pixels(bw, bh), expected_coherence) << w << "x" << h;
    }
}

TEST(FingerMetrics, BlockOrientationAngleAndSquareRoot) {
    const int32_t cases[][3] = {{0, 0, 30},  {0, 1, 90},   {0, -1, 30},  {7, 0, 60},   {-7, 0, 0},
                                {5, 5, 75},  {5, -5, 45},  {-5, 5, 105}, {-5, -5, 15}, {100, 3, 61}};
    for (const auto& c : cases) EXPECT_EQ(block_orientation_angle(c[0], c[1]), c[2]) << c[0] << "," << c[1];
    for (uint32_t v = 0; v < 65025; ++v) {
        ASSERT_EQ(nearest_sqrt(v), static_cast<uint32_t>(std::lround(std::sqrt(double(v))))) << v;
    }
}

TEST(FingerMetrics, VoteMarksBlocksWithoutCoherentNeighbours) {
    for (const auto& c : {std::pair<uint8_t, int>{80, 1}, {81, 0}}) {
        Rows orientation(1, 1, Image{60}), coherence(1, 1, Image{c.first});
        EXPECT_EQ(vote_blocks(1, 1, orientation.rows, coherence.rows, 80), c.second);
        EXPECT_EQ(orientation.rows[0][0], c.second ? 255 : 60);
    }
    // 3 × 3 grid, only the centre coherent: the corners see 1 of 4, the
    // centre 1 of 9, the edges 1 of 6: all bad.
    Image coherent(9, 0);
    coherent[4] = 200;
    Rows orientation(3, 3, Image(9, 10)), coherence(3, 3, coherent);
    EXPECT_EQ(vote_blocks(3, 3, orientation.rows, coherence.rows, 80), 9);
}

TEST(FingerMetrics, BlockQualityOfBlankUniformAndStripedImages) {
    // Bright: nothing computed, nothing written back.
    Image bright(160 * 80, 250);
    int32_t corner = 9, cover = 9;
    EXPECT_EQ(block_quality(bright.data(), 160, 80, BLOCK_OUTPUT_COHERENCE), 0);
    EXPECT_EQ(bright, Image(160 * 80, 250));
    EXPECT_EQ(block_quality_with_cover(bright.data(), 160, 80, &corner, &cover, BLOCK_OUTPUT_COHERENCE), 0);
    EXPECT_EQ(corner, 0);
    EXPECT_EQ(cover, 0);

    Image uniform(112 * 80, 120);
    EXPECT_EQ(block_quality(uniform.data(), 112, 80, BLOCK_OUTPUT_NONE), 0);
    // Less than one whole block, or sizes that are not sizes: nothing read.
    EXPECT_EQ(block_quality(uniform.data(), 15, 80, BLOCK_OUTPUT_NONE), 0);
    EXPECT_EQ(block_quality_with_cover(uniform.data(), -32, -32, &corner, &cover, BLOCK_OUTPUT_COHERENCE), 0);
    EXPECT_EQ(uniform, Image(112 * 80, 120));
    EXPECT_EQ(ridge_level(uniform.data(), 112, 80, RIDGE_BAND), 0);

    Image vertical = Stripes(112, 80, 8, true);
    EXPECT_EQ(block_quality_with_cover(vertical.data(), 112, 80, &corner, &cover, BLOCK_OUTPUT_NONE), 256);
    EXPECT_EQ(corner, 4);
    EXPECT_EQ(cover, 8);

    // Horizontal ridges everywhere: coherent, but refused with the cover.
    Image horizontal = Stripes(112, 80, 8, false);
    EXPECT_EQ(block_quality(horizontal.data(), 112, 80, BLOCK_OUTPUT_NONE), 256);
    EXPECT_EQ(block_quality_with_cover(horizontal.data(), 112, 80, nullptr, nullptr, BLOCK_OUTPUT_NONE), 0);

    // Output mode 3 leaves the 10 × 5 coherence map in the first bytes.
    Image wide = Stripes(160, 80, 8, true);
    const Image before = wide;
    block_quality(wide.data(), 160, 80, BLOCK_OUTPUT_COHERENCE);
    EXPECT_EQ(Image(wide.begin(), wide.begin() + 50), Image(50, 255));
    EXPECT_TRUE(std::equal(wide.begin() + 50, wide.end(), before.begin() + 50));
}

TEST(FingerMetrics, TopMiddleFingerRaisesCoverNotCorners) {
    // Ridges over columns 31 to 78 of the top 16 rows of a bright image.
    Image image(112 * 80, 250);
    for (int y = 0; y < 16; ++y) {
        for (int x = 31; x <= 78; ++x) image[y * 112 + x] = (x % 8) < 4 ? 40 : 200;
    }
    int32_t corner = -1, cover = -1;
    block_quality_with_cover(image.data(), 112, 80, &corner, &cover, BLOCK_OUTPUT_NONE);
    EXPECT_EQ(corner, 0);
    EXPECT_EQ(cover, 2);
}

TEST(FingerMetrics, EdgeCountCorrection) {
    // Vertical stripes (40 / 200, period 8) over the 112 × 80 image, with a
    // flat square of level v over rows and columns 0 to 39.
    //  - The brightest eighth (1120 pixels) lies at 200 (3680 of them):
    //    those go to 255. Otsu splits {40, 255, v} at 40 or at v, so
    //    U − (U − T) / 8 ≤ 255 − (255 − 150) / 8 = 242 and the finger
    //    threshold is 245: all eight edge blocks, with means of v, 147 (8
    //    columns at 40, 8 at 255) or 142 at most, are counted.
    //  - Image mean: the stripes sum 80 · 8640 + 40 · 4800 = 883200, the
    //    square 1600 · v; over 8960 pixels.
    //  - The top-left block's map neighbourhood (rows and columns 0 to 31)
    //    lies inside the square, flat after every filter: no gradient,
    //    coherence 0. Every other edge block's neighbourhood holds stripes
    //    or the square's right edge (column 40), all vertical: coherent.
    // So only the top-left block can be uncounted, when v ≥ the image mean.
    struct Case {
        uint8_t v;
        uint32_t mean;  // ⌊(883200 + 1600 · v) / 8960⌋
        int32_t corner, cover;
    };
    const Case cases[] = {
        {150, 125, 3, 7},  // 1123200 / 8960 = 125.4
        {119, 119, 3, 7},  // 1073600 / 8960 = 119.8: as bright as the mean
        {118, 119, 4, 8},  // 1072000 / 8960 = 119.6: darker than the mean
    };
    for (const Case& c : cases) {
        Image image = Stripes(112, 80, 8, true);
        for (int y = 0; y < 40; ++y) std::fill(image.begin() + y * 112, image.begin() + y * 112 + 40, c.v);
        ASSERT_EQ(std::accumulate(image.begin(), image.end(), 0u) / 8960u, c.mean);
        int32_t corner = -1, cover = -1;
        block_quality_with_cover(image.data(), 112, 80, &corner, &cover, BLOCK_OUTPUT_NONE);
        EXPECT_EQ(corner, c.corner) << "v " << int{c.v};
        EXPECT_EQ(cover, c.cover) << "v " << int{c.v};
    }
}

TEST(FingerMetrics, RidgeProbes) {
    // Vertical ridges of period 6: every row probe sees them, no column probe.
    const Image stripes = Stripes(70, 57, 6, true, 50, 200);
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 28, 5, 18), 1);
    EXPECT_EQ(has_vertical_ridges(stripes.data(), 70, 57, 35, 5, 18), 0);
    EXPECT_EQ(ridge_level(stripes.data(), 70, 57, RIDGE_BAND), 6);
    EXPECT_EQ(finger_level(stripes.data(), 70, 57, nullptr), 6);
    // A band that does not fit answers 0.
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 1, 5, 18), 0);
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 55, 5, 18), 0);
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 54, 5, 18), 1);
    // The transition must exceed the threshold.
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 28, 5, 150), 0);
    EXPECT_EQ(has_horizontal_ridges(stripes.data(), 70, 57, 28, 5, 149), 1);
}

TEST(FingerMetrics, CoveragePercentage) {
    EXPECT_EQ(finger_coverage_percent(nullptr, 70, 57), COVERAGE_BAD_ARGUMENT);
    const Image bright(70 * 57, 245);
    EXPECT_EQ(finger_coverage_percent(bright.data(), 0, 57), COVERAGE_BAD_ARGUMENT);
    EXPECT_EQ(finger_coverage_percent(bright.data(), 70, 57), COVERAGE_NO_THRESHOLD);
    // Left half dark, right half light: half the frame is finger.
    Image half(70 * 57, 230);
    for (int y = 0; y < 57; ++y) {
        for (int x = 0; x < 35; ++x) half[y * 70 + x] = 50;
    }
    int32_t percentage = 0;
    finger_level(half.data(), 70, 57, &percentage);
    EXPECT_EQ(percentage, 50);
}

TEST(FingerMetrics, DarkRegionsGrowRightAndDown) {
    Image image = {50, 150, 150, 150, 150, 150, 150, 150, 150};
    grow_dark_regions(image.data(), 3, 3, 100, 100);
    EXPECT_EQ(image, (Image{50, 50, 50, 50, 50, 150, 50, 150, 150}));
    Image dark = {0, 20, 99, 100, 200};
    darken_below(dark.data(), 5, 1, 100, 30);
    EXPECT_EQ(dark, (Image{0, 0, 69, 100, 200}));
    darken_below(dark.data(), -5, -1, 100, 30);  // negative sizes touch nothing
    EXPECT_EQ(dark, (Image{0, 0, 69, 100, 200}));
}

}  // namespace
