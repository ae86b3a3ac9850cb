// The image-quality classifier: its arctangent table against the formula,
// the block orientation angle, the box mean's rounding, Otsu and the
// contrast stretch on a hand-computed image, the blank and zero-divisor
// cases, the vote, the decision values of crafted feature vectors (computed
// independently, with Python's integers, at development time), one case per
// refine rule at its boundary, and whole captures.
#include "algorithm/quality_classifier.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "algorithm/algo_adapter.h"
#include "algorithm/algo_memory.h"
#include "algorithm/n5api_state.h"
#include "sim/fingers/synthetic_finger.h"

namespace {

using Features = std::array<int32_t, QUALITY_FEATURES>;

// Lets a Context release its svm_context through svm_context_free, so every case frees its context
// even when an expectation fails part way.
struct ContextDeleter {
    void operator()(svm_context* c) const { svm_context_free(c); }
};
using Context = std::unique_ptr<svm_context, ContextDeleter>;

// Builds a context loaded with the weights and biases that quality_tables_for returns for 7, then
// copies the crafted features and one shift per feature into it, so the vote and the refine rules
// run on exactly the given vector.
Context ContextOf(const Features& f) {
    Context c(svm_context_create(QUALITY_FEATURES, QUALITY_CLASSES));
    // Feature 3 is the only one with a negative shift; the loop over the vote later checks that
    // this feature still holds its raw value afterwards.
    const int32_t shifts[QUALITY_FEATURES] = {2, 3, 3, -5, 3, 2, 8, 2};
    quality_tables_for(7, &c->weights, &c->biases);
    for (int k = 0; k < QUALITY_FEATURES; ++k) {
        c->features[k] = f[k];
        c->shifts[k] = shifts[k];
    }
    return c;
}

// Images from quality_alloc_2d are row-pointer arrays and are released with algo_free through this
// deleter.
struct RowImageDeleter {
    void operator()(uint8_t** p) const { algo_free(p); }
};
using Image = std::unique_ptr<uint8_t*, RowImageDeleter>;

// Writing w × h bytes from row 0 relies on the rows of a quality_alloc_2d image lying in one
// contiguous block.
Image Filled(int w, int h, uint8_t v) {
    Image image(quality_alloc_2d(w, h));
    for (int i = 0; i < w * h; ++i) image.get()[0][i] = v;
    return image;
}

// Entry i must equal round(atan(i / 128) · 960 / π), so the table holds angles in units of π/960
// radians; for example, i = 128 gives atan(1) = π/4, which maps to 240.
TEST(QualityTables, ArctangentTableFollowsItsFormula) {
    const double pi = std::acos(-1.0);
    for (int i = 0; i < QUALITY_ATAN_TABLE_SIZE; ++i)
        EXPECT_EQ(quality_atan_table[i], std::lround(std::atan(i / 128.0) * 960.0 / pi)) << i;
}

TEST(QualityBlocks, OrientationAngleInHalfDegreeSteps) {
    // Each row holds two inputs and the expected angle; (0, 0) and (0, −1) both give 30, and the
    // large x of (100, 3) shows the result settling near 60.
    const int cases[][3] = {{0, 0, 30},  {0, 1, 90},  {0, -1, 30}, {7, 0, 60},   {-7, 0, 0},
                            {5, 5, 75},  {5, -5, 45}, {-5, 5, 105}, {-5, -5, 15}, {100, 3, 61}};
    for (const auto& c : cases) EXPECT_EQ(quality_orientation_angle(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
}

// A full 3 × 3 window of 255s sums to 2295, and the shifts give 286 − 35 + 2 = 253. That is two
// below the true mean, because 1/8 − 1/64 + 1/1024 is slightly less than 1/9.
TEST(QualityBlocks, BoxMeanOfAFullWindowDividesByShifts) {
    Image image = Filled(5, 4, 255);
    ASSERT_EQ(quality_box_mean_3x3(5, 4, image.get()), 0);
    EXPECT_EQ(image.get()[1][1], 253);   // (2295 >> 3) - (2295 >> 6) + (2295 >> 10)
    EXPECT_EQ(image.get()[0][0], 255);   // a corner: 4 pixels, divided by 4
    EXPECT_EQ(image.get()[0][2], 255);   // an edge: 6 pixels
}

// The one-block cases show that a block counts as coherent only when its coherence is strictly
// above the threshold. Coherence 80 against 80 marks the block bad and returns a count of 1, while
// 81 leaves it alone and returns 0.
TEST(QualityBlocks, VoteMarksBlocksWithMostlyIncoherentNeighbours) {
    Image orientation = Filled(1, 1, 10);
    Image coherence = Filled(1, 1, 80);
    EXPECT_EQ(quality_vote_blocks(1, 1, orientation.get(), coherence.get(), 80), 1);
    EXPECT_EQ(orientation.get()[0][0], ORIENTATION_BAD_BLOCK);
    coherence.get()[0][0] = 81;
    orientation.get()[0][0] = 10;
    EXPECT_EQ(quality_vote_blocks(1, 1, orientation.get(), coherence.get(), 80), 0);
    // 3 × 2 grid: the corner block sees 4 blocks and needs 3 coherent ones.
    Image o6 = Filled(3, 2, 10);
    Image c6 = Filled(3, 2, 0);
    // Only two of the four blocks the corner sees are coherent here, one short of the three it
    // needs, so the call marks all six blocks bad.
    c6.get()[0][0] = c6.get()[0][1] = 200;
    EXPECT_EQ(quality_vote_blocks(3, 2, o6.get(), c6.get(), 80), 6);
    // A third coherent block lets the corner pass. The orientations are refilled first because the
    // previous vote overwrote them with ORIENTATION_BAD_BLOCK.
    c6.get()[1][0] = 200;
    o6 = Filled(3, 2, 10);
    EXPECT_EQ(quality_vote_blocks(3, 2, o6.get(), c6.get(), 80), 4);
    EXPECT_NE(o6.get()[0][0], ORIENTATION_BAD_BLOCK);
}

TEST(QualityBlocks, AmplitudeLeavesOutFullyCoherentBlocksAndGuardsItsDivisor) {
    Image range = Filled(32, 16, 2);
    // The 2 × 1 map holds one entry per 16 × 16 block of the 32 × 16 range image. An entry of 255
    // leaves that block out, and with every block left out the function returns 0 rather than
    // dividing by a zero count.
    Image map = Filled(2, 1, 255);
    EXPECT_EQ(block_amplitude(range.get(), 32, 16, map.get()), 0);
    map.get()[0][1] = 100;
    EXPECT_EQ(block_amplitude(range.get(), 32, 16, map.get()), 512);
}

// A ten-bin window starting at 117 runs past the last index and wraps to bin 5, collecting 3 + 4 +
// 6 = 13. That beats the lone bin 60, which only wins when the window is a single bin wide.
TEST(QualityBlocks, PeakWindowWrapsAroundTheCircle) {
    uint32_t histogram[ORIENTATION_STEPS] = {};
    histogram[117] = 3;
    histogram[119] = 4;
    histogram[5] = 6;
    histogram[60] = 12;
    EXPECT_EQ(orientation_peak_window(histogram, 10), 13u);
    EXPECT_EQ(orientation_peak_window(histogram, 1), 12u);
}

// 40 × 30, 90 × 20, 180 × 40 and 250 × 10 (left out of Otsu): threshold 90,
// class means 60 and 180; 90 moves to 107 with slopes 19 and 20 sixteenths.
TEST(QualityContrast, OtsuAndTheStretchOnAHandComputedImage) {
    // Builds a 10 × 10 image: 30 pixels of 40, 20 of 90, 40 of 180, then 10 of 250. The lower
    // class mean is (30·40 + 20·90) / 50 = 60.
    std::vector<uint8_t> pixels;
    for (const auto& [value, count] : {std::pair<int, int>{40, 30}, {90, 20}, {180, 40}, {250, 10}})
        pixels.insert(pixels.end(), count, static_cast<uint8_t>(value));
    uint8_t upper = 0, lower = 0;
    EXPECT_EQ(quality_otsu_means(pixels.data(), 10, 10, &upper, &lower, 1), 90);
    EXPECT_EQ(upper, 180);
    EXPECT_EQ(lower, 60);
    // Tracing the slopes from the threshold: 40 maps to 107 − 50·19/16 ≈ 47.6, stored as 48. 180
    // maps to 107 + 90·20/16 = 219.5, stored as 219. 250 would map to 307 and is clipped to 255.
    EXPECT_EQ(quality_contrast_stretch(pixels.data(), 10, 10, 150, 70, 1), 1);
    EXPECT_EQ(pixels[0], 48);
    EXPECT_EQ(pixels[30], 107);
    EXPECT_EQ(pixels[50], 219);
    EXPECT_EQ(pixels[90], 255);
    // Two grey levels: the threshold is the lower class's mean; refused.
    std::vector<uint8_t> two(100, 50);
    std::fill(two.begin() + 50, two.end(), 200);
    EXPECT_EQ(quality_contrast_stretch(two.data(), 10, 10, 150, 70, 1), 0);
    EXPECT_EQ(two[0], 50);
    EXPECT_EQ(quality_contrast_stretch(pixels.data(), 10, 10, 150, 106, 1), 0);   // range + low above 255
}

TEST(QualityContrast, BlankOrFlatImagesHaveNoContrastSplit) {
    // The sentinels 77 and 78 prove that a no-contrast result leaves both outputs unwritten.
    uint32_t amp = 77, score = 78;
    std::vector<uint8_t> blank(128 * 104, 245);
    EXPECT_EQ(quality_classify_image(blank.data(), 128, 104, &amp, &score, nullptr, nullptr), QUALITY_ERR_NO_CONTRAST);
    EXPECT_EQ(amp, 77u);
    EXPECT_EQ(score, 78u);
    // The library is reset before the count_image_type_identifier checks. A null image and a zero
    // width are both rejected as QUALITY_ERR_WORK_IMAGE, ahead of any contrast test.
    n5api_library_reset();
    EXPECT_EQ(count_image_type_identifier(blank.data(), 70, 57, &amp, &score, 7), QUALITY_ERR_NO_CONTRAST);
    EXPECT_EQ(count_image_type_identifier(nullptr, 70, 57, &amp, &score, 7), QUALITY_ERR_WORK_IMAGE);
    EXPECT_EQ(count_image_type_identifier(blank.data(), 0, 57, &amp, &score, 7), QUALITY_ERR_WORK_IMAGE);
}

TEST(QualityFeatures, BrightImagesCountEveryBlockBad) {
    // A single 0 pixel keeps the image from being perfectly flat, yet every block is still counted
    // bad.
    std::vector<uint8_t> bright(128 * 104, 250);
    bright[0] = 0;
    // Each output starts at 9, so reading 0 afterwards proves the function wrote every one of
    // them.
    int32_t f[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(quality_block_features(bright.data(), 128, 104, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]), 0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f[k], 0) << k;
}

TEST(QualityFeatures, UniformGreyHasNoCoherentBlock) {
    std::vector<uint8_t> grey(128 * 104, 120);
    // The sentinel 9 shows that f4 is actively set to −1, not left alone, when no block is
    // coherent.
    int32_t f1 = 9, f2 = 9, f3 = 9, f4 = 9, f5 = 9, f6 = 9;
    EXPECT_EQ(quality_block_features(grey.data(), 128, 104, &f1, &f2, &f3, &f4, &f5, &f6), 0);
    EXPECT_EQ(f4, -1);
    EXPECT_EQ(f5, 0);
    EXPECT_EQ(f6, 0);
    EXPECT_EQ(f3, 0);
}

// ---- The vote ------------------------------------------------------------------

TEST(QualitySvm, DecisionValuesOfCraftedFeatureVectors) {
    // Each case holds one feature vector, its fifteen expected pairwise decision values, the voted
    // class and the class after refinement. The last case shows refinement moving a vote of 2 to
    // 4.
    struct Case {
        Features f;
        std::array<int32_t, QUALITY_PAIRS> decisions;
        int32_t voted;
        int32_t refined;
    };
    const Case cases[] = {
        {{256, 10, 5, 12000, 80, 150, 2, 100},
         {7666080, -2694935, -873727, -1565675, 2721522, -13178983, -1125377, -2419502, -4153689, -655298, -676147,
          8143050, -1457127, 1047299, 19170694},
         4, 4},
        {{0, 0, 0, 0, -1, 0, 0, 254},
         {-3881444, 10621574, 4608911, 8414627, 8240281, 7779258, 1171279, 1292387, 1526776, 10192781, 15699387,
          13556679, -10859767, -1335396, 1139847},
         1, 1},
        {{128, 50, 30, 8000, 40, 100, 1, 180},
         {11910396, -8786760, 3282219, 3474463, 1442295, -11900100, 28415, -579075, -1465094, 8619499, 8969007,
          8284337, -10001511, -996362, 938169},
         2, 2},
        {{200, 0, 60, 20000, 90, 190, 4, 200},
         {4895912, -17612621, 307029, -645167, -3688816, -13013485, -1471497, -2374180, -4579127, 4328572, 2777273,
          5047132, -6038447, -475299, 737168},
         2, 4},
    };
    // A fresh context per case keeps decision values from one vector out of the next.
    for (const Case& c : cases) {
        Context context = ContextOf(c.f);
        const int32_t voted = svm_classify(context.get());
        EXPECT_EQ(voted, c.voted);
        for (int k = 0; k < QUALITY_PAIRS; ++k) EXPECT_EQ(context->decision_values[k], c.decisions[k]) << k;
        EXPECT_EQ(refine_quality_class(voted, context.get()), c.refined);
        EXPECT_EQ(context->features[3], c.f[3]);   // the vote shifts a copy
    }
}

// With weight 1 and feature 5, a bias of 5 gives a decision of 0. Under the cycle biases, pair
// (0,1) gives +5 for class 0, pair (0,2) gives −5 for class 2 and pair (1,2) gives +5 for class 1.
// Each class gets one vote, and the tie goes to class 0.
TEST(QualitySvm, TiesGoToTheLowerClassAndZeroVotesForTheSecond) {
    // Three classes, one feature: pairs (0,1), (0,2), (1,2).
    Context c(svm_context_create(1, 3));
    const int32_t weights[3] = {1, 1, 1};
    c->weights = weights;
    c->features[0] = 5;
    c->shifts[0] = 0;
    const int32_t cycle[3] = {0, 10, 0};      // 0 beats 1, 2 beats 0, 1 beats 2: one vote each
    c->biases = cycle;
    EXPECT_EQ(svm_classify(c.get()), 0);
    // With all decisions at 0, pair (0,1) votes for 1 and both other pairs vote for 2, so class 2
    // wins with two votes.
    const int32_t zero[3] = {5, 5, 5};        // every decision 0: the second class of each pair
    c->biases = zero;
    EXPECT_EQ(svm_classify(c.get()), 2);
    EXPECT_EQ(c->decision_values[0], 0);
}

// Each rule at its boundary: the first vector fires it, the second moves one
// condition one step past its bound.
TEST(QualityRefine, EachRuleAtItsBoundary) {
    // Each row gives a starting class, a vector that fires one rule with its resulting class, and
    // a vector one step short that leaves the class unchanged.
    struct Case {
        int32_t from;
        Features fires;
        int32_t becomes;
        Features misses;
        int32_t stays;
    };
    const Case cases[] = {
        {0, {224, 0, 0, 15901, 0, 136, 2, 255}, 3, {223, 0, 0, 15901, 0, 136, 2, 255}, 0},
        {0, {201, 0, 0, 11801, 0, 172, 2, 255}, 3, {200, 0, 0, 11801, 0, 172, 2, 255}, 0},
        {0, {256, 0, 0, 12001, 0, 0, 0, 209}, 3, {256, 0, 0, 12001, 0, 0, 0, 210}, 0},   // mix 17, 16
        {0, {221, 21, 0, 9001, 0, 120, 0, 119}, 3, {220, 21, 0, 9001, 0, 120, 0, 119}, 0},
        {0, {251, 0, 51, 11501, 37, 151, 0, 255}, 3, {250, 0, 51, 11501, 37, 151, 0, 255}, 0},
        {0, {205, 0, 15, 11501, 81, 154, 0, 255}, 4, {204, 0, 15, 11501, 81, 154, 0, 255}, 0},
        {0, {126, 0, 28, 10301, 36, 0, 2, 255}, 4, {125, 0, 28, 10301, 36, 0, 2, 255}, 0},
        {0, {0, 0, 0, 9001, 100, 120, 0, 159}, 4, {0, 0, 0, 9000, 100, 120, 0, 159}, 0},
        {0, {171, 0, 26, 8201, 0, 130, 2, 255}, 4, {170, 0, 26, 8201, 0, 130, 2, 255}, 0},
        {0, {101, 0, 51, 7001, 0, 136, 2, 255}, 5, {100, 0, 51, 7001, 0, 136, 2, 255}, 0},
        {0, {139, 11, 0, 12000, 0, 0, 0, 129}, 2, {140, 11, 0, 12000, 0, 0, 0, 129}, 0},   // mix 28
        {2, {233, 50, 0, 8301, 0, 139, 3, 255}, 3, {232, 50, 0, 8301, 0, 139, 3, 255}, 2},
        {2, {221, 0, 0, 15001, 0, 151, 2, 255}, 3, {220, 0, 0, 15001, 0, 151, 2, 255}, 2},
        {2, {117, 0, 28, 6901, 0, 108, 2, 144}, 4, {116, 0, 28, 6901, 0, 108, 2, 144}, 2},   // qa 162, 161
        {2, {173, 0, 30, 10001, 0, 0, 0, 155}, 4, {172, 0, 30, 10001, 0, 0, 0, 155}, 2},
        {2, {149, 0, 55, 9101, 0, 126, 0, 209}, 4, {148, 0, 55, 9101, 0, 126, 0, 209}, 2},
        {2, {181, 0, 16, 13001, 0, 201, 2, 255}, 4, {180, 0, 16, 13001, 0, 201, 2, 255}, 2},
        {2, {201, 0, 17, 0, 0, 170, 2, 255}, 4, {200, 0, 17, 0, 0, 170, 2, 255}, 2},
        {2, {160, 0, 30, 0, 0, 151, 2, 255}, 4, {159, 0, 30, 0, 0, 151, 2, 255}, 2},
        {2, {0, 0, 0, 0, 0, 0, 0, 254}, 1, {1, 0, 0, 0, 0, 0, 0, 254}, 2},
        {4, {241, 0, 14, 15001, 0, 0, 0, 255}, 3, {240, 0, 14, 15001, 0, 0, 0, 255}, 4},
        {4, {250, 0, 15, 15001, 0, 0, 4, 255}, 3, {249, 0, 15, 15001, 0, 0, 4, 255}, 4},
    };
    // The row index in the failure message names the rule that broke.
    int row = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(refine_quality_class(c.from, ContextOf(c.fires).get()), c.becomes) << "rule " << row;
        EXPECT_EQ(refine_quality_class(c.from, ContextOf(c.misses).get()), c.stays) << "rule " << row;
        ++row;
    }
    // The rules start from the voted class, and a later rule outranks an
    // earlier one: mix 28 with f3 above 12000 fires a rule to 3 and the last
    // rule to 2.
    EXPECT_EQ(refine_quality_class(0, ContextOf({139, 0, 0, 13312, 0, 0, 0, 129}).get()), 2);
    // Classes 1, 3, 5 and −1 pass through even with extreme features; every rule in the table
    // starts from 0, 2 or 4.
    for (const int32_t unchanged : {1, 3, 5, -1})
        EXPECT_EQ(refine_quality_class(unchanged, ContextOf({256, 60, 0, 20000, 100, 200, 4, 254}).get()), unchanged);
}

// ---- Whole captures --------------------------------------------------------------

TEST(QualityCapture, SyntheticImpressionsAreClassifiedAtTheSensorsSize) {
    // Resets the library, then initialises it with 64 zero bytes for 7 before classifying at 70 ×
    // 57.
    n5api_library_reset();
    uint8_t blank[64] = {};
    algo_initialization_by_sensor(blank, 64, 7);
    int accepted = 0;
    // Four master fingers times five touches gives the twenty impressions counted in the message
    // below.
    for (uint64_t finger = 1; finger <= 4; ++finger) {
        const sim::fingers::MasterFinger master = sim::fingers::MakeMasterFinger(finger);
        for (uint32_t touch = 0; touch < 5; ++touch) {
            const sim::GrayImage image = sim::fingers::MakeImpression(master, touch);
            uint32_t amp = 0, score = 0;
            const int32_t c = count_image_type_identifier(image.pixels.data(), 70, 57, &amp, &score, 7);
            EXPECT_GE(c, 0);
            EXPECT_LE(c, 5);
            EXPECT_LE(score, 256u);
            if (c == QUALITY_CLASS_ACCEPTED) ++accepted;
            // The same answer again: nothing carried between checks.
            uint32_t amp2 = 0, score2 = 0;
            // A second call on the same pixels must repeat the class and the amplitude, which
            // catches state kept between calls.
            EXPECT_EQ(count_image_type_identifier(image.pixels.data(), 70, 57, &amp2, &score2, 7), c);
            EXPECT_EQ(amp2, amp);
        }
    }
    // The accepted count is only printed, not asserted, so any share of accepted impressions
    // passes.
    std::printf("class 3 for %d of 20 synthetic impressions\n", accepted);
    // Resets the library again so later tests do not inherit the sensor initialisation.
    n5api_library_reset();
}

}  // namespace
