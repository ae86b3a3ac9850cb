// The enrolment engine: merging rules, template growth and update, the
// clustering of stored images (seed rules, and replacements landing in the
// stored seed image), links between stored images, the phases of an
// enrolment, final lives, redundancy (both rules, and the area rule), the
// swipe enrolment step, the measurements, and pruning against the
// step-by-step walk with its worst case bounded.
#include "algorithm/enroll_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/matching.h"
#include "algorithm/n5api.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "tests/algorithm/match_test_util.h"

namespace {

using test::ClusteredFeature;
using test::Feature;
using test::GridFeature;
using test::Params;
using test::SensorParams;
using test::Template;
using test::TemplateOf;

keypoint Keypoint(int x, int y, int life, uint32_t strength, uint8_t flag = 0, int angle = 0) {
    keypoint kp{};
    kp.x = x;
    kp.y = y;
    kp.life = static_cast<int8_t>(life);
    kp.strength = strength;
    kp.flag = flag;
    kp.angle = static_cast<int16_t>(angle);
    return kp;
}

Feature FeatureOf(const std::vector<keypoint>& keypoints, int capacity = 0) {
    Feature f(feature_alloc(std::max<int>(capacity, static_cast<int>(keypoints.size()))));
    f->count = static_cast<int32_t>(keypoints.size());
    f->width = 123;
    f->height = 100;
    f->rings = 3;
    for (size_t i = 0; i < keypoints.size(); ++i) *f->keypoints[i] = keypoints[i];
    return f;
}

// ---- Merging -----------------------------------------------------------------

TEST(Merge, PairedKeypointsReplaceOlderOrStrongerPartnersAndDeleteYoungNeighbours) {
    Params params = SensorParams();  // merge radius 8, life gap 28
    struct Case {
        int source_life;
        uint32_t source_strength;
        bool replaced;
    };
    const Case cases[] = {{5, 100, true}, {4, 900, true}, {4, 100, false}, {3, 900, false}};
    for (const Case& c : cases) {
        Feature d = FeatureOf({Keypoint(50, 50, 4, 500), Keypoint(55, 45, -24, 1), Keypoint(60, 50, -30, 1)});
        Feature s = FeatureOf({Keypoint(51, 50, c.source_life, c.source_strength, 0, 77)});
        match_result r{};
        match_result_init(&r, 1);
        match_list_append(&r, d->keypoints[0], s->keypoints[0], 0);
        merge_keypoints(d.get(), s.get(), &r, MERGE_UPDATE, params.get());
        EXPECT_EQ(s->count, 0);
        EXPECT_EQ(d->keypoints[0]->x, c.replaced ? 51 : 50);
        // Within 8 pixels of the partner and more than 28 younger: deleted
        // (only once the partner has taken the source's life of 5).
        const int partner_life = d->keypoints[0]->life;
        EXPECT_EQ(keypoint_live(d->keypoints[1]), partner_life - (-24) <= 28);
        EXPECT_TRUE(keypoint_live(d->keypoints[2]));
        match_result_release(&r);
    }
}

TEST(Merge, UnpairedKeypointsNearADestinationKeypointFollowTheMode) {
    Params params = SensorParams();
    struct Case {
        int mode;
        keypoint near, source;
        int near_life_after;     // the destination keypoint afterwards
        int near_x_after;
    };
    const Case cases[] = {
        {MERGE_CLUSTER, Keypoint(50, 50, 0, 100), Keypoint(52, 51, 9, 900), 0, 50},     // dropped
        {MERGE_UPDATE, Keypoint(50, 50, 0, 100), Keypoint(52, 51, 9, 900), 9, 52},      // older: replaces
        {MERGE_UPDATE, Keypoint(50, 50, -1, 100), Keypoint(52, 51, 9, 150), -2, 50},    // n not >= 0: wears
        {MERGE_UPDATE, Keypoint(50, 50, 3, 100), Keypoint(52, 51, 2, 100), 3, 50},      // weaker, same flag
        {MERGE_UPDATE, Keypoint(50, 50, 3, 100), Keypoint(52, 51, 2, 101), 2, 50},      // stronger: wears
        {MERGE_UPDATE, Keypoint(50, 50, -3, 100), Keypoint(52, 51, -5, 50, 1), -5, 52}, // worn to -4: replaced
    };
    for (const Case& c : cases) {
        Feature d = FeatureOf({c.near});
        Feature s = FeatureOf({Keypoint(5, 5, 0, 7), c.source, Keypoint(90, 90, 0, 8)});
        merge_keypoints(d.get(), s.get(), nullptr, c.mode, params.get());
        EXPECT_EQ(d->keypoints[0]->life, c.near_life_after) << c.mode;
        EXPECT_EQ(d->keypoints[0]->x, c.near_x_after) << c.mode;
        // The far keypoints stay, moved down in order.
        ASSERT_EQ(s->count, 2);
        EXPECT_EQ(s->keypoints[0]->strength, 7u);
        EXPECT_EQ(s->keypoints[1]->strength, 8u);
    }
}

TEST(Merge, AppendingStopsAt4096Keypoints) {
    Params params = SensorParams();
    Feature d(feature_alloc(4094));
    d->count = 4094;
    for (int i = 0; i < 4094; ++i) *d->keypoints[i] = Keypoint(-1000 - i, -1000, 0, 1);
    Feature s = FeatureOf({Keypoint(10, 10, 0, 1), Keypoint(20, 20, 0, 2), Keypoint(30, 30, 0, 3)});
    feature_record* grown = merge_and_append(d.release(), s.get(), nullptr, MERGE_UPDATE, params.get());
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->count, 4096);
    EXPECT_EQ(grown->keypoints[4095]->strength, 2u);
    EXPECT_EQ(s->count, 2);
    feature_free(grown);
}

