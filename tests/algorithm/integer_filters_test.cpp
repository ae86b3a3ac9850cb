// The 32-bit images, conversions, smoothing filters, convolutions and
// derivative operators against naive references written from their formulas.
#include "algorithm/integer_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/gaussian_kernels.h"
#include "tests/algorithm/image_test_util.h"

namespace {

using test::Clamp;
using test::FloorDiv;
using test::Grid;
using test::IntImage;
using test::MakeIntImage;
using test::RandomGrid;
using test::RoundDiv;
using test::RoundShift;
using test::Wrap;
using test::ToGrid;

// Border index rules: replicate, reflect without repeating the edge (-k reads
// k), and mirror repeating the edge (-1 reads 0, -2 reads 1).
int Replicate(int i, int n) { return Clamp(i, 0, n - 1); }
// With one entry the loop below would map -1 to 1 and then 1 back to -1 forever, so the single
// index is returned directly. With n = 4, -2 reads 2 and 5 reads 2·3 − 5 = 1; the loop repeats for
// offsets beyond one reflection.
int Reflect(int i, int n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}
// Needs no single-entry case: with n = 1, -1 reads 0 and 1 reads 2 − 1 − 1 = 0. With n = 4, -1
// reads 0, 4 reads 3 and 5 reads 2.
int MirrorEdge(int i, int n) {
    while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    return i;
}

// Reference for the Q14 convolutions. The kernel's anchor is at (kernel.w / 2, kernel.h / 2), so a
// width-4 kernel reads x − 2 to x + 1. Products add up in 64 bits, and the border rule maps every
// index that falls outside the image.
Grid<int32_t> NaiveConvolve2d(const Grid<int32_t>& src, const Grid<int32_t>& kernel, int (*border)(int, int)) {
    Grid<int32_t> out(src.w, src.h);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            int64_t s = 0;
            for (int j = 0; j < kernel.h; ++j)
                for (int i = 0; i < kernel.w; ++i)
                    s += int64_t{kernel.at(i, j)} *
                         src.at(border(x + i - kernel.w / 2, src.w), border(y + j - kernel.h / 2, src.h));
            // Taps are in units of 1/16384, so the sum is scaled back with rounding half away from
            // zero: 8192 gives 1, 8191 gives 0 and -8192 gives -1.
            out.at(x, y) = static_cast<int32_t>(RoundDiv(s, 16384));
        }
    return out;
}

// Reference for the Q15 separable smoothing: a row pass into an intermediate grid, then a column
// pass over that already rounded grid, both with replicated borders and the kernel centred at n /
// 2.
Grid<int32_t> NaiveSeparable(const Grid<int32_t>& src, const int32_t* taps, int n) {
    Grid<int32_t> rows(src.w, src.h), out(src.w, src.h);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            int64_t s = 0;
            for (int k = 0; k < n; ++k) s += int64_t{taps[k]} * src.at(Replicate(x - n / 2 + k, src.w), y);
            // Adding 16384 and flooring rounds halves upward rather than away from zero: a sum of
            // -16384 gives 0 while -16385 gives -1.
            rows.at(x, y) = static_cast<int32_t>(FloorDiv(s + 16384, 32768));
        }
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            int64_t s = 0;
            for (int k = 0; k < n; ++k) s += int64_t{taps[k]} * rows.at(x, Replicate(y - n / 2 + k, src.h));
            out.at(x, y) = static_cast<int32_t>(FloorDiv(s + 16384, 32768));
        }
    return out;
}

// Values 0 to 8192, the range the pixel conversion below produces for bytes 0 to 255.
Grid<int32_t> RandomQ13(int w, int h, uint32_t seed) { return RandomGrid<int32_t>(w, h, 0, 8192, seed); }

// Any 32-bit values: sums and products wrap.
Grid<int32_t> RandomAny(int w, int h, uint32_t seed) { return RandomGrid<int32_t>(w, h, INT32_MIN, INT32_MAX, seed); }

// The separable convolution as defined: rows then columns, clamped indices,
// 32-bit sums that wrap.
Grid<int32_t> WrappingSeparable(const Grid<int32_t>& src, const std::vector<int32_t>& taps) {
    // The same definition as NaiveSeparable, but every product and sum is taken modulo 2^32, so it
    // also fixes the result when values or taps overflow 32 bits.
    const int n = static_cast<int>(taps.size());
    auto pass = [&](const Grid<int32_t>& in, bool rows) {
        Grid<int32_t> out(in.w, in.h);
        for (int y = 0; y < in.h; ++y)
            for (int x = 0; x < in.w; ++x) {
                uint32_t s = 0;
                for (int k = 0; k < n; ++k) {
                    const int32_t v = rows ? in.at(Replicate(x - n / 2 + k, in.w), y) : in.at(x, Replicate(y - n / 2 + k, in.h));
                    // Unsigned multiplication and addition wrap by definition, giving the
                    // two's-complement result without signed overflow.
                    s += static_cast<uint32_t>(taps[k]) * static_cast<uint32_t>(v);
                }
                // The wrapped sum plus half is read as signed and shifted right by 15, the same
                // round-half-up as FloorDiv(s + 16384, 32768) whenever nothing wraps.
                out.at(x, y) = Wrap(s + 16384u) >> 15;
            }
        return out;
    };
    // The row pass runs first and its rounded 32-bit output is the column pass's input; swapping
    // the passes could change the rounding.
    return pass(pass(src, true), false);
}

