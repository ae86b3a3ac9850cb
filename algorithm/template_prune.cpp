/*
 * Pruning a template to its record size limit. For each life cap c = 0,
 * 1, ..., 126 in turn, a strength threshold climbs in steps of 10 from just
 * above the weakest live keypoint; each step visits the sub-templates from
 * the last to the first, their keypoints in order, and deletes every live
 * keypoint weaker than the threshold whose life is at most c, until the
 * record fits. Young, weak keypoints go first.
 *
 * Run as written, the walk costs up to 127 caps × 819 steps × every
 * keypoint even when nothing is deleted (a template whose keypoints are all
 * old). The walk here visits only what can change the outcome: within a cap,
 * the keypoints a step deletes are exactly the eligible ones whose strength
 * falls below that step's threshold and not below the previous one's, in
 * visiting order; so the eligible keypoints are sorted by (step, sub-template
 * from the last, keypoint order) and deleted in that order, and a cap with
 * nothing eligible is passed over. The deletions, and where they stop, are
 * the same as the step-by-step walk's; that walk remains as the fallback
 * when the sort buffer cannot be had.
 */
#include <algorithm>

#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/record_format.h"

namespace {

constexpr int32_t LIFE_CAP_LAST = 126;
constexpr int32_t THRESHOLD_STEP = 10;
constexpr uint32_t THRESHOLD_END = KEYPOINT_STRENGTH_MAX;  /* the walk runs while t < 8191 */

/* The size estimate and the limit of one pruning. */
struct prune_budget {
    int64_t size;
    int64_t limit;
    int64_t keypoint_size;
    bool fits() const { return size <= limit; }
};

bool deletable(const keypoint* kp, uint32_t threshold, int32_t cap) {
    return keypoint_live(kp) && kp->strength < threshold && kp->life <= cap;
}

void delete_keypoint(keypoint* kp, prune_budget* budget) {
    kp->angle = KEYPOINT_DELETED;
    budget->size -= budget->keypoint_size;
}

/* One cap of the walk as written: steps of the threshold, each a full visit. */
bool prune_cap_by_visits(enroll_template* enrolled, int32_t cap, prune_budget* budget) {
    for (uint32_t t = template_min_strength(enrolled) + THRESHOLD_STEP; !budget->fits() && t < THRESHOLD_END;
         t += THRESHOLD_STEP) {
        for (int32_t s = enrolled->count - 1; s >= 0; --s) {
            feature_record* sub = enrolled->sub_templates[s];
            if (sub == nullptr) continue;
            for (int32_t i = 0; i < sub->count; ++i) {
                if (!deletable(sub->keypoints[i], t, cap)) continue;
                delete_keypoint(sub->keypoints[i], budget);
                if (budget->fits()) return true;
            }
        }
    }
    return budget->fits();
}

/* A keypoint the walk would delete in a cap, with its place in the walk. */
struct prune_candidate {
    uint32_t step;      /* the first step whose threshold lies above its strength */
    int32_t sub;        /* visited from the last sub-template */
    int32_t index;
    keypoint* kp;
};

bool walk_order(const prune_candidate& a, const prune_candidate& b) {
    if (a.step != b.step) return a.step < b.step;
    if (a.sub != b.sub) return a.sub > b.sub;
    return a.index < b.index;
}

/* One cap, deleting in the walk's order without the empty visits. */
bool prune_cap_sorted(enroll_template* enrolled, int32_t cap, prune_budget* budget, prune_candidate* candidates) {
    const uint32_t first = template_min_strength(enrolled) + THRESHOLD_STEP;
    if (first >= THRESHOLD_END) return false;
    const uint32_t last = first + (THRESHOLD_END - 1 - first) / THRESHOLD_STEP * THRESHOLD_STEP;
    int32_t n = 0;
    for (int32_t s = enrolled->count - 1; s >= 0; --s) {
        feature_record* sub = enrolled->sub_templates[s];
        if (sub == nullptr) continue;
        for (int32_t i = 0; i < sub->count; ++i) {
            keypoint* kp = sub->keypoints[i];
            if (!deletable(kp, last, cap)) continue;
            const uint32_t step = kp->strength < first ? 0 : (kp->strength - first) / THRESHOLD_STEP + 1;
            candidates[n++] = {step, s, i, kp};
        }
    }
    std::sort(candidates, candidates + n, walk_order);
    for (int32_t c = 0; c < n; ++c) {
        delete_keypoint(candidates[c].kp, budget);
        if (budget->fits()) return true;
    }
    return false;
}

/* Which caps make keypoints eligible that the cap before did not: the lives
 * 0 .. 126 held by live keypoints. */
void lives_present(const enroll_template* enrolled, bool present[LIFE_CAP_LAST + 1]) {
    for (int32_t c = 0; c <= LIFE_CAP_LAST; ++c) present[c] = false;
    for (int32_t s = 0; s < enrolled->count; ++s) {
        const feature_record* sub = enrolled->sub_templates[s];
        if (sub == nullptr) continue;
        for (int32_t i = 0; i < sub->count; ++i) {
            const keypoint* kp = sub->keypoints[i];
            if (keypoint_live(kp) && kp->life >= 0 && kp->life <= LIFE_CAP_LAST) present[kp->life] = true;
        }
    }
}

int32_t keypoints_in(const enroll_template* enrolled) {
    int64_t n = 0;
    for (int32_t s = 0; s < enrolled->count; ++s)
        if (enrolled->sub_templates[s] != nullptr) n += enrolled->sub_templates[s]->count;
    return n > INT32_MAX / static_cast<int64_t>(sizeof(prune_candidate)) ? -1 : static_cast<int32_t>(n);
}

}  // namespace

