// The matcher: self-matches in both modes, recovery of a known rotation and
// shift, the ratio test and the secondary list with its join filter, the
// neighbour penalties and the low-pair floor, the rotation and translation
// votes against a naive reference and hand-computed cases, the transforms,
// nearest keypoints, coverage, repeat scores and the pairs found in a
// probe's own image (life levels, the keypoints near a pair).
#include "algorithm/matching.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "algorithm/algo_errors.h"
#include "algorithm/feature_extraction.h"
#include "algorithm/feature_record.h"
#include "tests/algorithm/match_test_util.h"
#include "tests/algorithm/ridge_pattern.h"

namespace {

using test::ClusteredFeature;
using test::Feature;
using test::GridFeature;
using test::MatchResultHolder;
using test::Params;
using test::SensorParams;
using test::TemplateOf;
using test::TurnedCopy;

// ---- Pairing and scoring ---------------------------------------------------

TEST(MatchFeatures, SelfMatchPairsEveryKeypointAtDistanceZeroInBothModes) {
    Params params = SensorParams();
    const int n = 30;
    for (int coarse = 0; coarse <= 1; ++coarse) {
        Feature a = GridFeature(n, 1);
        Feature b(feature_clone(a.get()));
        MatchResultHolder m;
        const int32_t score = match_features(a.get(), b.get(), params.get(), &m.r, coarse, nullptr, nullptr);
        // Coarse mode skips indices 0, 4, 8, ... in pairing; the neighbour
        // check pairs them with their twins.
        EXPECT_EQ(m.r.count, n) << coarse;
        EXPECT_EQ(score, 128 * n) << coarse;
        EXPECT_EQ(m.r.rotation, 0);
        EXPECT_EQ(m.r.dx, 0);
        EXPECT_EQ(m.r.dy, 0);
        for (int p = 0; p < m.r.count; ++p) {
            EXPECT_EQ(m.r.distances[p], 0u);
            EXPECT_EQ(keypoint_index(a.get(), m.r.reference[p]), keypoint_index(b.get(), m.r.probe[p]));
        }
    }
}

TEST(MatchFeatures, CoarseModeOffersOnlyReferencesNotAtMultiplesOfFour) {
    Params params = SensorParams();
    Feature a = GridFeature(5, 2);
    Feature b(feature_clone(a.get()));
    MatchResultHolder m;
    // Three pairs stay below the five minimum pairs: no neighbour check.
    EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, 1, nullptr, nullptr), 3 * 128);
    ASSERT_EQ(m.r.count, 3);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(keypoint_index(a.get(), m.r.reference[p]), p + 1);
}

TEST(MatchFeatures, FewerPairsThanTheMinimumScoreWithoutTouchingRepeatFlags) {
    Params params = SensorParams();
    Feature a = GridFeature(4, 3);
    Feature b(feature_clone(a.get()));
    test::FlipBits(b->keypoints[2], 10);
    std::vector<uint8_t> flags(4, 0);
    MatchResultHolder m;
    EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, 0, flags.data(), nullptr), 3 * 128 + 118);
    EXPECT_EQ(m.r.count, 4);
    EXPECT_EQ(flags, std::vector<uint8_t>(4, 0));
}

TEST(MatchFeatures, TiedDescriptorsFailTheRatioTestAndReachOnlyTheSecondaryList) {
    for (int secondary = 0; secondary <= 1; ++secondary) {
        Params params = SensorParams();
        params.get()[PARAM_SECONDARY_PAIRS] = secondary;
        params.get()[PARAM_MIN_PAIRS] = 9;  // no neighbour check to pair a[0] anyway
        Feature a = GridFeature(8, 4);
        Feature b(feature_alloc(9));
        ASSERT_EQ(feature_copy_into(b.get(), a.get()), ALGO_OK);
        // A second probe keypoint with the first one's descriptor, far away.
        *b->keypoints[8] = *b->keypoints[0];
        b->keypoints[8]->x = 110;
        b->keypoints[8]->y = 90;
        b->count = 9;
        MatchResultHolder m;
        EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, 0, nullptr, nullptr), (secondary ? 8 : 7) * 128);
        EXPECT_EQ(m.r.count, secondary ? 8 : 7) << secondary;
        EXPECT_EQ(match_list_find_reference(&m.r, a->keypoints[0]) >= 0, secondary == 1);
    }
}

// Five twins pair (640 points, enough pairs for the neighbour check); the
// sixth reference keypoint k has no twin, only a probe keypoint q beside it
// whose descriptor lies `bits` away, and the base falls by q's penalty.
TEST(MatchFeatures, NeighbourCheckPenalties) {
    struct Case {
        int bits;
        bool other_flag;
        int turn;            // q's angle minus k's
        int k_life, q_life;
        int dx, dy;          // q's place from k's
        int base;
    };
    const Case cases[] = {
        {401, true, 0, 0, 0, 1, 1, -2},       // other polarity: 2, whatever the distance
        {256, false, 0, 0, 0, 1, 1, 0},       // not above 256
        {257, false, 0, 0, 0, 1, 1, -128},    // 257 / 2
        {301, false, 7, 0, 0, 3, 0, -150},    // on the radius, at the angle tolerance
        {301, false, 8, 0, 0, 1, 1, 0},       // beyond the angle tolerance
        {301, false, 0, 0, 0, 3, 1, 0},       // squared distance 10: no neighbour
        {303, false, 0, -5, 0, 1, 1, -75},    // k's life 0xFB: 303 / 4
        {303, false, 0, 0, -5, 1, 1, -151},   // q's life is not read: 303 / 2
    };
    Params params = SensorParams();
    for (const Case& c : cases) {
        Feature a = GridFeature(6, 6, 12, 6, 20);
        a->keypoints[5]->life = static_cast<int8_t>(c.k_life);
        Feature b(feature_clone(a.get()));
        keypoint* q = b->keypoints[5];
        q->x += c.dx;
        q->y += c.dy;
        q->flag = static_cast<uint8_t>(q->flag ^ (c.other_flag ? 1 : 0));
        q->angle = static_cast<int16_t>((q->angle + c.turn) % 360);
        q->life = static_cast<int8_t>(c.q_life);
        test::FlipBits(q, c.bits);
        MatchResultHolder m;
        EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, 0, nullptr, nullptr), 5 * 128 + c.base)
            << c.bits << " " << c.k_life;
        EXPECT_EQ(m.r.count, 5);
    }
}