// Pixels hold 10·y + x, so each expected number below names its source position: 13 is column 3 of
// row 1.
TEST(IntImage, MakeCopyCropPasteMirrorFlip) {
    IntImage img(int_image_alloc(5, 3));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->rows[2] - img->rows[0], 10);  // rows follow the table, row-major
    // A fresh image reads as all zeros.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(img->rows[y][x], 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) img->rows[y][x] = 10 * y + x;

    IntImage clone(int_image_clone(img.get()));
    EXPECT_EQ(ToGrid(clone.get()).v, ToGrid(img.get()).v);

    IntImage part(int_image_alloc(2, 2));
    // A 2×2 crop at column 3, row 1 copies the values 13, 14, 23 and 24.
    EXPECT_TRUE(int_image_crop(img.get(), 3, 1, part.get()));
    EXPECT_EQ(ToGrid(part.get()).v, (std::vector<int32_t>{13, 14, 23, 24}));
    EXPECT_FALSE(int_image_crop(img.get(), 4, 1, part.get()));  // would leave the source
    // Pasting the crop at the origin overwrites the clone's top-left 2×2 block.
    EXPECT_TRUE(int_image_paste(clone.get(), 0, 0, part.get()));
    EXPECT_EQ(clone->rows[0][0], 13);
    EXPECT_EQ(clone->rows[1][1], 24);
    // A 2×2 paste at column 4, row 2 would need column 5 and row 3 of a 5×3 image, so it is
    // refused.
    EXPECT_FALSE(int_image_paste(clone.get(), 4, 2, part.get()));

    // Mirroring reverses each row: row 1 held 10 to 14 and now holds 14 to 10.
    int_image_mirror(img.get());
    EXPECT_EQ(img->rows[1][0], 14);
    EXPECT_EQ(img->rows[1][4], 10);
    // Flipping then reverses the row order, so the mirrored row 2 (24 down to 20) becomes row 0,
    // and the mirrored row 0 ends in 0 at column 4 of the last row.
    int_image_flip(img.get());
    EXPECT_EQ(img->rows[0][0], 24);
    EXPECT_EQ(img->rows[2][4], 0);
    int_image_fill(img.get(), -7);
    EXPECT_EQ(img->rows[2][3], -7);
    // The first argument receives the second's values: img, just filled with -7, reads the clone's
    // pasted 13.
    int_image_copy(img.get(), clone.get());
    EXPECT_EQ(img->rows[0][0], 13);

    EXPECT_TRUE(int_image_contains(img.get(), 4, 2));
    EXPECT_FALSE(int_image_contains(img.get(), 5, 0));
    EXPECT_FALSE(int_image_contains(img.get(), 0, -1));
    // A negative size and a 2^20 × 2^20 request of 2^40 pixels both give null instead of an image.
    EXPECT_EQ(int_image_alloc(-1, 3), nullptr);
    EXPECT_EQ(int_image_alloc(1 << 20, 1 << 20), nullptr);
}

TEST(Conversions, PixelsToQ13AndBack) {
    uint8_t pixels[256];
    for (int p = 0; p < 256; ++p) pixels[p] = static_cast<uint8_t>(p);
    IntImage img(int_image_alloc(256, 1));
    image_to_q13(img->rows[0], pixels, 256);
    EXPECT_EQ(img->rows[0][0], 0);
    // 128 maps to 4112 because 128 · 8192 / 255 is about 4112.06, and 255 maps to exactly 8192.
    EXPECT_EQ(img->rows[0][128], 4112);
    EXPECT_EQ(img->rows[0][255], 8192);
    for (int p = 0; p < 256; ++p)  // within half a Q13 step of p · 8192 / 255
        EXPECT_LE(std::abs(img->rows[0][p] * 255 - p * 8192), 129) << p;
    uint8_t back[256];
    // The backward conversion restores every byte exactly, so the two directions are inverse on
    // the 256 pixel values.
    q13_to_image(img.get(), back);
    for (int p = 0; p < 256; ++p) EXPECT_EQ(back[p], p);

    // No clamping: the low byte of the scaled value.
    IntImage odd(int_image_alloc(3, 1));
    odd->rows[0][0] = 4112;
    odd->rows[0][1] = 9000;   // 280.15 → 280 → 24
    odd->rows[0][2] = -100;   // -3.11 → low byte of -3
    q13_to_image(odd.get(), back);
    EXPECT_EQ(back[0], 128);
    EXPECT_EQ(back[1], 280 & 0xFF);
    EXPECT_EQ(back[2], static_cast<uint8_t>(-3));
}

