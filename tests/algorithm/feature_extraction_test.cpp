// Feature extraction: the detector's rules on crafted responses, sub-pixel
// refinement, orientation and descriptors (with the exact quarter-turn
// test), the pipeline's options and ownership, and a golden hash of the
// records of a fixed set of synthetic impressions.
#include "algorithm/feature_extraction.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstring>
#include <set>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_params.h"
#include "algorithm/integer_filters.h"
#include "algorithm/record_format.h"
#include "algorithm/trig_tables.h"
#include "tests/algorithm/image_test_util.h"
#include "tests/algorithm/record_test_util.h"
#include "tests/algorithm/ridge_pattern.h"
#include "tests/support/test_support.h"

namespace {

using test::Buffer;
using test::Feature;
using test::Grid;
using test::IntImage;
using test::MakeIntImage;

struct ParamsDeleter {
    void operator()(int32_t* p) const { params_free(p); }
};
using Params = std::unique_ptr<int32_t, ParamsDeleter>;

Params TypeSeven() {
    Params params(params_alloc_default());
    set_sensor_params(7, params.get());
    return params;
}

// A context holding a crafted response (and a mask of 0 with the given
// background pixels), as detect_keypoints finds it after the response step.
struct DetectionContext {
    extract_context ctx{};
    DetectionContext(const Grid<int32_t>& response) {
        ctx.width = static_cast<uint32_t>(response.w);
        ctx.height = static_cast<uint32_t>(response.h);
        ctx.response = int_image_alloc(response.w, response.h);
        for (int y = 0; y < response.h; ++y)
            for (int x = 0; x < response.w; ++x) ctx.response->rows[y][x] = response.at(x, y);
        ctx.mask = image_alloc_zeroed(response.w, response.h);
    }
    ~DetectionContext() {
        int_image_free(ctx.response);
        algo_free(ctx.mask);
    }
};

struct Spot {
    int x, y;
    uint32_t strength;
};

std::vector<Spot> Detect(const Grid<int32_t>& response, const int32_t* params,
                         const std::vector<std::pair<int, int>>& background = {}) {
    DetectionContext d(response);
    for (auto [x, y] : background) d.ctx.mask[y][x] = MASK_BACKGROUND;
    feature_record* raw = nullptr;
    EXPECT_EQ(detect_keypoints(&d.ctx, params, &raw), ALGO_OK);
    EXPECT_EQ(d.ctx.mask, nullptr);  // released by detection
    Feature f(raw);
    std::vector<Spot> spots;
    for (int i = 0; i < f->count; ++i) spots.push_back({f->keypoints[i]->x, f->keypoints[i]->y, f->keypoints[i]->strength});
    return spots;
}

TEST(Detection, StrictMaximaAboveTheThresholdInsideTheBorder) {
    Params params = TypeSeven();  // threshold 1200, spacing 9
    Grid<int32_t> r(60, 50);
    r.at(20, 20) = 1201;             // detected
    r.at(30, 20) = 1200;             // exactly at the threshold: not detected
    r.at(40, 20) = 5000;             // a plateau of two: neither is a strict maximum
    r.at(41, 20) = 5000;
    r.at(10, 30) = 9000;             // inside the 11-pixel border: never scanned
    r.at(48, 30) = 9000;             // x = w - 12 is the last column scanned
    r.at(49, 40) = 9000;             // x = w - 11 is not
    r.at(25, 38) = 7000;             // y = h - 12 is the last row scanned
    r.at(35, 38) = 7000;             // masked as background
    const std::vector<Spot> spots = Detect(r, params.get(), {{35, 38}});
    ASSERT_EQ(spots.size(), 3u);
    EXPECT_EQ(std::tie(spots[0].x, spots[0].y, spots[0].strength), std::make_tuple(20, 20, 1201u));
    EXPECT_EQ(std::tie(spots[1].x, spots[1].y, spots[1].strength), std::make_tuple(48, 30, 8191u));  // capped
    EXPECT_EQ(std::tie(spots[2].x, spots[2].y), std::make_tuple(25, 38));
}

TEST(Detection, SpacingKeepsTheStrongerAndMovesTheSlot) {
    Params params = TypeSeven();  // close: squared distance below 9 - 2 = 7
    Grid<int32_t> r(60, 50);
    r.at(20, 15) = 3000;  // slot 0
    r.at(22, 16) = 4000;  // distance² 5: stronger, takes slot 0
    r.at(24, 17) = 3500;  // distance² 5 from the moved slot: weaker, dropped
    r.at(30, 15) = 2000;  // slot 1
    r.at(31, 17) = 2000;  // distance² 5: equal strength, the earlier stays
    r.at(40, 15) = 2500;  // slot 2
    r.at(40, 17) = 2600;  // distance² 4 from slot 2: replaces it
    const std::vector<Spot> spots = Detect(r, params.get());
    ASSERT_EQ(spots.size(), 3u);
    EXPECT_EQ(std::tie(spots[0].x, spots[0].y, spots[0].strength), std::make_tuple(22, 16, 4000u));
    EXPECT_EQ(std::tie(spots[1].x, spots[1].y, spots[1].strength), std::make_tuple(30, 15, 2000u));
    EXPECT_EQ(std::tie(spots[2].x, spots[2].y, spots[2].strength), std::make_tuple(40, 17, 2600u));
}

TEST(Detection, ScanStopsAtTheCapacityInRowMajorOrder) {
    // 19 × 19 isolated maxima two pixels apart; spacing 5 lets none of them
    // compete (squared distance 4 is not below 5 - 1) and allows
    // (60 · 60) / 25 = 144 candidates: the scan stops at the 144th.
    Params params = TypeSeven();
    params.get()[PARAM_KEYPOINT_SPACING] = 5;
    Grid<int32_t> r(60, 60);
    for (int y = 11; y <= 47; y += 2)
        for (int x = 11; x <= 47; x += 2) r.at(x, y) = 2000 + x + y;
    const std::vector<Spot> spots = Detect(r, params.get());
    ASSERT_EQ(spots.size(), 144u);
    EXPECT_EQ(std::tie(spots[143].x, spots[143].y), std::make_tuple(11 + 2 * 10, 11 + 2 * 7));
    params.get()[PARAM_KEYPOINT_SPACING] = 4;  // room for 225: all 361 but the scan stops at 225
    EXPECT_EQ(Detect(r, params.get()).size(), 225u);
    params.get()[PARAM_KEYPOINT_SPACING] = 2;  // room for 900: every one of them
    EXPECT_EQ(Detect(r, params.get()).size(), 361u);
}

TEST(Refinement, QuadraticPeakOffsetsAndFailedFits) {
    // A paraboloid response peaking at (20.25, 15.5) in Q16.
    Grid<int32_t> r(40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const int64_t dx = 4 * x - 81, dy = 2 * y - 31;  // 4·(x - 20.25), 2·(y - 15.5)
            r.at(x, y) = static_cast<int32_t>(100000 - 300 * dx * dx - 1200 * dy * dy);
        }
    IntImage response = MakeIntImage(r);
    int32_t ox = 0, oy = 0;
    // Q16 offsets near (0.25, 0.5), exactly as the fit's integer steps give
    // them (worked out independently: D = -92160000, D >> 16 = -1407).
    ASSERT_TRUE(subpixel_offset(response.get(), 20, 15, &ox, &oy));
    EXPECT_EQ(ox, 16375);
    EXPECT_EQ(oy, 32751);
    ASSERT_TRUE(subpixel_offset(response.get(), 20, 16, &ox, &oy));
    EXPECT_EQ(ox, 16375);
    EXPECT_EQ(oy, -32743);
    EXPECT_FALSE(subpixel_offset(response.get(), 23, 15, &ox, &oy));  // the peak is more than a pixel away
    EXPECT_FALSE(subpixel_offset(response.get(), 0, 15, &ox, &oy));   // no neighbours to fit
    Grid<int32_t> flat(10, 10, 50);
    IntImage f = MakeIntImage(flat);
    EXPECT_FALSE(subpixel_offset(f.get(), 5, 5, &ox, &oy));  // D = 0

    // refine_keypoints drops the failed fit and moves the rest forward.
    extract_context ctx{};
    ctx.response = int_image_clone(response.get());
    Feature feature(feature_alloc(3));
    feature->count = 3;
    *feature->keypoints[0] = keypoint{20, 15, 10, 1, 0, 7, {}};
    *feature->keypoints[1] = keypoint{23, 15, 20, 0, 0, 7, {}};
    *feature->keypoints[2] = keypoint{20, 16, 30, 1, 0, 7, {}};
    ASSERT_EQ(refine_keypoints(&ctx, feature.get()), ALGO_OK);
    EXPECT_EQ(ctx.response, nullptr);
    ASSERT_EQ(feature->count, 2);
    EXPECT_EQ(feature->keypoints[1]->strength, 30u);
    EXPECT_EQ(feature->keypoints[1]->flag, 1);
    EXPECT_EQ(feature->keypoints[1]->angle, 0);
    EXPECT_EQ(ctx.refined_x[0], (20 << 16) + 16375);
    EXPECT_EQ(ctx.refined_y[0], (15 << 16) + 32751);
    EXPECT_EQ(ctx.refined_x[1], (20 << 16) + 16375);
    EXPECT_EQ(ctx.refined_y[1], (16 << 16) - 32743);
    algo_free(ctx.refined_x);
    algo_free(ctx.refined_y);
}

TEST(Refinement, SumsThatLeave32BitsWrap) {
    // Dxy = 0, Dxx = -46005, Dyy = 46679, Dx = 46005, Dy = 1: D = 2147467395,
    // X = D, and X + (D >> 16) / 2 = X + 16383 passes 2^31 - 1: the 32-bit sum
    // wraps to -2147483518, and -2147483518 / 32767 = -65537.
    Grid<int32_t> r(3, 3);
    r.at(0, 1) = -69007;
    r.at(2, 1) = 23002;
    r.at(1, 0) = 23339;
    r.at(1, 2) = 23340;
    IntImage response = MakeIntImage(r);
    int32_t ox = 0, oy = 0;
    ASSERT_TRUE(subpixel_offset(response.get(), 1, 1, &ox, &oy));
    EXPECT_EQ(ox, -65537);
    EXPECT_EQ(oy, 0);
}

// The response and the polarity of a 9 × 8 smoothed image, worked out by an
// independent reference of the derivative operators and the determinant.
TEST(Response, KnownAnswersWithDifferencesAndWithSobel) {
    // Image a: Q13 values, derivatives by differences. Image b: values up to
    // 10^5, derivatives by Sobel, so that the determinant wraps at 32 bits.
    // The pixel (4, 3) is background and stays so.
    const int w = 9, h = 8;
    auto image_a = [](int x, int y) { return (x * x * 37 + y * y * 53 + x * y * 29 + 11) * 7919 % 8193; };
    auto image_b = [](int x, int y) { return (x * x * 37 + y * y * 53 + x * y * 29 + 11) * 7919 % 200003 - 100000; };
    const int32_t response_a[8][9] = {
        {-1200, 121, -4307, -6105, -523, -547, -2886, -3029, -1309},
        {983, 1193, 2225, -1714, -3822, -3735, -1897, -453, -1185},
        {2029, 762, 215, -920, 5423, 4801, -5521, -6280, -5569},
        {1228, 1158, 399, -759, 321, 3314, -500, -154, -576},
        {-1693, -750, -1467, -1004, 2760, -442, -487, -769, -549},
        {-6202, -5120, -1677, -700, -248, -586, -1214, -1782, -483},
        {-3064, -2341, -903, -458, -5000, -4370, -1025, -852, -392},
        {-1551, -1094, 525, 552, 1028, 1688, -2941, -3107, -1185},
    };
    const uint8_t mask_a[8][9] = {
        {0, 1, 1, 0, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 1, 0, 0, 0},
        {1, 1, 1, 1, 255, 0, 0, 0, 0}, {0, 0, 1, 0, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 1, 1},
        {0, 0, 0, 0, 1, 1, 0, 1, 1}, {0, 0, 0, 0, 1, 1, 1, 1, 1},
    };
    const int32_t response_b[8][9] = {
        {-24523039, -10161765, 9644705, 710940, -27306028, -3490183, 20685224, 5581667, -10162042},
        {-28370654, -1300933, 2749749, -36555, -3873054, 2679408, -25026961, -8227228, -7932832},
        {7652699, -41101905, -33944325, -2465929, 1650668, 6814150, -41346669, -36154613, 11947453},
        {-7794285, 28257169, -14805068, 32359929, 13702231, -4848823, -12110850, -519431, -23174592},
        {-25160791, 129176669, 56671787, -16597201, 15362387, -24007026, -24726552, -13963674, -35143915},
        {-11793277, -20190264, 19971787, -70138607, -70138607, 39799912, -7247255, 30889564, 45449978},
        {-57129591, -64052326, -56435805, 35775244, 3466727, 24891646, -470365, 45838385, 68679700},
        {-35313124, -5077010, -42869245, 42933676, 69059984, -23406153, -12952539, 4231025, 12523003},
    };
    const uint8_t mask_b[8][9] = {
        {1, 1, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 1, 0, 0, 1}, {1, 0, 0, 1, 1, 1, 0, 0, 1},
        {1, 0, 0, 1, 255, 0, 0, 0, 1}, {1, 0, 0, 1, 1, 0, 0, 1, 1}, {0, 0, 0, 1, 1, 0, 0, 1, 1},
        {1, 0, 0, 1, 1, 0, 0, 1, 1}, {1, 1, 0, 1, 1, 0, 0, 1, 1},
    };
    struct Case {
        int32_t method;
        int (*pixel)(int, int);
        const int32_t (*response)[9];
        const uint8_t (*mask)[9];
    } const cases[] = {{DERIVATIVE_DIFFERENCES, image_a, response_a, mask_a},
                       {DERIVATIVE_SOBEL, image_b, response_b, mask_b}};
    for (const Case& c : cases) {
        Params params = TypeSeven();
        params.get()[PARAM_DERIVATIVE_METHOD] = c.method;
        extract_context* ctx = static_cast<extract_context*>(algo_calloc(1, sizeof(extract_context)));
        ctx->width = w;
        ctx->height = h;
        ctx->smoothed = int_image_alloc(w, h);
        ctx->mask = image_alloc_zeroed(w, h);
        ctx->mask[3][4] = MASK_BACKGROUND;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ctx->smoothed->rows[y][x] = c.pixel(x, y);
        ASSERT_EQ(hessian_response(ctx, params.get()), ALGO_OK);
        ASSERT_NE(ctx->response, nullptr);
        EXPECT_EQ(ctx->lxx, nullptr);
        EXPECT_EQ(ctx->lyy, nullptr);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                EXPECT_EQ(ctx->response->rows[y][x], c.response[y][x]) << c.method << " at " << x << "," << y;
                EXPECT_EQ(ctx->mask[y][x], c.mask[y][x]) << c.method << " at " << x << "," << y;
            }
        extract_context_free(ctx);
    }
}

