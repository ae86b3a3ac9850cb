/*
 * Growing templates: merging an aligned feature into a sub-template, the
 * update of a template after a strong match, and adding a sub-template.
 */
#include <cstdlib>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t UPDATE_SCORE_FACTOR = 2;   /* a sub-template is updated from 2 × params[30] */
constexpr int32_t ANCHOR_MIN_PAIRS = 4;      /* the anchor has more than 3 pairs */
constexpr int32_t MERGE_NEAR_RADIUS_SQUARED = 9;
constexpr int32_t LIFE_REPLACED_AT = -4;     /* a keypoint worn down to this is replaced */

bool older_or_stronger(const keypoint* s, const keypoint* partner) {
    return s->life > partner->life || (s->life == partner->life && s->strength > partner->strength);
}

/* How a merge finds things: the destination's keypoints on a grid and, for
 * each source keypoint, the first pair whose probe side it is; and a floor
 * under the destination's lives, below which a partner must reach before
 * any keypoint can be young enough to delete. Without memory for them (or
 * when destination and source are one record) it searches the whole
 * destination and the whole record instead; the answers are the same. */
struct merge_lookup {
    feature_record* destination;
    keypoint_grid grid;       /* every keypoint, live or not; no rows: search */
    int32_t* pair_of;         /* by source index, -1 for none; null: search */
    int32_t youngest;         /* no destination keypoint has a smaller life */
};

int32_t smallest_life(const feature_record* f) {
    int32_t smallest = LIFE_MAX;
    for (int32_t i = 0; i < f->count; ++i)
        if (f->keypoints[i]->life < smallest) smallest = f->keypoints[i]->life;
    return smallest;
}

merge_lookup merge_lookup_make(feature_record* destination, const feature_record* source,
                               const match_result* record) {
    merge_lookup look{destination, keypoint_grid{}, nullptr, smallest_life(destination)};
    const uint32_t room = keypoint_grid_plan(&look.grid, destination, false);
    int32_t* block = nullptr;
    const uint64_t entries = uint64_t{room} + static_cast<uint64_t>(source->count);
    if (destination != source && entries * sizeof(int32_t) <= ALGO_MAX_BLOCK)
        block = static_cast<int32_t*>(algo_malloc(static_cast<uint32_t>(entries * sizeof(int32_t))));
    keypoint_grid_build(&look.grid, room > 0 ? block : nullptr);
    if (block == nullptr) return look;
    look.pair_of = block + room;
    for (int32_t i = 0; i < source->count; ++i) look.pair_of[i] = -1;
    for (int32_t p = record != nullptr ? record->count - 1 : -1; p >= 0; --p) {
        const int32_t i = keypoint_index_within(source, record->probe[p]);
        if (i >= 0) look.pair_of[i] = p;
    }
    return look;
}

/* The block starts with the grid when there is one, else with pair_of. */
void merge_lookup_release(merge_lookup* look) {
    algo_free(look->grid.order != nullptr ? static_cast<void*>(look->grid.order) : static_cast<void*>(look->pair_of));
}

int32_t pair_of(const merge_lookup& look, const match_result* record, const keypoint* s, int32_t i) {
    if (record == nullptr) return -1;
    return look.pair_of != nullptr ? look.pair_of[i] : match_list_find_probe(record, s);
}

keypoint* nearest_in_destination(const merge_lookup& look, const keypoint* s) {
    return nearest_keypoint_in_grid(&look.grid, s, MERGE_NEAR_RADIUS_SQUARED, nullptr);
}

/* Keeps the lookup true after a keypoint (of the destination or not) was
 * overwritten or worn down; it lay at (old_x, old_y) before. */
void note_changed(merge_lookup* look, const keypoint* kp, int32_t old_x, int32_t old_y) {
    if (kp->life < look->youngest) look->youngest = kp->life;
    if (kp->x == old_x && kp->y == old_y) return;
    const int32_t i = keypoint_index_within(look->destination, kp);
    if (i >= 0) keypoint_grid_move(&look->grid, i, old_x, old_y);
}

bool young_near(const keypoint* c, const keypoint* partner, int32_t radius, int32_t gap) {
    const int64_t dx = int64_t{c->x} - partner->x;
    const int64_t dy = int64_t{c->y} - partner->y;
    return dx < radius && -dx < radius && dy < radius && -dy < radius && partner->life - c->life > gap;
}

/* Deletes the keypoints of the destination (deleted ones again) within the
 * merge radius of the partner that are younger than it by more than the
 * life gap. Nothing is visited when no keypoint is that young, and only the
 * grid cells within the radius otherwise. */