// Index i stands for sigma (i + 10) / 10, so 11 tables cover sigma 1.0 to 2.0 with 5 to 11 taps.
// Each must sum to 32768, one in Q15, so a constant run is scaled by exactly one.
TEST(GaussianKernels, OneDimensionalTablesSumToOne) {
    const int sizes[] = {5, 5, 5, 7, 7, 7, 9, 9, 9, 11, 11};
    for (int i = 0; i < GAUSSIAN_KERNEL_COUNT; ++i) {
        EXPECT_EQ(gaussian_kernel_sizes[i], sizes[i]);
        int32_t sum = 0;
        for (int k = 0; k < gaussian_kernel_sizes[i]; ++k) sum += gaussian_kernels_1d[i][k];
        EXPECT_EQ(sum, 32768) << "sigma index " << i;
    }
}

TEST(GaussianKernels, OneDimensionalTablesAreTheGivenTaps) {
    // Typed afresh from the table of taps; the stored kernels are not exactly
    // symmetric and must stay as given.
    const std::vector<std::vector<int32_t>> taps = {
        {1785, 8003, 13193, 8002, 1785},
        {2319, 8011, 12109, 8010, 2319},
        {2806, 7951, 11253, 7952, 2806},
        {706, 3097, 7524, 10114, 7524, 3097, 706},
        {950, 3402, 7313, 9438, 7313, 3402, 950},
        {1200, 3646, 7104, 8870, 7102, 3646, 1200},
        {361, 1415, 3757, 6748, 8205, 6749, 3757, 1415, 361},
        {486, 1632, 3877, 6517, 7746, 6515, 3877, 1632, 486},
        {622, 1832, 3962, 6295, 7346, 6295, 3962, 1832, 622},
        {216, 753, 1985, 3967, 6011, 6904, 6011, 3967, 1985, 753, 216},
        {289, 889, 2134, 3986, 5800, 6572, 5800, 3986, 2134, 889, 289},
    };
    // The count of tables and each table's length must match before the taps are compared one by
    // one.
    ASSERT_EQ(taps.size(), static_cast<size_t>(GAUSSIAN_KERNEL_COUNT));
    for (int i = 0; i < GAUSSIAN_KERNEL_COUNT; ++i) {
        ASSERT_EQ(gaussian_kernel_sizes[i], taps[i].size()) << "sigma index " << i;
        for (size_t k = 0; k < taps[i].size(); ++k)
            EXPECT_EQ(gaussian_kernels_1d[i][k], taps[i][k]) << "sigma index " << i << " tap " << k;
    }
}

// Each 2D tap is the Gaussian weight normalised over the stored window and rounded to units of
// 1/16384. The window is the 1D size clipped to GAUSSIAN_2D_MAX_SIZE, and total sums over that
// clipped window only, so the rounded taps need not add up to exactly 16384.
TEST(GaussianKernels, TwoDimensionalTablesFollowTheGaussianRule) {
    for (int i = 0; i < GAUSSIAN_KERNEL_COUNT; ++i) {
        const double sigma = (i + 10) / 10.0;
        const gaussian_kernel_2d& k = gaussian_kernels_2d[i];
        EXPECT_EQ(k.size, std::min<int>(gaussian_kernel_sizes[i], GAUSSIAN_2D_MAX_SIZE));
        const int half = k.size / 2;
        double total = 0;
        for (int dy = -half; dy <= half; ++dy)
            for (int dx = -half; dx <= half; ++dx) total += std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        for (int dy = -half; dy <= half; ++dy)
            for (int dx = -half; dx <= half; ++dx) {
                const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                EXPECT_EQ(k.taps[dy + half][dx + half], std::lround(16384 * g / total))
                    << "sigma " << sigma << " at " << dx << "," << dy;
            }
    }
}

// Each sigma's result must equal two Q15 passes with replicated borders; sigma10 = 16 picks index
// 6.
TEST(Smoothing, SeparableGaussianMatchesReference) {
    for (int sigma10 : {10, 15, 16, 20, 25}) {
        const Grid<int32_t> src = RandomQ13(23, 17, 100 + sigma10);
        IntImage img = MakeIntImage(src);
        ASSERT_EQ(smooth_gaussian_separable(img.get(), sigma10), ALGO_OK);
        const int index = std::min(sigma10 - 10, 10);  // 25 uses the sigma 2.0 kernel
        EXPECT_EQ(ToGrid(img.get()).v,
                  NaiveSeparable(src, gaussian_kernels_1d[index], gaussian_kernel_sizes[index]).v)
            << sigma10;
    }
    IntImage img(int_image_alloc(4, 4));
    // sigma10 below 10 has no table and is rejected.
    EXPECT_EQ(smooth_gaussian_separable(img.get(), 9), ALGO_ERR_BAD_PARAMETER);
}