// A destination keypoint worn out and replaced by a much younger source
// keypoint is young for the partners that come after it: here the partner
// (life 9 after taking its pair's place) deletes it (life -20, a gap of 29
// above 12), although no destination keypoint was that young before the
// merge began (-3: a gap of 12 only).
TEST(Merge, AKeypointReplacedByAYoungerOneIsYoungForLaterPartners) {
    Params params = SensorParams();
    params.get()[PARAM_MERGE_RADIUS] = 8;
    params.get()[PARAM_LIFE_GAP] = 12;
    Feature d = FeatureOf({Keypoint(50, 50, -3, 100), Keypoint(80, 80, 8, 100)});
    Feature s = FeatureOf({Keypoint(51, 50, -20, 200), Keypoint(52, 52, 9, 100)});
    test::MatchResultHolder pair;
    match_result_init(&pair.r, 1);
    match_list_append(&pair.r, d->keypoints[1], s->keypoints[1], 0);
    merge_keypoints(d.get(), s.get(), &pair.r, MERGE_UPDATE, params.get());
    EXPECT_EQ(d->keypoints[0]->life, -20);  // worn down to -4: replaced
    EXPECT_EQ(d->keypoints[0]->angle, KEYPOINT_DELETED);
    EXPECT_EQ(d->keypoints[1]->life, 9);
    EXPECT_EQ(d->keypoints[1]->x, 52);
    EXPECT_EQ(s->count, 0);
}

// The merge as its definition reads: each source keypoint's pair found by
// searching the record, its near destination keypoint by the plain search
// of the whole destination, the young keypoints around a partner by
// visiting every destination keypoint.
void PlainMerge(feature_record* d, feature_record* s, const match_result* r, int mode, const int32_t* params) {
    const int radius = params[PARAM_MERGE_RADIUS];
    const int gap = params[PARAM_LIFE_GAP];
    int kept = 0;
    for (int i = 0; i < s->count; ++i) {
        keypoint* k = s->keypoints[i];
        const int pair = r != nullptr ? match_list_find_probe(r, k) : -1;
        if (pair >= 0) {
            keypoint* partner = r->reference[pair];
            if (k->life > partner->life || (k->life == partner->life && k->strength > partner->strength)) *partner = *k;
            for (int c = 0; radius > 0 && c < d->count; ++c) {
                keypoint* other = d->keypoints[c];
                if (std::abs(other->x - partner->x) < radius && std::abs(other->y - partner->y) < radius &&
                    partner->life - other->life > gap)
                    other->angle = KEYPOINT_DELETED;
            }
            continue;
        }
        keypoint* n = test::PlainNearestKeypoint(d, k, 9, nullptr);
        if (n == nullptr) {
            if (kept != i) *s->keypoints[kept] = *k;
            ++kept;
            continue;
        }
        if (mode != MERGE_UPDATE) continue;
        if (k->life > n->life && n->life >= 0) {
            *n = *k;
        } else if (!(k->strength <= n->strength && k->flag == n->flag)) {
            if (n->life - 1 <= -4) *n = *k;
            else n->life = static_cast<int8_t>(n->life - 1);
        }
    }
    s->count = kept;
}

// Three records and a pair list between them, built twice alike: the pairs
// run from the destination or a third record (the stored seed of the
// clustering) to the source, now and then to a keypoint outside the source,
// some probe keypoints twice.
struct MergeScene {
    Feature d, s, x;
    test::MatchResultHolder pairs;
    MergeScene(const feature_record* d0, const feature_record* s0, const feature_record* x0,
               const std::vector<std::array<int, 4>>& links)
        : d(feature_clone(d0)), s(feature_clone(s0)), x(feature_clone(x0)) {
        match_result_init(&pairs.r, static_cast<int32_t>(links.size()));
        for (const auto& l : links) {
            keypoint* reference = (l[0] == 0 ? d : x)->keypoints[l[1]];
            keypoint* probe = (l[2] == 0 ? s : x)->keypoints[l[3]];
            match_list_append(&pairs.r, reference, probe, 0);
        }
    }
};

void ExpectSameKeypoints(const feature_record* got, const feature_record* want, const std::string& what) {
    ASSERT_EQ(got->count, want->count) << what;
    for (int i = 0; i < got->count; ++i)
        EXPECT_EQ(0, std::memcmp(got->keypoints[i], want->keypoints[i], sizeof(keypoint))) << what << " " << i;
}

// The merge finds pairs by index, near keypoints on a grid it keeps true as
// keypoints are overwritten, and skips the young-keypoint deletion when no
// destination keypoint is young enough: every keypoint of destination,
// source and third record ends as the plain merge leaves it, in both modes,
// for every merge radius and life gap, also when the destination is spread
// too far for a grid.
TEST(Merge, AgreesWithAPlainMergeOnRandomFeatures) {
    std::mt19937 random(21);
    const int32_t radii[] = {8, 3, 0, -1};
    const int32_t gaps[] = {28, 0, -5, 60};
    for (int round = 0; round < 300; ++round) {
        Params params = SensorParams();
        params.get()[PARAM_MERGE_RADIUS] = radii[round % 4];
        params.get()[PARAM_LIFE_GAP] = gaps[round / 4 % 4];
        const int mode = round % 2 == 0 ? MERGE_UPDATE : MERGE_CLUSTER;
        Feature d = ClusteredFeature(random, 20 + static_cast<int>(random() % 280), 3, 30);
        Feature s = ClusteredFeature(random, 10 + static_cast<int>(random() % 110), 3, 30);
        Feature x = ClusteredFeature(random, 20, 3, 30);
        if (round % 25 == 3)
            for (int i = 0; i < d->count; ++i) d->keypoints[i]->x *= 100000;
        if (round % 3 == 1)  // an old destination: only what merging brings in is young
            for (int i = 0; i < d->count; ++i) d->keypoints[i]->life = static_cast<int8_t>(60 + random() % 60);
        std::vector<std::array<int, 4>> links;
        const int pairs = static_cast<int>(random() % static_cast<uint32_t>(s->count));
        for (int p = 0; p < pairs; ++p) {
            const int from_d = random() % 4 != 0 ? 0 : 1;
            const int to_s = random() % 10 != 0 ? 0 : 1;
            links.push_back({from_d == 0 ? 0 : 1, static_cast<int>(random() % static_cast<uint32_t>(from_d == 0 ? d->count : x->count)),
                             to_s == 0 ? 0 : 1, static_cast<int>(random() % static_cast<uint32_t>(to_s == 0 ? s->count : x->count))});
        }
        MergeScene got(d.get(), s.get(), x.get(), links);
        MergeScene want(d.get(), s.get(), x.get(), links);
        merge_keypoints(got.d.get(), got.s.get(), round % 7 == 0 ? nullptr : &got.pairs.r, mode, params.get());
        PlainMerge(want.d.get(), want.s.get(), round % 7 == 0 ? nullptr : &want.pairs.r, mode, params.get());
        const std::string what = "round " + std::to_string(round);
        ExpectSameKeypoints(got.d.get(), want.d.get(), what + " destination");
        ExpectSameKeypoints(got.s.get(), want.s.get(), what + " source");
        ExpectSameKeypoints(got.x.get(), want.x.get(), what + " third record");
    }
}