// With params[37] = f above 0, a pair worth s < 2f points scores f + s / 2
// (truncating). Four twins, three of them with descriptors `bits` apart;
// coarse mode never offers index 0 and scores (32 - d) x 4.
TEST(MatchFeatures, LowPairFloorRaisesWeakPairs) {
    struct Case {
        int coarse;
        int floor;
        std::array<int, 3> bits;
        int score;
    };
    const Case cases[] = {
        {0, 0, {0, 100, 115}, 128 + 128 + 28 + 13},
        {0, 32, {0, 100, 115}, 128 + 128 + (32 + 14) + (32 + 6)},
        {0, 32, {64, 70, 0}, 128 + 64 + (32 + 29) + 128},   // 64 is not below 64
        {0, 12, {100, 110, 0}, 128 + 28 + (12 + 9) + 128},   // 18 < 24: 12 + 9
        {1, 0, {0, 20, 27}, 128 + 48 + 20},
        {1, 32, {0, 20, 27}, 128 + (32 + 24) + (32 + 10)},
    };
    for (const Case& c : cases) {
        Params params = SensorParams();
        params.get()[PARAM_LOW_PAIR_FLOOR] = c.floor;
        Feature a = GridFeature(4, 7, 12, 4, 20);
        Feature b(feature_clone(a.get()));
        for (int i = 0; i < 3; ++i) test::FlipBits(b->keypoints[i + 1], c.bits[i]);
        MatchResultHolder m;
        EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, c.coarse, nullptr, nullptr), c.score)
            << c.coarse << " " << c.floor;
        EXPECT_EQ(m.r.count, c.coarse ? 3 : 4);
    }
}

// A reference keypoint whose best probe keypoint ties with another (same
// descriptor) reaches only the secondary list; it joins the pairs when, in
// the aligned probe, it lies within params[20] = 8 pixels on each axis and
// params[19] = 7 degrees of its reference. The probe is shifted by (5, -3)
// before alignment, so the offsets below are the aligned ones.
TEST(MatchFeatures, SecondaryPairsJoinWithinTheTolerancesOfTheAlignedProbe) {
    struct Case {
        int ox, oy, turn;
        bool joins;
    };
    const Case cases[] = {
        {8, 0, 0, true},       // 13 pixels off before alignment
        {-9, 0, 0, false},     // 4 pixels off before alignment
        {0, -8, 0, true},
        {0, 9, 0, false},
        {-8, 8, 7, true},
        {0, 0, 8, false},
        {0, 0, 353, true},     // 356 against 3: 7 degrees round the circle
        {0, 0, 352, false},
    };
    Params params = SensorParams();
    params.get()[PARAM_SECONDARY_PAIRS] = 1;
    params.get()[PARAM_MIN_PAIRS] = 9;  // no neighbour check
    for (const Case& c : cases) {
        Feature a = GridFeature(7, 8, 14, 7, 30);
        a->keypoints[6]->angle = 3;
        Feature b(feature_alloc(8));
        ASSERT_EQ(feature_copy_into(b.get(), a.get()), ALGO_OK);
        for (int i = 0; i < 7; ++i) {
            b->keypoints[i]->x += 5;
            b->keypoints[i]->y -= 3;
        }
        keypoint* s = b->keypoints[6];
        s->x += c.ox;
        s->y += c.oy;
        s->angle = static_cast<int16_t>((s->angle + c.turn) % 360);
        *b->keypoints[7] = *s;  // the tie, far away
        b->keypoints[7]->x = 60;
        b->keypoints[7]->y = 90;
        b->count = 8;
        MatchResultHolder m;
        const int pairs = c.joins ? 7 : 6;
        EXPECT_EQ(match_features(a.get(), b.get(), params.get(), &m.r, 0, nullptr, nullptr), pairs * 128)
            << c.ox << " " << c.oy << " " << c.turn;
        EXPECT_EQ(m.r.dx, 5);
        EXPECT_EQ(m.r.dy, -3);
        ASSERT_EQ(m.r.count, pairs);
        if (c.joins) {
            EXPECT_EQ(m.r.probe[6], s);
        }
    }
}

TEST(MatchFeatures, EmptyFeaturesScoreZeroWithNoPairs) {
    Params params = SensorParams();
    Feature a = GridFeature(10, 5);
    Feature empty(feature_alloc(0));
    MatchResultHolder m;
    m.r.count = 7;
    EXPECT_EQ(match_features(a.get(), empty.get(), params.get(), &m.r, 0, nullptr, nullptr), 0);
    EXPECT_EQ(m.r.count, 0);
}

// A copy turned by theta and moved by (sx, sy) is paired keypoint for
// keypoint, the rotation comes out as theta, and the voted shift brings every
// probe keypoint onto its reference (within the rounding of the Q10 turn).
TEST(MatchFeatures, RecoversRotationAndShift) {
    struct Case {
        int theta;
        double sx, sy;
    };
    const Case cases[] = {{0, 6, -4}, {7, -3, 5}, {90, 4, 2}, {180, -7, -6}, {270, 0, 9}, {345, 5, 5}, {359, -5, 3}};
    Params params = SensorParams();
    const double pi = std::acos(-1.0);
    for (const Case& c : cases) {
        Feature a = GridFeature(40, 10 + c.theta, 8, 8, 30);
        Feature b = TurnedCopy(a.get(), c.theta, c.sx, c.sy);
        Feature probe(feature_clone(b.get()));
        MatchResultHolder m;
        const int32_t score = match_features(a.get(), probe.get(), params.get(), &m.r, 0, nullptr, nullptr);
        EXPECT_EQ(m.r.rotation, c.theta) << c.theta;
        ASSERT_EQ(m.r.count, 40) << c.theta;
        EXPECT_EQ(score, 40 * 128) << c.theta;
        for (int p = 0; p < m.r.count; ++p) {
            EXPECT_NEAR(m.r.probe[p]->x, m.r.reference[p]->x, 2) << c.theta;
            EXPECT_NEAR(m.r.probe[p]->y, m.r.reference[p]->y, 2) << c.theta;
            EXPECT_EQ(m.r.probe[p]->angle, m.r.reference[p]->angle) << c.theta;
        }
        // The shift the vote subtracts: the move turned back, plus the offset
        // of the turn into the rotated image's box.
        const double co = std::cos(c.theta * pi / 180.0);
        const double si = std::sin(c.theta * pi / 180.0);
        const double w = a->width;
        const double h = a->height;
        const double dx = co * c.sx + si * c.sy + (std::fabs(si) * h + (std::fabs(co) - 1) * w) / 2;
        const double dy = -si * c.sx + co * c.sy + (std::fabs(si) * w + (std::fabs(co) - 1) * h) / 2;
        EXPECT_NEAR(m.r.dx, dx, 1.5) << c.theta;
        EXPECT_NEAR(m.r.dy, dy, 1.5) << c.theta;
    }
}

// ---- The votes -----------------------------------------------------------------