// The 2D smoothing uses index sigma10 − 10 with no clamping, so only 10 to 20 are accepted and 21
// fails like 9. The reference is the Q14 convolution with replicated borders.
TEST(Smoothing, TwoDimensionalGaussianMatchesReference) {
    for (int sigma10 : {10, 13, 18, 20}) {
        const Grid<int32_t> src = RandomQ13(19, 14, 200 + sigma10);
        IntImage img = MakeIntImage(src);
        ASSERT_EQ(smooth_gaussian_2d(img.get(), sigma10), ALGO_OK);
        const gaussian_kernel_2d& table = gaussian_kernels_2d[sigma10 - 10];
        Grid<int32_t> kernel(table.size, table.size);
        for (int j = 0; j < table.size; ++j)
            for (int i = 0; i < table.size; ++i) kernel.at(i, j) = table.taps[j][i];
        EXPECT_EQ(ToGrid(img.get()).v, NaiveConvolve2d(src, kernel, Replicate).v) << sigma10;
    }
    IntImage img(int_image_alloc(4, 4));
    EXPECT_EQ(smooth_gaussian_2d(img.get(), 9), ALGO_ERR_BAD_PARAMETER);
    EXPECT_EQ(smooth_gaussian_2d(img.get(), 21), ALGO_ERR_BAD_PARAMETER);
}

TEST(Smoothing, WeightedBoxMatchesReferenceAndKeepsConstants) {
    // The sizes 1×6, 5×1 and 2×2 have no pixel with all nine neighbours, so they exercise only the
    // border rule.
    for (auto [w, h] : {std::pair{17, 13}, std::pair{1, 6}, std::pair{5, 1}, std::pair{2, 2}}) {
        const Grid<int32_t> src = RandomQ13(w, h, 300 + w);
        Grid<int32_t> want(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int64_t sum = 0;
                int count = 0;
                for (int j = y - 1; j <= y + 1; ++j)
                    for (int i = x - 1; i <= x + 1; ++i)
                        if (i >= 0 && j >= 0 && i < w && j < h) sum += src.at(i, j), ++count;
                const int64_t c = src.at(x, y);
                // Interior pixels weigh the centre 5 and each neighbour 4, 37 in all, by adding
                // the centre once more to 4·sum; (2·t + 37) / 74 rounds t / 37 half up for
                // non-negative t. Pixels missing a neighbour take the truncated mean of the
                // neighbours inside the image.
                want.at(x, y) = static_cast<int32_t>(count == 9 ? (2 * (c + 4 * sum) + 37) / 74 : sum / count);
            }
        IntImage img = MakeIntImage(src);
        ASSERT_EQ(smooth_box3_weighted(img.get()), ALGO_OK);
        EXPECT_EQ(ToGrid(img.get()).v, want.v) << w << "x" << h;
    }
    // A constant 4321 gives 37·4321 / 37 inside and 4321 at the borders, so the image must come
    // back unchanged.
    IntImage flat = MakeIntImage(Grid<int32_t>(9, 7, 4321));
    smooth_box3_weighted(flat.get());
    EXPECT_EQ(ToGrid(flat.get()).v, Grid<int32_t>(9, 7, 4321).v);
}

// Kernels include an even width (4×3), whose anchor sits right of centre. Every case must give the
// same result whether the output is a separate image or the input itself.
TEST(Convolution, InPlaceEqualsOutOfPlaceInBothBorderModes) {
    const Grid<int32_t> src = RandomGrid<int32_t>(21, 16, -9000, 9000, 41);
    for (auto [kw, kh] : {std::pair{3, 3}, std::pair{5, 1}, std::pair{1, 7}, std::pair{4, 3}}) {
        const Grid<int32_t> kernel = RandomGrid<int32_t>(kw, kh, -16384, 16384, 42 + kw);
        for (border_mode mode : {BORDER_REPLICATE, BORDER_REFLECT}) {
            IntImage in = MakeIntImage(src), k = MakeIntImage(kernel), out(int_image_alloc(src.w, src.h));
            ASSERT_EQ(convolve_2d(in.get(), k.get(), out.get(), mode), ALGO_OK);
            const Grid<int32_t> want = NaiveConvolve2d(src, kernel, mode == BORDER_REFLECT ? Reflect : Replicate);
            EXPECT_EQ(ToGrid(out.get()).v, want.v) << kw << "x" << kh << " mode " << mode;
            // Convolving into its own input must still behave as if it read the original values,
            // since it is compared against the same want.
            ASSERT_EQ(convolve_2d(in.get(), k.get(), in.get(), mode), ALGO_OK);
            EXPECT_EQ(ToGrid(in.get()).v, want.v) << "in place " << kw << "x" << kh << " mode " << mode;
        }
    }
}