// ---- Template update ------------------------------------------------------------

struct Updated {
    Template t;
    test::TemplateMatchResult result;
    int32_t status;
};

// Matches a probe against the template (fine mode) and updates it.
Updated MatchAndUpdate(Template t, const feature_record* probe, const int32_t* params) {
    test::TemplateMatchResult result(template_match_result_alloc(t->count));
    match_feature_template(t.get(), probe, result.get(), params, 0);
    const int32_t status = update_template(t.get(), result.get(), params);
    return {std::move(t), std::move(result), status};
}

TEST(Update, RefusesWithoutResultAndWhenNoSubTemplateScoresTwiceTheLinkScore) {
    Params params = SensorParams();
    Feature f = GridFeature(20, 50);
    Template t = TemplateOf({f.get()});
    EXPECT_EQ(update_template(t.get(), nullptr, params.get()), ALGO_ERR_MISSING_ARGUMENT);
    // Three pairs score 384, below 2 × 240.
    Feature probe = GridFeature(20, 51);
    for (int i = 0; i < 3; ++i) *probe->keypoints[i] = *f->keypoints[i];
    params.get()[PARAM_MIN_PAIRS] = 3;
    Updated u = MatchAndUpdate(std::move(t), probe.get(), params.get());
    EXPECT_EQ(u.status, ALGO_ERR_NOT_UPDATED);
    EXPECT_EQ(u.t->sub_templates[0]->count, 20);
}

TEST(Update, MatchedSubTemplateTakesTheProbesNewKeypoints) {
    Params params = SensorParams();
    Feature f = GridFeature(20, 52);
    // The probe repeats 10 keypoints and brings 6 new ones far from the rest.
    Feature probe = GridFeature(16, 53, 8, 8, 10);
    for (int i = 0; i < 10; ++i) *probe->keypoints[i] = *f->keypoints[i];
    for (int i = 10; i < 16; ++i) {
        probe->keypoints[i]->x = 20 + 10 * (i - 10);
        probe->keypoints[i]->y = 90;
    }
    Updated u = MatchAndUpdate(TemplateOf({f.get()}), probe.get(), params.get());
    EXPECT_EQ(u.status, ALGO_OK);
    EXPECT_EQ(u.t->sub_templates[0]->count, 26);
    EXPECT_EQ(u.result->aligned_probes[0], nullptr);  // taken out of the result
}

TEST(Update, SubTemplatesAgreeingWithTheAnchorJoinIt) {
    Params params = SensorParams();
    Feature whole = GridFeature(30, 54);
    Feature left(feature_alloc(20));
    Feature right(feature_alloc(20));
    left->count = right->count = 0;
    for (int i = 0; i < 30; ++i) {
        if (i < 20) *left->keypoints[left->count++] = *whole->keypoints[i];
        if (i >= 10) *right->keypoints[right->count++] = *whole->keypoints[i];
    }
    for (feature_record* f : {left.get(), right.get()}) {
        f->width = 123;
        f->height = 100;
        f->rings = 3;
    }
    Updated u = MatchAndUpdate(TemplateOf({left.get(), right.get()}), whole.get(), params.get());
    EXPECT_EQ(u.status, ALGO_OK);
    ASSERT_EQ(u.t->count, 1);
    EXPECT_EQ(u.t->sub_templates[0]->count, 30);
}

TEST(Update, AddingASubTemplateStopsAtForty) {
    Params params = SensorParams();
    Feature f = GridFeature(10, 55);
    Template t(template_alloc(MAX_SUB_TEMPLATES));
    t->count = 0;
    for (int i = 0; i < MAX_SUB_TEMPLATES + 2; ++i) ASSERT_EQ(template_add_sub_template(t.get(), f.get(), params.get()), t.get());
    EXPECT_EQ(t->count, MAX_SUB_TEMPLATES);
}

// ---- Pruning -------------------------------------------------------------------

// The walk as written, for reference: caps 0 .. 126, thresholds from the
// weakest live strength + 10 in steps of 10 below 8191, sub-templates from
// the last, each keypoint in order.
void WalkPrune(enroll_template* t, const int32_t* params) {
    uint32_t size32 = 0;
    ASSERT_EQ(template_serialize(t, nullptr, &size32, params), ALGO_OK);
    int64_t size = size32;
    const int64_t limit = params[PARAM_TEMPLATE_SIZE_LIMIT];
    const int64_t kb = descriptor_bytes(t->sub_templates[0]->rings) + 8;
    for (int cap = 0; cap <= 126 && size > limit; ++cap) {
        uint32_t weakest = 8192;
        for (int s = 0; s < t->count; ++s)
            for (int i = 0; i < t->sub_templates[s]->count; ++i)
                if (keypoint_live(t->sub_templates[s]->keypoints[i]))
                    weakest = std::min(weakest, t->sub_templates[s]->keypoints[i]->strength);
        for (uint32_t threshold = weakest + 10; size > limit && threshold < 8191; threshold += 10) {
            for (int s = t->count - 1; s >= 0 && size > limit; --s) {
                for (int i = 0; i < t->sub_templates[s]->count && size > limit; ++i) {
                    keypoint* kp = t->sub_templates[s]->keypoints[i];
                    if (keypoint_live(kp) && kp->strength < threshold && kp->life <= cap) {
                        kp->angle = KEYPOINT_DELETED;
                        size -= kb;
                    }
                }
            }
        }
    }
}