// Pairs with given angles (a, b) and distances, keypoints owned here.
struct PairList {
    std::vector<keypoint> a, b;
    match_result list{};
    PairList(const std::vector<std::array<int, 3>>& pairs) : a(pairs.size()), b(pairs.size()) {
        match_result_init(&list, static_cast<int32_t>(pairs.size()));
        for (size_t i = 0; i < pairs.size(); ++i) {
            a[i] = keypoint{};
            b[i] = keypoint{};
            a[i].angle = static_cast<int16_t>(pairs[i][0]);
            b[i].angle = static_cast<int16_t>(pairs[i][1]);
            match_list_append(&list, &a[i], &b[i], static_cast<uint32_t>(pairs[i][2]));
        }
    }
    ~PairList() { match_result_release(&list); }
};

// The rotation vote written out plainly: a window of w angles slides over
// the angles -w/2 .. 359 + w/2 (angles outside 0 .. 359 read their turn
// around the circle, except the last of an odd window), the first window of
// strictly the largest weight wins, and its weighted mean is rounded half up.
int NaiveRotationVote(const std::vector<std::array<int, 3>>& pairs, int w) {
    const int half = w / 2;
    std::vector<long> weight(360, 0);
    for (const auto& p : pairs) weight[((p[1] - p[0]) % 360 + 360) % 360] += (128 - p[2]) / 16 + 1;
    auto at = [&](int angle) -> long {
        if (angle >= 360 + half) return 0;
        return weight[(angle % 360 + 360) % 360];
    };
    long best_s = 0, best_t = 0;
    for (int end = -half; end <= 359 + w - half; ++end) {
        long s = 0, t = 0;
        for (int angle = std::max(-half, end - w + 1); angle <= end; ++angle) {
            s += at(angle);
            t += at(angle) * angle;
        }
        if (s > best_s) {
            best_s = s;
            best_t = t;
        }
    }
    if (best_s == 0) return 0;
    const double mean = std::floor((best_s / 2 + best_t) / static_cast<double>(best_s));
    return ((static_cast<int>(mean) % 360) + 360) % 360;
}

TEST(Votes, RotationHandCases) {
    struct Case {
        std::vector<std::array<int, 3>> pairs;
        int window;
        int expected;
    };
    const Case cases[] = {
        {{{0, 359, 0}, {10, 9, 0}, {100, 99, 20}}, 7, 359},                 // unanimous 359
        {{{0, 359, 0}, {0, 1, 0}}, 7, 0},                                  // around 0 from both sides
        {{{5, 15, 0}, {0, 10, 0}, {7, 17, 0}, {0, 200, 0}, {1, 201, 0}}, 7, 10},
        {{{0, 30, 150}, {0, 40, 155}}, 7, 0},                              // weights (128 - d) / 16 + 1 = 0
        {{{0, 10, 0}, {0, 12, 0}, {0, 13, 128}}, 7, 11},                   // weights 9, 9, 1: mean 11.1
        {{{0, 358, 0}, {0, 1, 0}, {0, 1, 0}}, 8, 0},                       // even window
    };
    for (const Case& c : cases) {
        PairList l(c.pairs);
        EXPECT_EQ(vote_rotation(&l.list, c.window), c.expected);
        EXPECT_EQ(NaiveRotationVote(c.pairs, c.window), c.expected);
    }
}

TEST(Votes, RotationAgreesWithTheNaiveVoteOnRandomPairs) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::array<int, 3>> pairs;
        const int n = 1 + static_cast<int>(random() % 12);
        const int centre = static_cast<int>(random() % 360);
        for (int i = 0; i < n; ++i) {
            const int a = static_cast<int>(random() % 360);
            const int spread = static_cast<int>(random() % 21) - 10;
            pairs.push_back({a, ((a + centre + spread) % 360 + 360) % 360, static_cast<int>(random() % 140)});
        }
        const int window = 1 + static_cast<int>(random() % 12);
        PairList l(pairs);
        ASSERT_EQ(vote_rotation(&l.list, window), NaiveRotationVote(pairs, window)) << round;
    }
}

TEST(Votes, RotationOutliersAreMarkedOutsideTheWindow) {
    PairList l({{0, 20, 0}, {0, 21, 0}, {0, 19, 0}, {0, 28, 0}, {0, 13, 0}, {0, 200, 0}});
    EXPECT_EQ(filter_rotation_outliers(&l.list, 7), 4);
    EXPECT_EQ(l.list.rotation, 20);
    const uint32_t marks[] = {0, 0, 0, PAIR_OUTLIER, 0, PAIR_OUTLIER};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l.list.distances[i] & PAIR_OUTLIER, marks[i]) << i;
    match_list_compact(&l.list);
    EXPECT_EQ(l.list.count, 4);
}

TEST(Votes, TranslationHandCases) {
    struct Offset {
        int x, distance;
        bool marked;
    };
    struct Case {
        std::vector<Offset> offsets;
        int window;
        int expected;
    };
    const Case cases[] = {
        {{{3, 0, false}, {3, 0, false}, {4, 0, false}}, 8, 3},             // weights 9, 9, 9: mean 3.33
        {{{3, 0, false}, {4, 0, false}, {4, 0, false}}, 8, 4},
        {{{-20, 0, false}, {5, 0, false}, {6, 0, false}, {7, 0, false}}, 8, 6},
        {{{5, 150, false}, {9, 155, false}}, 8, 0},                        // no weight: 0, not the minimum
        {{{2, 0, false}, {40, 0, true}, {41, 0, true}, {42, 0, true}}, 8, 2},
        {{{0, 0, false}, {3, 0, false}, {3, 0, false}}, 2, 3},             // the window of width 2 over 2, 3
    };
    for (const Case& c : cases) {
        std::vector<keypoint> a(c.offsets.size()), b(c.offsets.size());
        match_result list{};
        match_result_init(&list, static_cast<int32_t>(c.offsets.size()));
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            a[i] = keypoint{};
            b[i] = keypoint{};
            b[i].x = c.offsets[i].x;
            b[i].y = c.offsets[i].x;
            const uint32_t d = static_cast<uint32_t>(c.offsets[i].distance) | (c.offsets[i].marked ? PAIR_OUTLIER : 0);
            match_list_append(&list, &a[i], &b[i], d);
        }
        EXPECT_EQ(vote_translation(&list, VOTE_AXIS_X, c.window), c.expected);
        EXPECT_EQ(vote_translation(&list, VOTE_AXIS_Y, c.window), c.expected);
        match_result_release(&list);
    }
}

// ---- Moving features ----------------------------------------------------------

