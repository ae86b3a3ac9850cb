/*
 * The public face of the fingerprint algorithm library: the n5api_
 * functions, ordered by one state machine.
 *
 *   0x7fffffff uninitialised --initialisation--> 7000 ready
 *   7000 --n5api_enroll_init--> 7001 enrolling --n5api_enroll answers 2--> 7002
 *   7001, 7002 --n5api_enroll_uninit--> 7000
 *   7000 --n5api_verify_init--> 7003 templates loaded --n5api_verify_uninit--> 7000
 *   any --uninitialisation--> 0x7fffffff
 *
 * An enrolment is n5api_enroll_init, keys, n5api_enroll until it answers 2,
 * n5api_get_enroll_template, n5api_enroll_uninit; a verification is
 * n5api_verify_init, n5api_verify, n5api_verify_uninit. The library keeps
 * its state in globals and serves one device at a time; every call runs to
 * completion on the caller's thread.
 *
 * Results are 0 or a positive status on success and a negative error
 * otherwise. Features and templates leave the library sealed with its record
 * cipher; the decision data (thresholds and template order) is enciphered
 * under its own provisioned key and kept by the caller between
 * uninitialisation and the next initialisation.
 */
#ifndef YV_ALGORITHM_N5API_H
#define YV_ALGORITHM_N5API_H

#include <cstdint>

/* States. */
constexpr int32_t ALGO_STATE_UNINITIALISED = 0x7fffffff;
constexpr int32_t ALGO_STATE_READY = 7000;
constexpr int32_t ALGO_STATE_ENROLLING = 7001;
constexpr int32_t ALGO_STATE_ENROLLED = 7002;
constexpr int32_t ALGO_STATE_VERIFYING = 7003;

/* Errors of the interface (the records' own codes are in algo_errors.h). */
constexpr int32_t ALGO_ERR_FEW_KEYPOINTS = -1;         /* enrolment image with 10 keypoints or fewer */
constexpr int32_t ALGO_ERR_NO_TOUCHES = -3;            /* no touches left, or an unsupported mode */
constexpr int32_t ALGO_ERR_REDUNDANT_REFUSED = -8;
constexpr int32_t ALGO_ERR_IMAGE_COPY = -1000;
constexpr int32_t ALGO_ERR_MISSING_INPUT = -1007;      /* missing argument, an image of width or height 0,
                                                          or a template size above 245760 */
constexpr int32_t ALGO_ERR_NO_PROBE = -1019;           /* no probe feature, or extraction failed */
constexpr int32_t ALGO_ERR_STATE = -1022;
constexpr int32_t ALGO_ERR_TOO_MANY_TEMPLATES = -1024;
constexpr int32_t ALGO_ERR_CAPACITY = -1028;           /* output capacity below the sealed record size */
constexpr int32_t ALGO_ERR_SLOT = -1029;
constexpr int32_t ALGO_ERR_ENROLL_KEY = -1889;

/* Positive statuses. */
constexpr int32_t ENROLL_STEP_ACCEPTED = 1;
constexpr int32_t ENROLL_STEP_COMPLETE = 2;
constexpr int32_t ENROLL_STEP_REDUNDANT_COUNTED = 4;
constexpr int32_t DUPLICATE_FOUND = 101;
constexpr int32_t NO_MATCH = 104;
constexpr int32_t VERIFY_MATCHED = 0;

constexpr int32_t ENROLL_DB_SLOTS = 5;
constexpr int32_t SLOT_ANY = -1;
constexpr uint32_t DECISION_DATA_SIZE = 64;
constexpr uint32_t SEALED_TEMPLATE_LIMIT = 245760;     /* largest sealed template a reader takes */
constexpr uint32_t SEALED_FEATURE_LIMIT = 40960;       /* largest clear feature record handed out */
constexpr int32_t ENROLL_MIN_KEYPOINTS = 11;

/* Enrolment modes (key 1200). */
enum enroll_mode : uint32_t { ENROLL_MODE_TOUCH = 0, ENROLL_MODE_SWIPE = 2, ENROLL_MODE_3 = 3, ENROLL_MODE_4 = 4 };