Template RandomTemplate(std::mt19937& random, int subs, int per_sub, int strength_span, int life_lo, int life_hi) {
    Template t(template_alloc(subs));
    for (int s = 0; s < subs; ++s) {
        Feature f = GridFeature(per_sub, static_cast<uint32_t>(random()));
        for (int i = 0; i < per_sub; ++i) {
            keypoint* kp = f->keypoints[i];
            kp->strength = 8190 - strength_span + random() % (strength_span + 1);
            kp->life = static_cast<int8_t>(life_lo + static_cast<int>(random() % (life_hi - life_lo + 1)));
            if (random() % 10 == 0) kp->angle = KEYPOINT_DELETED;
        }
        t->sub_templates[s] = f.release();
    }
    return t;
}

TEST(Prune, DeletesExactlyWhatTheStepByStepWalkDeletes) {
    std::mt19937 random(11);
    Params params = SensorParams();
    for (int round = 0; round < 60; ++round) {
        const int subs = 1 + static_cast<int>(random() % 5);
        const int per_sub = 10 + static_cast<int>(random() % 40);
        const int span = round % 3 == 0 ? 40 : 1500;   // few or many threshold steps
        const int life_hi = round % 4 == 0 ? 127 : 9;  // some caps never reached
        Template t = RandomTemplate(random, subs, per_sub, span, -6, life_hi);
        Template reference(template_alloc(subs));
        for (int s = 0; s < subs; ++s) reference->sub_templates[s] = feature_clone(t->sub_templates[s]);
        uint32_t size = 0;
        ASSERT_EQ(template_serialize(t.get(), nullptr, &size, params.get()), ALGO_OK);
        params.get()[PARAM_TEMPLATE_SIZE_LIMIT] = static_cast<int32_t>(size * (30 + random() % 80) / 100);
        ASSERT_EQ(template_prune_to_size(t.get(), params.get()), 0);
        WalkPrune(reference.get(), params.get());
        for (int s = 0; s < subs; ++s)
            for (int i = 0; i < per_sub; ++i)
                ASSERT_EQ(t->sub_templates[s]->keypoints[i]->angle, reference->sub_templates[s]->keypoints[i]->angle)
                    << "round " << round << " sub " << s << " keypoint " << i;
    }
}