TEST(Response, AbsurdSmoothingScaleGivesARefusedRadius) {
    // σ·10 × 15 is a 32-bit product: 2^31 - 1 gives a radius far outside the
    // kernels, refused, and nothing undefined on the way.
    Params params = TypeSeven();
    params.get()[PARAM_DERIVATIVE_METHOD] = 0;
    params.get()[PARAM_SMOOTHING_SCALE] = INT32_MAX;
    extract_context ctx{};
    IntImage smoothed(int_image_alloc(20, 20)), lx(int_image_alloc(20, 20)), ly(int_image_alloc(20, 20)),
        lxx(int_image_alloc(20, 20)), lxy(int_image_alloc(20, 20)), lyy(int_image_alloc(20, 20));
    ctx.smoothed = smoothed.get();
    ctx.lx = lx.get();
    ctx.ly = ly.get();
    ctx.lxx = lxx.get();
    ctx.lxy = lxy.get();
    ctx.lyy = lyy.get();
    EXPECT_EQ(compute_derivatives(&ctx, params.get()), ALGO_ERR_BAD_PARAMETER);
    params.get()[PARAM_SMOOTHING_SCALE] = 16;  // radius 2
    EXPECT_EQ(compute_derivatives(&ctx, params.get()), ALGO_OK);
}

