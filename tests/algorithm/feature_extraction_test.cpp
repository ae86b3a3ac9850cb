// Feature extraction: the detector's rules on crafted responses, sub-pixel
// refinement, orientation and descriptors (with the exact quarter-turn
// test), the pipeline's options and ownership, and a golden hash of the
// records of a fixed set of synthetic impressions.
#include "algorithm/feature_extraction.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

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
    ASSERT_TRUE(subpixel_offset(response.get(), 20, 15, &ox, &oy));
    // Q16 offsets (0.25, 0.5) up to the precision of D >> 16.
    EXPECT_NEAR(ox, 16384, 32);
    EXPECT_NEAR(oy, 32768, 32);
    ASSERT_TRUE(subpixel_offset(response.get(), 20, 16, &ox, &oy));
    EXPECT_NEAR(oy, -32768, 32);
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
    EXPECT_NEAR(ctx.refined_x[1], (20 << 16) + 16384, 32);
    EXPECT_NEAR(ctx.refined_y[1], (16 << 16) - 32768, 32);
    algo_free(ctx.refined_x);
    algo_free(ctx.refined_y);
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

    // The same record as without releasing.
    params.get()[PARAM_RELEASE_INPUT] = 0;
    Feature kept;
    ASSERT_EQ(Extract(pixels, params.get(), &kept), ALGO_OK);
    uint32_t a = 0, b = 0;
    feature_serialize(f.get(), nullptr, &a);
    feature_serialize(kept.get(), nullptr, &b);
    EXPECT_EQ(a, b);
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