// Padding 5 columns and 4 rows on each side of a 4×3 image gives 14×11. With reflection, column 0
// reads source column Reflect(-5, 4) = 1 after two reflections.
TEST(Convolution, PaddingReplicatesOrReflects) {
    const Grid<int32_t> src = RandomGrid<int32_t>(4, 3, 0, 99, 5);
    IntImage img = MakeIntImage(src);
    for (border_mode mode : {BORDER_REPLICATE, BORDER_REFLECT}) {
        IntImage padded(pad_image(img.get(), 5, 4, mode));  // wider than the image itself
        ASSERT_NE(padded, nullptr);
        ASSERT_EQ(padded->width, 14);
        ASSERT_EQ(padded->height, 11);
        auto border = mode == BORDER_REFLECT ? Reflect : Replicate;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 14; ++x)
                ASSERT_EQ(padded->rows[y][x], src.at(border(x - 5, 4), border(y - 4, 3))) << x << "," << y;
    }
    // A negative pad is rejected with null.
    EXPECT_EQ(pad_image(img.get(), -1, 0, BORDER_REPLICATE), nullptr);
}

// derive_differences takes differences across 4 pixels (x ± 2) on three rows 2 apart, weighted 10,
// 3 and 3, scaled by 1/64 with mirrored borders.
TEST(Derivatives, DifferencesMatchReferenceRampAndConstant) {
    const Grid<int32_t> src = RandomGrid<int32_t>(13, 11, -8192, 8192, 51);
    Grid<int32_t> want_dx(13, 11), want_dy(13, 11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 13; ++x) {
            auto v = [&](int i, int j) -> int64_t { return src.at(MirrorEdge(i, 13), MirrorEdge(j, 11)); };
            want_dx.at(x, y) = static_cast<int32_t>(RoundDiv(10 * (v(x + 2, y) - v(x - 2, y)) +
                                                                 3 * (v(x + 2, y - 2) - v(x - 2, y - 2)) +
                                                                 3 * (v(x + 2, y + 2) - v(x - 2, y + 2)), 64));
            want_dy.at(x, y) = static_cast<int32_t>(RoundDiv(10 * (v(x, y + 2) - v(x, y - 2)) +
                                                                 3 * (v(x - 2, y + 2) - v(x - 2, y - 2)) +
                                                                 3 * (v(x + 2, y + 2) - v(x + 2, y - 2)), 64));
        }
    IntImage in = MakeIntImage(src), dx(int_image_alloc(13, 11)), dy(int_image_alloc(13, 11));
    ASSERT_EQ(derive_differences(in.get(), dx.get(), dy.get()), ALGO_OK);
    EXPECT_EQ(ToGrid(dx.get()).v, want_dx.v);
    EXPECT_EQ(ToGrid(dy.get()).v, want_dy.v);
    IntImage only_dy(int_image_alloc(13, 11));
    // Either output may be null; with dx null, dy alone is still produced and equal to the
    // reference.
    ASSERT_EQ(derive_differences(in.get(), nullptr, only_dy.get()), ALGO_OK);
    EXPECT_EQ(ToGrid(only_dy.get()).v, want_dy.v);

    // On the ramp 64·x each difference across 4 pixels is 256, so dx = 16 · 256 / 64 = 64 and dy =
    // 0. Only columns 2 to 9 are checked, where x ± 2 stays inside the 12 columns and the mirror
    // does not bend the ramp.
    Grid<int32_t> ramp(12, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 12; ++x) ramp.at(x, y) = 64 * x;
    IntImage r = MakeIntImage(ramp);
    EXPECT_EQ(derive_differences(r.get(), dx.get(), dy.get()), ALGO_ERR_BAD_PARAMETER);  // outputs of another size
    IntImage rdx(int_image_alloc(12, 6)), rdy(int_image_alloc(12, 6));
    ASSERT_EQ(derive_differences(r.get(), rdx.get(), rdy.get()), ALGO_OK);
    for (int y = 0; y < 6; ++y)
        for (int x = 2; x < 10; ++x) {
            EXPECT_EQ(rdx->rows[y][x], 64);
            EXPECT_EQ(rdy->rows[y][x], 0);
        }
    // A constant image must give zero in both derivatives.
    IntImage flat = MakeIntImage(Grid<int32_t>(8, 8, 777));
    IntImage fdx(int_image_alloc(8, 8)), fdy(int_image_alloc(8, 8));
    derive_differences(flat.get(), fdx.get(), fdy.get());
    EXPECT_EQ(ToGrid(fdx.get()).v, Grid<int32_t>(8, 8).v);
    EXPECT_EQ(ToGrid(fdy.get()).v, Grid<int32_t>(8, 8).v);
}

