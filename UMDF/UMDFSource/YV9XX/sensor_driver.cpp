/*
 * The entry points that initialise the sensor and change its mode. The
 * calibration entry points are in karo_fp_calibration.cpp, the capture,
 * removal and boot-scan checks in karo_fp_get_image.cpp.
 */
#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"

#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"

namespace {

/* The reset check, then the mode change when it passed. */
BOOL checked_mode_change(CYV931Sensor* sensor, int32_t (*enter)()) {
    g_sensor = sensor;
    if (check_and_recover_mode() != KARO_OK) return FALSE;
    return enter() == KARO_OK ? TRUE : FALSE;
}

}  // namespace

BOOL sensor_init(CYV931Sensor* sensor) {
    g_sensor = sensor;
    return fp_tz_secure_sensor_init() == KARO_OK ? TRUE : FALSE;
}

BOOL sensor_check_and_recover(CYV931Sensor* sensor) {
    g_sensor = sensor;
    return check_and_recover_mode() == KARO_OK ? TRUE : FALSE;
}

BOOL sensor_enter_detect_mode(CYV931Sensor* sensor) {
    return checked_mode_change(sensor, fp_tz_secure_set_detect_mode);
}

BOOL sensor_enter_sensor_mode(CYV931Sensor* sensor) {
    return checked_mode_change(sensor, fp_tz_secure_set_sensor_mode);
}

BOOL sensor_power_off(CYV931Sensor* sensor) {
    return checked_mode_change(sensor, fp_tz_secure_set_power_off);
}

uint8_t* sensor_get_vdm_background(CYV931Sensor* sensor) {
    g_sensor = sensor;
    return calibration_data.vdm_bk;
}
