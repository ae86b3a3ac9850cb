/*
 * Calibration: fits the sensor's analogue settings to the part in hand and
 * records what later captures need, then stores the calibration value set on
 * the host; and the load of a stored set.
 */
#include "UMDF/UMDFSource/YV9XX/karo_fp_calibration.h"

#include <cstdlib>
#include <cstring>

#include "UMDF/UMDFSource/YV9XX/finger_metrics.h"
#include "UMDF/UMDFSource/YV9XX/image_helpers.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"
#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"
#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "platform/secure_wipe.h"

namespace {

constexpr char KARO_SOURCE_FILE[] = "karo_fp_calibration.cpp";

/* The quality above is a share of the whole frame: a finger on half or a
 * third of the sensor stays below it, yet the background subtracts its
 * ridges from every later frame. Ridges show as blocks of coherent
 * orientation, which an empty sensor's background does not have. Without
 * memory no background is judged clear. */
int32_t part_finger_check(const uint8_t* frame) {
    int32_t blocks = 0;
    if (!get_coherent_blocks(frame, &blocks)) return KARO_NO_MEMORY;
    KARO_LOG(KARO_LOG_DEBUG, "%s, ridge blocks = %d", __func__, blocks);
    if (blocks < VDM_FINGER_BLOCKS) return KARO_OK;
    KARO_LOG(KARO_LOG_ERROR, "%s, part of a finger on sensor, ridge blocks = %d", __func__, blocks);
    return KARO_FINGER_ON_BACKGROUND;
}

}  // namespace

int32_t tz_calibrate_dvr() {
    const int32_t pre = fp_tz_secure_pre_calibrate();
    if (pre != KARO_OK) return pre;
    const int32_t background = vdm_finger_check_get(g_frame);
    if (background == KARO_FINGER_ON_BACKGROUND) return KARO_FINGER_DOWN;
    /* Without a background frame there is nothing to calibrate against. */
    if (background != KARO_OK) return background;
    std::memcpy(calibration_data.vdm_bk, g_frame, SENSOR_FRAME_SIZE);
    measure_hw_mean(&calibration_data.vdm_mean);
    KARO_LOG(KARO_LOG_INFO, "vdm hw mean = 0x%x", calibration_data.vdm_mean);
    set_sensor_mode_params();
    fp_tz_secure_set_sensor_mode();
    const int32_t result = yv9xx_calibrate_bad_pixel(&calibration_data, &calibration_data.bad_pixel_count);
    KARO_LOG(KARO_LOG_DEBUG, "%s, bad_pixel_count = %d\n", __func__, calibration_data.bad_pixel_count);
    return result;
}

int32_t fp_tz_secure_pre_calibrate() {
    const int32_t check = check_and_recovery(g_sensor_mode);
    if (check != KARO_OK) return check;
    const int32_t exit = leave_detect_mode_first(true);
    if (exit != KARO_OK) return exit;
    io_write_registers(REG_MODE_BLOCK, MODE_BLOCK_SIZE, MEASUREMENT_MODE_BLOCK);

    /* A statistic that fails leaves the target at 0; the sequence goes on. */
    uint8_t mean = 0;
    if (g_Zone2_bad_pixel) {
        if (calculate_statistic_by_frames(nullptr, nullptr, &mean, nullptr, SENSOR_HEIGHT,
                                          SENSOR_WIDTH) != KARO_OK) {
            mean = 0;
        }
    } else {
        uint8_t result[STAT_RESULT_COUNT] = {};
        if (read_hardware_statistic(COMMAND_STAT_ZONE1, result) == KARO_OK) mean = result[2];
    }
    KARO_LOG(KARO_LOG_DEBUG, "vdm target mean = 0x%x", mean);

    const uint8_t target[3] = {mean, VDM_TARGET_TAIL[0], VDM_TARGET_TAIL[1]};
    if (io_write_registers(REG_VDM_TARGET, 3, target) != KARO_OK) return KARO_COMMAND_FAIL;
    return poll_register(POLL_VDM_TARGET_DONE) == KARO_OK ? KARO_OK : KARO_COMMAND_FAIL;
}

int32_t vdm_finger_check_get(uint8_t* frame) {
    /* Zeroed, so that a failed read hands on zeros rather than whatever the
     * heap held. */
    uint8_t* buffer = static_cast<uint8_t*>(calloc(SENSOR_FRAME_SIZE, 1));
    if (buffer == nullptr) return KARO_NO_MEMORY;
    int32_t result = read_vdm_frame(buffer, SENSOR_WIDTH, SENSOR_HEIGHT);
    if (result != KARO_OK) {
        std::memset(buffer, 0, SENSOR_FRAME_SIZE);
        result = KARO_COMMAND_FAIL;
    }
    std::memcpy(frame, buffer, SENSOR_FRAME_SIZE);
    if (result == KARO_OK) {
        const int32_t qty = get_finger_quality(buffer, nullptr, nullptr, nullptr);
        KARO_LOG(KARO_LOG_DEBUG, "%s, qty = %d", __func__, qty);
        if (qty > VDM_FINGER_QUALITY) {
            KARO_LOG(KARO_LOG_ERROR, "%s, finger on sensor, qty = %d, avg = %d", __func__, qty,
                     region_mean(buffer, SENSOR_WIDTH, SENSOR_HEIGHT, SENSOR_WIDTH));
            result = KARO_FINGER_ON_BACKGROUND;
        } else {
            result = part_finger_check(buffer);
        }
    }
    free_wiped(buffer, SENSOR_FRAME_SIZE);
    return result;
}