uint32_t template_min_strength(const enroll_template* enrolled) {
    uint32_t weakest = KEYPOINT_STRENGTH_MAX + 1;
    for (int32_t s = 0; s < enrolled->count; ++s) {
        const feature_record* sub = enrolled->sub_templates[s];
        if (sub == nullptr) continue;
        for (int32_t i = 0; i < sub->count; ++i)
            if (keypoint_live(sub->keypoints[i]) && sub->keypoints[i]->strength < weakest)
                weakest = sub->keypoints[i]->strength;
    }
    return weakest;
}

int32_t template_prune_to_size(enroll_template* enrolled, const int32_t* params) {
    uint32_t size = 0;
    const int32_t status = template_serialize(enrolled, nullptr, &size, params);
    if (status < 0) return status;
    prune_budget budget{size, params[PARAM_TEMPLATE_SIZE_LIMIT],
                        KEYPOINT_HEADER_SIZE + descriptor_bytes(enrolled->sub_templates[0]->rings)};
    if (budget.fits()) return 0;

    const int32_t total = keypoints_in(enrolled);
    prune_candidate* candidates =
        total < 0 ? nullptr
                  : static_cast<prune_candidate*>(algo_calloc(static_cast<uint32_t>(total), sizeof(prune_candidate)));
    bool present[LIFE_CAP_LAST + 1];
    lives_present(enrolled, present);
    bool deleted_before = true;  /* the first cap is always walked */
    for (int32_t cap = 0; cap <= LIFE_CAP_LAST; ++cap) {
        if (candidates == nullptr) {
            if (prune_cap_by_visits(enrolled, cap, &budget)) break;
            continue;
        }
        /* Nothing new became eligible and nothing was deleted in the last
         * cap: this cap would walk the same thresholds over the same
         * keypoints and delete nothing. */
        if (!deleted_before && !present[cap]) continue;
        const int64_t size_before = budget.size;
        if (prune_cap_sorted(enrolled, cap, &budget, candidates)) break;
        deleted_before = budget.size != size_before;
    }
    algo_free(candidates);
    return 0;
}
