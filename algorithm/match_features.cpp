/*
 * One feature against another: pairing by descriptor distance with a ratio
 * test, geometric verification, the base score (pairs found in the probe's
 * image, or the neighbour check), and the score of the pairs.
 */
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t RATIO_ONE = 1024;              /* params[16] and params[17] are × 1024 */
constexpr int32_t FINE_WORDS_ONE_RING = 3;       /* descriptor words compared per ring count */
constexpr int32_t FINE_WORDS_TWO_RINGS = 6;
constexpr int32_t FINE_WORDS_THREE_RINGS = 8;
constexpr int32_t COARSE_WORDS_ONE_RING = 1;
constexpr int32_t COARSE_WORDS_MORE_RINGS = 2;
constexpr int32_t SECONDARY_MIN_PRIMARY = 2;     /* secondary pairs join only a verified list */

/* The constants of one mode. */
struct match_mode {
    bool coarse;
    int32_t limit;         /* L: largest distance of a pair */
    int32_t second_limit;  /* L2 */
    int32_t words;         /* W: descriptor words compared */
    int32_t pair_base;     /* P */
    int32_t pair_factor;
};

match_mode mode_for(const feature_record* b, const int32_t* params, int32_t coarse) {
    match_mode m;
    m.coarse = coarse != 0;
    m.limit = m.coarse ? params[PARAM_HAMMING_LIMIT] / 4 : params[PARAM_HAMMING_LIMIT];
    m.second_limit =
        static_cast<int32_t>((int64_t{params[PARAM_SECOND_DISTANCE]} * m.limit + RATIO_ONE / 2) / RATIO_ONE);
    if (m.coarse) {
        m.words = b->rings <= 1 ? COARSE_WORDS_ONE_RING : COARSE_WORDS_MORE_RINGS;
        m.pair_base = COARSE_PAIR_BASE;
        m.pair_factor = COARSE_PAIR_FACTOR;
    } else {
        m.words = b->rings <= 1 ? FINE_WORDS_ONE_RING : b->rings == 2 ? FINE_WORDS_TWO_RINGS : FINE_WORDS_THREE_RINGS;
        m.pair_base = FINE_PAIR_BASE;
        m.pair_factor = 1;
    }
    return m;
}

bool considered(const keypoint* kp, int32_t index, const match_mode& mode) {
    return keypoint_live(kp) && !(mode.coarse && index % COARSE_SKIP_EVERY == 0);
}

/* The best and second-best distance from one reference keypoint to the live
 * probe keypoints of the same flag (the first minimum wins). */
struct nearest_pair {
    keypoint* probe;
    int32_t d1;
    int32_t d2;
};

nearest_pair closest_descriptor(const keypoint* ka, const feature_record* b, int32_t words) {
    nearest_pair n{nullptr, static_cast<int32_t>(DISTANCE_NONE), static_cast<int32_t>(DISTANCE_NONE)};
    for (int32_t j = 0; j < b->count; ++j) {
        keypoint* kb = b->keypoints[j];
        if (kb->flag != ka->flag || !keypoint_live(kb)) continue;
        const int32_t d = static_cast<int32_t>(hamming_distance(ka, kb, words));
        if (d < n.d1) {
            n.d2 = n.d1;
            n.d1 = d;
            n.probe = kb;
        } else if (d < n.d2) {
            n.d2 = d;
        }
    }
    return n;
}

/* Pairing: each considered reference keypoint offers its nearest probe
 * keypoint to the primary list when it passes the ratio test, else (when
 * close enough and not taken) to the secondary list. */
void pair_keypoints(const feature_record* a, const feature_record* b, const int32_t* params, const match_mode& mode,
                    match_result* primary, match_result* secondary) {
    const int64_t ratio = params[PARAM_RATIO_TEST];
    for (int32_t i = 0; i < a->count; ++i) {
        keypoint* ka = a->keypoints[i];
        if (!considered(ka, i, mode)) continue;
        const nearest_pair n = closest_descriptor(ka, b, mode.words);
        if (n.probe == nullptr || n.d1 > mode.limit) continue;
        if (ratio == 0 || int64_t{n.d1} * RATIO_ONE < int64_t{n.d2} * ratio) {
            match_list_add(primary, ka, n.probe, static_cast<uint32_t>(n.d1));
            if (secondary != nullptr) {
                const int32_t s = match_list_find_probe(secondary, n.probe);
                if (s >= 0) secondary->probe[s] = nullptr;
            }
        } else if (n.d1 < mode.second_limit && secondary != nullptr && match_list_find_probe(primary, n.probe) < 0) {
            match_list_add(secondary, ka, n.probe, static_cast<uint32_t>(n.d1));
        }
    }
}

/* Marks the unmarked pairs whose offset on the axis lies farther than the
 * tolerance from the vote. */
