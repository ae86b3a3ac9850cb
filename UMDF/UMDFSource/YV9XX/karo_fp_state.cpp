/*
 * Defines the driver's shared globals with their starting values and the calibration value table
 * that points into calibration_data. It also defines the routine that puts the zone-2 window back
 * to its defaults.
 */
#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"

// Value-initialised, so every field starts at zero, the zone-2 window and sensor_dc_work included,
// until something sets them.
calibration_data_t calibration_data = {};
// Stays null until a sensor is attached; every io_ function dereferences it.
CYV931Sensor* g_sensor = nullptr;
int32_t g_sensor_mode = SENSOR_MODE_SENSOR;
int32_t g_detect_thh_offset = DETECT_THH_OFFSET;
int32_t g_default_sensor_gain = DEFAULT_SENSOR_GAIN;
int32_t g_check_fail_count = 0;
int32_t g_recovery_pending = 0;
bool g_Zone2_bad_pixel = false;
int32_t g_finger_quality = 0;
int32_t g_intensity_base = INTENSITY_BASE_START;
uint8_t g_frame[SENSOR_FRAME_SIZE] = {};
best_capture_t g_best_capture = {};

// Each entry points straight into calibration_data, so loading a value writes the block in place.
// The twelve bytes have length 1 and the two frames have length 3990. first_byte, sensor_dc_work,
// vdm_mean, bad_pixel_count and the zone-2 window are not in the set.
const calibration_value CALIBRATION_VALUES[CALIBRATION_VALUE_COUNT] = {
    {u"sensor_gain", &calibration_data.sensor_gain, 1},
    {u"sensor_vref_sel", &calibration_data.sensor_vref_sel, 1},
    {u"sensor_dc_p", &calibration_data.sensor_dc_p, 1},
    {u"sensor_dc_c", &calibration_data.sensor_dc_c, 1},
    {u"detect_gain", &calibration_data.detect_gain, 1},
    {u"detect_vref_sel", &calibration_data.detect_vref_sel, 1},
    {u"detect_dc_p", &calibration_data.detect_dc_p, 1},
    {u"detect_dc_c", &calibration_data.detect_dc_c, 1},
    {u"detect_dc_f_g", &calibration_data.detect_dc_f_g, 1},
    {u"detect_mean", &calibration_data.detect_mean, 1},
    {u"detect_thh", &calibration_data.detect_thh, 1},
    {u"detect_thl", &calibration_data.detect_thl, 1},
    {u"vdm_bk", calibration_data.vdm_bk, SENSOR_FRAME_SIZE},
    {u"bad_pixel", calibration_data.bad_pixel, SENSOR_FRAME_SIZE},
};

// These defaults give (46 − 10) / 4 + 1 = 10 rows and (54 − 14) / 4 + 1 = 11 columns, which
// matches Z2_DEFAULT_ROWS and Z2_DEFAULT_COLUMNS.
void reset_zone2_window() {
    calibration_data.z2_col_begin = Z2_DEFAULT_COL_BEGIN;
    calibration_data.z2_col_end = Z2_DEFAULT_COL_END;
    calibration_data.z2_col_step = Z2_DEFAULT_COL_STEP;
    calibration_data.z2_row_begin = Z2_DEFAULT_ROW_BEGIN;
    calibration_data.z2_row_end = Z2_DEFAULT_ROW_END;
    calibration_data.z2_row_step = Z2_DEFAULT_ROW_STEP;
}