void delete_young_around(const merge_lookup& look, const keypoint* partner, const int32_t* params) {
    const int32_t radius = params[PARAM_MERGE_RADIUS];
    if (radius <= 0) return;
    const int32_t gap = params[PARAM_LIFE_GAP];
    if (partner->life - look.youngest <= gap) return;
    const feature_record* destination = look.destination;
    if (look.grid.rows == 0) {
        for (int32_t i = 0; i < destination->count; ++i)
            if (young_near(destination->keypoints[i], partner, radius, gap))
                destination->keypoints[i]->angle = KEYPOINT_DELETED;
        return;
    }
    const keypoint_grid_box box =
        keypoint_grid_box_of(&look.grid, int64_t{partner->x} - radius + 1, int64_t{partner->y} - radius + 1,
                             int64_t{partner->x} + radius - 1, int64_t{partner->y} + radius - 1);
    for (int32_t row = box.first_row; row <= box.last_row; ++row) {
        const keypoint_grid_span span = keypoint_grid_row_span(&look.grid, box, row);
        for (int32_t at = span.begin; at < span.end; ++at) {
            keypoint* c = destination->keypoints[look.grid.order[at]];
            if (young_near(c, partner, radius, gap)) c->angle = KEYPOINT_DELETED;
        }
    }
}

/* Update rule for a source keypoint near destination keypoint n: an older
 * source keypoint takes its place; a weaker one of the same polarity leaves
 * it alone; otherwise n wears down and is replaced once worn out. */
void settle_near(keypoint* n, const keypoint* s) {
    if (s->life > n->life && n->life >= 0) {
        *n = *s;
    } else if (s->strength <= n->strength && s->flag == n->flag) {
        /* nothing */
    } else {
        const int32_t life = n->life - 1;
        if (life <= LIFE_REPLACED_AT) *n = *s;
        else n->life = static_cast<int8_t>(life);
    }
}

void bump(keypoint* kp, int32_t increment, int8_t limit) {
    if (kp->life < limit) kp->life = static_cast<int8_t>(kp->life + increment);
}

/* Closes up the empty slots of a template, keeping the order. */
void close_up(enroll_template* enrolled) {
    int32_t kept = 0;
    for (int32_t s = 0; s < enrolled->count; ++s)
        if (enrolled->sub_templates[s] != nullptr) enrolled->sub_templates[kept++] = enrolled->sub_templates[s];
    for (int32_t s = kept; s < enrolled->count; ++s) enrolled->sub_templates[s] = nullptr;
    enrolled->count = kept;
}

/* Positions and angles of a feature, saved and restored around a match. */
struct saved_positions {
    int32_t* values;
    int32_t count;
};

saved_positions save_positions(const feature_record* f) {
    saved_positions saved{static_cast<int32_t*>(algo_calloc(static_cast<uint32_t>(f->count), 3 * sizeof(int32_t))),
                          f->count};
    for (int32_t i = 0; saved.values != nullptr && i < f->count; ++i) {
        saved.values[3 * i] = f->keypoints[i]->x;
        saved.values[3 * i + 1] = f->keypoints[i]->y;
        saved.values[3 * i + 2] = f->keypoints[i]->angle;
    }
    return saved;
}

void restore_positions(feature_record* f, const saved_positions& saved) {
    for (int32_t i = 0; i < saved.count && i < f->count; ++i) {
        f->keypoints[i]->x = saved.values[3 * i];
        f->keypoints[i]->y = saved.values[3 * i + 1];
        f->keypoints[i]->angle = static_cast<int16_t>(saved.values[3 * i + 2]);
    }
}

/* Step 5 of the update: merges sub-template k into the anchor when they
 * match well; answers true when k was merged (and freed). */
bool merge_into_anchor(enroll_template* enrolled, int32_t anchor, int32_t k, const int32_t* params) {
    feature_record* sub = enrolled->sub_templates[k];
    const saved_positions saved = save_positions(sub);
    if (saved.values == nullptr) return false;
    match_result local{};
    descriptor_images holder{};
    const int32_t score = match_features(enrolled->sub_templates[anchor], sub, params, &local, 0, nullptr,
                                         sub->image != nullptr ? &holder : nullptr);
    descriptor_images_release(&holder);
    bool merged = false;
    if (score < params[PARAM_LINK_SCORE]) {
        restore_positions(sub, saved);
    } else {
        for (int32_t p = 0; p < local.count; ++p) {
            bump(local.reference[p], 1, LIFE_INCREMENT_LIMIT);
            bump(local.probe[p], LIFE_MERGED_INCREMENT, LIFE_MERGED_LIMIT);
        }
        feature_record* grown = merge_and_append(enrolled->sub_templates[anchor], sub, &local, MERGE_UPDATE, params);
        if (grown != nullptr) {
            enrolled->sub_templates[anchor] = grown;
            feature_free(sub);
            enrolled->sub_templates[k] = nullptr;
            merged = true;
        }
    }
    match_result_release(&local);
    algo_free(saved.values);
    return merged;
}

