// Preprocessing of 8-bit images against naive references written from the
// formulas: box means, denoising, contrast, resizing, block classification,
// segmentation and dilation, on random and ridge images.
#include "algorithm/preprocessing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "algorithm/algo_errors.h"
#include "tests/algorithm/image_test_util.h"
#include "tests/algorithm/ridge_pattern.h"

namespace {

using test::Grid;
using test::MakeRowImage;
using test::RandomGrid;
using test::RowImage;
using test::ToGrid;
using Pixels = Grid<uint8_t>;

Grid<int> ClippedMean(const Grid<int>& values, int r) {
    Grid<int> out(values.w, values.h);
    for (int y = 0; y < values.h; ++y)
        for (int x = 0; x < values.w; ++x) {
            int64_t sum = 0, count = 0;
            for (int j = std::max(0, y - r); j <= std::min(values.h - 1, y + r); ++j)
                for (int i = std::max(0, x - r); i <= std::min(values.w - 1, x + r); ++i) sum += values.at(i, j), ++count;
            out.at(x, y) = static_cast<int>(sum / count);
        }
    return out;
}

Grid<int> Widen(const Pixels& p) {
    Grid<int> g(p.w, p.h);
    std::copy(p.v.begin(), p.v.end(), g.v.begin());
    return g;
}

Pixels Narrow(const Grid<int>& g) {
    Pixels p(g.w, g.h);
    for (size_t i = 0; i < g.v.size(); ++i) p.v[i] = static_cast<uint8_t>(g.v[i]);
    return p;
}

Pixels NaiveLocalContrastStretch(const Pixels& source, const Pixels& mean, int r) {
    Grid<int> deviation(source.w, source.h);
    for (size_t i = 0; i < source.v.size(); ++i) deviation.v[i] = std::abs(mean.v[i] - source.v[i]);
    const Grid<int> d = ClippedMean(deviation, r);
    Pixels out(source.w, source.h);
    for (size_t i = 0; i < source.v.size(); ++i) {
        const int m = mean.v[i], p = source.v[i], dv = d.v[i];
        const int lo = m >= dv ? m - dv : 0;
        const int hi = m > 255 - dv ? 255 : m + dv;
        out.v[i] = static_cast<uint8_t>(hi == lo ? p : p <= lo ? 0 : p >= hi ? 255 : (p - lo) * 255 / (hi - lo));
    }
    return out;
}

Pixels Ridges(uint32_t seed, int w = 70, int h = 57) {
    Pixels p(w, h);
    p.v = test::RidgePattern(seed, w, h);
    return p;
}

TEST(BoxFilters, MeanMatchesReferenceForEveryRadiusAndShape) {
    for (auto [w, h] : {std::pair{23, 17}, std::pair{1, 9}, std::pair{8, 1}, std::pair{3, 3}}) {
        const Pixels src = RandomGrid<uint8_t>(w, h, 0, 255, 10 + w);
        for (int r : {0, 1, 2, 5, 12, 40}) {  // 40: wider than the image, one mean everywhere
            RowImage img = MakeRowImage(src);
            ASSERT_EQ(mean_filter(w, h, img.get(), r), ALGO_OK);
            EXPECT_EQ(ToGrid(img.get(), w, h).v, Narrow(ClippedMean(Widen(src), r)).v) << w << "x" << h << " r " << r;
        }
    }
}

TEST(BoxFilters, WindowsAtEveryWidthAroundTheVectorStepsAndAtTheWorkingSize) {
    // The column sums go 16 pixels at a time and the window's columns in
    // three runs (clipped left, whole, clipped right): widths about those
    // steps, and the working size with the radii extraction uses, for the
    // mean, the darkness mean and the local stretch.
    for (auto [w, h] : {std::pair{15, 4}, std::pair{16, 3}, std::pair{17, 2}, std::pair{31, 5}, std::pair{33, 6},
                        std::pair{123, 100}}) {
        const Pixels src = RandomGrid<uint8_t>(w, h, 0, 255, 40 + w);
        const Pixels other = RandomGrid<uint8_t>(w, h, 0, 255, 50 + w);
        for (int r : {0, 1, 5, 8, 12, 16}) {
            RowImage img = MakeRowImage(src);
            ASSERT_EQ(mean_filter(w, h, img.get(), r), ALGO_OK);
            ASSERT_EQ(ToGrid(img.get(), w, h).v, Narrow(ClippedMean(Widen(src), r)).v) << w << "x" << h << " r " << r;
            Grid<int> darkness(w, h);
            for (size_t i = 0; i < src.v.size(); ++i) darkness.v[i] = std::max(150 - src.v[i], 0);
            RowImage dark = MakeRowImage(src);
            ASSERT_EQ(darkness_mean_filter(w, h, dark.get(), 150, r), ALGO_OK);
            ASSERT_EQ(ToGrid(dark.get(), w, h).v, Narrow(ClippedMean(darkness, r)).v) << w << "x" << h << " r " << r;
            RowImage s = MakeRowImage(src), m = MakeRowImage(other);
            ASSERT_EQ(local_contrast_stretch(w, h, s.get(), m.get(), r), ALGO_OK);
            ASSERT_EQ(ToGrid(m.get(), w, h).v, NaiveLocalContrastStretch(src, other, r).v) << w << "x" << h << " r " << r;
        }
    }
}

TEST(BoxFilters, DarknessMeanMatchesReference) {
    const Pixels src = RandomGrid<uint8_t>(31, 20, 0, 255, 11);
    for (int level : {0, 128, 255}) {
        Grid<int> darkness(31, 20);
        for (size_t i = 0; i < src.v.size(); ++i) darkness.v[i] = std::max(level - src.v[i], 0);
        RowImage img = MakeRowImage(src);
        ASSERT_EQ(darkness_mean_filter(31, 20, img.get(), level, 2), ALGO_OK);
        EXPECT_EQ(ToGrid(img.get(), 31, 20).v, Narrow(ClippedMean(darkness, 2)).v) << level;
    }
}

TEST(Contrast, LocalStretchMatchesReferenceAndKeepsFlatAreas) {
    const Pixels src = RandomGrid<uint8_t>(29, 22, 0, 255, 12);
    const Pixels mean = RandomGrid<uint8_t>(29, 22, 0, 255, 13);
    RowImage s = MakeRowImage(src), m = MakeRowImage(mean);
    ASSERT_EQ(local_contrast_stretch(29, 22, s.get(), m.get(), 8), ALGO_OK);
    EXPECT_EQ(ToGrid(m.get(), 29, 22).v, NaiveLocalContrastStretch(src, mean, 8).v);
    EXPECT_EQ(ToGrid(s.get(), 29, 22).v, src.v);  // the source is only read

    // hi = lo: a flat neighbourhood (its mean deviation 13 / 81 truncates to
    // 0) keeps the source value.
    const Pixels flat(9, 9, 77);
    Pixels odd = flat;
    odd.at(4, 4) = 90;
    RowImage fs = MakeRowImage(odd), fm = MakeRowImage(flat);
    local_contrast_stretch(9, 9, fs.get(), fm.get(), 8);
    EXPECT_EQ(fm.get()[4][4], 90);
    EXPECT_EQ(fm.get()[0][0], 77);
}

TEST(Contrast, EnhancementIsMeanThenLocalStretch) {
    const Pixels src = Ridges(3);
    const Pixels mean = Narrow(ClippedMean(Widen(src), 5));
    RowImage img = MakeRowImage(src);
    ASSERT_EQ(enhance_local_contrast(img.get(), 70, 57), 0);
    EXPECT_EQ(ToGrid(img.get(), 70, 57).v, NaiveLocalContrastStretch(src, mean, 8).v);
}

TEST(Contrast, MinMaxStretch) {
    const Pixels src = RandomGrid<uint8_t>(17, 9, 40, 200, 14);
    const auto [lo, hi] = std::minmax_element(src.v.begin(), src.v.end());
    const int f = 261120 / (*hi - *lo);
    RowImage img = MakeRowImage(src);
    stretch_min_max(img.get(), 17, 9);
    for (size_t i = 0; i < src.v.size(); ++i)
        ASSERT_EQ(img.get()[0][i], ((src.v[i] - *lo) * f + 512) / 1024);

    Pixels small(3, 1);
    small.v = {10, 15, 20};
    RowImage s = MakeRowImage(small);
    stretch_min_max(s.get(), 3, 1);
    EXPECT_EQ(ToGrid(s.get(), 3, 1).v, (std::vector<uint8_t>{0, 128, 255}));
    RowImage flat = MakeRowImage(Pixels(5, 5, 99));
    stretch_min_max(flat.get(), 5, 5);
    EXPECT_EQ(ToGrid(flat.get(), 5, 5).v, Pixels(5, 5, 99).v);
}

TEST(Denoising, HighPassMatchesReference) {
    const Pixels src = Ridges(4);
    const Grid<int> mean = ClippedMean(Widen(src), 3);
    RowImage img = MakeRowImage(src);
    ASSERT_EQ(highpass_filter(img.get(), 70, 57, 7), ALGO_OK);
    for (size_t i = 0; i < src.v.size(); ++i)
        ASSERT_EQ(img.get()[0][i], std::clamp(src.v[i] - mean.v[i] + 128, 0, 255)) << i;
}

TEST(Denoising, FlattenBackgroundMatchesReference) {
    for (uint32_t seed : {5u, 6u}) {
        const Pixels src = Ridges(seed);
        int histogram[256] = {};
        for (uint8_t p : src.v) ++histogram[p];
        int level = 255, running = 0;
        for (int v = 255; v >= 0; --v)
            if ((running += histogram[v]) > 70 * 57 / 8) {
                level = v;
                break;
            }
        Grid<int> darkness(70, 57);
        for (size_t i = 0; i < src.v.size(); ++i) darkness.v[i] = std::max(level - src.v[i], 0);
        const Grid<int> d = ClippedMean(darkness, 2);
        const int largest = *std::max_element(d.v.begin(), d.v.end());
        RowImage img = MakeRowImage(src);
        ASSERT_EQ(flatten_background(img.get(), 70, 57, 5), ALGO_OK);
        for (size_t i = 0; i < src.v.size(); ++i) {
            const int p = src.v[i];
            const int want = d.v[i] == 0 || p >= level ? level : std::max(level - (level - p) * largest / d.v[i], 0);
            ASSERT_EQ(img.get()[0][i], want) << i;
        }
    }
    RowImage flat = MakeRowImage(Pixels(8, 6, 140));
    flatten_background(flat.get(), 8, 6, 5);
    EXPECT_EQ(ToGrid(flat.get(), 8, 6).v, Pixels(8, 6, 140).v);
}

// Resizing from its definition: output index j looks at the source
// position (j − ½) · step, step = (source << 10) / target in Q10, truncated
// toward zero. A position before the first pixel or on the last one takes
// that pixel without interpolation; any other blends the pixel with its
// next neighbour by the fraction. The four cases of the integer formula (no
// weight, a row weight, a column weight, both) are one bilinear blend in
// which an absent weight is 0, rounded half up: the weights are multiples of
// 1/1024, so the blend is exact in double.
struct Axis {
    int index;
    double next;  // weight of index + 1
};

Axis SourcePosition(int j, int source, int target) {
    const int64_t step = (int64_t{source} << 10) / target;
    const int64_t q10 = (2 * j - 1) * step / 2;  // (j − ½) · step
    if (q10 < 0) return {0, 0.0};
    const int index = static_cast<int>(q10 / 1024);
    EXPECT_LE(index, source - 1);
    if (index == source - 1) return {index, 0.0};
    return {index, static_cast<double>(q10 % 1024) / 1024.0};
}

Pixels NaiveResize(const Pixels& s, int nw, int nh) {
    Pixels out(nw, nh);
    for (int j = 0; j < nh; ++j)
        for (int i = 0; i < nw; ++i) {
            const Axis row = SourcePosition(j, s.h, nh), column = SourcePosition(i, s.w, nw);
            double blend = 0;
            for (int dy = 0; dy <= 1; ++dy)
                for (int dx = 0; dx <= 1; ++dx) {
                    const double weight = (dy ? row.next : 1 - row.next) * (dx ? column.next : 1 - column.next);
                    if (weight > 0) blend += weight * s.at(column.index + dx, row.index + dy);
                }
            out.at(i, j) = static_cast<uint8_t>(static_cast<int>(std::floor(blend + 0.5)) & 0xFF);
        }
    return out;
}

TEST(Resize, MatchesReferenceUpAndDown) {
    const Pixels src = RandomGrid<uint8_t>(70, 57, 0, 255, 15);
    RowImage s = MakeRowImage(src);
    for (auto [nw, nh] : {std::pair{123, 100}, std::pair{70, 57}, std::pair{20, 15}, std::pair{7, 3},
                          std::pair{1, 1}, std::pair{300, 10}}) {
        RowImage out(resize_bilinear(s.get(), 70, 57, nw, nh));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(ToGrid(out.get(), nw, nh).v, NaiveResize(src, nw, nh).v) << nw << "x" << nh;
    }
    EXPECT_EQ(resize_bilinear(s.get(), 70, 57, 0, 10), nullptr);
}

TEST(Resize, MatchesReferenceFromThinAndTinySources) {
    // One row blend per output row, read at the source column and the next
    // (weighted 0 at the last column): sources one pixel wide or high and
    // targets of every kind.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 5}, std::pair{5, 1}, std::pair{3, 2}, std::pair{2, 7}}) {
        const Pixels src = RandomGrid<uint8_t>(w, h, 0, 255, 60 + 7 * w + h);
        RowImage s = MakeRowImage(src);
        for (auto [nw, nh] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{9, 4}, std::pair{4, 17}, std::pair{13, 13}}) {
            RowImage out(resize_bilinear(s.get(), w, h, nw, nh));
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(ToGrid(out.get(), nw, nh).v, NaiveResize(src, nw, nh).v) << w << "x" << h << " to " << nw << "x" << nh;
        }
    }
}