TEST(Prune, TemplateWithinTheLimitIsUntouchedAndOldKeypointsSurvive) {
    Params params = SensorParams();
    Feature f = GridFeature(40, 60);
    for (int i = 0; i < 40; ++i) {
        f->keypoints[i]->life = static_cast<int8_t>(i < 20 ? 127 : 0);
        f->keypoints[i]->strength = 100 + i;
    }
    Template t = TemplateOf({f.get()});
    uint32_t size = 0;
    template_serialize(t.get(), nullptr, &size, params.get());
    params.get()[PARAM_TEMPLATE_SIZE_LIMIT] = static_cast<int32_t>(size);
    EXPECT_EQ(template_prune_to_size(t.get(), params.get()), 0);
    EXPECT_EQ(feature_live_count(t->sub_templates[0]), 40);
    // Half the room: the young half goes, the old half stays.
    params.get()[PARAM_TEMPLATE_SIZE_LIMIT] = static_cast<int32_t>(size - 20 * 69);
    EXPECT_EQ(template_prune_to_size(t.get(), params.get()), 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(keypoint_live(t->sub_templates[0]->keypoints[i]), i < 20) << i;
}

// A template no cap can bring within the limit (every life above 126): the
// walk as written would visit every keypoint 127 × 818 times.
TEST(Prune, WorstCaseEndsWithinFiftyMilliseconds) {
    std::mt19937 random(12);
    Params params = SensorParams();
    Template t = RandomTemplate(random, MAX_SUB_TEMPLATES, 400, 8000, 127, 127);
    params.get()[PARAM_TEMPLATE_SIZE_LIMIT] = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(template_prune_to_size(t.get(), params.get()), 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 50.0);
    EXPECT_EQ(template_min_strength(t.get()) < 8192, true);
}

// ---- Clustering --------------------------------------------------------------------

struct ContextDeleter {
    void operator()(enroll_working_context* ctx) const {
        template_free(ctx->building);
        enroll_context_release_pairs(ctx);
        enroll_context_destroy(ctx);
    }
};
using Context = std::unique_ptr<enroll_working_context, ContextDeleter>;

Context MakeContext(const int32_t* params) { return Context(enroll_context_create(params)); }

// Stores a feature as image i with a pair record (seed → i) pairing the
// first `paired` keypoints index for index, and the given pair lives.
void StoreLinked(enroll_working_context* ctx, int seed, int i, Feature f, int paired, int life) {
    ctx->images[i] = f.release();
    ctx->count = std::max(ctx->count, i + 1);
    if (seed < 0) return;
    test::MatchResultHolder record;
    match_result_init(&record.r, paired);
    for (int p = 0; p < paired; ++p)
        match_list_append(&record.r, ctx->images[seed]->keypoints[p], ctx->images[i]->keypoints[p], 0);
    ctx->links[seed][i] = static_cast<uint8_t>(paired);
    int8_t* lives = enroll_keep_link(ctx, seed, i, &record.r, ctx->images[i]->count);
    ASSERT_NE(lives, nullptr);
    for (int k = 0; k < ctx->images[i]->count; ++k) lives[k] = static_cast<int8_t>(life);
}

// The seed's stored image takes the replacements of its paired keypoints
// (the pair records point into it), while the cluster is a copy made
// before: kept as the engine's design, pinned here.
TEST(Clustering, MergesLinkedImagesIntoASeedCopyAndReplacementsLandInTheStoredSeed) {
    Params params = SensorParams();
    Context ctx = MakeContext(params.get());
    Feature seed = GridFeature(12, 70, 9, 4, 10);
    StoreLinked(ctx.get(), -1, 0, std::move(seed), 0, 0);
    for (int i = 1; i <= 2; ++i) {
        Feature image = GridFeature(16, 70, 9, 4, 10);   // the seed's 12 and 4 more below them
        for (int k = 0; k < 16; ++k) image->keypoints[k]->x += i;  // one pixel further each
        image->keypoints[0]->strength = 9 + i;  // the later one is stronger
        StoreLinked(ctx.get(), 0, i, std::move(image), 12, 5);
    }
    const int32_t seed_x0 = ctx->images[0]->keypoints[0]->x;
    Template t(template_alloc(MAX_SUB_TEMPLATES));
    t->count = 0;
    enroll_cluster_images(ctx.get(), t.get(), params.get());
    ASSERT_EQ(t->count, 1);
    // The first image's 4 new keypoints join; the second's lie within 3
    // pixels of them and are dropped (cluster mode).
    EXPECT_EQ(t->sub_templates[0]->count, 16);
    EXPECT_EQ(t->sub_templates[0]->keypoints[0]->x, seed_x0);
    EXPECT_EQ(ctx->images[0]->keypoints[0]->x, seed_x0 + 2);  // replaced twice, in the stored seed
    EXPECT_EQ(ctx->images[0]->keypoints[0]->life, 5);
    EXPECT_EQ(ctx->marks[0], MARK_SEED);
    EXPECT_EQ(ctx->marks[1], MARK_MERGED);
    EXPECT_EQ(ctx->images[1], nullptr);
}

TEST(Clustering, SeedNeedsTwoLinksOrThreeWithSixImagesAndUnlinkedImagesStandAlone) {
    Params params = SensorParams();
    for (const int images : {3, 6}) {
        Context ctx = MakeContext(params.get());
        for (int i = 0; i < images; ++i) StoreLinked(ctx.get(), -1, i, GridFeature(10, 80 + i), 0, 0);
        ctx->links[0][1] = ctx->links[0][2] = 4;
        EXPECT_EQ(pick_cluster_seed(ctx.get(), ctx->links, MARK_FREE), images < 6 ? 0 : -1) << images;
        ctx->links[1][0] = 4;  // a single link each: no seed
        ctx->links[0][2] = 0;
        EXPECT_EQ(pick_cluster_seed(ctx.get(), ctx->links, MARK_FREE), -1);
        Template t(template_alloc(MAX_SUB_TEMPLATES));
        t->count = 0;
        enroll_cluster_images(ctx.get(), t.get(), params.get());
        EXPECT_EQ(t->count, images);
    }
}

// ---- Linking ------------------------------------------------------------------------

// Image 1 repeats the first `shared` keypoints of image 0 (the first of them
// `bits` apart) and has the rest 5 pixels away with every descriptor bit
// flipped. link[0][1] is the pair count of the fine match, at most 255, when
// at least 2 pairs score at least params[30]; else 0 (over the old value)
// with no record or life array kept.
TEST(LinkPair, LinkIsThePairCountUpTo255ForTwoPairsAtTheLinkScore) {
    struct Case {
        int keypoints, shared, bits, link_score;
        int link;
    };
    const Case cases[] = {
        {300, 300, 0, 240, 255},   // 300 pairs
        {12, 7, 0, 240, 7},
        {12, 2, 0, 240, 2},        // 256 points
        {12, 2, 16, 240, 2},       // 112 + 128 = 240 points
        {12, 2, 17, 240, 0},       // 111 + 128 = 239 points
        {12, 1, 0, 100, 0},        // 128 points, but a single pair
    };
    for (const Case& c : cases) {
        Params params = SensorParams();
        params.get()[PARAM_LINK_SCORE] = c.link_score;
        Context ctx = MakeContext(params.get());
        Feature image0 = GridFeature(c.keypoints, 100, c.keypoints > 100 ? 6 : 12, 20, 4);
        Feature image1(feature_clone(image0.get()));
        test::FlipBits(image1->keypoints[0], c.bits);
        for (int i = c.shared; i < c.keypoints; ++i) {
            image1->keypoints[i]->x += 5;
            test::FlipBits(image1->keypoints[i], 3 * 162);
        }
        StoreLinked(ctx.get(), -1, 0, std::move(image0), 0, 0);
        StoreLinked(ctx.get(), -1, 1, std::move(image1), 0, 0);
        ctx->links[0][1] = 99;
        enroll_link_pair(ctx.get(), 0, 1, ctx->images[1], params.get());
        EXPECT_EQ(ctx->links[0][1], c.link) << c.keypoints << " " << c.shared << " " << c.bits;
        ASSERT_EQ(ctx->pair_records[0][1] != nullptr, c.link > 0);
        EXPECT_EQ(ctx->pair_lives[0][1] != nullptr, c.link > 0);
        if (c.link > 0) {
            EXPECT_EQ(ctx->pair_records[0][1]->count, c.shared);
        }
    }
}

// A link ages both sides of every pair by one, up to 127: stored image i
// itself, and image j through the life array kept with the link (one byte
// per keypoint, the unpaired one as it was), while stored image j keeps its
// lives; the pairs point into the stored images, index for index.
TEST(LinkPair, LinkAgesBothSidesAndItsPairsPointIntoTheStoredImages) {
    Params params = SensorParams();
    Context ctx = MakeContext(params.get());
    Feature image0 = GridFeature(8, 101, 12, 8, 10);
    Feature image1(feature_alloc(9));
    ASSERT_EQ(feature_copy_into(image1.get(), image0.get()), ALGO_OK);
    image1->count = 9;
    *image1->keypoints[8] = *image0->keypoints[0];  // pairs with nothing
    image1->keypoints[8]->x = 100;
    image1->keypoints[8]->y = 80;
    test::FlipBits(image1->keypoints[8], 3 * 162);
    const int lives0[8] = {127, 126, 0, -5, 3, 0, 0, 0};
    const int lives1[9] = {5, 127, 126, -5, 0, 0, 0, 0, 9};
    for (int i = 0; i < 8; ++i) image0->keypoints[i]->life = static_cast<int8_t>(lives0[i]);
    for (int i = 0; i < 9; ++i) image1->keypoints[i]->life = static_cast<int8_t>(lives1[i]);
    StoreLinked(ctx.get(), -1, 0, std::move(image0), 0, 0);
    StoreLinked(ctx.get(), -1, 1, std::move(image1), 0, 0);

    enroll_link_pair(ctx.get(), 0, 1, ctx->images[1], params.get());
    ASSERT_EQ(ctx->links[0][1], 8);
    const int aged0[8] = {127, 127, 1, -4, 4, 1, 1, 1};
    const int aged1[9] = {6, 127, 127, -4, 1, 1, 1, 1, 9};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx->images[0]->keypoints[i]->life, aged0[i]) << i;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(ctx->pair_lives[0][1][i], aged1[i]) << i;
        EXPECT_EQ(ctx->images[1]->keypoints[i]->life, lives1[i]) << i;
    }
    const match_result* r = ctx->pair_records[0][1];
    ASSERT_EQ(r->count, 8);
    for (int p = 0; p < r->count; ++p) {
        const int k = keypoint_index(ctx->images[0], r->reference[p]);
        ASSERT_TRUE(k >= 0 && k < 8) << p;
        EXPECT_EQ(r->probe[p], ctx->images[1]->keypoints[k]) << p;
    }
}