TEST(Transforms, QuarterTurnsLandInTheRotatedBox) {
    Feature f = GridFeature(12, 20, 9, 4, 5, 3, 70, 40);
    f->keypoints[3]->angle = KEYPOINT_DELETED;
    for (const int theta : {90, 270}) {
        Feature g(feature_clone(f.get()));
        feature_rotate(g.get(), theta);
        for (int i = 0; i < f->count; ++i) {
            const keypoint* before = f->keypoints[i];
            const keypoint* after = g->keypoints[i];
            EXPECT_EQ(after->x, theta == 90 ? before->y : 40 - before->y) << i;
            EXPECT_EQ(after->y, theta == 90 ? 70 - before->x : before->x) << i;
            // A deleted keypoint stays deleted.
            EXPECT_EQ(after->angle, i == 3 ? KEYPOINT_DELETED : (before->angle - theta + 360) % 360) << i;
        }
    }
    Feature g(feature_clone(f.get()));
    feature_rotate(g.get(), 0);
    feature_rotate_pixels(g.get(), 0);
    for (int i = 0; i < f->count; ++i) EXPECT_EQ(g->keypoints[i]->x, f->keypoints[i]->x);
}

TEST(Transforms, RotatePixelsTurnsAboutTheCentreIntoTheRotatedBox) {
    Feature f = GridFeature(8, 21, 9, 4, 5, 3, 70, 40);
    Feature g(feature_clone(f.get()));
    feature_rotate_pixels(g.get(), 180);
    for (int i = 0; i < f->count; ++i) {
        EXPECT_EQ(g->keypoints[i]->x, 70 - f->keypoints[i]->x) << i;
        EXPECT_EQ(g->keypoints[i]->y, 40 - f->keypoints[i]->y) << i;
    }
    feature_translate(g.get(), 3, -2);
    EXPECT_EQ(g->keypoints[0]->x, 70 - f->keypoints[0]->x - 3);
    EXPECT_EQ(g->keypoints[0]->y, 40 - f->keypoints[0]->y + 2);
}

TEST(Transforms, AlignedToSourcePointUndoesRotateAndTranslate) {
    std::mt19937 random(9);
    for (int round = 0; round < 200; ++round) {
        const int theta = static_cast<int>(random() % 360);
        const int w = 60 + static_cast<int>(random() % 70);
        const int h = 40 + static_cast<int>(random() % 70);
        const int dx = static_cast<int>(random() % 21) - 10;
        const int dy = static_cast<int>(random() % 21) - 10;
        Feature f(feature_alloc(1));
        f->count = 1;
        f->width = static_cast<uint16_t>(w);
        f->height = static_cast<uint16_t>(h);
        const int x = static_cast<int>(random() % w);
        const int y = static_cast<int>(random() % h);
        f->keypoints[0]->x = x;
        f->keypoints[0]->y = y;
        feature_rotate(f.get(), theta);
        feature_translate(f.get(), dx, dy);
        int32_t sx = 0, sy = 0;
        aligned_to_source_point(f->keypoints[0]->x, f->keypoints[0]->y, dx, dy, theta, w, h, &sx, &sy);
        EXPECT_NEAR(sx, x, 1) << theta;
        EXPECT_NEAR(sy, y, 1) << theta;
    }
}

TEST(Transforms, NearestKeypointRules) {
    Feature f(feature_alloc(5));
    f->count = 5;
    const int cells[5][3] = {{13, 10, 50}, {10, 13, 20}, {7, 10, 20}, {10, 10, 0}, {11, 10, 0}};
    for (int i = 0; i < 5; ++i) {
        *f->keypoints[i] = keypoint{};
        f->keypoints[i]->x = cells[i][0];
        f->keypoints[i]->y = cells[i][1];
        f->keypoints[i]->angle = static_cast<int16_t>(cells[i][2]);
    }
    keypoint k{};
    k.x = 10;
    k.y = 10;
    k.angle = 30;
    f->keypoints[3]->angle = KEYPOINT_DELETED;  // (10, 10) is not live
    f->keypoints[4]->angle = KEYPOINT_DELETED;
    int32_t distance = -1;
    // Three candidates at squared distance 9 (on the radius): the smaller angle
    // difference wins (20 against 50), and of the two at 20 the later one.
    EXPECT_EQ(nearest_keypoint(f.get(), &k, 9, &distance), f->keypoints[2]);
    EXPECT_EQ(distance, 9);
    EXPECT_EQ(nearest_keypoint(f.get(), &k, 8, &distance), nullptr);
    EXPECT_EQ(distance, 8);
    f->keypoints[4]->angle = 359;  // (11, 10) now the nearest
    EXPECT_EQ(nearest_keypoint(f.get(), &k, 9, &distance), f->keypoints[4]);
    EXPECT_EQ(distance, 1);
}

// ---- Coverage, templates and repeat scores ---------------------------------------

TEST(Coverage, CountsCellsAroundInnerKeypoints) {
    Feature f(feature_alloc(4));
    f->count = 4;
    f->width = 40;   // 10 × 10 cells
    f->height = 40;
    const int at[4][2] = {{1, 1}, {38, 20}, {10, 10}, {25, 25}};
    for (int i = 0; i < 4; ++i) {
        *f->keypoints[i] = keypoint{};
        f->keypoints[i]->x = at[i][0];
        f->keypoints[i]->y = at[i][1];
    }
    const uint8_t border_only[4] = {1, 1, 0, 0};
    EXPECT_EQ(match_coverage(f.get(), border_only), 0);
    const uint8_t one_inner[4] = {0, 0, 1, 0};
    EXPECT_EQ(match_coverage(f.get(), one_inner), 50);   // 9 of 18 cells
    const uint8_t none[4] = {};
    EXPECT_EQ(match_coverage(f.get(), none), 0);
    f->count = 2;  // only border keypoints: no cell covered at all
    EXPECT_EQ(match_coverage(f.get(), border_only), 0);
}

TEST(TemplateMatching, FineModeAgesMatchedTemplateKeypointsUpTo127) {
    Params params = SensorParams();
    Feature probe = GridFeature(20, 30);
    test::Template t = TemplateOf({probe.get()});
    t->sub_templates[0]->keypoints[0]->life = 127;
    t->sub_templates[0]->keypoints[1]->life = 126;
    test::TemplateMatchResult result(template_match_result_alloc(1));
    EXPECT_EQ(match_feature_template(t.get(), probe.get(), result.get(), params.get(), 0), 20 * 128);
    EXPECT_EQ(t->sub_templates[0]->keypoints[0]->life, 127);
    EXPECT_EQ(t->sub_templates[0]->keypoints[1]->life, 127);
    EXPECT_EQ(t->sub_templates[0]->keypoints[2]->life, 1);
    EXPECT_EQ(result->matched_pairs, 20);
    ASSERT_NE(result->aligned_probes[0], nullptr);
    EXPECT_EQ(result->aligned_probes[0]->image, nullptr);
    // Coarse mode leaves the lives alone; the probe is never modified.
    EXPECT_EQ(match_feature_template(t.get(), probe.get(), nullptr, params.get(), 1), 20 * 128);
    EXPECT_EQ(t->sub_templates[0]->keypoints[2]->life, 1);
    EXPECT_EQ(probe->keypoints[2]->life, 0);
}

