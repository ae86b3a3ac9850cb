/*
 * Verification through the interface: loading templates into the database,
 * scoring a probe against them with the adaptive update threshold, updating
 * a matched template, and the duplicate check of two templates.
 *
 * The update threshold U drops by 80 towards its floor params[33] after
 * every match above T and climbs by 60 towards 1.5 × T after every miss; a
 * template is updated only by probes that clear U.
 */
#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"
#include "algorithm/n5api.h"
#include "algorithm/n5api_state.h"
#include "algorithm/record_format.h"
#include "algorithm/sealed_record.h"
#include "enclave/host_calls.h"

namespace {

// Trace levels handed to debug_log: failures at 0, progress markers at 2.
constexpr int TRACE_FAILURE = 0;
constexpr int TRACE_INFO = 2;

constexpr uint16_t UPDATE_STEP_DOWN = 80;
constexpr uint16_t UPDATE_STEP_UP = 60;
// Example: with a match threshold of 100, a slot scoring 300 stops the scan, so slots later in the
// order are neither scored, adapted nor updated in that call.
constexpr int32_t SCAN_END_FACTOR = 3;    /* a score of 3 × the threshold ends the scan */

// Frees a slot's template and zeroes its easy-mode counter, so a later load_parameter_set for that
// slot picks the normal parameter set.
void clear_slot(int32_t i) {
    template_free(enroll_db[i].enrolled);
    enroll_db[i].enrolled = nullptr;
    enroll_db[i].easy_mode_counter = 0;
}

/* The ceiling of the update threshold: T + T / 2. */
int32_t update_ceiling() { return n5_decision.match_threshold + n5_decision.match_threshold / 2; }

/* Adapts the flags and the update threshold to one score. */
void adapt_decision(int32_t score) {
    // A reference into the shared decision state: every scored slot of every call moves the same
    // flags and the same U.
    decision_fields& d = n5_decision;
    const int32_t t = d.match_threshold;
    // Must run before matched_last is rewritten below: consecutive_match becomes 1 only when the
    // previous score and this one both exceed T.
    if (d.matched_last == 1 && score > t) d.consecutive_match = 1;
    if (score > t) {
        d.matched_last = 1;
        // Example with a floor of 200: U = 300 becomes 220 after one match and 200, not 140, after
        // the next.
        d.update_threshold = static_cast<uint16_t>(d.update_threshold - UPDATE_STEP_DOWN);
        if (d.update_threshold < algo_params[PARAM_UPDATE_FLOOR])
            d.update_threshold = static_cast<uint16_t>(algo_params[PARAM_UPDATE_FLOOR]);
    } else {
        d.consecutive_match = 0;
        d.matched_last = 0;
        // Example with T = 100, ceiling 150: U = 120 rises to 180 and is cut back to 150; at the
        // ceiling it stays there.
        if (d.update_threshold <= update_ceiling()) d.update_threshold = static_cast<uint16_t>(d.update_threshold + UPDATE_STEP_UP);
        if (d.update_threshold > update_ceiling()) d.update_threshold = static_cast<uint16_t>(update_ceiling());
    }
}

/* The template takes the probe in when the score clears U, the probe does
 * not already lie within what the template covers, and the record has room. */
bool update_wanted(const enroll_template* enrolled, const template_match_result* match, int32_t score) {
    // The score must exceed U strictly; a coverage at or above the limit means the probe adds
    // nothing and the template is left alone.
    if (score <= n5_decision.update_threshold || match->coverage >= algo_params[PARAM_COVERAGE_LIMIT]) return false;
    // Serializing with a null buffer only measures the record; a failed measurement also refuses
    // the update, and the size must stay strictly below the limit.
    uint32_t size = 0;
    return template_serialize(enrolled, nullptr, &size, algo_params) == ALGO_OK &&
           size < static_cast<uint32_t>(algo_params[PARAM_TEMPLATE_SIZE_LIMIT]);
}

// Chooses the parameters for scoring one slot: a slot with easy-mode matches left gets the
// alternate set and U pulled down to its floor before scoring. set_sensor_params rewrites
// algo_params, so the match threshold read after scoring is that of the set loaded here.
void load_parameter_set(int32_t slot) {
    if (enroll_db[slot].easy_mode_counter != 0) {
        set_sensor_params(n5_sensor_type + EASY_SET_OFFSET, algo_params);
        n5_decision.update_threshold = static_cast<uint16_t>(algo_params[PARAM_UPDATE_FLOOR]);
    } else {
        set_sensor_params(n5_sensor_type, algo_params);
    }
}

/* Step 7: the re-sealed template of the matched slot into the caller's
 * buffer. A failure leaves the match standing; only the update is lost. */
void deliver_update(verify_request* request) {
    const int32_t slot = request->matched_slot;
    uint8_t* sealed = nullptr;
    uint32_t sealed_size = 0;
    // A missing output buffer counts as a packing failure and takes the failure branch without
    // packing.
    const int32_t status = request->output == nullptr
                               ? ALGO_ERR_MISSING_INPUT
                               : n5_pack_enroll_template(enroll_db[slot].enrolled, &sealed, &sealed_size,
                                                         enroll_db[slot].easy_mode_counter, algo_params);
    // A sealed record over SEALED_TEMPLATE_LIMIT is not copied; it is dropped like a failed pack.
    if (status == ALGO_OK && sealed_size <= SEALED_TEMPLATE_LIMIT) {
        std::memcpy(request->output, sealed, sealed_size);
        request->output_size = sealed_size;
    } else {
        // Clearing updated and output_size tells the caller there is nothing in the buffer to
        // store.
        request->updated = 0;
        request->output_size = 0;
        debug_log(TRACE_FAILURE, "[%s] 9911FE==>repacking %d", __func__, status);
    }
    algo_free(sealed);
}

}  // namespace

