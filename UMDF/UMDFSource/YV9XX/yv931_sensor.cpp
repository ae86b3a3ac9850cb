#include "UMDF/UMDFSource/YV9XX/yv931_sensor.h"

#include <cstring>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "platform/secure_wipe.h"

CYV931Sensor::CYV931Sensor() {
    g_sensor = this;
    calibration_data.first_byte = CALIBRATION_FIRST_BYTE;
    calibration_data.sensor_gain = SENSOR_GAIN_START;
    reset_zone2_window();
    std::memset(g_frame, 0, sizeof g_frame);
    std::memset(&g_best_capture, 0, sizeof g_best_capture);
}

CYV931Sensor::~CYV931Sensor() {
    /* The working frame and the best capture hold the last finger, and the
     * calibration frames what lay on the sensor when it was calibrated: they
     * go with the device, not when the next one is made. The next device
     * loads or makes its calibration anew. */
    secure_wipe(g_frame, sizeof g_frame);
    secure_wipe(&g_best_capture, sizeof g_best_capture);
    secure_wipe(calibration_data.vdm_bk, sizeof calibration_data.vdm_bk);
    secure_wipe(calibration_data.bad_pixel, sizeof calibration_data.bad_pixel);
}

BOOL CYV931Sensor::WriteRegisterVerify(uint8_t address, uint8_t value) {
    if (!WriteRegister(address, value)) return FALSE;
    uint8_t read_back = 0;
    if (!ReadRegister(address, &read_back)) return FALSE;
    return read_back == value ? TRUE : FALSE;
}