// The repeat score is a wrapping 16-bit sum read back as signed: a probe
// paired in two sub-templates with 38400 repeated points (above 32767) adds
// them back instead of taking them off. Kept as the format's arithmetic.
TEST(TemplateMatching, RepeatScoreWrapsAtSixteenBits) {
    Params params = SensorParams();
    Feature probe = GridFeature(300, 31, 6, 20, 4);
    test::Template t = TemplateOf({probe.get(), probe.get()});
    test::TemplateMatchResult result(template_match_result_alloc(2));
    const int32_t total = match_feature_template(t.get(), probe.get(), result.get(), params.get(), 0);
    ASSERT_NE(result->results[1], nullptr);
    EXPECT_EQ(result->results[1]->repeat_score, 38400);
    EXPECT_EQ(result->results[1]->repeat_count, 300);
    EXPECT_EQ(total, 38400 + 38400 - (38400 - 65536));
    EXPECT_EQ(result->matched_pairs, 300);
    EXPECT_EQ(result->coverage, 100);
}

TEST(TemplateMatching, EachPassOfMatchTemplatesReplacesTheEarlierRecords) {
    Params params = SensorParams();
    Feature f = GridFeature(24, 40);
    Feature other = GridFeature(24, 41);
    test::Template reference = TemplateOf({f.get(), other.get()});
    // Both probe sub-templates pair with reference 0: the second pass's
    // records replace the first's (which are released, not leaked), and
    // reference 1 matches nothing.
    test::Template probe = TemplateOf({f.get(), f.get()});
    test::TemplateMatchResult result(template_match_result_alloc(2));
    const int32_t total = match_templates(reference.get(), probe.get(), result.get(), params.get());
    EXPECT_EQ(total, 2 * 24 * 128);
    ASSERT_NE(result->results[0], nullptr);
    EXPECT_EQ(result->results[0]->count, 24);
    EXPECT_EQ(result->results[1], nullptr);
    EXPECT_EQ(match_templates(reference.get(), probe.get(), nullptr, params.get()), total);
    // A later pass that matches nothing empties the slot.
    Feature stranger = GridFeature(24, 42);
    test::Template probe2 = TemplateOf({f.get(), stranger.get()});
    test::TemplateMatchResult result2(template_match_result_alloc(2));
    match_templates(reference.get(), probe2.get(), result2.get(), params.get());
    EXPECT_EQ(result2->results[0], nullptr);
    EXPECT_EQ(result2->aligned_probes[0], nullptr);
}

// ---- Pairs from the probe's image ---------------------------------------------------

// A reference keypoint with no partner among the probe's keypoints finds one
// in the probe's image: the weakest spare probe keypoint is described afresh
// at its place, agrees, and takes its position and strength.
TEST(Extension, SpareKeypointIsDescribedAtTheMissingReference) {
    Params params = SensorParams();
    const int w = 123, h = 100;
    const std::vector<uint8_t> pattern = test::RidgePattern(3, w, h);
    descriptor_images images{};
    ASSERT_EQ(prepare_descriptor_images(&images, pattern.data(), w, h, params.get()), ALGO_OK);
    const int_image* const triple[3] = {images.intensity, images.dx, images.dy};

    // Six reference keypoints described from the image, far apart.
    const int at[6][3] = {{25, 25, 10}, {60, 22, 80}, {95, 25, 150}, {25, 70, 200}, {60, 75, 260}, {95, 72, 330}};
    Feature a(feature_alloc(6));
    a->count = 6;
    a->width = w;
    a->height = h;
    a->rings = 3;
    for (int i = 0; i < 6; ++i) {
        keypoint* kp = a->keypoints[i];
        *kp = keypoint{};
        kp->x = at[i][0];
        kp->y = at[i][1];
        kp->angle = static_cast<int16_t>(at[i][2]);
        kp->strength = 1000 + i;
        ASSERT_EQ(describe_keypoint(kp, triple, kp->x << 16, kp->y << 16, params.get()), 0);
    }
    // The probe: the first five, and a weak spare far from the sixth.
    Feature b(feature_alloc(6));
    ASSERT_EQ(feature_copy_into(b.get(), a.get()), ALGO_OK);
    keypoint* spare = b->keypoints[5];
    spare->x = 10;
    spare->y = 50;
    spare->strength = 3;
    test::FlipBits(spare, 200);
    b->image = const_cast<uint8_t*>(pattern.data());

    descriptor_images holder{};
    MatchResultHolder m;
    const int32_t score = match_features(a.get(), b.get(), params.get(), &m.r, 0, nullptr, &holder);
    b->image = nullptr;
    EXPECT_EQ(m.r.count, 6);
    EXPECT_EQ(score, 6 * 128);
    EXPECT_EQ(spare->x, 95);
    EXPECT_EQ(spare->y, 72);
    EXPECT_EQ(spare->strength, 1005u);
    EXPECT_EQ(m.r.probe[5], spare);
    EXPECT_EQ(weakest_unpaired_keypoint(b.get(), &m.r, nullptr), nullptr);
    descriptor_images_release(&holder);
    descriptor_images_release(&images);
}

// A reference of keypoints described from the ridge image at the given
// places ({x, y, angle}), with the given lives; and a probe holding copies of
// the first `paired` of them and one weak spare at (10, 50) that pairs with
// nothing, with the image attached.
struct ExtensionScene {
    static constexpr int w = 123, h = 100;
    std::vector<uint8_t> pattern = test::RidgePattern(3, w, h);
    Feature a, b;
    keypoint* spare = nullptr;