// The Sobel reference uses weights 2, 1 and 1 on neighbours one apart, scaled by 1/8 with
// replicated borders. Each call below asks for one output and passes null for the other.
TEST(Derivatives, SobelMatchesReference) {
    const Grid<int32_t> src = RandomGrid<int32_t>(9, 8, -8192, 8192, 61);
    Grid<int32_t> want_dx(9, 8), want_dy(9, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x) {
            auto v = [&](int i, int j) -> int64_t { return src.at(Replicate(i, 9), Replicate(j, 8)); };
            want_dx.at(x, y) = static_cast<int32_t>(RoundDiv(
                2 * (v(x + 1, y) - v(x - 1, y)) + v(x + 1, y - 1) - v(x - 1, y - 1) + v(x + 1, y + 1) - v(x - 1, y + 1), 8));
            want_dy.at(x, y) = static_cast<int32_t>(RoundDiv(
                2 * (v(x, y + 1) - v(x, y - 1)) + v(x - 1, y + 1) - v(x - 1, y - 1) + v(x + 1, y + 1) - v(x + 1, y - 1), 8));
        }
    IntImage in = MakeIntImage(src), dx(int_image_alloc(9, 8)), dy(int_image_alloc(9, 8));
    ASSERT_EQ(derive_sobel(in.get(), dx.get(), nullptr), ALGO_OK);
    EXPECT_EQ(ToGrid(dx.get()).v, want_dx.v);
    ASSERT_EQ(derive_sobel(in.get(), nullptr, dy.get()), ALGO_OK);
    EXPECT_EQ(ToGrid(dy.get()).v, want_dy.v);
}

// Taps cover 2r + 1 positions. At radius 2 the smoothing taps sit only at the centre and the ends,
// in the ratio 3 : 10 : 3 like derive_differences, and the derivative taps are -16384 and 16384 at
// the ends.
TEST(Derivatives, KernelTapsAndTheirConvolution) {
    int32_t x_taps[DERIVATIVE_MAX_TAPS], y_taps[DERIVATIVE_MAX_TAPS];
    ASSERT_EQ(derivative_kernels(x_taps, y_taps, 0, 1, 2), ALGO_OK);
    EXPECT_EQ(std::vector<int32_t>(x_taps, x_taps + 5), (std::vector<int32_t>{768, 0, 2560, 0, 768}));
    EXPECT_EQ(std::vector<int32_t>(y_taps, y_taps + 5), (std::vector<int32_t>{-16384, 0, 0, 0, 16384}));
    ASSERT_EQ(derivative_kernels(x_taps, y_taps, 0, 0, 1), ALGO_OK);
    EXPECT_EQ(std::vector<int32_t>(x_taps, x_taps + 3), (std::vector<int32_t>{1536, 5120, 1536}));
    // Radii outside 1 to 7 are refused, as is a derivative order of 2.
    for (int r : {0, 8, -1}) EXPECT_EQ(derivative_kernels(x_taps, y_taps, 1, 0, r), ALGO_ERR_BAD_PARAMETER);
    EXPECT_EQ(derivative_kernels(x_taps, y_taps, 2, 0, 3), ALGO_ERR_BAD_PARAMETER);

    const Grid<int32_t> src = RandomQ13(20, 15, 71);
    for (int r = 1; r <= 7; ++r) {
        for (auto [xo, yo] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
            derivative_kernels(x_taps, y_taps, xo, yo, r);
            Grid<int32_t> kx(2 * r + 1, 1), ky(1, 2 * r + 1);
            for (int i = 0; i <= 2 * r; ++i) kx.at(i, 0) = x_taps[i], ky.at(0, i) = y_taps[i];
            // The reference applies the x taps as a row kernel, then the y taps as a column
            // kernel, each pass rounding by 1/16384 with reflected borders; orders (0, 0) smooth
            // in both directions.
            const Grid<int32_t> want = NaiveConvolve2d(NaiveConvolve2d(src, kx, Reflect), ky, Reflect);
            IntImage in = MakeIntImage(src), out(int_image_alloc(20, 15));
            ASSERT_EQ(convolve_derivative_kernels(in.get(), out.get(), xo, yo, r), ALGO_OK);
            EXPECT_EQ(ToGrid(out.get()).v, want.v) << "r " << r << " orders " << xo << yo;
        }
    }
    // On a constant image the x derivative taps cancel, so the result is zero throughout.
    IntImage flat = MakeIntImage(Grid<int32_t>(10, 10, 5000)), out(int_image_alloc(10, 10));
    convolve_derivative_kernels(flat.get(), out.get(), 1, 0, 3);
    EXPECT_EQ(ToGrid(out.get()).v, Grid<int32_t>(10, 10).v);
}

