/*
 * The enrolment working context: storing and linking images (phase 1),
 * matching them against the growing template (phase 2), the redundancy
 * rules, and finishing the template.
 */
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t LINK_MIN_PAIRS = 2;
constexpr uint8_t LINK_MAX = 255;
constexpr int32_t REDUNDANT_MIN_PAIRS = 2;
constexpr int32_t REDUNDANT_SHIFT_FACTOR = 4;     /* |dx|, |dy| below 4 × tolerance */
constexpr int32_t REDUNDANT_TURN_FACTOR = 2;      /* rotation within 2 × tolerance + 10 degrees */
constexpr int32_t REDUNDANT_TURN_BASE = 10;
constexpr int32_t FULL_TURN = 360;

enum redundancy_mode : int32_t { REDUNDANCY_PREVIOUS = 1, REDUNDANCY_AREA = 2 };

/* An N × N matrix of elements in one zeroed block: N row pointers, then the
 * rows. */
template <typename T>
T** matrix_alloc(uint32_t n) {
    const uint64_t size = uint64_t{n} * sizeof(T*) + uint64_t{n} * n * sizeof(T);
    if (size > ALGO_MAX_BLOCK) return nullptr;
    T** rows = static_cast<T**>(algo_calloc(1, static_cast<uint32_t>(size)));
    if (rows == nullptr) return nullptr;
    T* area = reinterpret_cast<T*>(rows + n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = area + static_cast<size_t>(i) * n;
    return rows;
}

bool linking_on(const int32_t* params) { return params[PARAM_OPTION_FLAG] == 0; }

bool area_rule_on(const int32_t* params) {
    return linking_on(params) && params[PARAM_REDUNDANCY_MODE] == REDUNDANCY_AREA;
}

/* The life a keypoint is finished with: four times its life, kept within
 * the signed byte, or the swipe value. Saturating keeps the most confirmed
 * keypoints the most confirmed: a wrapped product would turn them negative,
 * and pruning takes negative lives first. */
int8_t final_life(int8_t life, const int32_t* params) {
    if (params[PARAM_ENROLL_MODE] != 0) return LIFE_SWIPE_TEMPLATE;
    const int32_t v = life * FINAL_LIFE_FACTOR;
    return static_cast<int8_t>(v > INT8_MAX ? INT8_MAX : v < INT8_MIN ? INT8_MIN : v);
}

/* Phase 1 ends when an image arrives while more than params[27] images are
 * stored, or when the arrays are full (params[27] beyond the capacity can
 * only come from a caller that bypassed the key checks). */
bool template_phase(const enroll_working_context* ctx, const int32_t* params) {
    return ctx->count > params[PARAM_STORED_IMAGES] || ctx->count >= static_cast<int32_t>(ctx->capacity);
}

/* Builds the template from the stored images, once. */
void build_template(enroll_working_context* ctx, const int32_t* params) {
    if (ctx->building != nullptr) return;
    enroll_template* enrolled = template_alloc(MAX_SUB_TEMPLATES);
    if (enrolled == nullptr) return;
    enrolled->count = 0;
    enroll_cluster_images(ctx, enrolled, params);
    enroll_context_release_pairs(ctx);
    ctx->building = enrolled;
}

/* Phase 2: the image is matched against the template and merged into it,
 * or added as a sub-template of its own. */
int32_t add_to_template(feature_record* feature, enroll_working_context* ctx, const int32_t* params,
                        int32_t result) {
    if (ctx->building == nullptr) {
        build_template(ctx, params);
        if (ctx->building == nullptr) return result;
        if (area_rule_on(params)) ctx->area = template_area_cells(ctx->building);
    }
    enroll_template* enrolled = ctx->building;
    template_match_result* match = template_match_result_alloc(enrolled->count);
    if (match == nullptr) return result;
    const int32_t total = match_feature_template(enrolled, feature, match, params, linking_on(params) ? 0 : 1);
    if (total < params[PARAM_LINK_SCORE]) {
        template_add_sub_template(enrolled, feature, params);
        if (area_rule_on(params)) ctx->area = template_area_cells(enrolled);
    } else {
        if (update_template(enrolled, match, params) == ALGO_ERR_NOT_UPDATED)
            template_add_sub_template(enrolled, feature, params);
        if (area_rule_on(params)) {
            const int32_t area = template_area_cells(enrolled);
            const int32_t growth = area - ctx->area;
            ctx->area = area;
            if (growth >= 0 && growth < params[PARAM_MIN_AREA_GROWTH]) result = ENROLL_REDUNDANT;
        }
    }
    template_match_result_free(match);
    return result;
}

/* enroll_link_pair, noting for the link the other way round what its
 * pairing will find, or taking that from the note of the link before. */
void link_pair(enroll_working_context* ctx, int32_t i, int32_t j, const feature_record* feature, const int32_t* params,
               pairing_memo* note, const pairing_memo* given) {
    ctx->links[i][j] = 0;
    feature_record* copy = feature_clone(feature);
    match_result record{};
    if (copy == nullptr) {
        if (note != nullptr) note->count = -1;
        return;
    }
    const int32_t score = note != nullptr ? match_features_fine_noting(ctx->images[i], copy, params, &record, note)
                          : given != nullptr ? match_features_fine_given(ctx->images[i], copy, params, &record, given)
                                             : match_features_fine(ctx->images[i], copy, params, &record);
    int8_t* lives = nullptr;
    if (record.count >= LINK_MIN_PAIRS && score >= params[PARAM_LINK_SCORE])
        lives = enroll_keep_link(ctx, i, j, &record, copy->count);
    match_result_release(&record);
    if (lives == nullptr) {
        feature_free(copy);
        return;
    }
    match_result* kept = ctx->pair_records[i][j];
    ctx->links[i][j] = static_cast<uint8_t>(kept->count < LINK_MAX ? kept->count : LINK_MAX);
    match_result_bump_life(kept);
    /* The pairs now point at stored image j itself, index for index. */
    const feature_record* stored = ctx->images[j];
    for (int32_t p = 0; p < kept->count; ++p) kept->probe[p] = stored->keypoints[keypoint_index(copy, kept->probe[p])];
    for (int32_t k = 0; k < copy->count; ++k) lives[k] = copy->keypoints[k]->life;
    feature_free(copy);
}

/* Phase 1: the image is stored and linked both ways to every earlier one.
 * The two matches of a pair of images compare the same descriptors, so the
 * first notes what the second's pairing would find and the second takes
 * it (without memory for the note, each searches). */
int32_t store_and_link(feature_record* feature, enroll_working_context* ctx, const int32_t* params,
                       int32_t result) {
    feature_record* copy = feature_clone(feature);
    if (copy == nullptr) return ALGO_ERR_NO_MEMORY;
    const int32_t added = ctx->count;
    ctx->images[added] = copy;
    ++ctx->count;
    if (!linking_on(params)) return result;
    pairing_memo note;
    const bool noting = added > 0 && pairing_memo_init(&note, feature->count) == ALGO_OK;
    for (int32_t k = 0; k < added; ++k) {
        if (ctx->images[k] == nullptr) continue;
        link_pair(ctx, k, added, feature, params, noting ? &note : nullptr, nullptr);
        link_pair(ctx, added, k, ctx->images[k], params, nullptr, noting ? &note : nullptr);
    }
    if (noting) pairing_memo_release(&note);
    if (params[PARAM_REDUNDANCY_MODE] == REDUNDANCY_AREA) {
        for (int32_t k = 0; k < added; ++k)
            if (ctx->images[k] != nullptr && is_redundant_image(ctx->images[k], feature, params) == 1)
                result = ENROLL_REDUNDANT;
    }
    return result;
}

}  // namespace