// Scores one template and adapts U before deciding on the update, so the U tested is already moved
// by this score. The score is returned whether or not the template changes; when the match result
// is null no update is attempted.
int32_t n5_verify_one_finger(const feature_record* probe, enroll_template* enrolled, uint32_t* updated) {
    *updated = 0;
    template_match_result* match = template_match_result_alloc(enrolled->count);
    const int32_t score = match_feature_template(enrolled, probe, match, algo_params, 0);
    adapt_decision(score);
    if (match != nullptr && update_wanted(enrolled, match, score) &&
        update_template(enrolled, match, algo_params) == ALGO_OK)
        *updated = 1;
    template_match_result_free(match);
    return score;
}

// Moves slot to the front of order and shifts the entries before it back by one, keeping their
// relative order. Example: {2, 0, 1} with slot 1 becomes {1, 2, 0}. A slot already first, or not
// found among the first n entries, leaves the order unchanged.
void SortMatchingIndex(uint32_t* order, int32_t n, uint32_t slot) {
    if (n <= 0 || static_cast<int64_t>(slot) > n || order[0] == slot) return;
    int32_t k = -1;
    for (int32_t i = 0; i < n && k < 0; ++i)
        if (order[i] == slot) k = i;
    if (k < 0) return;
    for (int32_t i = k; i > 0; --i) order[i] = order[i - 1];
    order[0] = slot;
}

// Clears by the current loaded count, so it must run before that count is replaced.
void n5api_clear_enroll_db() {
    for (int32_t i = 0; i < n5_loaded_count && i < ENROLL_DB_SLOTS; ++i) clear_slot(i);
}