// ---- The enrolment ------------------------------------------------------------------

// Features of one finger: the same keypoints seen a few pixels apart.
Feature Touch(const feature_record* finger, int touch) {
    return test::TurnedCopy(finger, 0, touch % 3, touch / 3 % 3);
}

TEST(Enrolment, ElevenImagesAreStoredAndTheTwelfthBuildsTheTemplate) {
    Params params = SensorParams();
    params.get()[PARAM_ENROLL_TOUCHES] = 100;
    Context ctx = MakeContext(params.get());
    Feature finger = GridFeature(40, 90, 8, 8, 20);
    for (int touch = 0; touch < 11; ++touch) {
        Feature f = Touch(finger.get(), touch);
        const int32_t r = enroll_add_feature(f.get(), ctx.get(), params.get());
        // Rule 1: a touch on top of the previous one is redundant (and stored).
        EXPECT_EQ(r, touch == 0 ? ENROLL_ACCEPTED : ENROLL_REDUNDANT) << touch;
        EXPECT_EQ(f->keypoints[5]->x, Touch(finger.get(), touch)->keypoints[5]->x);  // restored
    }
    EXPECT_EQ(ctx->count, 11);
    EXPECT_EQ(ctx->building, nullptr);
    EXPECT_GT(ctx->links[0][1], 0);
    Feature twelfth = Touch(finger.get(), 11);
    enroll_add_feature(twelfth.get(), ctx.get(), params.get());
    ASSERT_NE(ctx->building, nullptr);
    EXPECT_EQ(ctx->images, nullptr);  // the pairwise data are gone
    EXPECT_GE(ctx->building->count, 1);
}

TEST(Enrolment, ImagesBeyondTheCapacityBuildTheTemplateEarly) {
    Params params = SensorParams();
    params.get()[PARAM_ENROLL_TOUCHES] = 4;   // room for 4 images
    Context ctx = MakeContext(params.get());
    params.get()[PARAM_STORED_IMAGES] = 50;   // would store 51
    Feature finger = GridFeature(30, 91, 8, 8, 20);
    for (int touch = 0; touch < 6; ++touch) {
        Feature f = Touch(finger.get(), touch);
        EXPECT_GE(enroll_add_feature(f.get(), ctx.get(), params.get()), 0);
        EXPECT_LE(ctx->count, 4);
    }
    EXPECT_NE(ctx->building, nullptr);
}

// Columns of a master of 6 × 3 keypoints: column c at x = 20 + 12c, rows
// at y = 20, 32, 44; `extra` adds one more keypoint of the master by index.
Feature Columns(const feature_record* master, int first, int last, int extra = -1) {
    std::vector<keypoint> keypoints;
    for (int i = 0; i < master->count; ++i)
        if ((i % 6 >= first && i % 6 <= last) || i == extra) keypoints.push_back(*master->keypoints[i]);
    return FeatureOf(keypoints);
}

// The area rule (params[31] = 2) once the template exists: its area (cells
// of 4 × 4 pixels holding a keypoint or next to one, summed over the
// sub-templates) is measured when it is built and after each image; an image
// merged into it that grows the area by 0 to 19 cells is redundant, a
// shrinking area is not, and an image that becomes a sub-template of its own
// is not judged.
TEST(Enrolment, AreaRuleJudgesTheGrowthOfMergedImages) {
    Feature master = GridFeature(18, 110);
    for (int i = 0; i < 18; ++i) {
        master->keypoints[i]->x = 20 + 12 * (i % 6);
        master->keypoints[i]->y = 20 + 12 * (i / 6);
    }
    // 3 × 3 keypoints below the master, unlike it: 7 × 7 cells.
    Feature apart = GridFeature(9, 111);
    for (int i = 0; i < 9; ++i) {
        apart->keypoints[i]->x = 20 + 12 * (i % 3);
        apart->keypoints[i]->y = 70 + 12 * (i / 3);
    }
    struct Step {
        Feature image;
        int32_t result;
        int32_t area;
    };
    const int32_t A = ENROLL_ACCEPTED, R = ENROLL_REDUNDANT;
    struct Scenario {
        int stored_images;
        int min_growth;
        std::vector<Step> steps;
    };
    std::vector<Scenario> scenarios;
    scenarios.push_back({0, 20, {}});
    auto& one = scenarios.back().steps;
    one.push_back({Columns(master.get(), 0, 3), A, 0});              // stored
    one.push_back({Columns(master.get(), 0, 3), R, 70});             // built: 10 × 7 cells; growth 0
    one.push_back({Columns(master.get(), 0, 3, 4), R, 81});          // (68, 20): column 10 (7) and 2 × 2 beyond
    one.push_back({Columns(master.get(), 0, 5), A, 112});            // 16 × 7 cells: growth 31
    one.push_back({Feature(feature_clone(apart.get())), A, 161});    // a sub-template of its own: + 49
    one.push_back({Columns(master.get(), 0, 5), R, 161});            // growth 0 from 161, not 49 from 112
    scenarios.push_back({1, 20, {}});
    auto& two = scenarios.back().steps;
    two.push_back({Columns(master.get(), 0, 3), A, 0});
    two.push_back({Columns(master.get(), 2, 5), R, 0});              // rule 2: on the first where they overlap
    two.push_back({Columns(master.get(), 0, 5), A, 112});            // 70 + 70 cells become one sub-template of 112
    scenarios.push_back({0, 11, {}});
    auto& three = scenarios.back().steps;
    three.push_back({Columns(master.get(), 0, 3), A, 0});
    three.push_back({Columns(master.get(), 0, 3), R, 70});
    three.push_back({Columns(master.get(), 0, 3, 4), A, 81});        // growth 11 is not below 11

    for (Scenario& scenario : scenarios) {
        Params params = SensorParams();
        params.get()[PARAM_REDUNDANCY_MODE] = 2;
        params.get()[PARAM_STORED_IMAGES] = scenario.stored_images;
        params.get()[PARAM_MIN_AREA_GROWTH] = scenario.min_growth;
        Context ctx = MakeContext(params.get());
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            Step& step = scenario.steps[i];
            EXPECT_EQ(enroll_add_feature(step.image.get(), ctx.get(), params.get()), step.result)
                << scenario.stored_images << " " << scenario.min_growth << " " << i;
            EXPECT_EQ(ctx->area, step.area) << scenario.stored_images << " " << scenario.min_growth << " " << i;
        }
    }
}