/* Keys of n5api_set_enroll_context. */
enum enroll_key : int32_t {
    KEY_ENROLL_MODE = 1200,
    KEY_TOUCHES_A = 1212,
    KEY_TOUCHES_B = 1213,
    KEY_TOUCHES = 1215,
    KEY_STORED_IMAGES = 1214,
    KEY_REDUNDANT_ACCEPT = 1229,
    KEY_REDUNDANCY_TOLERANCE = 1230,
    KEY_REDUNDANCY_MODE = 1231,
    KEY_MIN_AREA_GROWTH = 1232,
    KEY_EASY_MODE_COUNTER = 1233,
    KEY_OPTION_WORD_3 = 1234,
    KEY_OPTION_WORD_4 = 1235,
    KEY_OPTION_WORD_5 = 1236,
    KEY_OPTION_WORD_6 = 1237,
    KEY_OPTION_WORD_1 = 1238,
    KEY_OPTION_BYTE_0 = 1239,
    KEY_OPTION_BYTE_1 = 1240,
    KEY_OPTION_BYTE_2 = 1241,
    KEY_OPTION_WORD_7 = 1242,
};

struct enroll_working_context;

constexpr uint8_t ENROLL_CONTEXT_MAGIC_0 = 'R';
constexpr uint8_t ENROLL_CONTEXT_MAGIC_1 = 'D';
constexpr int32_t ENROLL_OPTION_WORDS = 8;

/* One enrolment, handed to the caller as an opaque handle. */
struct enroll_context {
    uint8_t magic[2];                       /* 'R', 'D' */
    int32_t touches_left;
    uint32_t template_taken;                /* 1 once the working context has been consumed */
    uint32_t mode;                          /* enroll_mode; key 1200 stores any value */
    enroll_working_context* working;
    uint32_t redundant_accept;              /* a redundant image counts only when this is 1 */
    int32_t swipe_divisor;
    int32_t swipe_width_limit;
    uint32_t* options;                      /* eight words */
};

/* The sealed templates to load for verification (at most five). */
struct verify_init_request {
    const uint8_t* const* templates;
    const uint32_t* sizes;
    int32_t count;
};

/* One verification. The output buffer receives the re-sealed template when
 * it was updated; no capacity is passed, so it must hold the largest sealed
 * template (245760 bytes). */
struct verify_request {
    const uint8_t* feature;       /* the sealed probe from n5api_extract_feature */
    uint32_t feature_size;
    uint8_t* output;
    uint32_t output_size;         /* out */
    int32_t best_score;           /* out */
    int32_t matched_slot;         /* out: -1 when nothing matched */
    uint32_t updated;             /* out: 1 when the matched template was updated */
    int32_t slot_to_try;          /* -1 for every slot, else 0 to 4 */
};

int32_t n5api_algorithm_initialization_by_sensor(uint8_t* decision_data, uint32_t length, uint32_t sensor_type);
void n5api_algorithm_uninitialization(uint8_t* decision_data, uint32_t length);
int32_t n5api_extract_feature(const uint8_t* image, uint32_t width, uint32_t height, uint8_t* output,
                              uint32_t* size, void* cookie);

enroll_context* n5api_enroll_init();
int32_t n5api_set_enroll_context(enroll_context* context, int32_t key, uint32_t value);
int32_t n5api_enroll(const uint8_t* image, uint32_t width, uint32_t height, enroll_context* context,
                     int32_t* progress);
const uint8_t* n5api_get_enroll_template(enroll_context* context, uint32_t* size);
int32_t n5api_enroll_uninit(enroll_context* context);
int32_t n5api_algo_enroll_duplicate_check(const uint8_t* template_a, const uint8_t* template_b, int32_t size_a,
                                          int32_t size_b, const int32_t* threshold);

int32_t n5api_verify_init(const verify_init_request* request);
int32_t n5api_verify(verify_request* request);
int32_t n5api_verify_uninit();
void n5api_clear_enroll_db();

#endif