int32_t measure_hw_mean(uint8_t* mean) {
    io_write_registers(REG_MODE_BLOCK, MODE_BLOCK_SIZE, MEASUREMENT_MODE_BLOCK);
    if (g_Zone2_bad_pixel) {
        calculate_statistic_by_frames(nullptr, nullptr, mean, nullptr, SENSOR_HEIGHT, SENSOR_WIDTH);
        return KARO_OK;
    }
    uint8_t result[STAT_RESULT_COUNT] = {};
    if (read_hardware_statistic(COMMAND_STAT_ZONE1, result) != KARO_OK) return KARO_COMMAND_FAIL;
    if (mean != nullptr) *mean = result[2];
    return KARO_OK;
}

int32_t set_sensor_mode_params() {
    calibration_data.sensor_gain = static_cast<uint8_t>(g_default_sensor_gain);
    calibration_data.sensor_vref_sel = SENSOR_VREF_SEL;
    calibration_data.sensor_dc_p = SENSOR_DC_P;
    calibration_data.sensor_dc_c = SENSOR_DC_C;
    return KARO_OK;
}

namespace {

/* The zone-2 mean at the current detect settings. */
int32_t measure_detect_mean(uint8_t* mean) {
    if (g_Zone2_bad_pixel) {
        return calculate_statistic_by_frames(nullptr, nullptr, mean, nullptr, Z2_DEFAULT_ROWS,
                                             Z2_DEFAULT_COLUMNS) == KARO_OK
                   ? KARO_OK
                   : KARO_COMMAND_FAIL;
    }
    uint8_t result[STAT_RESULT_COUNT] = {};
    if (read_hardware_statistic(COMMAND_STAT_ZONE2, result) != KARO_OK) return KARO_COMMAND_FAIL;
    *mean = result[2];
    return KARO_OK;
}

}  // namespace

int32_t calibrate_detect_mode_9_series() {
    calibration_data_t& cd = calibration_data;
    KARO_LOG(KARO_LOG_DEBUG, "++++ calibrate_detect_mode ++++");
    uint8_t trims[DETECT_TRIM_COUNT] = {};
    if (read_detect_trims(trims) != KARO_OK) return KARO_COMMAND_FAIL;
    cd.detect_vref_sel = trims[0];
    cd.detect_dc_p = trims[1];
    cd.detect_dc_c = trims[2];
    cd.detect_gain = DETECT_CALIBRATION_GAIN;
    io_write_register(REG_GAIN, DETECT_CALIBRATION_GAIN);

    /* Lower the DC one step at a time until the mean falls below the
     * ceiling, or the DC reaches 0 (the last mean then stands). */
    uint8_t mean = 0;
    for (;;) {
        io_write_register(REG_DC, cd.detect_dc_c);
        if (measure_detect_mean(&mean) != KARO_OK) return KARO_COMMAND_FAIL;
        if (mean < DETECT_MEAN_CEILING) break;
        cd.detect_dc_c = static_cast<uint8_t>(cd.detect_dc_c - 1);
        if (cd.detect_dc_c == 0) break;
    }
    /* Wraps modulo 256, as the register takes it. */
    cd.detect_thh = static_cast<uint8_t>(mean + g_detect_thh_offset);
    KARO_LOG(KARO_LOG_INFO, "detect_mean = 0x%x dc_c= 0x%x, detect_thh = 0x%x\n", mean, cd.detect_dc_c,
             cd.detect_thh);
    cd.detect_thl = 0;
    cd.sensor_dc_work = DC_WORK_UNKNOWN;
    return KARO_OK;
}

BOOL sensor_load_calibration(CYV931Sensor* sensor, uint64_t context, calibration_get_byte get_byte,
                             calibration_get_data get_data) {
    g_sensor = sensor;
    for (const calibration_value& value : CALIBRATION_VALUES) {
        const BOOL ok = value.length == 1 ? get_byte(context, value.name, value.field)
                                          : get_data(context, value.name, value.field, value.length);
        if (!ok) return FALSE;
    }
    if (write_vdm_frame(calibration_data.vdm_bk, SENSOR_WIDTH, SENSOR_HEIGHT) != KARO_OK) return FALSE;
    return fp_tz_secure_set_sensor_mode() == KARO_OK ? TRUE : FALSE;
}

BOOL sensor_calibrate(CYV931Sensor* sensor, uint64_t context, calibration_put_byte put_byte,
                      calibration_put_data put_data) {
    g_sensor = sensor;
    if (tz_calibrate_dvr() != KARO_OK) return FALSE;
    if (calibrate_detect_mode_9_series() != KARO_OK) return FALSE;
    for (const calibration_value& value : CALIBRATION_VALUES) {
        const BOOL ok = value.length == 1 ? put_byte(context, value.name, *value.field)
                                          : put_data(context, value.name, value.field, value.length);
        if (!ok) return FALSE;
    }
    return TRUE;
}