TEST(Smoothing, SeparableEqualsItsDefinitionForAnyValuesTapsAndSizes) {
    // The 16-bit path (values within ±16383, taps whose magnitudes add up to
    // at most 32768, pair differences within 16 bits) and the 32-bit path
    // (everything else, sums that wrap), both with paired taps, against the
    // definition; sizes around the vector steps.
    std::vector<std::vector<int32_t>> kernels;
    // The stored Gaussians come first, then the corner cases listed below.
    for (int i = 0; i < GAUSSIAN_KERNEL_COUNT; ++i)
        kernels.emplace_back(gaussian_kernels_1d[i], gaussian_kernels_1d[i] + gaussian_kernel_sizes[i]);
    kernels.push_back({32768});                    // one tap that does not fit 16 bits
    kernels.push_back({16384, 16384});             // even count
    kernels.push_back({30000, 2767, -2});          // weight above 32768
    kernels.push_back({20000, 20000, 20000});      // results that would leave 16 bits
    kernels.push_back({20000, -12767});            // pair difference beyond 16 bits
    kernels.push_back({3, -7, 11, 5000, 9, 1, -2, 8}); // asymmetric, even
    kernels.push_back(std::vector<int32_t>(15, 2000)); // more taps than the stored kernels
    // Widths 15, 16, 17 and 33 fall on both sides of multiples of 16, and single rows or columns
    // test the replicated border alone.
    const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {7, 1}, {15, 3}, {16, 5}, {17, 9}, {33, 20}, {123, 100}};
    uint32_t seed = 900;
    for (const auto& taps : kernels)
        for (auto [w, h] : sizes) {
            Grid<int32_t> q13 = RandomQ13(w, h, ++seed);
            // edge spans the whole ±16383 range and pins its last pixel at -16383, so that bound
            // is always present.
            Grid<int32_t> edge = RandomGrid<int32_t>(w, h, -16383, 16383, ++seed);
            edge.at(w - 1, h - 1) = -16383;
            Grid<int32_t> over = edge;
            over.at(w / 2, h / 2) = 16384;  // one value past the 16-bit bound
            // Each of the three inputs is smoothed in place and must match the wrapping definition
            // exactly.
            for (const Grid<int32_t>* src : {&q13, &edge, &over}) {
                IntImage img = MakeIntImage(*src);
                ASSERT_EQ(convolve_separable(img.get(), taps.data(), static_cast<int32_t>(taps.size())), ALGO_OK);
                ASSERT_EQ(ToGrid(img.get()).v, WrappingSeparable(*src, taps).v)
                    << taps.size() << " taps, " << w << "x" << h;
            }
            if (w * h > 400) continue;  // the wrapping case needs no large sizes
            // Arbitrary 32-bit values make sums wrap for every kernel.
            const Grid<int32_t> any = RandomAny(w, h, ++seed);
            IntImage img = MakeIntImage(any);
            ASSERT_EQ(convolve_separable(img.get(), taps.data(), static_cast<int32_t>(taps.size())), ALGO_OK);
            ASSERT_EQ(ToGrid(img.get()).v, WrappingSeparable(any, taps).v) << taps.size() << " taps, " << w << "x" << h;
        }
}