int32_t n5api_algo_enroll_duplicate_check(const uint8_t* template_a, const uint8_t* template_b, int32_t size_a,
                                          int32_t size_b, const int32_t* threshold) {
    debug_log(TRACE_INFO, "[%s] 990901==>", __func__);
    if (algo_params == nullptr) return ALGO_ERR_STATE;
    // A caller-given threshold overrides the matching threshold of the current parameter set.
    const int32_t limit = threshold != nullptr ? *threshold : algo_params[PARAM_MATCH_THRESHOLD];
    if (template_a == nullptr || template_b == nullptr || size_a < 0 || size_b < 0 ||
        static_cast<uint32_t>(size_a) > SEALED_TEMPLATE_LIMIT || static_cast<uint32_t>(size_b) > SEALED_TEMPLATE_LIMIT)
        return ALGO_ERR_MISSING_INPUT;
    enroll_template* a = nullptr;
    enroll_template* b = nullptr;
    uint8_t counter = 0;
    // The easy-mode counters of both records land in the same variable and are not used here.
    int32_t status = n5_unpack_enroll_template(&a, template_a, static_cast<uint32_t>(size_a), &counter);
    // The second template is unpacked only when the first succeeded; a failed unpack status
    // becomes the result.
    if (status == ALGO_OK) status = n5_unpack_enroll_template(&b, template_b, static_cast<uint32_t>(size_b), &counter);
    int32_t result = status;
    // A score at or above the limit means duplicate. Example: limit 100, score 100 gives
    // DUPLICATE_FOUND.
    if (status == ALGO_OK) result = match_templates(b, a, nullptr, algo_params) >= limit ? DUPLICATE_FOUND : NO_MATCH;
    template_free(a);
    template_free(b);
    debug_log(TRACE_INFO, "[%s] 9909FF==>%d", __func__, result);
    return result;
}

int32_t n5api_verify_init(const verify_init_request* request) {
    debug_log(TRACE_INFO, "[%s] 991001==>", __func__);
    if (request == nullptr) return ALGO_ERR_MISSING_INPUT;
    if (n5_state != ALGO_STATE_READY) return ALGO_ERR_STATE;
    // Too many templates is refused before the database is touched.
    if (request->count > ENROLL_DB_SLOTS) return ALGO_ERR_TOO_MANY_TEMPLATES;
    // Frees what the previous session loaded, using its loaded count.
    n5api_clear_enroll_db();
    // The most-recently-matched order survives a reload with the same template count and is reset
    // to 0, 1, 2, ... when the count changes.
    if (request->count != n5_previous_request_count) {
        for (int32_t i = 0; i < ENROLL_DB_SLOTS; ++i) n5_template_order[i] = static_cast<uint32_t>(i);
        n5_previous_request_count = request->count;
    }
    for (int32_t i = 0; i < request->count; ++i) {
        const uint8_t* sealed = request->templates != nullptr ? request->templates[i] : nullptr;
        const uint32_t size = request->sizes != nullptr ? request->sizes[i] : 0;
        // A missing or oversized entry leaves its slot empty; verify later skips it with a log
        // line.
        if (sealed == nullptr || size > SEALED_TEMPLATE_LIMIT) continue;
        enroll_template* enrolled = nullptr;
        uint8_t counter = 0;
        const int32_t status = n5_template_unpacker(&enrolled, sealed, size, &counter);
        // Memory exhaustion aborts the whole load: the slots filled so far are freed and the state
        // stays READY, so verify cannot run.
        if (status == ALGO_ERR_WORK_MEMORY) {
            template_free(enrolled);
            for (int32_t k = 0; k < i; ++k) clear_slot(k);
            n5_loaded_count = 0;
            n5_state = ALGO_STATE_READY;
            debug_log(TRACE_FAILURE, "[%s] 9910FE==>no memory", __func__);
            return ALGO_ERR_WORK_MEMORY;
        }
        // Any other unpack failure costs only this slot.
        if (status != ALGO_OK) {
            template_free(enrolled);
            debug_log(TRACE_FAILURE, "[%s] 9910FE==>slot %d not loaded: %d", __func__, i, status);
            continue;
        }
        // Template i goes to slot i, so slot numbers reported by verify are indices into the
        // request.
        enroll_db[i].enrolled = enrolled;
        enroll_db[i].easy_mode_counter = counter;
    }
    n5_state = ALGO_STATE_VERIFYING;
    // The loaded count is the requested count, empty slots included.
    n5_loaded_count = request->count;
    debug_log(TRACE_INFO, "[%s] 9910FF==>", __func__);
    return ALGO_OK;
}