TEST(Resize, SensorToWorkingSizeUsesFirstRowAndColumnAlone) {
    // 70 x 57 → 123 x 100: output row 0 interpolates along source row 0 only
    // and output column 0 along source column 0 only; pixel (0, 0) is source
    // pixel (0, 0).
    const Pixels src = RandomGrid<uint8_t>(70, 57, 0, 255, 16);
    RowImage before(resize_bilinear(MakeRowImage(src).get(), 70, 57, 123, 100));
    EXPECT_EQ(before.get()[0][0], src.at(0, 0));
    Pixels other_rows = src, other_columns = src;
    for (int y = 0; y < 57; ++y)
        for (int x = 0; x < 70; ++x) {
            if (y > 0) other_rows.at(x, y) = static_cast<uint8_t>(255 - src.at(x, y));
            if (x > 0) other_columns.at(x, y) = static_cast<uint8_t>(255 - src.at(x, y));
        }
    RowImage rows(resize_bilinear(MakeRowImage(other_rows).get(), 70, 57, 123, 100));
    RowImage columns(resize_bilinear(MakeRowImage(other_columns).get(), 70, 57, 123, 100));
    for (int x = 0; x < 123; ++x) EXPECT_EQ(rows.get()[0][x], before.get()[0][x]) << x;
    for (int y = 0; y < 100; ++y) EXPECT_EQ(columns.get()[y][0], before.get()[y][0]) << y;
    EXPECT_NE(ToGrid(rows.get(), 123, 100).v, ToGrid(before.get(), 123, 100).v);
}

