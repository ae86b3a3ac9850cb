/*
 * The sensor driver's eleven entry points: the only door through which the
 * device object reaches the driver. Each takes the device's CYV931Sensor
 * first and makes it the driver's current sensor (g_sensor) before doing
 * anything else.
 */
#ifndef YV_SENSOR_SENSOR_DRIVER_H
#define YV_SENSOR_SENSOR_DRIVER_H

#include <atomic>
#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/yv931_sensor.h"
#include "enclave/win_types.h"

/* Callbacks that move the calibration value set to and from the host; the
 * context is the device's host handle. Each answers TRUE on success. */
typedef BOOL (*calibration_get_byte)(uint64_t context, const char16_t* name, uint8_t* value);
typedef BOOL (*calibration_get_data)(uint64_t context, const char16_t* name, uint8_t* buffer,
                                     uint32_t length);
typedef BOOL (*calibration_put_byte)(uint64_t context, const char16_t* name, uint8_t value);
typedef BOOL (*calibration_put_data)(uint64_t context, const char16_t* name, const uint8_t* buffer,
                                     uint32_t length);

/* The abort flag: written by another ecall's thread, read here on every
 * pass. Non-zero aborts. */
typedef std::atomic<uint32_t> abort_flag;

/* No deadline for sensor_get_image. */
constexpr uint32_t CAPTURE_NO_TIMEOUT = 0xFFFFFFFF;

/* Checks the token; runs power-on initialisation when the sensor reports a
 * reset. */
BOOL sensor_init(CYV931Sensor* sensor);
/* Loads the fourteen values (stopping at the first failing callback), writes
 * the background into the VDM memory and enters sensor mode. */
BOOL sensor_load_calibration(CYV931Sensor* sensor, uint64_t context, calibration_get_byte get_byte,
                             calibration_get_data get_data);
/* Calibrates (FALSE with nothing stored when a finger lies on the sensor or a
 * step fails), then stores the fourteen values. */
BOOL sensor_calibrate(CYV931Sensor* sensor, uint64_t context, calibration_put_byte put_byte,
                      calibration_put_data put_data);
BOOL sensor_check_and_recover(CYV931Sensor* sensor);
/* The reset check, then the mode; FALSE without a mode change when the check
 * (or the recovery it starts) fails. */
BOOL sensor_enter_detect_mode(CYV931Sensor* sensor);
BOOL sensor_enter_sensor_mode(CYV931Sensor* sensor);
BOOL sensor_power_off(CYV931Sensor* sensor);
/* The capture loop: one qualified 70 × 57 image into `image` (3990 bytes)
 * with its quality. Answers 0, 1 (capture failed), 995 (aborted) or 1460
 * (timeout; CAPTURE_NO_TIMEOUT has none). */
uint32_t sensor_get_image(CYV931Sensor* sensor, const abort_flag* abort, uint8_t* image,
                          uint32_t* quality, uint32_t timeout_ms);
/* Waits for the finger to leave: 0, or 995 when aborted. */
uint32_t sensor_wait_finger_remove(CYV931Sensor* sensor, const abort_flag* abort);
/* The boot-scan image check over `count` frames: 0 accepted, 995 not. */
uint32_t CheckPOA(CYV931Sensor* sensor, uint8_t* frames, uint32_t width, uint32_t height,
                  int32_t count, uint32_t* quality);
/* The VDM background frame (3990 bytes); always the same address. */
uint8_t* sensor_get_vdm_background(CYV931Sensor* sensor);

#endif
