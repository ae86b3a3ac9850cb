/*
 * The parameter block: every tunable number of the algorithm in 42
 * consecutive 32-bit entries, algo_params[0] to algo_params[41]. Entries 0
 * to 39 are signed numbers; entries 40 and 41 together hold one pointer, the
 * debug output slot. The block is made with the defaults, then filled for a
 * sensor type; enrolment keys and enrolment itself change a few entries.
 */
#ifndef YV_ALGORITHM_ALGO_PARAMS_H
#define YV_ALGORITHM_ALGO_PARAMS_H

#include <cstdint>

#include "algorithm/int_image.h"

constexpr int32_t ALGO_PARAM_COUNT = 42;

/* The entries, by role. */
enum algo_param : int32_t {
    PARAM_SMOOTHING_SCALE = 0,      /* Gaussian σ × 10; derivative radius [0] × 15 / 100 */
    PARAM_DETECTOR_THRESHOLD = 1,
    PARAM_ATTACH_IMAGE = 2,         /* non-zero: the smoothed image goes with the record */
    PARAM_DESCRIPTOR_RINGS = 3,     /* 1 to 3 */
    PARAM_KEYPOINT_SPACING = 4,
    PARAM_WORKING_SCALE = 5,        /* × 1024 */
    PARAM_MASK_TYPE = 6,            /* 0 none, 1 by coherence, 2 by variance */
    PARAM_ENHANCEMENT = 7,          /* 1 min/max stretch, 2 local contrast */
    PARAM_SMOOTHING_METHOD = 8,     /* 1 2-D Gaussian, 2 separable Gaussian, 3 weighted box */
    PARAM_UNUSED_9 = 9,
    PARAM_DERIVATIVE_METHOD = 10,   /* 1 differences, 2 Sobel, other: kernels */
    PARAM_DENOISE = 11,             /* 1 background flattening, 2 high-pass */
    PARAM_UNUSED_12 = 12,
    PARAM_MIN_ORIENTATION = 13,     /* compared squared; 0 off */
    PARAM_EXTRA_ORIENTATIONS = 14,  /* ratio × 1024; 0 off */
    PARAM_ORIENTATION = 15,         /* [15] / 10 window in degrees (0: 64), [15] mod 10 bin width */
    PARAM_RATIO_TEST = 16,          /* × 1024 */
    PARAM_SECOND_DISTANCE = 17,     /* × 1024 */
    PARAM_HAMMING_LIMIT = 18,
    PARAM_ANGLE_TOLERANCE = 19,     /* degrees */
    PARAM_POSITION_TOLERANCE = 20,  /* pixels */
    PARAM_MATCH_THRESHOLD = 21,
    PARAM_MIN_PAIRS = 22,           /* also the live minimum of a written sub-template */
    PARAM_MERGE_RADIUS = 23,
    PARAM_LIFE_GAP = 24,
    PARAM_SECONDARY_PAIRS = 25,
    PARAM_COVERAGE_LIMIT = 26,      /* percent */
    PARAM_STORED_IMAGES = 27,
    PARAM_ENROLL_TOUCHES = 28,
    PARAM_REDUNDANCY_TOLERANCE = 29,
    PARAM_LINK_SCORE = 30,
    PARAM_REDUNDANCY_MODE = 31,
    PARAM_MIN_AREA_GROWTH = 32,
    PARAM_UPDATE_FLOOR = 33,
    PARAM_TEMPLATE_SIZE_LIMIT = 34, /* bytes of the 'E' record */
    PARAM_ENROLL_MODE = 35,
    PARAM_OPTION_FLAG = 36,
    PARAM_LOW_PAIR_FLOOR = 37,
    PARAM_OVERLAP_TOLERANCE = 38,
    PARAM_RELEASE_INPUT = 39,       /* non-zero: extraction releases its input image once resized */
    PARAM_DEBUG_SLOT = 40,          /* entries 40 and 41: a pointer, 0 means none */
};

/* Sensor types + this offset are the easy sets of their base type. */
constexpr uint32_t EASY_SET_OFFSET = 128;
/* How much an easy set raises the low-pair floor. */
constexpr int32_t EASY_LOW_PAIR_RAISE = 8;

/* A new block holding the defaults; null when memory fails. */
int32_t* params_alloc_default();
/* Writes the set base, then the overrides of the type (and of an easy type,
 * its base type's overrides and the easy rule). Answers 0, or
 * ALGO_ERR_NO_SENSOR_SET for a type without a set: the block then holds the
 * set base, and the entries the types set keep what they held. */
int32_t set_sensor_params(uint32_t type, int32_t* params);
/* Releases a block; null is allowed. */
void params_free(int32_t* params);

/* The debug output slot: null, or three image pointers that extraction fills
 * with clones of the smoothed image and its x and y derivatives. */
int_image** params_debug_slot(const int32_t* params);
void params_set_debug_slot(int32_t* params, int_image** slot);

#endif