// Block classification from its definition; the two gradients are the
// responses of two 3 × 3 operators (rows y − 1 .. y + 1, columns x − 1 ..
// x + 1). The squares leave 32 bits, so the reference works in 64.
constexpr int kGradientX[3][3] = {{-1, 0, 1}, {-4, 0, 4}, {-1, 0, 1}};
constexpr int kGradientY[3][3] = {{-1, -4, -1}, {0, 0, 0}, {1, 4, 1}};

struct BlockClass {
    int32_t mean;
    int cls;
};

BlockClass NaiveClassifyBlock(const Pixels& p, int x0, int y0, int32_t variance) {
    int64_t gxx = 0, gyy = 0, gxy = 0, sum = 0;
    for (int y = y0; y < y0 + 12; ++y)
        for (int x = x0; x < x0 + 12; ++x) {
            int64_t gx = 0, gy = 0;
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    gx += kGradientX[j][i] * p.at(x + i - 1, y + j - 1);
                    gy += kGradientY[j][i] * p.at(x + i - 1, y + j - 1);
                }
            gxx += gx * gx;
            gyy += gy * gy;
            gxy += gx * gy;
            sum += p.at(x, y);
        }
    const int64_t k = ((gxx - gyy) / 128) / 8;
    const int64_t l = ((2 * gxy) / 128) / 8;
    const int64_t coherence2 = k * k + l * l;
    const int64_t energy = gyy / 128 + gxx / 128;
    const int64_t v = (energy / 8) * (energy / 8) / 65025;
    const int64_t rising = 66 * int64_t{variance} + 2617;
    const int64_t energy_min = rising < 4900 ? 4900 : std::min<int64_t>(rising, 7056);
    int cls = 0;
    if (v <= 0 || energy <= energy_min) cls = 0;
    else if (coherence2 >= 25600 * v) cls = 2;
    else if (coherence2 >= 6400 * v) cls = 1;
    return {static_cast<int32_t>(sum / 144), cls};
}