TEST(Response, RowByRowEqualsTheResponseOfWholeDerivativeImages) {
    // The 3 × 3 and 5 × 5 operators give the response a row at a time; the
    // same response from all five derivative images (compute_derivatives),
    // for Q13 images and for values whose products wrap, with background.
    for (int32_t method : {int32_t{DERIVATIVE_DIFFERENCES}, int32_t{DERIVATIVE_SOBEL}, int32_t{0}}) {
        for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{9, 8}, std::pair{21, 17}, std::pair{40, 33}}) {
            for (bool extreme : {false, true}) {
                const Grid<int32_t> src = test::RandomGrid<int32_t>(w, h, extreme ? INT32_MIN : 0,
                                                                     extreme ? INT32_MAX : 8192, 40 * w + h + extreme);
                Params params = TypeSeven();
                params.get()[PARAM_DERIVATIVE_METHOD] = method;
                extract_context whole{};
                IntImage smoothed = MakeIntImage(src), lx(int_image_alloc(w, h)), ly(int_image_alloc(w, h)),
                         lxx(int_image_alloc(w, h)), lxy(int_image_alloc(w, h)), lyy(int_image_alloc(w, h));
                whole.smoothed = smoothed.get(), whole.lx = lx.get(), whole.ly = ly.get();
                whole.lxx = lxx.get(), whole.lxy = lxy.get(), whole.lyy = lyy.get();
                ASSERT_EQ(compute_derivatives(&whole, params.get()), ALGO_OK);

                extract_context* ctx = static_cast<extract_context*>(algo_calloc(1, sizeof(extract_context)));
                ctx->width = static_cast<uint32_t>(w);
                ctx->height = static_cast<uint32_t>(h);
                ctx->smoothed = int_image_clone(smoothed.get());
                ctx->mask = image_alloc_zeroed(w, h);
                ctx->mask[h / 2][w / 2] = MASK_BACKGROUND;
                ASSERT_EQ(hessian_response(ctx, params.get()), ALGO_OK);
                EXPECT_EQ(ctx->lxx, nullptr);
                EXPECT_EQ(ctx->lxy, nullptr);
                EXPECT_EQ(ctx->lyy, nullptr);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint32_t a = static_cast<uint32_t>(lxx->rows[y][x]), b = static_cast<uint32_t>(lyy->rows[y][x]),
                                       c = static_cast<uint32_t>(lxy->rows[y][x]);
                        const int32_t det = static_cast<int32_t>(a * b - c * c);
                        const int32_t want = test::RoundShift(static_cast<uint32_t>(det), 4);
                        ASSERT_EQ(ctx->response->rows[y][x], want) << method << " " << w << "x" << h << " at " << x << "," << y;
                        ASSERT_EQ(ctx->lx->rows[y][x], lx->rows[y][x]);
                        ASSERT_EQ(ctx->ly->rows[y][x], ly->rows[y][x]);
                        const uint8_t mask = x == w / 2 && y == h / 2 ? MASK_BACKGROUND : (lxx->rows[y][x] < 0 ? 1 : 0);
                        ASSERT_EQ(ctx->mask[y][x], mask);
                    }
                extract_context_free(ctx);
            }
        }
    }
}

// A smoothed Q13 image with its derivatives, as extraction makes them.
struct Smoothed {
    IntImage image, lx, ly;
    explicit Smoothed(const Grid<int32_t>& q13, bool smooth = true) : image(MakeIntImage(q13)) {
        if (smooth) smooth_gaussian_separable(image.get(), 16);
        lx.reset(int_image_alloc(q13.w, q13.h));
        ly.reset(int_image_alloc(q13.w, q13.h));
        derive_differences(image.get(), lx.get(), ly.get());
    }
    const int_image* const* triple() {
        images[0] = image.get(), images[1] = lx.get(), images[2] = ly.get();
        return images;
    }
    const int_image* images[3];
};