    ExtensionScene(const std::vector<std::array<int, 3>>& places, const std::vector<int>& lives, int paired,
                   const int32_t* params) {
        descriptor_images images{};
        EXPECT_EQ(prepare_descriptor_images(&images, pattern.data(), w, h, params), ALGO_OK);
        const int_image* const triple[3] = {images.intensity, images.dx, images.dy};
        const int n = static_cast<int>(places.size());
        a.reset(feature_alloc(n));
        a->count = n;
        a->width = w;
        a->height = h;
        a->rings = 3;
        for (int i = 0; i < n; ++i) {
            keypoint* kp = a->keypoints[i];
            *kp = keypoint{};
            kp->x = places[i][0];
            kp->y = places[i][1];
            kp->angle = static_cast<int16_t>(places[i][2]);
            kp->strength = 1000 + i;
            kp->life = static_cast<int8_t>(lives[i]);
            EXPECT_EQ(describe_keypoint(kp, triple, kp->x << 16, kp->y << 16, params), 0);
        }
        descriptor_images_release(&images);
        b.reset(feature_alloc(paired + 1));
        b->count = paired + 1;
        b->width = w;
        b->height = h;
        b->rings = 3;
        for (int i = 0; i < paired; ++i) *b->keypoints[i] = *a->keypoints[i];
        spare = b->keypoints[paired];
        *spare = *a->keypoints[n - 1];
        spare->x = 10;
        spare->y = 50;
        spare->strength = 3;
        test::FlipBits(spare, 200);
        b->image = pattern.data();
    }
    ~ExtensionScene() {
        if (b) b->image = nullptr;
    }

    int32_t Match(const int32_t* params, match_result* r) {
        descriptor_images holder{};
        const int32_t score = match_features(a.get(), b.get(), params, r, 0, nullptr, &holder);
        descriptor_images_release(&holder);
        return score;
    }
};

const std::vector<std::array<int, 3>> kPairedPlaces = {
    {25, 25, 10}, {60, 22, 80}, {95, 25, 150}, {25, 70, 200}, {60, 75, 260}};

// Two unpaired reference keypoints and one spare: the levels run from the
// largest life down to 0, so the older keypoint gets the spare, the earlier
// one on equal lives, and a keypoint of negative life (a swipe template's
// 0xFB) is never served.
TEST(Extension, OlderReferenceKeypointsAreServedFirst) {
    struct Case {
        int first_life, second_life;
        int served;  // 5 or 6: the index of the reference keypoint that got the spare; -1 none
    };
    const Case cases[] = {{0, 3, 6}, {3, 0, 5}, {0, 0, 5}, {2, 2, 5}, {-5, 0, 6}, {-5, -5, -1}};
    Params params = SensorParams();
    for (const Case& c : cases) {
        std::vector<std::array<int, 3>> places = kPairedPlaces;
        places.push_back({95, 72, 330});
        places.push_back({78, 48, 120});
        ExtensionScene scene(places, {0, 0, 0, 0, 0, c.first_life, c.second_life}, 5, params.get());
        MatchResultHolder m;
        const int32_t score = scene.Match(params.get(), &m.r);
        if (c.served < 0) {
            EXPECT_EQ(score, 5 * 128);
            EXPECT_EQ(m.r.count, 5);
            EXPECT_EQ(scene.spare->x, 10);
            continue;
        }
        EXPECT_EQ(score, 6 * 128) << c.first_life << " " << c.second_life;
        ASSERT_EQ(m.r.count, 6) << c.first_life << " " << c.second_life;
        EXPECT_EQ(m.r.reference[5], scene.a->keypoints[c.served]) << c.first_life << " " << c.second_life;
        EXPECT_EQ(m.r.probe[5], scene.spare);
        EXPECT_EQ(scene.spare->x, places[c.served][0]);
        EXPECT_EQ(scene.spare->y, places[c.served][1]);
    }
}

// A reference keypoint less than 10 pixels from a paired reference keypoint
// on both axes is passed over; 10 on either axis is far enough.
TEST(Extension, KeypointsNearAPairedReferenceArePassedOver) {
    struct Case {
        int dx, dy;
        bool served;
    };
    const Case cases[] = {{9, 0, false}, {10, 0, true}, {-9, 9, false}, {9, -10, true}, {-10, -9, true}, {0, 10, true}};
    Params params = SensorParams();
    for (const Case& c : cases) {
        std::vector<std::array<int, 3>> places = kPairedPlaces;
        places.push_back({60 + c.dx, 75 + c.dy, 100});  // beside the fifth
        ExtensionScene scene(places, {0, 0, 0, 0, 0, 0}, 5, params.get());
        MatchResultHolder m;
        EXPECT_EQ(scene.Match(params.get(), &m.r), (c.served ? 6 : 5) * 128) << c.dx << " " << c.dy;
        EXPECT_EQ(m.r.count, c.served ? 6 : 5) << c.dx << " " << c.dy;
        EXPECT_EQ(scene.spare->x, c.served ? 60 + c.dx : 10) << c.dx << " " << c.dy;
    }
}

// ---- The descriptor search and the grid against plain searches -------------------

// The pairing as its definition reads: every considered reference keypoint
// against every live probe keypoint of its flag, over whole distances.
void PlainPairing(const feature_record* a, const feature_record* b, const int32_t* params, int coarse,
                  match_result* primary, match_result* secondary) {
    const int limit = coarse != 0 ? params[PARAM_HAMMING_LIMIT] / 4 : params[PARAM_HAMMING_LIMIT];
    const int second = static_cast<int>((int64_t{params[PARAM_SECOND_DISTANCE]} * limit + 512) / 1024);
    const int words = coarse != 0 ? (b->rings <= 1 ? 1 : 2) : (b->rings <= 1 ? 3 : b->rings == 2 ? 6 : 8);
    const int64_t ratio = params[PARAM_RATIO_TEST];
    for (int i = 0; i < a->count; ++i) {
        keypoint* ka = a->keypoints[i];
        if (ka->angle < 0 || (coarse != 0 && i % 4 == 0)) continue;
        int d1 = 488, d2 = 488;
        keypoint* best = nullptr;
        for (int j = 0; j < b->count; ++j) {
            keypoint* kb = b->keypoints[j];
            if (kb->flag != ka->flag || kb->angle < 0) continue;
            int d = 0;
            for (int w = 0; w < words; ++w) d += __builtin_popcountll(ka->descriptor[w] ^ kb->descriptor[w]);
            if (d < d1) {
                d2 = d1;
                d1 = d;
                best = kb;
            } else if (d < d2) {
                d2 = d;
            }
        }
        if (best == nullptr || d1 > limit) continue;
        if (ratio == 0 || int64_t{d1} * 1024 < int64_t{d2} * ratio) {
            match_list_add(primary, ka, best, static_cast<uint32_t>(d1));
            if (secondary != nullptr) {
                const int s = match_list_find_probe(secondary, best);
                if (s >= 0) secondary->probe[s] = nullptr;
            }
        } else if (d1 < second && secondary != nullptr && match_list_find_probe(primary, best) < 0) {
            match_list_add(secondary, ka, best, static_cast<uint32_t>(d1));
        }
    }
}