int32_t n5api_verify(verify_request* request) {
    debug_log(TRACE_INFO, "[%s] 991101==>", __func__);
    if (request == nullptr) return ALGO_ERR_MISSING_INPUT;
    if (n5_state != ALGO_STATE_VERIFYING) return ALGO_ERR_STATE;
    int32_t result = NO_MATCH;
    // Outputs are reset before the later early returns, so a failed call reports no slot, score 0
    // and no update.
    request->matched_slot = -1;
    request->best_score = 0;
    request->updated = 0;
    if (request->feature == nullptr) return ALGO_ERR_NO_PROBE;
    // slot_to_try is either SLOT_ANY or a slot index in range.
    if (request->slot_to_try != SLOT_ANY && (request->slot_to_try < 0 || request->slot_to_try >= ENROLL_DB_SLOTS))
        return ALGO_ERR_SLOT;
    feature_record* probe = nullptr;
    const int32_t unpacked = n5_unpack_verify_template(&probe, request->feature, request->feature_size);
    if (unpacked != ALGO_OK) {
        // The probe is freed even when unpacking fails.
        feature_free(probe);
        debug_log(TRACE_FAILURE, "[%s] 9911FE==>probe %d", __func__, unpacked);
        return unpacked;
    }

    /* 4. The slots in most-recently-matched order. */
    bool slot_updated[ENROLL_DB_SLOTS] = {};
    for (int32_t i = 0; i < n5_loaded_count && i < ENROLL_DB_SLOTS; ++i) {
        const int32_t s = static_cast<int32_t>(n5_template_order[i]);
        if (enroll_db[s].enrolled == nullptr) {
            debug_log(TRACE_FAILURE, "[%s] 9911FE==>slot %d empty", __func__, s);
            continue;
        }
        // With a chosen slot the others are passed over unscored, leaving U untouched by them.
        if (request->slot_to_try != SLOT_ANY && s != request->slot_to_try) continue;
        // Parameters are reloaded per slot because the match threshold and the matching depend on
        // that slot's easy-mode state.
        load_parameter_set(s);
        uint32_t updated = 0;
        const int32_t score = n5_verify_one_finger(probe, enroll_db[s].enrolled, &updated);
        // Updates are recorded per slot: a slot scanned early can change in memory and yet not be
        // the one reported.
        if (updated != 0) slot_updated[s] = true;
        // A later slot that also reaches the threshold replaces the earlier one, so the last such
        // slot in scan order is reported.
        if (score >= algo_params[PARAM_MATCH_THRESHOLD]) {
            request->matched_slot = s;
            // Each match spends one easy-mode count; at zero the slot returns to the normal set.
            if (enroll_db[s].easy_mode_counter != 0) --enroll_db[s].easy_mode_counter;
        }
        // best_score is the highest score of all scanned slots, matched or not.
        if (score > request->best_score) request->best_score = score;
        if (score >= SCAN_END_FACTOR * algo_params[PARAM_MATCH_THRESHOLD]) break;
    }
    feature_free(probe);

    /* 5 - 7. "Updated" is about the template reported: the matched slot. */
    if (request->matched_slot >= 0) {
        result = VERIFY_MATCHED;
        // The matched slot goes first in the order, so the next verify tries it first.
        SortMatchingIndex(n5_template_order, n5_loaded_count, static_cast<uint32_t>(request->matched_slot));
        // updated refers only to the reported slot; updates of other scanned slots stay in memory
        // unreported.
        request->updated = slot_updated[request->matched_slot] ? 1 : 0;
        if (request->updated != 0) deliver_update(request);
    }
    debug_log(TRACE_INFO, "[%s] 9911FF==>%d", __func__, result);
    return result;
}

// Allowed only while VERIFYING; frees every loaded template and returns to READY.
int32_t n5api_verify_uninit() {
    debug_log(TRACE_INFO, "[%s] 991201==>", __func__);
    if (n5_state != ALGO_STATE_VERIFYING) return ALGO_ERR_STATE;
    n5api_clear_enroll_db();
    n5_state = ALGO_STATE_READY;
    debug_log(TRACE_INFO, "[%s] 9912FF==>", __func__);
    return ALGO_OK;
}