TEST(Segmentation, VarianceAndBlockClassMatchReference) {
    int seen[3] = {};
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        const Pixels src = seed % 2 ? Ridges(seed) : RandomGrid<uint8_t>(70, 57, 0, 255, seed);
        int64_t sum = 0;
        for (uint8_t p : src.v) sum += p;
        const int64_t mean = sum / int64_t(src.v.size());
        int64_t squares = 0;
        for (uint8_t p : src.v) squares += (p - mean) * (p - mean);
        const int32_t variance = static_cast<int32_t>(squares / int64_t(src.v.size()));
        RowImage img = MakeRowImage(src);
        ASSERT_EQ(image_variance(img.get(), 70, 57), variance);

        for (int y0 = 1; y0 + 12 < 57; y0 += 12)
            for (int x0 = 1; x0 + 12 < 70; x0 += 12) {
                const BlockClass want = NaiveClassifyBlock(src, x0, y0, variance);
                uint8_t cls = 99;
                EXPECT_EQ(classify_block(img.get(), x0, y0, &cls, variance), want.mean);
                EXPECT_EQ(cls, want.cls) << "seed " << seed << " block " << x0 << "," << y0;
                ++seen[want.cls];
            }
    }
    for (int c = 0; c < 3; ++c) EXPECT_GT(seen[c], 0) << "class " << c << " never met";

    // Ramps p = s · x, worked by hand for the block at (1, 1): every gx is
    // 4 · 2s + 2s + 2s = 12s and every gy 0, so Gxx = 144 · 144 s², L = 0,
    // E = Gxx / 128 = 162 s², K = E / 8 = 20.25 s² and C2 = K²; the mean is
    // 6.5 s (columns 1 .. 12).
    //   s = 10: E = 16200, V = 2025² / 65025 = 63, C2 = 4100625 ≥ 25600 · 63,
    //           E above the floor, which stops at 7056 (variance 1000): class 2.
    //   s = 6:  E = 5832, V = 729² / 65025 = 8, C2 = 531441 ≥ 25600 · 8:
    //           class 2 above the floor 66 · 48 + 2617 = 5785 (variance 48),
    //           class 0 under 66 · 49 + 2617 = 5851 (variance 49).
    //   s = 4:  E = 2592, V = 324² / 65025 = 1 and C2 = 104976 ≥ 25600, but E
    //           is not above 4900: class 0.
    struct Ramp {
        int slope;
        int32_t variance, mean;
        uint8_t cls;
    } const ramps[] = {{10, 1000, 65, 2}, {6, 48, 39, 2}, {6, 49, 39, 0}, {4, 0, 26, 0}};
    for (const Ramp& r : ramps) {
        Pixels ramp(14, 14);
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) ramp.at(x, y) = static_cast<uint8_t>(r.slope * x);
        RowImage img = MakeRowImage(ramp);
        uint8_t cls = 99;
        EXPECT_EQ(classify_block(img.get(), 1, 1, &cls, r.variance), r.mean) << r.slope;
        EXPECT_EQ(cls, r.cls) << r.slope << " variance " << r.variance;
    }
}