TEST(Enrolment, FinalLivesAreFourTimesTheLifeSaturatedOrTheSwipeValue) {
    for (const int swipe : {0, 1}) {
        Params params = SensorParams();
        params.get()[PARAM_ENROLL_TOUCHES] = 10;
        params.get()[PARAM_ENROLL_MODE] = swipe;
        Context ctx = MakeContext(params.get());
        Feature f = GridFeature(12, 92);
        const int lives[4] = {10, 40, -40, 31};
        for (int i = 0; i < 4; ++i) f->keypoints[i]->life = static_cast<int8_t>(lives[i]);
        StoreLinked(ctx.get(), -1, 0, std::move(f), 0, 0);
        Template t(enroll_finalize_template(ctx.release(), params.get()));
        ASSERT_NE(t, nullptr);
        const int expected[4] = {40, 127, -128, 124};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(t->sub_templates[0]->keypoints[i]->life, swipe ? LIFE_SWIPE_TEMPLATE : expected[i]) << i;
    }
}

TEST(Enrolment, FinalisingWithoutImagesGivesNoTemplate) {
    Params params = SensorParams();
    params.get()[PARAM_ENROLL_TOUCHES] = 10;
    EXPECT_EQ(enroll_finalize_template(enroll_context_create(params.get()), params.get()), nullptr);
}

TEST(Redundancy, SmallShiftAndTurnAreRedundantAndTheFeatureIsRestored) {
    Params params = SensorParams();  // tolerance 5: |shift| below 20, turn below 20
    Feature stored = GridFeature(30, 93, 8, 8, 30);
    struct Case {
        int theta, sx;
        int redundant;
    };
    // The shift is measured after the turn into the turned box (about 8 and 10
    // pixels for 10 degrees).
    for (const Case& c : {Case{0, 3, 1}, Case{10, 0, 1}, Case{10, 15, 0}, Case{0, 25, 0}, Case{30, 0, 0}, Case{345, 0, 1}}) {
        Feature f = test::TurnedCopy(stored.get(), c.theta, c.sx, 0);
        Feature before(feature_clone(f.get()));
        EXPECT_EQ(is_redundant_image(stored.get(), f.get(), params.get()), c.redundant) << c.theta << " " << c.sx;
        for (int i = 0; i < f->count; ++i) {
            EXPECT_EQ(f->keypoints[i]->x, before->keypoints[i]->x);
            EXPECT_EQ(f->keypoints[i]->angle, before->keypoints[i]->angle);
        }
    }
    params.get()[PARAM_REDUNDANCY_TOLERANCE] = 0;
    EXPECT_EQ(is_redundant_image(stored.get(), Feature(feature_clone(stored.get())).get(), params.get()), 0);
}

// Rule 2 (params[31] = 2) judges a new stored image against every stored
// image, rule 1 against the previous image that was not redundant: the
// fourth image repeats the first after an unrelated third, and is redundant
// under rule 2 only. Redundant images are stored all the same.
TEST(Redundancy, RuleTwoComparesWithEveryStoredImageRuleOneWithThePrevious) {
    const int32_t A = ENROLL_ACCEPTED, R = ENROLL_REDUNDANT;
    struct Case {
        int mode;
        std::array<int32_t, 4> results;
    };
    const Case cases[] = {{1, {A, R, A, A}}, {2, {A, R, A, R}}};
    for (const Case& c : cases) {
        Params params = SensorParams();
        params.get()[PARAM_REDUNDANCY_MODE] = c.mode;
        Context ctx = MakeContext(params.get());
        Feature first = GridFeature(30, 96, 8, 8, 30);
        Feature unrelated = GridFeature(30, 97, 8, 8, 30);
        Feature images[4] = {Feature(feature_clone(first.get())), test::TurnedCopy(first.get(), 0, 3, 0),
                             Feature(feature_clone(unrelated.get())), test::TurnedCopy(first.get(), 0, 0, 3)};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(enroll_add_feature(images[i].get(), ctx.get(), params.get()), c.results[i]) << c.mode << " " << i;
        EXPECT_EQ(ctx->count, 4);
        EXPECT_EQ(ctx->previous != nullptr, c.mode == 1);
    }
}

// ---- Measurements ---------------------------------------------------------------------