TEST(Derivatives, OperatorsAndTheirRowsEqualTheDefinitionsInWrappingArithmetic) {
    // Any 32-bit values, widths around the vector steps and the mirrored or
    // replicated borders; the row functions give the rows of the images.
    for (auto size : {std::pair{1, 1}, std::pair{2, 3}, std::pair{3, 5}, std::pair{4, 2}, std::pair{5, 6},
                      std::pair{11, 4}, std::pair{12, 7}, std::pair{13, 3}, std::pair{19, 5}, std::pair{20, 9},
                      std::pair{123, 6}}) {
        // Plain variables: C++17 lambdas cannot capture structured bindings.
        const int w = size.first, h = size.second;
        for (bool extreme : {false, true}) {
            const Grid<int32_t> src = extreme ? RandomAny(w, h, 70 + w) : RandomQ13(w, h, 80 + w);
            // Values are read as unsigned, so every sum and product in the references wraps modulo
            // 2^32.
            auto v = [&](int i, int j, int (*border)(int, int)) { return static_cast<uint32_t>(src.at(border(i, w), border(j, h))); };
            Grid<int32_t> dx(w, h), dy(w, h), sx(w, h), sy(w, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    auto m = [&](int i, int j) { return v(i, j, MirrorEdge); };
                    // RoundShift rounds halves away from zero in the wrapped value: with k = 6, 32
                    // becomes 32 + 31 + 1 = 64 and shifts to 1, -32 becomes -1 and shifts to -1,
                    // and -31 becomes 0.
                    dx.at(x, y) = RoundShift(10u * (m(x + 2, y) - m(x - 2, y)) + 3u * (m(x + 2, y - 2) - m(x - 2, y - 2)) +
                                                 3u * (m(x + 2, y + 2) - m(x - 2, y + 2)), 6);
                    dy.at(x, y) = RoundShift(10u * (m(x, y + 2) - m(x, y - 2)) + 3u * (m(x - 2, y + 2) - m(x - 2, y - 2)) +
                                                 3u * (m(x + 2, y + 2) - m(x + 2, y - 2)), 6);
                    auto r = [&](int i, int j) { return v(i, j, Replicate); };
                    sx.at(x, y) = RoundShift(2u * (r(x + 1, y) - r(x - 1, y)) + r(x + 1, y - 1) - r(x - 1, y - 1) +
                                                 r(x + 1, y + 1) - r(x - 1, y + 1), 3);
                    sy.at(x, y) = RoundShift(2u * (r(x, y + 1) - r(x, y - 1)) + r(x - 1, y + 1) - r(x - 1, y - 1) +
                                                 r(x + 1, y + 1) - r(x + 1, y - 1), 3);
                }
            IntImage in = MakeIntImage(src), ox(int_image_alloc(w, h)), oy(int_image_alloc(w, h));
            ASSERT_EQ(derive_differences(in.get(), ox.get(), oy.get()), ALGO_OK);
            ASSERT_EQ(ToGrid(ox.get()).v, dx.v) << w << "x" << h;
            ASSERT_EQ(ToGrid(oy.get()).v, dy.v) << w << "x" << h;
            // ox and oy are reused, so the Sobel call overwrites what derive_differences wrote.
            ASSERT_EQ(derive_sobel(in.get(), ox.get(), oy.get()), ALGO_OK);
            ASSERT_EQ(ToGrid(ox.get()).v, sx.v) << w << "x" << h;
            ASSERT_EQ(ToGrid(oy.get()).v, sy.v) << w << "x" << h;
            std::vector<int32_t> row_x(w), row_y(w);
            // The row functions must reproduce row y of the full images: differences_of_row with a
            // null x output gives dy's row, and sobel_of_row with a null y output gives the Sobel
            // dx row.
            for (int y = 0; y < h; ++y) {
                differences_of_row(in.get(), y, nullptr, row_y.data());
                ASSERT_TRUE(std::equal(row_y.begin(), row_y.end(), dy.v.begin() + y * w)) << y;
                sobel_of_row(in.get(), y, row_x.data(), nullptr);
                ASSERT_TRUE(std::equal(row_x.begin(), row_x.end(), sx.v.begin() + y * w)) << y;
            }
        }
    }
}

TEST(Conversions, PixelsToQ13ForEveryCountAndOverlap) {
    // Every pixel value at every position of a run longer than one vector
    // step and a tail; and a source lying inside the destination, converted
    // in order (each value written before the next pixel is read).
    std::vector<uint8_t> pixels(256 + 21);
    // The odd step of 37 visits every byte value once in any 256 consecutive positions, so the
    // 277-pixel run sees each value.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    // Counts include 0, one pixel, 15 to 17 and the whole buffer; out holds one extra -5 that must
    // stay untouched.
    for (uint32_t count : {0u, 1u, 15u, 16u, 17u, 277u}) {
        std::vector<int32_t> out(count + 1, -5);
        image_to_q13(out.data(), pixels.data(), count);
        // Each output is the scaled byte rounded to nearest by adding 32768 before the 16-bit
        // shift.
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(out[i], static_cast<int32_t>((pixels[i] * 0x202020u + 32768) >> 16));
        EXPECT_EQ(out[count], -5);
    }
    // area holds 64 int32 values, 256 bytes, and the 40 source bytes start at byte 100 of the same
    // memory. Output i covers bytes 4i to 4i + 3, so from i = 33 on writes reach bytes not yet
    // read (i = 33 covers bytes 132 to 135, the sources of outputs 32 to 35), and later outputs
    // convert replaced bytes.
    std::vector<int32_t> area(64);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(area.data());
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
    std::vector<uint8_t> shadow(bytes, bytes + 256);
    std::vector<int32_t> want(40);
    for (int i = 0; i < 40; ++i) {  // the same order on a copy of the bytes
        want[i] = static_cast<int32_t>((shadow[i + 100] * 0x202020u + 32768) >> 16);
        // Copying each result into shadow in turn repeats that overwriting, in the same byte order
        // as area.
        std::memcpy(shadow.data() + 4 * i, &want[i], 4);
    }
    image_to_q13(area.data(), bytes + 100, 40);
    EXPECT_EQ(std::vector<int32_t>(area.begin(), area.begin() + 40), want);
}

}  // namespace