enroll_working_context* enroll_context_create(const int32_t* params) {
    const int32_t n = params[PARAM_ENROLL_TOUCHES];
    if (n < 1) return nullptr;
    const uint32_t capacity = static_cast<uint32_t>(n);
    auto* ctx = static_cast<enroll_working_context*>(algo_calloc(1, sizeof(enroll_working_context)));
    if (ctx == nullptr) return nullptr;
    ctx->capacity = capacity;
    ctx->marks = static_cast<uint8_t*>(algo_calloc(capacity, 1));
    ctx->links = matrix_alloc<uint8_t>(capacity);
    ctx->images = static_cast<feature_record**>(algo_calloc(capacity, sizeof(feature_record*)));
    ctx->pair_lives = matrix_alloc<int8_t*>(capacity);
    ctx->pair_records = matrix_alloc<match_result*>(capacity);
    if (ctx->marks == nullptr || ctx->links == nullptr || ctx->images == nullptr || ctx->pair_lives == nullptr ||
        ctx->pair_records == nullptr) {
        enroll_context_release_pairs(ctx);
        enroll_context_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

void enroll_context_release_pairs(enroll_working_context* ctx) {
    const uint32_t n = ctx->capacity;
    if (ctx->images != nullptr) {
        for (uint32_t i = 0; i < n; ++i) feature_free(ctx->images[i]);
        algo_free(ctx->images);
        ctx->images = nullptr;
    }
    /* A link's record block holds its life bytes too (enroll_keep_link). */
    if (ctx->pair_records != nullptr) {
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < n; ++j) algo_free(ctx->pair_records[i][j]);
        algo_free(ctx->pair_records);
        ctx->pair_records = nullptr;
    }
    algo_free(ctx->pair_lives);
    ctx->pair_lives = nullptr;
    algo_free(ctx->marks);
    ctx->marks = nullptr;
    algo_free(ctx->links);
    ctx->links = nullptr;
}

void enroll_context_destroy(enroll_working_context* ctx) {
    if (ctx == nullptr) return;
    feature_free(ctx->previous);
    algo_free(ctx);
}

int8_t* enroll_keep_link(enroll_working_context* ctx, int32_t i, int32_t j, const match_result* record,
                         int32_t lives) {
    /* The record, its distances, reference and probe sides, then the life
     * bytes: every part lands aligned for its type. */
    const uint64_t pairs = record->count > 0 ? static_cast<uint64_t>(record->count) : 0;
    const uint64_t distance_bytes = (pairs * sizeof(uint32_t) + alignof(keypoint*) - 1) / alignof(keypoint*) *
                                    alignof(keypoint*);
    const uint64_t side_bytes = pairs * sizeof(keypoint*);
    const uint64_t size = sizeof(match_result) + distance_bytes + 2 * side_bytes + static_cast<uint64_t>(lives);
    static_assert(sizeof(match_result) % alignof(keypoint*) == 0, "the arrays follow the record aligned");
    if (lives < 0 || size > ALGO_MAX_BLOCK) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(algo_malloc(static_cast<uint32_t>(size)));
    if (block == nullptr) return nullptr;
    match_result* kept = reinterpret_cast<match_result*>(block);
    *kept = *record;
    kept->capacity = record->count;
    kept->distances = reinterpret_cast<uint32_t*>(block + sizeof(match_result));
    kept->reference = reinterpret_cast<keypoint**>(block + sizeof(match_result) + distance_bytes);
    kept->probe = kept->reference + pairs;
    if (pairs > 0) {
        std::memcpy(kept->distances, record->distances, pairs * sizeof(uint32_t));
        std::memcpy(kept->reference, record->reference, side_bytes);
        std::memcpy(kept->probe, record->probe, side_bytes);
    }
    int8_t* life_bytes = reinterpret_cast<int8_t*>(kept->probe + pairs);
    algo_free(ctx->pair_records[i][j]);
    ctx->pair_records[i][j] = kept;
    ctx->pair_lives[i][j] = life_bytes;
    return life_bytes;
}

void enroll_link_pair(enroll_working_context* ctx, int32_t i, int32_t j, const feature_record* feature,
                      const int32_t* params) {
    link_pair(ctx, i, j, feature, params, nullptr, nullptr);
}

int32_t is_redundant_image(const feature_record* stored, feature_record* feature, const int32_t* params) {
    const uint32_t n = static_cast<uint32_t>(feature->count);
    int32_t* saved = static_cast<int32_t*>(algo_calloc(n, 3 * sizeof(int32_t)));
    if (saved == nullptr) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        saved[3 * i] = feature->keypoints[i]->x;
        saved[3 * i + 1] = feature->keypoints[i]->y;
        saved[3 * i + 2] = feature->keypoints[i]->angle;
    }
    match_result record{};
    const int32_t score = match_features(stored, feature, params, &record, 0, nullptr, nullptr);
    const int32_t p = params[PARAM_REDUNDANCY_TOLERANCE];
    const int32_t turn = REDUNDANT_TURN_FACTOR * p + REDUNDANT_TURN_BASE;
    const int32_t shift = REDUNDANT_SHIFT_FACTOR * p;
    const bool redundant = record.count >= REDUNDANT_MIN_PAIRS && score >= params[PARAM_LINK_SCORE] && p != 0 &&
                           record.dx < shift && record.dx > -shift && record.dy < shift && record.dy > -shift &&
                           (record.rotation < turn || record.rotation > FULL_TURN - turn);
    match_result_release(&record);
    for (uint32_t i = 0; i < n; ++i) {
        feature->keypoints[i]->x = saved[3 * i];
        feature->keypoints[i]->y = saved[3 * i + 1];
        feature->keypoints[i]->angle = static_cast<int16_t>(saved[3 * i + 2]);
    }
    algo_free(saved);
    return redundant ? 1 : 0;
}