Grid<int32_t> RidgeQ13(uint32_t seed, int w, int h) {
    const std::vector<uint8_t> pixels = test::RidgePattern(seed, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    Grid<int32_t> g(w, h);
    image_to_q13(g.v.data(), pixels.data(), static_cast<uint32_t>(pixels.size()));
    return g;
}

std::vector<uint8_t> DescriptorBytes(const keypoint& kp) {
    return std::vector<uint8_t>(keypoint_descriptor_bytes(&kp), keypoint_descriptor_bytes(&kp) + DESCRIPTOR_BYTES);
}

TEST(Descriptor, BitCountsByRingsAndBorderDeletion) {
    Smoothed s(RidgeQ13(3, 70, 60));
    Params params = TypeSeven();
    for (int rings : {1, 2, 3}) {
        params.get()[PARAM_DESCRIPTOR_RINGS] = rings;
        keypoint kp{};
        kp.angle = 33;
        ASSERT_EQ(describe_keypoint(&kp, s.triple(), 35 << 16, 30 << 16, params.get()), 0);
        const std::vector<uint8_t> bytes = DescriptorBytes(kp);
        const int bits = rings * 162;
        int set = 0;
        for (int b = 0; b < 512; ++b) {
            const bool on = bytes[b / 8] >> (b % 8) & 1;
            if (b >= bits) {
                ASSERT_FALSE(on) << "bit " << b << " beyond " << bits;
            }
            set += on;
        }
        EXPECT_GT(set, bits / 8) << rings;
    }
    params.get()[PARAM_DESCRIPTOR_RINGS] = 3;
    keypoint edge{};
    edge.angle = 45;
    EXPECT_EQ(describe_keypoint(&edge, s.triple(), 3 << 16, 30 << 16, params.get()), -1);
    EXPECT_EQ(edge.angle, -1);
    keypoint bad{};
    params.get()[PARAM_KEYPOINT_SPACING] = 3;  // grids of 3, 3 and 3 cells: not a descriptor
    EXPECT_EQ(describe_keypoint(&bad, s.triple(), 35 << 16, 30 << 16, params.get()), -1);
}

// Images given by formulas (not derivatives of each other: the descriptor
// only reads them) for the known-answer tests of orientation and description.
struct FormulaImages {
    static constexpr int w = 40, h = 36;
    IntImage intensity, lx, ly;
    const int_image* images[3];
    FormulaImages() {
        Grid<int32_t> i(w, h), gx(w, h), gy(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                i.at(x, y) = (x * x * 29 + y * y * 17 + x * y * 13 + 5) * 101 % 8193;
                gx.at(x, y) = (x * 131 + y * 71 + x * y * 7) % 601 - 300;
                gy.at(x, y) = (x * 37 + y * 113 + x * x * 3) % 513 - 256;
            }
        intensity = MakeIntImage(i);
        lx = MakeIntImage(gx);
        ly = MakeIntImage(gy);
        images[0] = intensity.get(), images[1] = lx.get(), images[2] = ly.get();
    }
};

TEST(Descriptor, KnownAnswers) {
    // The descriptor bytes were worked out by an independent reference of
    // the grids, the rounding of the sample positions and the cell channels.
    const FormulaImages f;
    struct Case {
        int32_t x, y;
        int16_t angle;
        int32_t rings;
        const char* hex;  // null: a cell has fewer than 12 samples inside
    } const cases[] = {
        {(20 << 16) + 12345, (18 << 16) - 23456, 37, 3,
         "5830108976e4df3fe05f80e8fd811740fe1e00f0f77f1f6800dfdfef69fdfcfe1f20c005ffef820b1610087e0081eff7fb3fbb00121c40"
         "fcfe73dc2b21"},
        {20 << 16, 17 << 16, 0, 3,
         "fe0943fc7fffc06f00b05b0700be070b80e5ffffffc2d27f58feff5b1e22c1ef77fa4dae00b0df7e01fe7e41aaf5ac09000040d6b77e80"
         "34fd93fe440a"},
        {(19 << 16) + 32768, (18 << 16) + 40000, 200, 2,
         "211c080077fb12494236fea21c0803211088724a8494da1f3c3d140805a0403b53e0ff02026f20a30f"},
        {(21 << 16) - 1000, (16 << 16) + 5, 311, 1, "c7ff3f00af39dfffffe80c0274f6ffbfc01d00fc01"},
        // Near the corner: samples outside the image are left out of their cells.
        {(9 << 16) + 100, 9 << 16, 90, 3,
         "f8b240286fd9b8e01de07e178936600b248149fccf939c44102c2f13e40c3f24646dada912f27702b68600d62a67760f00b07bffdf3d01"
         "fe03f4800703"},
        {4 << 16, 18 << 16, 0, 3, nullptr},
    };
    for (const Case& c : cases) {
        Params params = TypeSeven();
        params.get()[PARAM_DESCRIPTOR_RINGS] = c.rings;
        keypoint kp{};
        kp.angle = c.angle;
        const int32_t status = describe_keypoint(&kp, f.images, c.x, c.y, params.get());
        if (c.hex == nullptr) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(kp.angle, -1);
            continue;
        }
        ASSERT_EQ(status, 0) << c.angle;
        EXPECT_EQ(kp.angle, c.angle);
        const std::vector<uint8_t> bytes = DescriptorBytes(kp);
        const size_t used = static_cast<size_t>(descriptor_bytes(static_cast<uint8_t>(c.rings)));
        EXPECT_EQ(test::ToHex(bytes.data(), used), c.hex) << c.angle;
        for (size_t b = used; b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0) << b;
    }
}

TEST(Descriptor, QuarterTurnOfTheImageGivesTheSameBitsAtAnglePlusNinety) {
    // The smoothed image is turned (the stored smoothing kernels are not all
    // symmetric, and rows are smoothed before columns); the derivatives are
    // taken of each image.
    const int w = 64, h = 56;
    const Smoothed smoothed(RidgeQ13(5, w, h));
    const Grid<int32_t> original = test::ToGrid(smoothed.image.get());
    Grid<int32_t> turned(h, w);  // (x, y) → (h - 1 - y, x)
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) turned.at(h - 1 - y, x) = original.at(x, y);
    Smoothed a(original, false), b(turned, false);
    Params params = TypeSeven();

    // Angles where some sample offset lies exactly half-way between pixels
    // round differently after the turn; they are left out.
    auto tie_free = [](int angle) {
        for (int p = -9; p <= 12; ++p)
            for (int q = -9; q <= 12; ++q) {
                const int64_t ox = int64_t{p} * cos_q16[angle] - int64_t{q} * sin_q16[angle];
                const int64_t oy = int64_t{p} * sin_q16[angle] + int64_t{q} * cos_q16[angle];
                if (((ox % 65536) + 65536) % 65536 == 32768 || ((oy % 65536) + 65536) % 65536 == 32768) return false;
            }
        return true;
    };
    int compared = 0;
    for (int angle = 0; angle < 270; ++angle) {
        if (!tie_free(angle)) continue;
        for (auto [x, y] : {std::pair{30, 27}, std::pair{25, 33}}) {
            keypoint ka{}, kb{};
            ka.angle = static_cast<int16_t>(angle);
            kb.angle = static_cast<int16_t>(angle + 90);
            ASSERT_EQ(describe_keypoint(&ka, a.triple(), x << 16, y << 16, params.get()), 0);
            ASSERT_EQ(describe_keypoint(&kb, b.triple(), (h - 1 - y) << 16, x << 16, params.get()), 0);
            ASSERT_EQ(DescriptorBytes(ka), DescriptorBytes(kb)) << "angle " << angle << " at " << x << "," << y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 400);
}

// The descriptor as defined: each grid samples its own cells one by one, at
// positions in 32 bits that wrap, rounded half away from zero.
struct PlainDescriptor {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(DESCRIPTOR_BYTES);
    int32_t status = 0;
};