void mark_offsets(match_result* list, vote_axis axis, int32_t vote, int32_t tolerance) {
    for (int32_t i = 0; i < list->count; ++i) {
        if ((list->distances[i] & PAIR_OUTLIER) != 0) continue;
        const int32_t offset = axis == VOTE_AXIS_X ? list->probe[i]->x - list->reference[i]->x
                                                   : list->probe[i]->y - list->reference[i]->y;
        const int32_t off_by = offset > vote ? offset - vote : vote - offset;
        if (off_by > tolerance) list->distances[i] |= PAIR_OUTLIER;
    }
}

/* Rotation, then translation: b is brought into a's frame and the pairs that
 * disagree are dropped. */
void align_probe(feature_record* b, match_result* primary, const int32_t* params) {
    const int32_t tolerance = params[PARAM_POSITION_TOLERANCE];
    feature_rotate(b, primary->rotation);
    const int32_t dx = vote_translation(primary, VOTE_AXIS_X, tolerance);
    mark_offsets(primary, VOTE_AXIS_X, dx, tolerance);
    const int32_t dy = vote_translation(primary, VOTE_AXIS_Y, tolerance);
    mark_offsets(primary, VOTE_AXIS_Y, dy, tolerance);
    primary->dx = static_cast<int16_t>(dx);
    primary->dy = static_cast<int16_t>(dy);
    match_list_compact(primary);
    feature_translate(b, dx, dy);
}

/* Secondary pairs that agree with the aligned probe join the primary list. */
void join_secondary(match_result* primary, const match_result* secondary, const int32_t* params) {
    const int32_t tolerance = params[PARAM_POSITION_TOLERANCE];
    for (int32_t i = 0; i < secondary->count; ++i) {
        keypoint* kb = secondary->probe[i];
        if (kb == nullptr) continue;
        const keypoint* ka = secondary->reference[i];
        const int32_t ox = kb->x - ka->x;
        const int32_t oy = kb->y - ka->y;
        if (ox < -tolerance || ox > tolerance || oy < -tolerance || oy > tolerance) continue;
        if (circular_angle_difference(kb->angle, ka->angle) > params[PARAM_ANGLE_TOLERANCE]) continue;
        match_list_append(primary, secondary->reference[i], kb, secondary->distances[i]);
    }
}

/* The neighbour check: every unpaired live reference keypoint looks for a
 * probe keypoint within 3 pixels; a close descriptor makes a pair, a
 * neighbour of the other polarity or a distant descriptor lowers the base. */
int32_t neighbour_check(const feature_record* a, const feature_record* b, const int32_t* params,
                        const match_mode& mode, match_result* primary) {
    int32_t base = 0;
    for (int32_t i = 0; i < a->count; ++i) {
        keypoint* k = a->keypoints[i];
        if (!keypoint_live(k) || match_list_find_reference(primary, k) >= 0) continue;
        keypoint* q = nearest_keypoint(b, k, NEIGHBOUR_RADIUS_SQUARED, nullptr);
        if (q == nullptr) continue;
        if (q->flag != k->flag) {
            base -= NEIGHBOUR_FLAG_PENALTY;
            continue;
        }
        if (circular_angle_difference(k->angle, q->angle) > params[PARAM_ANGLE_TOLERANCE]) continue;
        const uint32_t d = hamming_distance(k, q, mode.words);
        if (static_cast<int32_t>(d) < mode.second_limit) {
            if (match_list_find_probe(primary, q) >= 0) continue;
            match_list_append(primary, k, q, d);
        }
        if (d > NEIGHBOUR_DISTANCE_PENALISED)
            base -= static_cast<int32_t>(k->life == LIFE_SWIPE_TEMPLATE ? d / 4 : d / 2);
    }
    return base;
}

/* The score of the pairs on top of the base; repeat flags count a probe
 * keypoint once per scoring pass. */
int32_t score_pairs(const feature_record* b, const int32_t* params, const match_mode& mode, int32_t base,
                    match_result* primary, uint8_t* repeat_flags) {
    const int32_t floor = params[PARAM_LOW_PAIR_FLOOR];
    const bool counting = repeat_flags != nullptr && primary->count >= params[PARAM_MIN_PAIRS];
    int32_t score = base;
    for (int32_t p = 0; p < primary->count; ++p) {
        int32_t s = (mode.pair_base - static_cast<int32_t>(primary->distances[p])) * mode.pair_factor;
        if (floor > 0 && s < 2 * floor) s = floor + s / 2;
        score += s;
        if (!counting) continue;
        uint8_t& flag = repeat_flags[keypoint_index(b, primary->probe[p])];
        if (flag != 0) {
            primary->repeat_score = static_cast<uint16_t>(primary->repeat_score + static_cast<uint32_t>(s));
            primary->repeat_count = static_cast<uint16_t>(primary->repeat_count + 1);
        } else {
            flag = 1;
        }
    }
    return score < 0 ? 0 : score;
}