TEST(Segmentation, VarianceAndBlocksAtEverySizeAndEdge) {
    // The variance sums 16 pixels at a time, with a tail: sizes about that
    // step and the extremes; the block class works on a copy of the block
    // and its ring: blocks touching the right and bottom edges.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 5}, std::pair{16, 1}, std::pair{17, 3}, std::pair{123, 100}}) {
        for (int kind = 0; kind < 3; ++kind) {
            const Pixels src = kind == 0 ? Pixels(w, h, 255) : RandomGrid<uint8_t>(w, h, kind == 1 ? 0 : 250, 255, w + h);
            int64_t sum = 0;
            for (uint8_t p : src.v) sum += p;
            const int64_t mean = sum / int64_t(src.v.size());
            int64_t squares = 0;
            for (uint8_t p : src.v) squares += (p - mean) * (p - mean);
            RowImage img = MakeRowImage(src);
            ASSERT_EQ(image_variance(img.get(), w, h), static_cast<int32_t>(squares / int64_t(src.v.size()))) << w << "x" << h;
        }
    }
    for (uint32_t seed : {21u, 22u}) {
        const Pixels src = seed % 2 ? Ridges(seed, 31, 29) : RandomGrid<uint8_t>(31, 29, 0, 255, seed);
        RowImage img = MakeRowImage(src);
        for (int y0 : {1, 8, 16})
            for (int x0 : {1, 9, 18}) {  // 18 + 12 and 16 + 12 reach the last column and row
                const BlockClass want = NaiveClassifyBlock(src, x0, y0, 300);
                uint8_t cls = 99;
                EXPECT_EQ(classify_block(img.get(), x0, y0, &cls, 300), want.mean) << x0 << "," << y0;
                EXPECT_EQ(cls, want.cls) << x0 << "," << y0;
            }
    }
}

