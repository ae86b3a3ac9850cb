/*
 * The library's globals and the decision data that carries the adaptive
 * thresholds and the template order from one initialisation to the next.
 */
#include "algorithm/n5api_state.h"

#include <cstring>

#include "algorithm/algo_errors.h"
#include "algorithm/algo_memory.h"
#include "algorithm/algo_params.h"
#include "algorithm/feature_record.h"
#include "algorithm/rijndael.h"
#include "algorithm/sealed_record.h"
#include "platform/provisioned_settings.h"
#include "platform/secure_wipe.h"

namespace {

constexpr classifier_sizes kClassifierSizesAtStart = {103, 52, 176, 88};

/* The clear decision data, little-endian. */
constexpr uint8_t DECISION_MAGIC_0 = 'A';
constexpr uint8_t DECISION_MAGIC_1 = 'E';
// These are byte offsets into the clear record. The magic occupies bytes 0 and 1, each u16 field
// follows at even offsets, and the template order starts at 12.
constexpr uint32_t DECISION_MATCH_THRESHOLD = 2;
constexpr uint32_t DECISION_RESERVED = 4;
constexpr uint32_t DECISION_CONSECUTIVE = 6;
constexpr uint32_t DECISION_MATCHED_LAST = 8;
constexpr uint32_t DECISION_UPDATE_THRESHOLD = 10;
constexpr uint32_t DECISION_TEMPLATE_ORDER = 12;   /* five u32; bytes 32 to 63 are zero */
constexpr uint32_t DECISION_KEY_LENGTH = 24;       /* AES-192 */

// p[0] is the low byte. get_u32 joins two u16 reads, so bytes 01 00 02 00 give 0x00020001.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_u32(const uint8_t* p) { return get_u16(p) | uint32_t{get_u16(p + 2)} << 16; }

// The writers mirror the readers and keep only the low 16 bits (put_u16) or 32 bits (put_u32) of
// v.
void put_u16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, v);
    put_u16(p + 2, v >> 16);
}

// This restores the identity order 0, 1, 2, 3, 4.
void reset_template_order() {
    for (int32_t i = 0; i < ENROLL_DB_SLOTS; ++i) n5_template_order[i] = static_cast<uint32_t>(i);
}

/* True when the five entries are 0 .. 4 in some order: verification visits
 * the slots through them. */
bool is_slot_permutation(const uint32_t order[ENROLL_DB_SLOTS]) {
    // {2,0,4,1,3} passes. {0,0,1,2,3} fails on the repeated 0, and {0,1,2,3,7} fails on the
    // out-of-range 7.
    bool seen[ENROLL_DB_SLOTS] = {};
    for (int32_t i = 0; i < ENROLL_DB_SLOTS; ++i) {
        if (order[i] >= static_cast<uint32_t>(ENROLL_DB_SLOTS) || seen[order[i]]) return false;
        seen[order[i]] = true;
    }
    return true;
}

}  // namespace

// These start values are the ones n5api_library_reset restores.
int32_t n5_state = ALGO_STATE_UNINITIALISED;
int32_t* algo_params = nullptr;
uint32_t n5_sensor_type = 0;
decision_fields n5_decision = {};
uint32_t n5_template_order[ENROLL_DB_SLOTS] = {0, 1, 2, 3, 4};
enroll_db_slot enroll_db[ENROLL_DB_SLOTS] = {};
int32_t n5_loaded_count = 0;
int32_t n5_previous_request_count = 0;
uint8_t* n5_cached_template = nullptr;
uint32_t n5_cached_template_size = 0;
int32_t n5_last_progress = 0;
uint8_t n5_easy_mode_counter_to_pack = 0;
classifier_sizes n5_classifier_sizes = kClassifierSizesAtStart;
template_unpacker n5_template_unpacker = n5_unpack_enroll_template;

// Nothing happens when nothing is cached. The size is cleared with the pointer so the two stay
// paired.
void n5_release_cached_template() {
    if (n5_cached_template == nullptr) return;
    algo_free(n5_cached_template);
    n5_cached_template = nullptr;
    n5_cached_template_size = 0;
}

// Each slot's template is freed before the slot is zeroed. The parameter block is freed too, so a
// later initialisation allocates a default block.
void n5api_library_reset() {
    for (enroll_db_slot& slot : enroll_db) {
        template_free(slot.enrolled);
        slot = enroll_db_slot{};
    }
    n5_release_cached_template();
    params_free(algo_params);
    algo_params = nullptr;
    n5_state = ALGO_STATE_UNINITIALISED;
    n5_sensor_type = 0;
    n5_decision = decision_fields{};
    reset_template_order();
    n5_loaded_count = 0;
    n5_previous_request_count = 0;
    n5_last_progress = 0;
    n5_easy_mode_counter_to_pack = 0;
    n5_classifier_sizes = kClassifierSizesAtStart;
    n5_template_unpacker = n5_unpack_enroll_template;
}