/* Hands the pair list to the caller's record, its arrays shrunk to the count. */
void hand_over(match_result* primary, match_result* result) {
    const uint32_t n = static_cast<uint32_t>(primary->count);
    if (n < static_cast<uint32_t>(primary->capacity)) {
        void* d = algo_realloc(primary->distances, n * sizeof(uint32_t));
        if (d != nullptr) primary->distances = static_cast<uint32_t*>(d);
        void* r = algo_realloc(primary->reference, n * sizeof(keypoint*));
        if (r != nullptr) primary->reference = static_cast<keypoint**>(r);
        void* p = algo_realloc(primary->probe, n * sizeof(keypoint*));
        if (p != nullptr) primary->probe = static_cast<keypoint**>(p);
        /* Every array holds at least the pairs now, shrunk or not. */
        primary->capacity = primary->count;
    }
    *result = *primary;
}

}  // namespace

void match_list_append(match_result* list, keypoint* a, keypoint* b, uint32_t distance) {
    if (list->count >= list->capacity) return;
    list->reference[list->count] = a;
    list->probe[list->count] = b;
    list->distances[list->count] = distance;
    ++list->count;
}

void match_list_add(match_result* list, keypoint* a, keypoint* b, uint32_t distance) {
    const int32_t i = match_list_find_probe(list, b);
    if (i < 0) {
        match_list_append(list, a, b, distance);
    } else if (list->distances[i] > distance) {
        list->reference[i] = a;
        list->distances[i] = distance;
    }
}

void match_list_compact(match_result* list) {
    int32_t kept = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        if ((list->distances[i] & PAIR_OUTLIER) != 0) continue;
        list->reference[kept] = list->reference[i];
        list->probe[kept] = list->probe[i];
        list->distances[kept] = list->distances[i];
        ++kept;
    }
    list->count = kept;
}

int32_t match_list_find_probe(const match_result* list, const keypoint* kp) {
    for (int32_t i = 0; i < list->count; ++i)
        if (list->probe[i] == kp) return i;
    return -1;
}

int32_t match_list_find_reference(const match_result* list, const keypoint* kp) {
    for (int32_t i = 0; i < list->count; ++i)
        if (list->reference[i] == kp) return i;
    return -1;
}

void match_result_bump_life(match_result* result) {
    for (int32_t p = 0; p < result->count; ++p) {
        if (result->reference[p]->life < LIFE_MAX) ++result->reference[p]->life;
        if (result->probe[p]->life < LIFE_MAX) ++result->probe[p]->life;
    }
}

int32_t match_features(const feature_record* a, feature_record* b, const int32_t* params, match_result* result,
                       int32_t coarse, uint8_t* repeat_flags, descriptor_images* images) {
    if (a->count <= 0 || b->count <= 0) {
        if (result != nullptr) result->count = 0;
        return 0;
    }
    const match_mode mode = mode_for(b, params, coarse);
    const int32_t capacity = a->count < b->count ? a->count : b->count;
    match_result primary{};
    match_result secondary{};
    const bool use_secondary = params[PARAM_SECONDARY_PAIRS] == 1;
    if (match_result_init(&primary, capacity) != ALGO_OK ||
        (use_secondary && match_result_init(&secondary, capacity) != ALGO_OK)) {
        match_result_release(&primary);
        if (result != nullptr) result->count = 0;
        return ALGO_ERR_NO_MEMORY;
    }

    pair_keypoints(a, b, params, mode, &primary, use_secondary ? &secondary : nullptr);

    bool verified = true;
    if (primary.count > 0) {
        if (filter_rotation_outliers(&primary, params[PARAM_ANGLE_TOLERANCE]) <= 1) {
            match_list_compact(&primary);
            verified = false;
        } else {
            align_probe(b, &primary, params);
            if (use_secondary && primary.count >= SECONDARY_MIN_PRIMARY) join_secondary(&primary, &secondary, params);
        }
    }
    match_result_release(&secondary);

    int32_t base = 0;
    if (verified && primary.count >= params[PARAM_MIN_PAIRS]) {
        if (images != nullptr) {
            if (b->image != nullptr &&
                prepare_descriptor_images(images, b->image, b->width, b->height, params) == ALGO_OK)
                extend_matches_from_image(a, b, images, &primary, mode.second_limit,
                                          mode.words, repeat_flags, params);
        } else {
            base = neighbour_check(a, b, params, mode, &primary);
        }
    }

    const int32_t score = score_pairs(b, params, mode, base, &primary, repeat_flags);
    if (result != nullptr) hand_over(&primary, result);
    else match_result_release(&primary);
    return score;
}

int32_t match_features_fine(const feature_record* a, feature_record* b, const int32_t* params,
                            match_result* result) {
    descriptor_images holder{};
    const int32_t score = match_features(a, b, params, result, 0, nullptr, b->image != nullptr ? &holder : nullptr);
    descriptor_images_release(&holder);
    return score;
}
