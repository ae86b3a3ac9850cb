/*
 * A probe against an enrolled template (verification and enrolment) and a
 * template against a template (the duplicate check): one feature match per
 * sub-template, with repeat flags so that a probe keypoint paired in several
 * sub-templates scores once, and the coverage of the probe by its repeated
 * keypoints.
 */
#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t COVERAGE_CELL = 4;    /* pixels per grid cell */
constexpr int32_t PERCENT = 100;

void release_record(match_result* record) {
    if (record == nullptr) return;
    match_result_release(record);
    algo_free(record);
}

/* Empties slot i of a result, releasing what an earlier match left there. */
void clear_slot(template_match_result* result, int32_t i) {
    release_record(result->results[i]);
    feature_free(result->aligned_probes[i]);
    result->results[i] = nullptr;
    result->aligned_probes[i] = nullptr;
}

/* The outcome of one probe copy against one sub-template. */
struct sub_match {
    bool matched;
    int32_t score;         /* score minus the (signed 16-bit) repeat score */
    int32_t pairs;         /* pairs minus the repeat count */
};

/* The copy of the probe and the pair record of the next match. Matches
 * whose copy and record are not kept hand them on to the next one: copying
 * the probe over the old copy gives the same record a fresh copy would, and
 * saves making, zeroing and wiping one per sub-template. */
struct probe_copy {
    feature_record* copy;
    match_result* record;
};

void probe_copy_release(probe_copy* spare) {
    feature_free(spare->copy);
    release_record(spare->record);
    *spare = probe_copy{};
}

/* A copy of the probe (without its image) and a zeroed record; false when
 * either cannot be had. */
bool take_probe_copy(probe_copy* spare, const feature_record* probe) {
    if (spare->copy == nullptr) spare->copy = feature_clone(probe);
    else feature_copy_into(spare->copy, probe);
    if (spare->record == nullptr) spare->record = static_cast<match_result*>(algo_calloc(1, sizeof(match_result)));
    else *spare->record = match_result{};
    return spare->copy != nullptr && spare->record != nullptr;
}

/* Matches a copy of the probe (borrowing its image) against one reference
 * sub-template. A matched copy and record go to slot i of the result (when
 * given, releasing what was there); otherwise the slot is emptied and the
 * copy and record stay spare for the next match. */
sub_match match_one(const feature_record* reference, const feature_record* probe, const int32_t* params,
                    int32_t coarse, uint8_t* flags, descriptor_images* images, template_match_result* result,
                    int32_t i, probe_copy* spare) {
    sub_match outcome{false, 0, 0};
    if (result != nullptr) clear_slot(result, i);
    if (!take_probe_copy(spare, probe)) {
        probe_copy_release(spare);
        return outcome;
    }
    feature_record* copy = spare->copy;
    match_result* record = spare->record;
    copy->image = probe->image;
    const int32_t score = match_features(reference, copy, params, record, coarse, flags, images);
    copy->image = nullptr;
    record->score = score;
    if (score >= 0 && record->count >= params[PARAM_MIN_PAIRS]) {
        if (coarse == 0) match_result_bump_life(record);
        outcome.matched = true;
        outcome.pairs = record->count - static_cast<int16_t>(record->repeat_count);
        outcome.score = score - static_cast<int16_t>(record->repeat_score);
        if (result != nullptr) {
            result->results[i] = record;
            result->aligned_probes[i] = copy;
            result->matched_pairs += outcome.pairs;
            *spare = probe_copy{};
            return outcome;
        }
    }
    match_result_release(record);
    return outcome;
}

/* Marks the 3 × 3 cells around each counted keypoint's cell (cells on the
 * grid's border are not centres) and answers the marked cells. */