TEST(Measures, AreaExtentAndOverlap) {
    Params params = SensorParams();
    Feature a = FeatureOf({Keypoint(0, 0, 0, 1), Keypoint(12, 12, 0, 1)});        // 4 × 4 cells: 8 after dilation
    Feature b = FeatureOf({Keypoint(100, 50, 0, 1), Keypoint(108, 50, 0, 1)});    // 3 × 1 cells: 3
    Template t = TemplateOf({a.get(), b.get()});
    EXPECT_EQ(template_area_cells(t.get()), 11);

    int32_t w = 0, h = 0;
    Feature c = FeatureOf({Keypoint(3, 5, 0, 1), Keypoint(10, -2, 0, 1)});
    feature_extent(c.get(), &w, &h);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
    Feature empty(feature_alloc(0));
    feature_extent(empty.get(), &w, &h);
    EXPECT_EQ(w, -2048);
    EXPECT_EQ(h, -2048);

    Feature previous = GridFeature(3, 94);
    Feature next = GridFeature(4, 95);
    *next->keypoints[1] = *previous->keypoints[0];
    *next->keypoints[3] = *previous->keypoints[2];
    next->keypoints[3]->x += 2;   // within the overlap tolerance of 2
    int32_t share = -1;
    verify_overlap_with_previous(previous.get(), next.get(), params.get(), &share);
    EXPECT_EQ(share, 2 * 128 / 4);
    EXPECT_FALSE(keypoint_live(next->keypoints[1]));
    EXPECT_FALSE(keypoint_live(next->keypoints[3]));
    EXPECT_TRUE(keypoint_live(next->keypoints[0]));
    verify_overlap_with_previous(empty.get(), next.get(), params.get(), &share);
    EXPECT_EQ(share, 0);
}

// ---- The swipe enrolment step ------------------------------------------------------------

// Uniform noise: about 150 keypoints; the same image twice is redundant,
// two different ones are not.
std::vector<uint8_t> NoiseImage(uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> pixels(70 * 57);
    for (uint8_t& p : pixels) p = static_cast<uint8_t>(random());
    return pixels;
}

struct FreshLibrary {
    FreshLibrary() { n5api_library_reset(); }
    ~FreshLibrary() { n5api_library_reset(); }
};

// Swipe progress once the template exists, from the swipe percentage s and
// the last progress L: L + 3 when s <= L, L + 25 when s - L > 25, else s; 100
// or more completes. A redundant image reports L without looking at s, and
// counts only with redundant-accept 1. The template's largest sub-template
// (1000 deleted keypoints spanning 200 x height, baseline 0) makes s =
// height x 10 / 18 (wide: no cap), above the touches' share.
TEST(SwipeStep, ProgressIsSmoothedAndRedundantImagesKeepTheLastProgress) {
    FreshLibrary library;
    uint8_t blank[DECISION_DATA_SIZE] = {};
    ASSERT_EQ(n5api_algorithm_initialization_by_sensor(blank, sizeof blank, 7), ALGO_OK);
    enroll_context* c = n5api_enroll_init();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(n5api_set_enroll_context(c, KEY_ENROLL_MODE, ENROLL_MODE_SWIPE), 0);  // 30 touches, divisor 18
    int32_t progress = -1;
    // Before the template: the touches' share, 1 x 100 / 30.
    EXPECT_EQ(n5api_enroll(NoiseImage(1).data(), 70, 57, c, &progress), ENROLL_STEP_ACCEPTED);
    EXPECT_EQ(progress, 3);
    // The second image builds the template (params[27] is 0) and, 2 touches
    // in, takes the baseline: s = 0, the share 6 is 3 above L.
    EXPECT_EQ(n5api_enroll(NoiseImage(2).data(), 70, 57, c, &progress), ENROLL_STEP_ACCEPTED);
    EXPECT_EQ(progress, 6);
    ASSERT_NE(c->working->building, nullptr);

    Feature tall(feature_alloc(1000));
    tall->count = 1000;
    tall->width = 123;
    tall->height = 100;
    tall->rings = 3;
    for (int i = 0; i < 1000; ++i) {
        *tall->keypoints[i] = keypoint{};
        tall->keypoints[i]->angle = KEYPOINT_DELETED;
    }
    keypoint* corner = tall->keypoints[1];
    corner->x = 200;
    enroll_template* t = c->working->building;
    t->sub_templates[t->count++] = tall.release();
    c->working->baseline_height = 0;

    struct Step {
        uint32_t image;
        int height;
        uint32_t redundant_accept;
        int32_t answer;
        int32_t progress;
        int32_t touches_left;
    };
    const Step steps[] = {
        {3, 90, 100, ENROLL_STEP_ACCEPTED, 31, 27},            // s = 50 (share 10): 6 + 25
        {4, 108, 100, ENROLL_STEP_ACCEPTED, 56, 26},           // s = 60: 31 + 25
        {5, 126, 100, ENROLL_STEP_ACCEPTED, 70, 25},           // s = 70, 14 above
        {6, 126, 100, ENROLL_STEP_ACCEPTED, 73, 24},           // s = 70, not above: 70 + 3
        {6, 126, 100, ALGO_ERR_REDUNDANT_REFUSED, 73, 24},     // redundant, not counted
        {6, 180, 1, ENROLL_STEP_REDUNDANT_COUNTED, 73, 23},    // redundant, counted: still L
        {7, 180, 1, ENROLL_STEP_ACCEPTED, 98, 22},             // s = 100: 73 + 25
        {8, 180, 1, ENROLL_STEP_COMPLETE, 100, 21},            // s = 100, 2 above: complete
    };
    for (const Step& step : steps) {
        corner->y = step.height;
        ASSERT_EQ(n5api_set_enroll_context(c, KEY_REDUNDANT_ACCEPT, step.redundant_accept), 0);
        EXPECT_EQ(n5api_enroll(NoiseImage(step.image).data(), 70, 57, c, &progress), step.answer) << step.image;
        EXPECT_EQ(progress, step.progress) << step.image;
        EXPECT_EQ(n5_last_progress, step.progress) << step.image;
        EXPECT_EQ(c->touches_left, step.touches_left) << step.image;
    }
    EXPECT_EQ(n5_state, ALGO_STATE_ENROLLED);
    EXPECT_EQ(n5api_enroll_uninit(c), ALGO_OK);
}

}  // namespace