TEST(Segmentation, CoherenceMatchesReference) {
    for (uint32_t seed : {7u, 8u, 9u}) {
        const Pixels src = Ridges(seed);
        RowImage img = MakeRowImage(src), mask = MakeRowImage(Pixels(70, 57, 33));
        const int32_t variance = image_variance(img.get(), 70, 57);
        int count[3] = {}, sums[3] = {};
        for (int y0 = 1; y0 < 57 - 12; y0 += 12)
            for (int x0 = 1; x0 < 70 - 12; x0 += 12) {
                uint8_t cls;
                const int32_t m = classify_block(img.get(), x0, y0, &cls, variance);
                ++count[cls], sums[cls] += m;
            }
        const int t = count[2] ? sums[2] / count[2] : count[1] ? sums[1] / count[1] : sums[0] / count[0];
        const Grid<int> smooth = ClippedMean(Widen(src), 12);
        int foreground = 0;
        Pixels want(70, 57);
        for (size_t i = 0; i < src.v.size(); ++i) {
            want.v[i] = smooth.v[i] >= (255 + t) / 2 ? 255 : 0;
            foreground += want.v[i] != 255;
        }
        const int share = count[1] + count[2] == 0 ? 0 : foreground * 128 / (70 * 57);
        EXPECT_EQ(segment_by_coherence(img.get(), 70, 57, mask.get()), share) << seed;
        EXPECT_EQ(ToGrid(mask.get(), 70, 57).v, want.v) << seed;
        EXPECT_EQ(ToGrid(img.get(), 70, 57).v, src.v);  // the image is only read
        EXPECT_GT(share, 0);
    }
    // No ridges: share 0, whatever bright areas the mask marks.
    RowImage flat = MakeRowImage(Pixels(40, 30, 120)), mask = MakeRowImage(Pixels(40, 30));
    EXPECT_EQ(segment_by_coherence(flat.get(), 40, 30, mask.get()), 0);
    RowImage tiny = MakeRowImage(Pixels(13, 20, 50)), tiny_mask = MakeRowImage(Pixels(13, 20));
    EXPECT_EQ(segment_by_coherence(tiny.get(), 13, 20, tiny_mask.get()), 0);
    EXPECT_EQ(ToGrid(tiny_mask.get(), 13, 20).v, Pixels(13, 20, 255).v);
}

