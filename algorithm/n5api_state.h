/*
 * The library's global state (one instance of each, plain globals, no
 * locks: the caller makes one call at a time), and the inner steps of the
 * interface that work on it. In the enclave the one caller is the device,
 * whose operations the call layer runs one at a time under the device's call
 * lock, whatever threads the host calls from, and which it builds and
 * deletes only while no call is inside it: that guards this state.
 *
 * Start values: uninitialised; no parameter block; the decision fields 0;
 * template order 0, 1, 2, 3, 4; empty database; previous request count 0;
 * classifier sizes 103 × 52 scaled to 176 × 88. The decision fields, the
 * template order, the previous request count and the easy-mode counter to
 * pack live across uninitialisation and initialisation.
 */
#ifndef YV_ALGORITHM_N5API_STATE_H
#define YV_ALGORITHM_N5API_STATE_H

#include <cstdint>

#include "algorithm/n5api.h"
#include "algorithm/record_types.h"

/* The decision fields: thresholds and flags that adapt across verifications. */
struct decision_fields {
    uint16_t match_threshold;    /* T */
    uint16_t reserved;           /* carried unchanged */
    uint16_t consecutive_match;
    uint16_t matched_last;
    uint16_t update_threshold;   /* U */
};

/* One slot of the enrolment database. */
struct enroll_db_slot {
    enroll_template* enrolled;   /* owned by the slot, or none */
    uint8_t easy_mode_counter;
};

/* The classifier's image sizes for the sensor type. */
struct classifier_sizes {
    int32_t raw_width;
    int32_t raw_height;
    int32_t scaled_width;
    int32_t scaled_height;
};

extern int32_t n5_state;
extern int32_t* algo_params;
extern uint32_t n5_sensor_type;
extern decision_fields n5_decision;
extern uint32_t n5_template_order[ENROLL_DB_SLOTS];
extern enroll_db_slot enroll_db[ENROLL_DB_SLOTS];
extern int32_t n5_loaded_count;
extern int32_t n5_previous_request_count;
extern uint8_t* n5_cached_template;          /* the sealed template of the current enrolment */
extern uint32_t n5_cached_template_size;
extern int32_t n5_last_progress;
extern uint8_t n5_easy_mode_counter_to_pack;
extern classifier_sizes n5_classifier_sizes;

/* How n5api_verify_init unpacks each sealed template: with
 * n5_unpack_enroll_template. Test support: a test may stand another in to
 * reach the path that only exhausted memory takes; n5api_library_reset puts
 * the real one back. */
typedef int32_t (*template_unpacker)(enroll_template** enrolled, const uint8_t* sealed, uint32_t size,
                                     uint8_t* easy_mode_counter);
extern template_unpacker n5_template_unpacker;

/* Every global back to its start value, releasing what the globals hold: a
 * fresh library, for tests and benchmarks (an enclave starts that way). An
 * enrolment context handed out earlier is not reachable from here; its
 * holder releases it with n5api_enroll_uninit first. */
void n5api_library_reset();

/* Wipes and releases the cached sealed template. */
void n5_release_cached_template();

/* Stores the type and fills the parameter block for it (a type without a set
 * leaves the block at its set base). */
int32_t n5_algoAPI_set_sensor_type(uint32_t sensor_type);

/* The 64-byte decision data: enciphered with AES-192 (ECB, the record
 * cipher) under the provisioned decision-data key. Loading answers 0, or
 * ALGO_ERR_BAD_WRAPPER when the record is absent (no buffer, fewer than 64
 * bytes) or has no "AE" magic; the defaults are then taken. A loaded
 * template order that is not a permutation of 0 .. 4 is reset. */
int32_t n5_decrypt_decision_data(const uint8_t* buffer, uint32_t length);
/* Writes the record into the caller's buffer (nothing when the buffer is
 * missing or shorter than 64 bytes); 0 or ALGO_ERR_MISSING_INPUT. */
int32_t n5_encrypt_decision_data(uint8_t* buffer, uint32_t length);

/* The feature of a caller's image under the current parameter block;
 * *status := 0, ALGO_ERR_IMAGE_COPY (no copy of the image) or
 * ALGO_ERR_NO_PROBE (extraction failed). */
feature_record* n5_extract_from_pixels(const uint8_t* pixels, uint32_t width, uint32_t height, int32_t* status);

/* Scores the probe against one template and adapts the decision fields;
 * *updated := 1 when the template was updated in place. */
int32_t n5_verify_one_finger(const feature_record* probe, enroll_template* enrolled, uint32_t* updated);
/* Moves slot to the front of the first n entries of the order. */
void SortMatchingIndex(uint32_t* order, int32_t n, uint32_t slot);
/* The swipe progress of the working template. */
int32_t count_swipe_percentage(enroll_context* context);

#endif