// The type is stored even when set_sensor_params reports failure, and that result is passed back.
int32_t n5_algoAPI_set_sensor_type(uint32_t sensor_type) {
    n5_sensor_type = sensor_type;
    return set_sensor_params(sensor_type, algo_params);
}

// Decryption works on a stack copy, so the caller's buffer stays enciphered. The copy is wiped on
// both paths.
int32_t n5_decrypt_decision_data(const uint8_t* buffer, uint32_t length) {
    uint8_t record[DECISION_DATA_SIZE];
    bool present = buffer != nullptr && length >= DECISION_DATA_SIZE;
    if (present) {
        std::memcpy(record, buffer, DECISION_DATA_SIZE);
        rijndael_decrypt_buffer(record, provisioned().decision_data_key, DECISION_DATA_SIZE, DECISION_KEY_LENGTH,
                                nullptr, RIJNDAEL_ECB);
        // Only the two magic bytes decide whether the record is used.
        present = record[0] == DECISION_MAGIC_0 && record[1] == DECISION_MAGIC_1;
    }
    // The fallback takes both thresholds from the parameter block and zeroes the two counters.
    // reserved and the template order keep their current values.
    if (!present) {
        n5_decision.match_threshold = static_cast<uint16_t>(algo_params[PARAM_MATCH_THRESHOLD]);
        n5_decision.consecutive_match = 0;
        n5_decision.matched_last = 0;
        n5_decision.update_threshold = static_cast<uint16_t>(algo_params[PARAM_UPDATE_FLOOR]);
        secure_wipe(record, sizeof record);
        return ALGO_ERR_BAD_WRAPPER;
    }
    n5_decision.match_threshold = get_u16(record + DECISION_MATCH_THRESHOLD);
    n5_decision.reserved = get_u16(record + DECISION_RESERVED);
    n5_decision.consecutive_match = get_u16(record + DECISION_CONSECUTIVE);
    n5_decision.matched_last = get_u16(record + DECISION_MATCHED_LAST);
    n5_decision.update_threshold = get_u16(record + DECISION_UPDATE_THRESHOLD);
    for (int32_t i = 0; i < ENROLL_DB_SLOTS; ++i)
        n5_template_order[i] = get_u32(record + DECISION_TEMPLATE_ORDER + 4 * i);
    // An order that fails the check is replaced whole. For example, order bytes all zero give
    // 0,0,0,0,0, which resets to 0..4.
    if (!is_slot_permutation(n5_template_order)) reset_template_order();
    // A zero threshold in the record is treated as absent and taken from the parameter block.
    if (n5_decision.update_threshold == 0)
        n5_decision.update_threshold = static_cast<uint16_t>(algo_params[PARAM_UPDATE_FLOOR]);
    if (n5_decision.match_threshold == 0)
        n5_decision.match_threshold = static_cast<uint16_t>(algo_params[PARAM_MATCH_THRESHOLD]);
    secure_wipe(record, sizeof record);
    return ALGO_OK;
}

// The record starts zero-filled, so bytes 32 to 63 stay zero. When input is missing, the caller's
// buffer is left untouched.
int32_t n5_encrypt_decision_data(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < DECISION_DATA_SIZE) return ALGO_ERR_MISSING_INPUT;
    uint8_t record[DECISION_DATA_SIZE] = {};
    record[0] = DECISION_MAGIC_0;
    record[1] = DECISION_MAGIC_1;
    put_u16(record + DECISION_MATCH_THRESHOLD, n5_decision.match_threshold);
    put_u16(record + DECISION_RESERVED, n5_decision.reserved);
    put_u16(record + DECISION_CONSECUTIVE, n5_decision.consecutive_match);
    put_u16(record + DECISION_MATCHED_LAST, n5_decision.matched_last);
    put_u16(record + DECISION_UPDATE_THRESHOLD, n5_decision.update_threshold);
    for (int32_t i = 0; i < ENROLL_DB_SLOTS; ++i) put_u32(record + DECISION_TEMPLATE_ORDER + 4 * i, n5_template_order[i]);
    rijndael_encrypt_buffer(record, provisioned().decision_data_key, DECISION_DATA_SIZE, DECISION_KEY_LENGTH, nullptr,
                            RIJNDAEL_ECB);
    // Only the enciphered record reaches the caller's buffer.
    std::memcpy(buffer, record, DECISION_DATA_SIZE);
    return ALGO_OK;
}
