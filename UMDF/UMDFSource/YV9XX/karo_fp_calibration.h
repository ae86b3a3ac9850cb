/*
 * Sensor calibration: the VDM background frame, the sensor-mode settings,
 * the bad-pixel map with the zone-2 window, and the detect-mode settings
 * with the finger-detect thresholds.
 */
#ifndef YV_SENSOR_KARO_FP_CALIBRATION_H
#define YV_SENSOR_KARO_FP_CALIBRATION_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"

/* A VDM frame of higher quality holds a finger. */
constexpr int32_t VDM_FINGER_QUALITY = 185;
/* A VDM frame with this many blocks of coherent ridges (of the 35 that
 * get_coherent_blocks judges) holds part of a finger. The empty simulated
 * sensors show at most two; a third of a finger, five and more. */
constexpr int32_t VDM_FINGER_BLOCKS = 4;
/* Detect calibration: the gain it uses, and the zone-2 mean it brings the
 * sensor below by lowering the DC. */
constexpr uint8_t DETECT_CALIBRATION_GAIN = 10;
constexpr uint8_t DETECT_MEAN_CEILING = 128;
/* Sensor-mode settings chosen by calibration (the gain is
 * g_default_sensor_gain). */
constexpr uint8_t SENSOR_VREF_SEL = 0x0F;
constexpr uint8_t SENSOR_DC_P = 0x08;
constexpr uint8_t SENSOR_DC_C = 0x20;

int32_t tz_calibrate_dvr();
int32_t fp_tz_secure_pre_calibrate();
int32_t vdm_finger_check_get(uint8_t* frame);
int32_t measure_hw_mean(uint8_t* mean);
int32_t set_sensor_mode_params();
int32_t calibrate_detect_mode_9_series();

#endif