PlainDescriptor DescribePlainly(const int_image* const images[3], int32_t x, int32_t y, int angle, int rings,
                                int spacing) {
    PlainDescriptor out;
    const int factors[3] = {16384, 10923, 8192};
    const uint32_t c = static_cast<uint32_t>(cos_q16[angle % 360]), s = static_cast<uint32_t>(sin_q16[angle % 360]);
    auto round16 = [](uint32_t p) { return test::RoundShift(p, 16); };
    auto wrap_round = [](int64_t v, int k) { return test::RoundShift(static_cast<uint32_t>(v), k); };
    int bit = 0;
    for (int g = 0; g < 3; ++g) {
        const int size = (spacing * factors[g] + 16383) / 16384;
        std::vector<std::array<int32_t, 3>> cells;
        for (int u = -spacing; u < spacing; u += size)
            for (int v = -spacing; v < spacing; v += size) {
                int32_t k = 0;
                uint32_t si = 0, se = 0, sx = 0, sy = 0;
                for (int a = u; a < u + size; ++a)
                    for (int b = v; b < v + size; ++b) {
                        const int32_t col = round16(static_cast<uint32_t>(x) + static_cast<uint32_t>(a) * c - static_cast<uint32_t>(b) * s);
                        const int32_t row = round16(static_cast<uint32_t>(y) + static_cast<uint32_t>(a) * s + static_cast<uint32_t>(b) * c);
                        if (col < 0 || row < 0 || col >= images[0]->width || row >= images[0]->height) continue;
                        ++k;
                        const uint32_t gx = static_cast<uint32_t>(images[1]->rows[row][col]);
                        const uint32_t gy = static_cast<uint32_t>(images[2]->rows[row][col]);
                        si += static_cast<uint32_t>(images[0]->rows[row][col]);
                        se += gx * gx + gy * gy;
                        sx += gx;
                        sy += gy;
                    }
                if (k < 12) {
                    out.status = -1;
                    return out;
                }
                std::array<int32_t, 3> cell{static_cast<int32_t>(si) / k, 0, 0};
                if (rings == 2) cell[1] = static_cast<int32_t>(se) / k;
                if (rings == 3) {
                    const int64_t p = wrap_round(sx, 4), q = wrap_round(sy, 4);
                    cell[1] = wrap_round(p * static_cast<int32_t>(c) + q * static_cast<int32_t>(s), 12) / k;
                    cell[2] = wrap_round(q * static_cast<int32_t>(c) - p * static_cast<int32_t>(s), 12) / k;
                }
                cells.push_back(cell);
            }
        for (int ch = 0; ch < rings; ++ch)
            for (size_t i = 0; i < cells.size(); ++i)
                for (size_t j = i + 1; j < cells.size(); ++j, ++bit)
                    if (cells[i][ch] > cells[j][ch]) out.bytes[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
    return out;
}

TEST(Descriptor, SharedSamplesEqualTheGridsSampledOneByOne) {
    // Every valid spacing up to 40 (lattices inside the image, partly
    // outside, and wider than one row of the shared table), every ring count,
    // angles all round, positions in and about the image and near the ends
    // of the 32-bit range (where the positions wrap), on smoothed ridges and
    // on values whose sums wrap.
    test::Lcg random(77);
    Smoothed ridges(RidgeQ13(9, 64, 52));
    FormulaImages formula;
    const Grid<int32_t> any_i = test::RandomGrid<int32_t>(30, 28, INT32_MIN, INT32_MAX, 5);
    const Grid<int32_t> any_x = test::RandomGrid<int32_t>(30, 28, INT32_MIN, INT32_MAX, 6);
    const Grid<int32_t> any_y = test::RandomGrid<int32_t>(30, 28, INT32_MIN, INT32_MAX, 7);
    const IntImage ai = MakeIntImage(any_i), ax = MakeIntImage(any_x), ay = MakeIntImage(any_y);
    const int_image* wrapping[3] = {ai.get(), ax.get(), ay.get()};
    const int_image* const* image_sets[] = {ridges.triple(), formula.images, wrapping};
    int compared = 0, failed = 0;
    for (int spacing = 1; spacing <= 40; ++spacing) {
        Params params = TypeSeven();
        params.get()[PARAM_KEYPOINT_SPACING] = spacing;
        if (!descriptor_params_valid(params.get())) continue;
        for (int n = 0; n < 60; ++n) {
            const int_image* const* images = image_sets[n % 3];
            const int rings = 1 + n % 3;
            params.get()[PARAM_DESCRIPTOR_RINGS] = rings;
            const int angle = n % 4 == 0 ? 90 * random.Range(0, 4) : random.Range(0, 360);  // quarter turns put samples on half pixels
            const int w = images[0]->width, h = images[0]->height;
            int32_t x = random.Range(-8 * 65536, (w + 8) * 65536), y = random.Range(-8 * 65536, (h + 8) * 65536);
            if (n % 2 == 0) x = random.Range((w / 2 - 6) * 65536, (w / 2 + 6) * 65536), y = random.Range((h / 2 - 6) * 65536, (h / 2 + 6) * 65536);
            if (n % 10 == 9) x = INT32_MAX - random.Range(0, 40 * 65536), y = INT32_MIN + random.Range(0, 40 * 65536);
            if (n % 5 == 0) {  // whole pixels and either side of half pixels, where rounding turns
                const int32_t fractions[] = {0, 0x7FFF, 0x8000, 0x8001};
                x = (x & ~0xFFFF) | fractions[random.Range(0, 3)];
                y = (y & ~0xFFFF) | fractions[random.Range(0, 3)];
            }
            keypoint kp{};
            kp.angle = static_cast<int16_t>(angle);
            const int32_t status = describe_keypoint(&kp, images, x, y, params.get());
            const PlainDescriptor want = DescribePlainly(images, x, y, angle, rings, spacing);
            ASSERT_EQ(status, want.status) << spacing << " " << angle << " at " << x << "," << y;
            ASSERT_EQ(kp.angle, status == 0 ? angle : -1);
            ASSERT_EQ(DescriptorBytes(kp), want.bytes) << spacing << " " << angle << " at " << x << "," << y;
            ++compared;
            failed += status != 0;
        }
    }
    EXPECT_GT(compared, 1000);
    EXPECT_GT(failed, 100);             // cells short of samples
    EXPECT_GT(compared - failed, 300);  // whole descriptors
}

TEST(Orientation, WindowTableIsTheGivenTable) {
    // Typed afresh from the table of weights (rows dy = -5 .. 5).
    const int32_t rows[6][11] = {
        {0, 0, 28, 42, 53, 57, 53, 42, 28, 0, 0},
        {0, 33, 57, 86, 109, 118, 109, 86, 57, 33, 0},
        {28, 57, 101, 150, 191, 207, 191, 150, 101, 57, 28},
        {42, 86, 150, 224, 285, 308, 285, 224, 150, 86, 42},
        {53, 109, 191, 285, 362, 392, 362, 285, 191, 109, 53},
        {57, 118, 207, 308, 392, 425, 392, 308, 207, 118, 57},
    };
    for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(orientation_window[j * 11 + i], rows[j <= 5 ? j : 10 - j][i]) << "dx " << i - 5 << " dy " << j - 5;
}

TEST(Orientation, KnownAnswers) {
    // Angles worked out by an independent reference of the histogram, the
    // sliding window and atan2_degrees, on the formula images; samples
    // outside the images contribute nothing.
    const FormulaImages f;
    struct Case {
        int32_t x, y, spacing, orientation, want;
    } const cases[] = {{20, 18, 9, 648, 35}, {3, 2, 9, 648, 326},   {37, 30, 9, 648, 117},
                       {20, 18, 6, 641, 31}, {11, 25, 6, 324, 200}, {0, 0, 9, 648, 209}};
    for (const Case& c : cases) {
        Params params = TypeSeven();
        params.get()[PARAM_KEYPOINT_SPACING] = c.spacing;
        params.get()[PARAM_ORIENTATION] = c.orientation;
        orientation_setup setup{};
        ASSERT_TRUE(orientation_setup_from(params.get(), &setup));
        std::vector<int32_t> xs(setup.bins + setup.window_bins), ys(xs.size());
        int32_t best = -1;
        EXPECT_EQ(keypoint_orientation(f.lx.get(), f.ly.get(), c.x, c.y, setup, params.get(), xs.data(), ys.data(),
                                       nullptr, &best),
                  c.want)
            << c.x << "," << c.y << " " << c.orientation;
        EXPECT_GE(best, 0);
    }
}

TEST(Orientation, WindowTableAndGradientDirections) {
    for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 11; ++i) {
            EXPECT_EQ(orientation_window[j * 11 + i], orientation_window[j * 11 + (10 - i)]);
            EXPECT_EQ(orientation_window[j * 11 + i], orientation_window[(10 - j) * 11 + i]);
            const int r2 = (i - 5) * (i - 5) + (j - 5) * (j - 5);
            EXPECT_EQ(orientation_window[j * 11 + i] == 0, r2 > 34) << i << "," << j;
        }
    EXPECT_EQ(orientation_window[60], 425);

    Params params = TypeSeven();
    orientation_setup setup{};
    ASSERT_TRUE(orientation_setup_from(params.get(), &setup));
    EXPECT_EQ(std::tie(setup.step, setup.bin_width, setup.shift, setup.bins, setup.window_bins),
              std::make_tuple(2, 8, 3, 45, 8));
    std::vector<int32_t> xs(setup.bins + setup.window_bins), ys(xs.size());
    for (auto [gx, gy, want] : {std::tuple{100, 0, 0}, std::tuple{0, 100, 90}, std::tuple{-70, -70, 225},
                                std::tuple{100, -58, 330}}) {
        IntImage lx = MakeIntImage(Grid<int32_t>(40, 40, gx)), ly = MakeIntImage(Grid<int32_t>(40, 40, gy));
        int32_t best = -1;
        EXPECT_EQ(keypoint_orientation(lx.get(), ly.get(), 20, 20, setup, params.get(), xs.data(), ys.data(), nullptr,
                                       &best),
                  want);
        // Near the corner most samples fall outside and contribute nothing.
        EXPECT_EQ(keypoint_orientation(lx.get(), ly.get(), 0, 39, setup, params.get(), xs.data(), ys.data(), nullptr,
                                       &best),
                  want);
    }
    IntImage zero = MakeIntImage(Grid<int32_t>(40, 40));
    int32_t best = 0;
    EXPECT_EQ(keypoint_orientation(zero.get(), zero.get(), 20, 20, setup, params.get(), xs.data(), ys.data(), nullptr,
                                   &best),
              -1);
    EXPECT_EQ(best, -1);
    params.get()[PARAM_ORIENTATION] = 643;  // bin width 3: not a power of two
    EXPECT_FALSE(orientation_setup_from(params.get(), &setup));
}

TEST(Orientation, ClippedWindowEqualsSamplesCheckedOneByOne) {
    // The histogram of the samples inside the images, each checked, and its
    // windows (recorded for extra orientations) against the library's, about
    // and beyond every edge, for both sample steps and several bin widths.
    const FormulaImages f;
    for (int32_t orientation : {648, 641, 644, 322, 3608}) {
        for (int32_t spacing : {6, 9}) {
            Params params = TypeSeven();
            params.get()[PARAM_KEYPOINT_SPACING] = spacing;
            params.get()[PARAM_ORIENTATION] = orientation;
            orientation_setup setup{};
            ASSERT_TRUE(orientation_setup_from(params.get(), &setup));
            std::vector<int32_t> xs(setup.bins + setup.window_bins), ys(xs.size());
            std::vector<orientation_peak> windows(setup.bins + 1);
            for (int y = -14; y < f.h + 14; y += 3)
                for (int x = -14; x < f.w + 14; x += 2) {
                    std::vector<uint32_t> wx(setup.bins + setup.window_bins), wy(wx.size());
                    for (int j = 0; j < 11; ++j)
                        for (int i = 0; i < 11; ++i) {
                            const int sx = x + (i - 5) * setup.step, sy = y + (j - 5) * setup.step;
                            if (sx < 0 || sy < 0 || sx >= f.w || sy >= f.h) continue;
                            const uint32_t weight = static_cast<uint32_t>(orientation_window[j * 11 + i]);
                            const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(f.lx->rows[sy][sx]) * weight);
                            const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(f.ly->rows[sy][sx]) * weight);
                            if (a == 0 && b == 0) continue;
                            const int bin = atan2_degrees(b, a) >> setup.shift;
                            wx[bin] += static_cast<uint32_t>(a), wy[bin] += static_cast<uint32_t>(b);
                        }
                    int32_t best = -2;
                    const int32_t angle = keypoint_orientation(f.lx.get(), f.ly.get(), x, y, setup, params.get(), xs.data(),
                                                               ys.data(), windows.data(), &best);
                    int32_t want_best = -1;
                    uint32_t best_magnitude = 0;
                    for (int start = 0; start <= setup.bins; ++start) {
                        uint32_t sx = 0, sy = 0;
                        for (int k = start; k < start + setup.window_bins; ++k)
                            sx += wx[k % setup.bins], sy += wy[k % setup.bins];
                        auto round13 = [](uint32_t v) { return static_cast<uint32_t>(test::RoundShift(v, 13)); };
                        const uint32_t magnitude = round13(sx) * round13(sx) + round13(sy) * round13(sy);
                        ASSERT_EQ(windows[start].sx, static_cast<int32_t>(sx));
                        ASSERT_EQ(windows[start].sy, static_cast<int32_t>(sy));
                        ASSERT_EQ(windows[start].magnitude, magnitude);
                        if (magnitude > best_magnitude) best_magnitude = magnitude, want_best = start;
                    }
                    ASSERT_EQ(best, want_best) << x << "," << y;
                    const orientation_peak* peak = want_best >= 0 ? &windows[want_best] : nullptr;
                    const int32_t want = peak == nullptr || (peak->sx == 0 && peak->sy == 0) ? -1 : atan2_degrees(peak->sy, peak->sx);
                    ASSERT_EQ(angle, want) << x << "," << y << " " << orientation << " " << spacing;
                }
        }
    }
}