void ExpectSameList(const match_result& got, const match_result& want, const std::string& what) {
    ASSERT_EQ(got.count, want.count) << what;
    for (int p = 0; p < got.count; ++p) {
        EXPECT_EQ(got.reference[p], want.reference[p]) << what << " pair " << p;
        EXPECT_EQ(got.probe[p], want.probe[p]) << what << " pair " << p;
        EXPECT_EQ(got.distances[p], want.distances[p]) << what << " pair " << p;
    }
}

// The search drops candidates as soon as they cannot matter any more; the
// pairs, the secondary list and its emptied slots are those of the whole
// search, for every limit, ratio (0, below 0, above 1024), second-distance
// factor, ring count and mode.
TEST(Pairing, AgreesWithAPlainSearchOverEveryKeypoint) {
    std::mt19937 random(11);
    const int32_t ratios[] = {720, 0, -3, 1024, 1500, 1};
    const int32_t limits[] = {115, 0, -1, 30, 200, 486};
    const int32_t seconds[] = {1024, 512, 3000};
    for (int round = 0; round < 400; ++round) {
        Params params = SensorParams();
        params.get()[PARAM_RATIO_TEST] = ratios[round % 6];
        params.get()[PARAM_HAMMING_LIMIT] = limits[round / 6 % 6];
        params.get()[PARAM_SECOND_DISTANCE] = seconds[round % 3];
        const int coarse = round / 2 % 2;
        const bool with_secondary = round % 5 != 0;
        const uint8_t rings_a = static_cast<uint8_t>(1 + random() % 3);
        const uint8_t rings_b = round % 4 == 0 ? static_cast<uint8_t>(1 + random() % 3) : rings_a;
        Feature a = ClusteredFeature(random, 1 + static_cast<int>(random() % 60), rings_a, 40, round % 3);
        Feature b = ClusteredFeature(random, 1 + static_cast<int>(random() % 60), rings_b, 40, round % 3);
        const int32_t capacity = std::min(a->count, b->count);
        MatchResultHolder got, got_secondary, want, want_secondary;
        ASSERT_EQ(match_result_init(&got.r, capacity), ALGO_OK);
        ASSERT_EQ(match_result_init(&got_secondary.r, capacity), ALGO_OK);
        ASSERT_EQ(match_result_init(&want.r, capacity), ALGO_OK);
        ASSERT_EQ(match_result_init(&want_secondary.r, capacity), ALGO_OK);
        ASSERT_EQ(match_pair_keypoints(a.get(), b.get(), params.get(), coarse, &got.r,
                                       with_secondary ? &got_secondary.r : nullptr),
                  ALGO_OK);
        PlainPairing(a.get(), b.get(), params.get(), coarse, &want.r, with_secondary ? &want_secondary.r : nullptr);
        const std::string what = "round " + std::to_string(round);
        ExpectSameList(got.r, want.r, what + " primary");
        ExpectSameList(got_secondary.r, want_secondary.r, what + " secondary");
    }
}

// A match that notes, for each of its probe keypoints, what the match the
// other way round would pair it with hands the reverse match exactly what
// that match finds by searching: the same pairs, transform and score. A note
// over other descriptor words (another ring count) is not taken.
TEST(Pairing, ANotedSearchGivesTheReverseMatchItsOwnResult) {
    std::mt19937 random(12);
    for (int round = 0; round < 120; ++round) {
        Params params = SensorParams();
        if (round % 3 == 1) params.get()[PARAM_SECONDARY_PAIRS] = 1;
        if (round % 4 == 2) params.get()[PARAM_RATIO_TEST] = 0;
        const uint8_t rings_a = round % 10 == 9 ? 2 : 3;
        // Two touches of one finger: b is a turned, shifted copy of a with a
        // third of its keypoints replaced.
        Feature a = ClusteredFeature(random, 20 + static_cast<int>(random() % 80), rings_a, 60, round);
        Feature b = TurnedCopy(a.get(), static_cast<int>(random() % 21) - 10, random() % 7, random() % 7);
        b->rings = 3;
        Feature other = ClusteredFeature(random, b->count, 3, 60, round + 1000);
        for (int i = 0; i < b->count; i += 3) *b->keypoints[i] = *other->keypoints[i];

        pairing_memo note;
        ASSERT_EQ(pairing_memo_init(&note, b->count), ALGO_OK);
        Feature b_probe(feature_clone(b.get()));
        MatchResultHolder noted;
        match_features_fine_noting(a.get(), b_probe.get(), params.get(), &noted.r, &note);
        EXPECT_EQ(note.count, b->count);

        Feature a_given(feature_clone(a.get()));
        Feature a_searched(feature_clone(a.get()));
        MatchResultHolder given, searched;
        const int32_t given_score = match_features_fine_given(b.get(), a_given.get(), params.get(), &given.r, &note);
        const int32_t searched_score = match_features_fine(b.get(), a_searched.get(), params.get(), &searched.r);
        pairing_memo_release(&note);

        const std::string what = "round " + std::to_string(round);
        EXPECT_EQ(given_score, searched_score) << what;
        EXPECT_EQ(given.r.rotation, searched.r.rotation) << what;
        EXPECT_EQ(given.r.dx, searched.r.dx) << what;
        EXPECT_EQ(given.r.dy, searched.r.dy) << what;
        ASSERT_EQ(given.r.count, searched.r.count) << what;
        for (int p = 0; p < given.r.count; ++p) {
            EXPECT_EQ(given.r.reference[p], searched.r.reference[p]) << what;
            EXPECT_EQ(keypoint_index(a_given.get(), given.r.probe[p]),
                      keypoint_index(a_searched.get(), searched.r.probe[p])) << what;
            EXPECT_EQ(given.r.distances[p], searched.r.distances[p]) << what;
        }
        for (int i = 0; i < a->count; ++i)
            EXPECT_EQ(0, std::memcmp(a_given->keypoints[i], a_searched->keypoints[i], sizeof(keypoint))) << what;
    }
}