const match_result* record_of(const template_match_result* result, int32_t j) {
    return j < result->count ? result->results[j] : nullptr;
}

}  // namespace

void merge_keypoints(feature_record* destination, feature_record* source, const match_result* record,
                     int32_t mode, const int32_t* params) {
    merge_lookup look = merge_lookup_make(destination, source, record);
    int32_t kept = 0;
    for (int32_t i = 0; i < source->count; ++i) {
        keypoint* s = source->keypoints[i];
        const int32_t pair = pair_of(look, record, s, i);
        if (pair >= 0) {
            keypoint* partner = record->reference[pair];
            if (older_or_stronger(s, partner)) {
                const int32_t old_x = partner->x;
                const int32_t old_y = partner->y;
                *partner = *s;
                note_changed(&look, partner, old_x, old_y);
            }
            delete_young_around(look, partner, params);
            continue;
        }
        keypoint* near = nearest_in_destination(look, s);
        if (near == nullptr) {
            if (kept != i) *source->keypoints[kept] = *s;
            ++kept;
            continue;
        }
        if (mode == MERGE_UPDATE) {
            const int32_t old_x = near->x;
            const int32_t old_y = near->y;
            settle_near(near, s);
            note_changed(&look, near, old_x, old_y);
        }
    }
    source->count = kept;
    merge_lookup_release(&look);
}

feature_record* merge_and_append(feature_record* destination, feature_record* source, const match_result* record,
                                 int32_t mode, const int32_t* params) {
    merge_keypoints(destination, source, record, mode, params);
    if (source->count == 0) return destination;
    const int32_t room = MAX_KEYPOINTS - destination->count;
    const int32_t appended = source->count < room ? source->count : (room > 0 ? room : 0);
    source->count = appended;
    const int32_t first = destination->count;
    feature_record* grown = feature_resize(destination, first + appended);
    if (grown == nullptr) return nullptr;
    for (int32_t i = 0; i < appended; ++i) *grown->keypoints[first + i] = *source->keypoints[i];
    grown->count = first + appended;
    return grown;
}

int32_t update_template(enroll_template* enrolled, template_match_result* result, const int32_t* params) {
    if (result == nullptr) return ALGO_ERR_MISSING_ARGUMENT;
    if (enrolled->count <= 0) return ALGO_ERR_NOT_UPDATED;

    /* 2, 3. The sub-templates that scored high enough take the probe in. */
    int32_t updated = 0;
    for (int32_t j = 0; j < enrolled->count; ++j) {
        const match_result* record = record_of(result, j);
        if (record == nullptr || record->score < UPDATE_SCORE_FACTOR * params[PARAM_LINK_SCORE]) continue;
        ++updated;
        feature_record* probe = result->aligned_probes[j];
        if (probe == nullptr) continue;
        feature_record* grown = merge_and_append(enrolled->sub_templates[j], probe, record, MERGE_UPDATE, params);
        if (grown == nullptr) continue;
        enrolled->sub_templates[j] = grown;
        feature_free(probe);
        result->aligned_probes[j] = nullptr;
    }
    if (updated == 0) return ALGO_ERR_NOT_UPDATED;

    /* 4. The anchor: the first sub-template matched with more than 3 pairs. */
    int32_t anchor = -1;
    for (int32_t j = 0; j < enrolled->count && anchor < 0; ++j) {
        const match_result* record = record_of(result, j);
        if (record != nullptr && record->count >= ANCHOR_MIN_PAIRS) anchor = j;
    }
    if (anchor < 0 || enrolled->count < 2) return template_prune_to_size(enrolled, params);

    /* 5, 6. The other matched sub-templates that agree with it join it. */
    for (int32_t k = 0; k < enrolled->count; ++k) {
        if (k == anchor || record_of(result, k) == nullptr || enrolled->sub_templates[k] == nullptr) continue;
        merge_into_anchor(enrolled, anchor, k, params);
    }
    close_up(enrolled);
    return template_prune_to_size(enrolled, params);
}

enroll_template* template_add_sub_template(enroll_template* enrolled, const feature_record* feature,
                                           const int32_t* params) {
    const int32_t limit = enrolled->capacity < MAX_SUB_TEMPLATES ? enrolled->capacity : MAX_SUB_TEMPLATES;
    if (enrolled->count < limit) {
        feature_record* copy = feature_clone(feature);
        if (copy != nullptr) enrolled->sub_templates[enrolled->count++] = copy;
    }
    return template_prune_to_size(enrolled, params) < 0 ? nullptr : enrolled;
}