TEST(Orientation, KeypointTakesItsRoundedRefinedPosition) {
    Smoothed s(RidgeQ13(6, 70, 60));
    Params params = TypeSeven();
    extract_context ctx{};
    ctx.smoothed = s.image.get();
    ctx.lx = s.lx.get();
    ctx.ly = s.ly.get();
    ctx.refined_x = static_cast<int32_t*>(algo_malloc(2 * sizeof(int32_t)));
    ctx.refined_y = static_cast<int32_t*>(algo_malloc(2 * sizeof(int32_t)));
    ctx.refined_x[0] = (30 << 16) + 40000;  // 30.61 → 31
    ctx.refined_y[0] = (28 << 16) - 32768;  // 27.5 → 28 (half away from zero)
    ctx.refined_x[1] = (34 << 16) - 70000;  // 32.93 → 33
    ctx.refined_y[1] = (25 << 16) + 32767;  // 25.49 → 25
    Feature f(feature_alloc(2));
    f->count = 2;
    ASSERT_EQ(orient_and_describe(&ctx, f.get(), params.get()), ALGO_OK);
    EXPECT_EQ(ctx.refined_x, nullptr);
    ASSERT_EQ(f->count, 2);
    EXPECT_EQ(std::tie(f->keypoints[0]->x, f->keypoints[0]->y), std::make_tuple(31, 28));
    EXPECT_EQ(std::tie(f->keypoints[1]->x, f->keypoints[1]->y), std::make_tuple(33, 25));
    // The descriptor is taken at the refined position itself.
    keypoint again{};
    again.angle = f->keypoints[0]->angle;
    describe_keypoint(&again, s.triple(), (30 << 16) + 40000, (28 << 16) - 32768, params.get());
    EXPECT_EQ(DescriptorBytes(again), DescriptorBytes(*f->keypoints[0]));
}

