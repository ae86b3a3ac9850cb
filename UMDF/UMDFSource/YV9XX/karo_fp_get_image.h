/*
 * The capture state machine and the finger checks: arm the sensor's detect
 * mode, wait for its interrupt, decide whether a finger really touches, take
 * frames until the finger's image is stable, keeping the best, then stretch
 * its contrast and repair its bad pixels. Beside it: the finger-removal
 * check, the boot-scan frame check and the corner-based normalisation.
 *
 * In a raw frame the ridges are bright and the background dark; every
 * measurement here is taken on an inverted frame (ridges dark).
 */
#ifndef YV_SENSOR_KARO_FP_GET_IMAGE_H
#define YV_SENSOR_KARO_FP_GET_IMAGE_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"

/* Capture states. */
constexpr int32_t CAPTURE_STATE_ARM_DETECT = 19;
constexpr int32_t CAPTURE_STATE_INTERRUPT = 20; /* interrupt received, or the first look */
constexpr int32_t CAPTURE_STATE_FINGER_DOWN = 21;

/* Tries of the finger detect and removal checks, frames of the stability
 * check. */
constexpr int32_t FINGER_DETECT_TRIES = 5;
constexpr int32_t FINGER_REMOVE_TRIES = 5;
constexpr int32_t FINGER_STABLE_MAX_FRAMES = 10;

/* The capture's contrast target. */
constexpr uint8_t CAPTURE_CONTRAST_TARGET = 140;

/* Frame and grid of normalize_by_corners, and the corner classes: below the
 * low coherence a corner is background, above the high one finger. */
constexpr uint32_t CORNER_WIDTH = 160;
constexpr uint32_t CORNER_HEIGHT = 80;
constexpr uint32_t CORNER_PATCH = 8;
constexpr uint8_t CORNER_BACKGROUND_COHERENCE = 60;
constexpr uint8_t CORNER_FINGER_COHERENCE = 120;

/* Boot-scan frames below this quality are not accepted; the stability check
 * stops below it too. */
constexpr int32_t MIN_FINGER_QUALITY = 60;

/* One measurement of a frame. */
struct finger_measure {
    int32_t qty;
    int32_t corner;
    int32_t cover;
    int32_t level;
    int32_t percentage;
    int32_t intensity;
};

/* The decisions of the finger checks. */
bool finger_touches(const finger_measure& m, int32_t raw_level);
bool finger_is_removed(const finger_measure& m);
bool finger_is_stable(int32_t previous_qty, int32_t qty, int32_t cover, int32_t tries);

/* p → 255 - min(2p, 255), then normalize_by_corners. */
void invert_gain2_normalize(uint8_t* frame, uint32_t width, uint32_t height);
/* p → 255 - p, then normalize_by_corners. */
void invert_plain_normalize(uint8_t* frame, uint32_t width, uint32_t height);
/* Brings the incoherent (background) corners to white; answers the offset
 * added, 0 when none. */
int32_t normalize_by_corners(uint8_t* image, int32_t width, int32_t height);

int32_t finger_detect();
int32_t confirm_finger_stable(uint8_t* frame);
int32_t get_image_state_handler(int32_t* state, uint8_t** image, uint32_t* width, uint32_t* height);
int32_t check_finger_remove();
int32_t qualify_boot_frame(uint8_t* frame, uint32_t width, uint32_t height, uint32_t* quality);

#endif