int32_t enroll_add_feature(feature_record* feature, enroll_working_context* ctx, const int32_t* params) {
    int32_t result = ENROLL_ACCEPTED;
    if (linking_on(params) && params[PARAM_REDUNDANCY_MODE] == REDUNDANCY_PREVIOUS) {
        if (ctx->previous != nullptr && is_redundant_image(ctx->previous, feature, params) == 1) {
            result = ENROLL_REDUNDANT;
        } else {
            feature_free(ctx->previous);
            ctx->previous = feature_clone(feature);
        }
    }
    if (template_phase(ctx, params)) return add_to_template(feature, ctx, params, result);
    return store_and_link(feature, ctx, params, result);
}

enroll_template* enroll_finalize_template(enroll_working_context* ctx, const int32_t* params) {
    if (ctx == nullptr) return nullptr;
    build_template(ctx, params);
    enroll_context_release_pairs(ctx);
    enroll_template* enrolled = ctx->building;
    ctx->building = nullptr;
    enroll_context_destroy(ctx);
    if (enrolled == nullptr) return nullptr;
    for (int32_t s = 0; s < enrolled->count; ++s) {
        feature_record* sub = enrolled->sub_templates[s];
        for (int32_t i = 0; i < sub->count; ++i) sub->keypoints[i]->life = final_life(sub->keypoints[i]->life, params);
    }
    if (enrolled->count == 0 || template_prune_to_size(enrolled, params) < 0) {
        template_free(enrolled);
        return nullptr;
    }
    return enrolled;
}