// nearest_keypoint, over the grid and over every keypoint, finds what the
// plain search of its definition finds (keypoint and distance), for radii
// from below 0 to far beyond the grid, ties of distance and angle, deleted
// keypoints, and after keypoints moved (off the grid too, after which it
// searches everything); a box lists exactly the keypoints inside it.
TEST(Transforms, NearestKeypointOnTheGridAgreesWithTheWholeSearch) {
    std::mt19937 random(13);
    const int32_t radii[] = {-1, 0, 1, 2, 9, 36, 100000};
    for (int round = 0; round < 200; ++round) {
        const bool far_apart = round % 25 == 24;  // too many cells: no grid
        Feature f = ClusteredFeature(random, 1 + static_cast<int>(random() % 150), 3, round % 2 == 0 ? 12 : 80);
        if (far_apart)
            for (int i = 0; i < f->count; ++i) f->keypoints[i]->x *= 100000;
        if (round % 4 == 1)  // few angles: exact ties of distance and angle difference
            for (int i = 0; i < f->count; ++i)
                if (f->keypoints[i]->angle >= 0) f->keypoints[i]->angle = static_cast<int16_t>(random() % 3 * 10);
        const bool live_only = round % 3 == 0;
        keypoint_grid grid;
        const uint32_t room = keypoint_grid_plan(&grid, f.get(), live_only);
        std::vector<int32_t> cells(room + 1);
        keypoint_grid_build(&grid, room > 0 ? cells.data() : nullptr);
        for (int move = 0; move < (live_only ? 1 : 12); ++move) {
            for (int q = 0; q < 40; ++q) {
                keypoint k{};
                k.x = static_cast<int32_t>(random() % 110) - 10;
                k.y = static_cast<int32_t>(random() % 110) - 10;
                k.angle = static_cast<int16_t>(round % 4 == 1 ? 10 : static_cast<int>(random() % 380) - 10);
                const int32_t r2 = radii[random() % 7];
                int32_t grid_distance = -7, whole_distance = -7, want_distance = -7;
                const keypoint* want = test::PlainNearestKeypoint(f.get(), &k, r2, &want_distance);
                EXPECT_EQ(nearest_keypoint_in_grid(&grid, &k, r2, &grid_distance), want) << round << " " << r2;
                EXPECT_EQ(nearest_keypoint(f.get(), &k, r2, &whole_distance), want) << round << " " << r2;
                EXPECT_EQ(grid_distance, want_distance) << round;
                EXPECT_EQ(whole_distance, want_distance) << round;
            }
            if (grid.rows > 0) {
                const int32_t x0 = static_cast<int32_t>(random() % 90), y0 = static_cast<int32_t>(random() % 90);
                const int32_t x1 = x0 + static_cast<int32_t>(random() % 20) - 3, y1 = y0 + static_cast<int32_t>(random() % 20);
                const keypoint_grid_box box = keypoint_grid_box_of(&grid, x0, y0, x1, y1);
                std::set<int32_t> listed, inside;
                for (int32_t row = box.first_row; row <= box.last_row; ++row) {
                    const keypoint_grid_span span = keypoint_grid_row_span(&grid, box, row);
                    for (int32_t at = span.begin; at < span.end; ++at) {
                        const keypoint* kp = f->keypoints[grid.order[at]];
                        if (kp->x >= x0 && kp->x <= x1 && kp->y >= y0 && kp->y <= y1) listed.insert(grid.order[at]);
                    }
                }
                for (int32_t i = 0; i < f->count; ++i) {
                    const keypoint* kp = f->keypoints[i];
                    if ((!live_only || kp->angle >= 0) && kp->x >= x0 && kp->x <= x1 && kp->y >= y0 && kp->y <= y1)
                        inside.insert(i);
                }
                EXPECT_EQ(listed, inside) << round;
            }
            if (live_only || f->count == 0) break;
            // Overwritten keypoints, as merging overwrites them: new places
            // (now and then off the grid), lives and angles.
            for (int m = 0; m < 5; ++m) {
                const int32_t i = static_cast<int32_t>(random() % static_cast<uint32_t>(f->count));
                keypoint* kp = f->keypoints[i];
                const int32_t old_x = kp->x, old_y = kp->y;
                const bool off = random() % 40 == 0;
                kp->x = off ? -500 : static_cast<int32_t>(random() % 90);
                kp->y = static_cast<int32_t>(random() % 90);
                kp->angle = static_cast<int16_t>(random() % 5 == 0 ? -1 : random() % 360);
                keypoint_grid_move(&grid, i, old_x, old_y);
            }
        }
    }
}

// Most bins of a vote are empty; the votes skip them and agree with the
// naive votes also when weights are 0 or negative (distances above 144).
TEST(Votes, BothVotesAgreeWithNaiveVotesOverSparseAndNegativeWeights) {
    std::mt19937 random(14);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::array<int, 3>> pairs;
        const int n = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < n; ++i)
            pairs.push_back({static_cast<int>(random() % 360), static_cast<int>(random() % 360),
                             static_cast<int>(random() % 300)});
        const int window = 1 + static_cast<int>(random() % 12);
        PairList l(pairs);
        ASSERT_EQ(vote_rotation(&l.list, window), NaiveRotationVote(pairs, window)) << round;

        // The translation vote over x offsets, some pairs marked: every
        // window of `window` bins from the smallest offset, the first of
        // strictly the largest weight, its weighted mean rounded downwards.
        std::vector<keypoint> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        match_result list{};
        match_result_init(&list, n);
        bool any = false;
        long lo = 0, hi = 0;
        for (int i = 0; i < n; ++i) {
            a[static_cast<size_t>(i)] = keypoint{};
            b[static_cast<size_t>(i)] = keypoint{};
            const int x = static_cast<int32_t>(random() % 61) - 30;
            b[static_cast<size_t>(i)].x = x;
            const bool marked = random() % 4 == 0;
            match_list_append(&list, &a[static_cast<size_t>(i)], &b[static_cast<size_t>(i)],
                              static_cast<uint32_t>(pairs[static_cast<size_t>(i)][2]) | (marked ? PAIR_OUTLIER : 0));
            if (marked) continue;
            lo = any ? std::min<long>(lo, x) : x;
            hi = any ? std::max<long>(hi, x) : x;
            any = true;
        }
        long want = 0;
        if (any) {
            std::vector<long> bins(static_cast<size_t>(hi - lo + 1), 0);
            for (int i = 0; i < n; ++i)
                if ((list.distances[i] & PAIR_OUTLIER) == 0)
                    bins[static_cast<size_t>(b[static_cast<size_t>(i)].x - lo)] += (128 - pairs[static_cast<size_t>(i)][2]) / 16 + 1;
            long best_s = 0, best_t = 0;
            for (long end = 0; end < static_cast<long>(bins.size()); ++end) {
                long s = 0, t = 0;
                for (long k = std::max(0L, end - window + 1); k <= end; ++k) {
                    s += bins[static_cast<size_t>(k)];
                    t += bins[static_cast<size_t>(k)] * k;
                }
                if (s > best_s) {
                    best_s = s;
                    best_t = t;
                }
            }
            if (best_s > 0) want = lo + static_cast<long>(std::floor((best_s / 2 + best_t) / static_cast<double>(best_s)));
        }
        EXPECT_EQ(vote_translation(&list, VOTE_AXIS_X, window), want) << round;
        match_result_release(&list);
    }
}

}  // namespace