// Three gradients around one keypoint at (30, 30), worked by hand with the
// type-7 settings (spacing 9: samples 2 pixels apart; 648: 45 bins of 8°,
// windows of 8 bins, so a gradient in bin b lies in windows b − 7 .. b):
//   P = (0, 1234) at the centre, weight 425: 90°, bin 11, windows 4 .. 11,
//       magnitude round(524450 / 8192)² = 64² = 4096;
//   B = (−836, 0) one sample right, weight 392: 180°, bin 22, windows
//       15 .. 22, magnitude round(327712 / 8192)² = 40² = 1600;
//   C = (0, −836) one sample left, weight 392: 270°, bin 33, windows
//       26 .. 33, magnitude 1600.
// The best window is 4 (the first of P's), angle 90. With one keypoint the
// record holds at most 3. Extra orientations at ratio r take windows of at
// least (4096 · r) >> 10: after window 4, windows 0 .. 8 are cleared, so P's
// windows 9 .. 11 remain and the later, 11, gives a second 90; clearing
// 7 .. 15 leaves B's 16 .. 22 and C's 26 .. 33, equal at 1600, and the later,
// 33, gives 270. r = 400 makes the threshold 1600 (taken), r = 401 makes it
// 1604 (not taken). The minimum magnitude params[13] deletes the keypoint
// when its square (32-bit) is positive and above 4096.
TEST(Orientation, ExtraOrientationsAndMinimumMagnitudeKnownAnswers) {
    Grid<int32_t> gx(64, 64), gy(64, 64);
    gy.at(30, 30) = 1234;
    gx.at(32, 30) = -836;
    gy.at(28, 30) = -836;
    const IntImage smoothed = MakeIntImage(Grid<int32_t>(64, 64, 4096));
    const IntImage lx = MakeIntImage(gx), ly = MakeIntImage(gy);
    struct Case {
        int32_t minimum, ratio;
        std::vector<int> angles;
    } const cases[] = {
        {0, 0, {90}},          {0, 400, {90, 90, 270}}, {0, 401, {90, 90}}, {64, 400, {90, 90, 270}},
        {65, 400, {}},         {-65, 0, {}},            {65536, 0, {90}},   // 65536² wraps to 0: no minimum
    };
    for (const Case& c : cases) {
        Params params = TypeSeven();
        params.get()[PARAM_MIN_ORIENTATION] = c.minimum;
        params.get()[PARAM_EXTRA_ORIENTATIONS] = c.ratio;
        extract_context ctx{};
        ctx.smoothed = smoothed.get();
        ctx.lx = lx.get();
        ctx.ly = ly.get();
        ctx.refined_x = static_cast<int32_t*>(algo_malloc(sizeof(int32_t)));
        ctx.refined_y = static_cast<int32_t*>(algo_malloc(sizeof(int32_t)));
        ctx.refined_x[0] = 30 << 16;
        ctx.refined_y[0] = 30 << 16;
        Feature f(feature_alloc(3));
        f->count = 1;
        *f->keypoints[0] = keypoint{0, 0, 777, 1, 3, 0, {}};
        ASSERT_EQ(orient_and_describe(&ctx, f.get(), params.get()), ALGO_OK);
        std::vector<int> angles;
        for (int i = 0; i < f->count; ++i) {
            const keypoint* kp = f->keypoints[i];
            angles.push_back(kp->angle);
            EXPECT_EQ(std::tie(kp->x, kp->y, kp->strength, kp->flag, kp->life), std::make_tuple(30, 30, 777u, 1, 3));
        }
        EXPECT_EQ(angles, c.angles) << "minimum " << c.minimum << " ratio " << c.ratio;
    }
}

TEST(Compaction, RemovesDeletedKeypointsInOrder) {
    Feature f(feature_alloc(5));
    f->count = 5;
    const int16_t angles[] = {10, -1, 20, -1, 30};
    for (int i = 0; i < 5; ++i) *f->keypoints[i] = keypoint{i, i, 0, 0, 0, angles[i], {}};
    compact_keypoints(f.get());
    ASSERT_EQ(f->count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->keypoints[i]->angle, 10 * (i + 1));
    EXPECT_EQ(f->keypoints[2]->x, 4);
}

// Extraction of a 70 x 57 sensor image with a parameter block.
int32_t Extract(const std::vector<uint8_t>& pixels, const int32_t* params, Feature* out, int w = 70, int h = 57) {
    row_image image = image_alloc(w, h);
    std::memcpy(image[0], pixels.data(), pixels.size());
    feature_record* raw = nullptr;
    const int32_t status = extract_feature_from_image(&image, w, h, &raw, params);
    algo_free(image);  // exactly once, whether the pipeline released it or not
    out->reset(raw);
    return status;
}

TEST(Extraction, SensorImageGivesWorkingSizeRecord) {
    Params params = TypeSeven();
    Feature f;
    ASSERT_EQ(Extract(test::RidgePattern(1), params.get(), &f), ALGO_OK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 123);
    EXPECT_EQ(f->height, 100);
    EXPECT_EQ(f->rings, 3);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(f->image, nullptr);
    EXPECT_GT(f->count, 10);
    for (int i = 0; i < f->count; ++i) {
        const keypoint* kp = f->keypoints[i];
        EXPECT_GE(kp->angle, 0);
        EXPECT_LE(kp->angle, 359);
        EXPECT_LE(kp->strength, 8191u);
        EXPECT_GT(kp->strength, 1200u);
        EXPECT_GE(kp->x, 11 - 2);
        EXPECT_LE(kp->x, 123 - 12 + 2);
        EXPECT_EQ(kp->life, 0);
    }
}

TEST(Extraction, NoStructureGivesAnEmptyRecord) {
    Params params = TypeSeven();
    Feature f;
    ASSERT_EQ(Extract(std::vector<uint8_t>(70 * 57, 200), params.get(), &f), ALGO_OK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 0);
    EXPECT_EQ(f->width, 123);
}