int32_t covered_cells(const feature_record* f, const uint8_t* flags, uint8_t* grid, int32_t gw, int32_t gh) {
    for (int32_t c = 0; c < gw * gh; ++c) grid[c] = 0;
    for (int32_t i = 0; i < f->count; ++i) {
        if (flags != nullptr && flags[i] == 0) continue;
        const int32_t cx = f->keypoints[i]->x / COVERAGE_CELL;
        const int32_t cy = f->keypoints[i]->y / COVERAGE_CELL;
        if (cx < 1 || cx > gw - 2 || cy < 1 || cy > gh - 2) continue;
        for (int32_t y = cy - 1; y <= cy + 1; ++y)
            for (int32_t x = cx - 1; x <= cx + 1; ++x) grid[y * gw + x] = 1;
    }
    int32_t marked = 0;
    for (int32_t c = 0; c < gw * gh; ++c) marked += grid[c];
    return marked;
}

/* The result when it has a slot i. */
template_match_result* slot_of(template_match_result* result, int32_t i) {
    return result != nullptr && i < result->count ? result : nullptr;
}

}  // namespace

int32_t match_coverage(const feature_record* feature, const uint8_t* repeat_flags) {
    const int32_t gw = feature->width / COVERAGE_CELL;
    const int32_t gh = feature->height / COVERAGE_CELL;
    if (gw <= 0 || gh <= 0 || repeat_flags == nullptr) return 0;
    uint8_t* grid = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(gw * gh), 1));
    if (grid == nullptr) return 0;
    const int32_t all = covered_cells(feature, nullptr, grid, gw, gh);
    const int32_t repeated = covered_cells(feature, repeat_flags, grid, gw, gh);
    algo_free(grid);
    return all == 0 ? 0 : repeated * PERCENT / all;
}

int32_t match_feature_template(enroll_template* enrolled, const feature_record* probe,
                               template_match_result* result, const int32_t* params, int32_t coarse) {
    if (probe->count <= 0) return 0;
    uint8_t* flags = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(probe->count), 1));
    if (flags == nullptr) return ALGO_ERR_NO_MEMORY;
    descriptor_images holder{};
    descriptor_images* images = probe->image != nullptr ? &holder : nullptr;

    int32_t total = 0;
    probe_copy spare{};
    for (int32_t s = 0; s < enrolled->count; ++s) {
        const feature_record* sub = enrolled->sub_templates[s];
        if (sub == nullptr) continue;
        const sub_match m = match_one(sub, probe, params, coarse, flags, images, slot_of(result, s), s, &spare);
        if (m.matched) total += m.score;
    }
    probe_copy_release(&spare);
    if (total > 0 && result != nullptr) result->coverage = match_coverage(probe, flags);
    descriptor_images_release(&holder);
    algo_free(flags);
    return total;
}

int32_t match_templates(const enroll_template* reference, const enroll_template* probe,
                        template_match_result* result, const int32_t* params) {
    if (reference->count <= 0 || probe->count <= 0) return 0;
    int32_t sum = 0;
    for (int32_t qi = 0; qi < probe->count; ++qi) {
        const feature_record* q = probe->sub_templates[qi];
        if (q == nullptr || q->count <= 0) continue;
        uint8_t* flags = static_cast<uint8_t*>(algo_calloc(static_cast<uint32_t>(q->count), 1));
        if (flags == nullptr) {
            sum += ALGO_ERR_NO_MEMORY;
            continue;
        }
        descriptor_images holder{};
        descriptor_images* images = q->image != nullptr ? &holder : nullptr;
        int32_t pass = 0;
        probe_copy spare{};
        for (int32_t r = 0; r < reference->count; ++r) {
            const feature_record* sub = reference->sub_templates[r];
            if (sub == nullptr) continue;
            const sub_match m = match_one(sub, q, params, 1, flags, images, slot_of(result, r), r, &spare);
            if (m.matched) pass += m.score;
        }
        probe_copy_release(&spare);
        if (pass > 0 && result != nullptr) result->coverage = match_coverage(q, flags);
        descriptor_images_release(&holder);
        algo_free(flags);
        sum += pass;
    }
    return sum;
}