TEST(Segmentation, VarianceBlocksMatchReference) {
    auto block = [](const Pixels& p, int x0, int y0, int* s, int* v) {
        *s = 0;
        for (int y = y0; y < y0 + 6; ++y)
            for (int x = x0; x < x0 + 6; ++x) *s += p.at(x, y);
        const int m = *s / 36;
        int q = 0;
        for (int y = y0; y < y0 + 6; ++y)
            for (int x = x0; x < x0 + 6; ++x) q += (p.at(x, y) - m) * (p.at(x, y) - m);
        *v = q / 36;
    };
    for (uint32_t seed : {10u, 11u}) {
        const Pixels src = Ridges(seed);
        int largest = 0;
        for (int y0 = 0; y0 < 57 - 6; y0 += 6)
            for (int x0 = 0; x0 < 70 - 6; x0 += 6) {
                int s, v;
                block(src, x0, y0, &s, &v);
                largest = std::max(largest, v);
            }
        const int thrv = std::max(largest * 15 / 128, 20);
        int64_t busy = 0, n = 0;
        for (int y0 = 0; y0 < 57 - 6; y0 += 6)
            for (int x0 = 0; x0 < 70 - 6; x0 += 6) {
                int s, v;
                block(src, x0, y0, &s, &v);
                if (v > thrv) busy += s, ++n;
            }
        const int sumthr = n ? static_cast<int>(busy / n) * 9 / 8 : 0;
        Pixels want(70, 57);
        int foreground = 0;
        for (int y = 0; y < 57; ++y)
            for (int x = 0; x < 70; ++x) {
                int s, v;
                block(src, std::clamp(x - 2, 0, 64), std::clamp(y - 2, 0, 51), &s, &v);
                want.at(x, y) = v < 15 || (s >= sumthr && v <= thrv) ? 255 : 0;
                foreground += want.at(x, y) == 0;
            }
        RowImage img = MakeRowImage(src), mask = MakeRowImage(Pixels(70, 57));
        EXPECT_EQ(segment_by_variance(img.get(), 70, 57, mask.get()), foreground * 128 / (70 * 57));
        EXPECT_EQ(ToGrid(mask.get(), 70, 57).v, want.v);
    }
    RowImage flat = MakeRowImage(Pixels(30, 20, 90)), mask = MakeRowImage(Pixels(30, 20));
    EXPECT_EQ(segment_by_variance(flat.get(), 30, 20, mask.get()), 0);
    EXPECT_EQ(ToGrid(mask.get(), 30, 20).v, Pixels(30, 20, 255).v);
}

TEST(Dilation, CornerInteriorEdgesAndThinImages) {
    Pixels corner(6, 5);
    corner.at(0, 0) = 255;
    RowImage c = MakeRowImage(corner);
    dilate_value(c.get(), 6, 5, 255);
    int set = 0;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) set += c.get()[y][x] == 255 ? 1 : 0;
    EXPECT_EQ(set, 4);
    EXPECT_EQ(c.get()[1][1], 255);

    Pixels interior(6, 5);
    interior.at(3, 2) = 255;
    interior.at(0, 4) = 128;  // an old 128 becomes the value too
    RowImage in = MakeRowImage(interior);
    dilate_value(in.get(), 6, 5, 255);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool want = (std::abs(x - 3) <= 1 && std::abs(y - 2) <= 1) || (x == 0 && y == 4);
            EXPECT_EQ(in.get()[y][x] == 255, want) << x << "," << y;
        }

    Pixels line(1, 5);
    line.at(0, 2) = 7;
    RowImage l = MakeRowImage(line);
    dilate_value(l.get(), 1, 5, 7);
    EXPECT_EQ(ToGrid(l.get(), 1, 5).v, (std::vector<uint8_t>{0, 7, 7, 7, 0}));
}

}  // namespace