TEST(Extraction, ReleasingTheInputFreesItOnce) {
    Params params = TypeSeven();
    params.get()[PARAM_RELEASE_INPUT] = 1;
    row_image image = image_alloc(70, 57);
    const std::vector<uint8_t> pixels = test::RidgePattern(2);
    std::memcpy(image[0], pixels.data(), pixels.size());
    feature_record* raw = nullptr;
    ASSERT_EQ(extract_feature_from_image(&image, 70, 57, &raw, params.get()), ALGO_OK);
    Feature f(raw);
    EXPECT_EQ(image, nullptr);
    algo_free(image);  // the caller's usual release is harmless now

    // The same record, byte for byte, as without releasing.
    params.get()[PARAM_RELEASE_INPUT] = 0;
    Feature kept;
    ASSERT_EQ(Extract(pixels, params.get(), &kept), ALGO_OK);
    ASSERT_GT(kept->count, 0);
    uint8_t *a = nullptr, *b = nullptr;
    uint32_t a_size = 0, b_size = 0;
    ASSERT_EQ(feature_serialize(f.get(), &a, &a_size), ALGO_OK);
    ASSERT_EQ(feature_serialize(kept.get(), &b, &b_size), ALGO_OK);
    Buffer owned_a(a), owned_b(b);
    EXPECT_EQ(std::vector<uint8_t>(a, a + a_size), std::vector<uint8_t>(b, b + b_size));
}

TEST(Extraction, AttachedImageAndDebugSlot) {
    Params params = TypeSeven();
    params.get()[PARAM_ATTACH_IMAGE] = 1;
    int_image* debug[3] = {};
    params_set_debug_slot(params.get(), debug);
    Feature f;
    ASSERT_EQ(Extract(test::RidgePattern(3), params.get(), &f), ALGO_OK);
    ASSERT_NE(f->image, nullptr);
    for (int_image* img : debug) {
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->width, 123);
        EXPECT_EQ(img->height, 100);
    }
    // The attached image is the smoothed image as pixels.
    std::vector<uint8_t> pixels(123 * 100);
    q13_to_image(debug[0], pixels.data());
    EXPECT_EQ(0, std::memcmp(pixels.data(), f->image, pixels.size()));
    for (int_image* img : debug) int_image_free(img);
}

TEST(Extraction, EveryMethodRunsAndParametersOutsideTheDesignAreRefused) {
    const std::vector<uint8_t> pixels = test::RidgePattern(4);
    struct Variant {
        int entry, value;
    } const methods[] = {{PARAM_SMOOTHING_METHOD, 1}, {PARAM_SMOOTHING_METHOD, 3}, {PARAM_SMOOTHING_METHOD, 0},
                         {PARAM_DERIVATIVE_METHOD, 2}, {PARAM_DERIVATIVE_METHOD, 0}, {PARAM_DENOISE, 1},
                         {PARAM_DENOISE, 2},          {PARAM_MASK_TYPE, 0},        {PARAM_MASK_TYPE, 2},
                         {PARAM_ENHANCEMENT, 1},      {PARAM_ENHANCEMENT, 0},      {PARAM_DESCRIPTOR_RINGS, 1},
                         {PARAM_ORIENTATION, 641},    {PARAM_KEYPOINT_SPACING, 6}, {PARAM_WORKING_SCALE, 1024}};
    for (const Variant& v : methods) {
        Params params = TypeSeven();
        params.get()[v.entry] = v.value;
        Feature f;
        EXPECT_EQ(Extract(pixels, params.get(), &f), ALGO_OK) << v.entry << " = " << v.value;
        EXPECT_NE(f, nullptr);
    }
    const Variant refused[] = {{PARAM_KEYPOINT_SPACING, 3}, {PARAM_KEYPOINT_SPACING, 0}, {PARAM_ORIENTATION, 643},
                               {PARAM_ORIENTATION, 640},   {PARAM_ORIENTATION, 3698}, {PARAM_MASK_TYPE, 3},
                               {PARAM_DESCRIPTOR_RINGS, 4}, {PARAM_DESCRIPTOR_RINGS, 0}, {PARAM_SMOOTHING_SCALE, 9},
                               {PARAM_WORKING_SCALE, 0}};
    for (const Variant& v : refused) {
        Params params = TypeSeven();
        params.get()[v.entry] = v.value;
        Feature f;
        EXPECT_EQ(Extract(pixels, params.get(), &f), ALGO_ERR_NO_MEMORY) << v.entry << " = " << v.value;
        EXPECT_EQ(f, nullptr);
    }
    Params two_d = TypeSeven();
    two_d.get()[PARAM_SMOOTHING_METHOD] = 1;
    two_d.get()[PARAM_SMOOTHING_SCALE] = 21;  // beyond the 2-D kernels
    Feature f;
    EXPECT_EQ(Extract(pixels, two_d.get(), &f), ALGO_ERR_NO_MEMORY);
    Params kernels = TypeSeven();
    kernels.get()[PARAM_DERIVATIVE_METHOD] = 0;
    kernels.get()[PARAM_SMOOTHING_SCALE] = 54;  // derivative radius 8
    EXPECT_EQ(Extract(pixels, kernels.get(), &f), ALGO_ERR_NO_MEMORY);

    row_image image = image_alloc(70, 57);
    feature_record* raw = reinterpret_cast<feature_record*>(1);
    EXPECT_EQ(extract_feature_from_image(&image, 70, 57, &raw, nullptr), ALGO_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(raw, nullptr);
    algo_free(image);
}

TEST(Extraction, ExtraOrientationsShareTheirKeypointsPosition) {
    Params params(params_alloc_default());
    set_sensor_params(22, params.get());  // extra orientations at 1000/1024 of the best
    params.get()[PARAM_ORIENTATION] = 641;
    Feature f;
    ASSERT_EQ(Extract(test::RidgePattern(8), params.get(), &f), ALGO_OK);
    Params single(params_alloc_default());
    set_sensor_params(22, single.get());
    single.get()[PARAM_ORIENTATION] = 641;
    single.get()[PARAM_EXTRA_ORIENTATIONS] = 0;
    Feature plain;
    ASSERT_EQ(Extract(test::RidgePattern(8), single.get(), &plain), ALGO_OK);
    EXPECT_LE(f->count, f->capacity);
    std::set<std::pair<int, int>> positions;
    for (int i = 0; i < plain->count; ++i) positions.insert({plain->keypoints[i]->x, plain->keypoints[i]->y});
    for (int i = 0; i < f->count; ++i)
        EXPECT_TRUE(positions.count({f->keypoints[i]->x, f->keypoints[i]->y})) << i;
}

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[32];
    mbedtls_sha256_ret(bytes.data(), bytes.size(), digest, 0);
    return test::ToHex(digest, 32);
}

TEST(Extraction, GoldenHashOfSyntheticImpressions) {
    // The clear records of 24 synthetic impressions with the type-7 settings.
    // The same bytes come out of every build (normal, sanitized, g++, clang);
    // a change here is a change of the algorithm's output.
    Params params = TypeSeven();
    std::vector<uint8_t> all;
    int keypoints = 0;
    for (uint32_t seed = 0; seed < 24; ++seed) {
        Feature f;
        ASSERT_EQ(Extract(test::RidgePattern(seed), params.get(), &f), ALGO_OK);
        keypoints += f->count;
        uint8_t* raw = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(feature_serialize(f.get(), &raw, &size), ALGO_OK);
        Buffer owned(raw);
        all.insert(all.end(), raw, raw + size);
    }
    RecordProperty("keypoints", keypoints);
    EXPECT_EQ(Sha256Hex(all), "c489fa442353cd2109a0e4f5fb9fcfbaabc98a988413749f28d4d201368a6c65") << keypoints << " keypoints, " << all.size() << " bytes";
}

}  // namespace
