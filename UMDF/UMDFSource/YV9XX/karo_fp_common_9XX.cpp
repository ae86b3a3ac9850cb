/*
 * Register sequences: power-on, the three sensor modes, leaving detect mode,
 * the VDM memory, the detect trims, and the reset check with its recovery.
 * Register writes whose consequence is not named have their result ignored:
 * the sequence goes on whether or not they succeed.
 */
#include "UMDF/UMDFSource/YV9XX/karo_fp_common_9XX.h"

#include "UMDF/UMDFSource/YV9XX/karo_fp_io.h"

namespace {

constexpr char KARO_SOURCE_FILE[] = "karo_fp_common_9XX.cpp";

/* Register 1 or 0x40 read as a status: a failed read counts as 0. */
uint8_t read_status(uint8_t address) {
    uint8_t value = 0;
    if (io_read_register(address, &value) != KARO_OK) value = 0;
    return value;
}

}  // namespace

// Hands the poll's address, expected value and mask to io_poll_register and answers whatever it
// answers; callers that ignore the result go on even when the register never reached its value.
int32_t poll_register(const register_poll& poll) {
    return io_poll_register(poll.address, poll.expected, poll.mask);
}

namespace {

// Copies all the fixed bytes first and only then puts the four calibration values at their
// indices; in the other order the fixed bytes would overwrite vref_sel, dc_p, dc and gain.
void fill_mode_block(const uint8_t fixed[MODE_BLOCK_SIZE], uint8_t vref_sel, uint8_t dc_p, uint8_t dc,
                     uint8_t gain, uint8_t block[MODE_BLOCK_SIZE]) {
    for (uint8_t i = 0; i < MODE_BLOCK_SIZE; ++i) block[i] = fixed[i];
    block[MODE_BLOCK_VREF_SEL] = vref_sel;
    block[MODE_BLOCK_DC_P] = dc_p;
    block[MODE_BLOCK_DC] = dc;
    block[MODE_BLOCK_GAIN] = gain;
}

}  // namespace

void detect_mode_block(uint8_t block[MODE_BLOCK_SIZE]) {
    const calibration_data_t& cd = calibration_data;
    fill_mode_block(DETECT_MODE_BLOCK, cd.detect_vref_sel, cd.detect_dc_p, cd.detect_dc_c, cd.detect_gain,
                    block);
}

void sensor_mode_block(uint8_t block[MODE_BLOCK_SIZE]) {
    const calibration_data_t& cd = calibration_data;
    fill_mode_block(SENSOR_MODE_BLOCK, cd.sensor_vref_sel, cd.sensor_dc_p, cd.sensor_dc_c, cd.sensor_gain,
                    block);
}

int32_t write_zone2_window() {
    const calibration_data_t& cd = calibration_data;
    // The array order is columns then rows, each as begin, end and step; this is the order of the
    // six registers the burst write fills.
    const uint8_t window[Z2_WINDOW_SIZE] = {cd.z2_col_begin, cd.z2_col_end, cd.z2_col_step,
                                            cd.z2_row_begin, cd.z2_row_end, cd.z2_row_step};
    return io_write_registers(REG_Z2_WINDOW, Z2_WINDOW_SIZE, window);
}

// A failed token poll answers KARO_COMMAND_FAIL before any status is read. When any reset bit is
// up, the whole power-on sequence runs again and its result is dropped, so once the token was seen
// the call answers KARO_OK.
int32_t fp_tz_secure_sensor_init() {
    if (poll_register(POLL_SENSOR_TOKEN) != KARO_OK) return KARO_COMMAND_FAIL;
    if ((read_status(REG_INT_STATUS) & INT_RESET_BITS) != 0) {
        KARO_LOG(KARO_LOG_DEBUG, "%s, reset!", __func__);
        yv9xx_power_on_initialize();
    }
    return KARO_OK;
}

// A failed power-on-done poll is only logged. Of the writes, only the two-byte interrupt-control
// burst can end the sequence early; otherwise the answer is that of the zone-2 window write that
// closes it.
int32_t yv9xx_power_on_initialize() {
    io_write_register(REG_0A, REG_0A_POWER_ON_START);
    io_write_register(REG_35, REG_35_POWER_ON);
    io_write_register(REG_POWER_ON, POWER_ON_START);
    if (poll_register(POLL_POWER_ON_DONE) != KARO_OK) {
        KARO_LOG(KARO_LOG_ERROR, "%s, poll poacf fail 0x00", __func__);
    }
    io_write_register(REG_0A, REG_0A_IDLE);
    if (io_write_registers(REG_INT_STATUS, 2, INT_CONTROL_POWER_ON) != KARO_OK) return KARO_COMMAND_FAIL;
    io_write_register(REG_0C, REG_0C_IDLE);
    io_write_register(REG_09, REG_09_POWER_ON);
    return write_zone2_window();
}

int32_t leave_detect_mode_first(bool calibrating) {
    // Detect mode counts as active only when every DETECT_ACTIVE bit is set. A failed read reads
    // as 0, so the sensor is then taken as out of detect mode and KARO_OK comes back without any
    // exit.
    if ((read_status(REG_DETECT) & DETECT_ACTIVE) != DETECT_ACTIVE) return KARO_OK;
    if (calibrating) KARO_LOG(KARO_LOG_INFO, "pre_calibration, exit detect_mode first");
    else KARO_LOG(KARO_LOG_DEBUG, "%s, preivious detect_mode", __func__);
    return fp_tz_secure_set_detect_mode_exit();
}

int32_t fp_tz_secure_set_detect_mode_exit() {
    io_write_register(REG_0A, REG_0A_ACCESS);
    io_write_register(REG_0C, REG_0C_ACCESS);
    // The answer is this write's alone: a failed off poll is only logged, and the bank-1 exit
    // values are written whatever happened before.
    const int32_t result = io_write_register(REG_DETECT, DETECT_OFF);
    if (poll_register(POLL_DETECT_OFF) != KARO_OK) KARO_LOG(KARO_LOG_ERROR, "TurnOff FOD Fail");
    io_write_registers_bank1(BANK1_DETECT_EXIT, 2, DETECT_EXIT_VALUES);
    return result;
}

int32_t fp_tz_secure_set_detect_mode() {
    const int32_t exit = leave_detect_mode_first(false);
    if (exit != KARO_OK) return exit;
    // The mode is recorded before any register is written, and none of the writes after it can
    // change the answer, so g_sensor_mode says detect even if they failed; check_and_recover_mode
    // later re-enters whatever mode it names.
    g_sensor_mode = SENSOR_MODE_DETECT;
    write_zone2_window();
    uint8_t block[MODE_BLOCK_SIZE];
    detect_mode_block(block);
    io_write_registers(REG_MODE_BLOCK, MODE_BLOCK_SIZE, block);
    io_write_registers(REG_INT_STATUS, 2, INT_CONTROL_DETECT);
    io_write_register(REG_0C, REG_0C_IDLE);
    io_write_register(REG_0B, REG_0B_LOW_POWER);
    io_write_register(REG_0A, REG_0A_IDLE);
    const uint8_t thresholds[DETECT_THRESHOLD_COUNT] = {
        calibration_data.detect_thl, calibration_data.detect_thh, DETECT_SETTINGS_TAIL[0],
        DETECT_SETTINGS_TAIL[1],     DETECT_SETTINGS_TAIL[2],     DETECT_SETTINGS_TAIL[3]};
    io_write_registers_bank1(BANK1_DETECT_THRESHOLDS, DETECT_THRESHOLD_COUNT, thresholds);
    return KARO_OK;
}

int32_t fp_tz_secure_set_sensor_mode() {
    const int32_t exit = leave_detect_mode_first(false);
    if (exit != KARO_OK) return exit;
    g_sensor_mode = SENSOR_MODE_SENSOR;
    uint8_t block[MODE_BLOCK_SIZE];
    sensor_mode_block(block);
    io_write_registers(REG_MODE_BLOCK, MODE_BLOCK_SIZE, block);
    /* The DC in the register is sensor_dc_c again; the intensity control
     * reads it afresh. */
    calibration_data.sensor_dc_work = DC_WORK_UNKNOWN;
    write_zone2_window();
    io_write_register(REG_23, REG_23_SENSOR);
    io_write_register(REG_24, REG_24_SENSOR);
    io_write_register(REG_20, REG_20_SENSOR);
    // Only this last write decides the answer; the mode block, the window and the three writes
    // before it go unchecked.
    return io_write_register(REG_21, REG_21_SENSOR);
}

int32_t fp_tz_secure_set_power_off() {
    const int32_t exit = leave_detect_mode_first(false);
    if (exit != KARO_OK) return exit;
    g_sensor_mode = SENSOR_MODE_POWER_OFF;
    io_write_register(REG_0C, REG_0C_IDLE);
    io_write_register(REG_0B, REG_0B_LOW_POWER);
    io_write_register(REG_0A, REG_0A_IDLE);
    return KARO_OK;
}

namespace {

void prepare_vdm_access(uint8_t direction) {
    io_write_register(REG_0A, REG_0A_ACCESS);
    io_write_register(REG_0C, REG_0C_ACCESS);
    io_write_register(REG_VDM_ACCESS, direction);
    // The ready poll's result is ignored, so the VDM transfer that follows runs even if the sensor
    // never signalled ready.
    poll_register(POLL_VDM_READY);
}

}  // namespace

int32_t read_vdm_frame(uint8_t* buffer, uint32_t width, uint32_t height) {
    prepare_vdm_access(VDM_ACCESS_READ);
    return io_read_vdm(buffer, width, height);
}

int32_t write_vdm_frame(const uint8_t* buffer, uint32_t width, uint32_t height) {
    prepare_vdm_access(VDM_ACCESS_WRITE);
    return io_write_vdm(buffer, width, height);
}

int32_t read_detect_trims(uint8_t* trims) {
    // Setup and load must both succeed, but the completion poll goes unchecked. The trims are
    // DETECT_TRIM_COUNT consecutive registers from REG_VREF_SEL, so trims must hold that many
    // bytes.
    if (io_write_registers(REG_TRIM_SETUP, 3, TRIM_SETUP) != KARO_OK) return KARO_COMMAND_FAIL;
    if (io_write_registers(REG_TRIM_LOAD, 2, TRIM_LOAD) != KARO_OK) return KARO_COMMAND_FAIL;
    poll_register(POLL_VDM_TARGET_DONE);
    return io_read_registers(REG_VREF_SEL, DETECT_TRIM_COUNT, trims);
}

int32_t check_reset() {
    int32_t polls = 0;
    // With CHECK_RESET_TOKEN_POLLS at 3, the first and second failures log and poll again, and the
    // third answers KARO_COMMAND_FAIL without reading the status.
    while (poll_register(POLL_SENSOR_TOKEN) != KARO_OK) {
        KARO_LOG(KARO_LOG_ERROR, "polling token 0xAA fail");
        if (++polls >= CHECK_RESET_TOKEN_POLLS) return KARO_COMMAND_FAIL;
    }
    uint8_t status = 0;
    if (io_read_register(REG_INT_STATUS, &status) != KARO_OK) return KARO_COMMAND_FAIL;
    if ((status & INT_RESET_BITS) != 0) {
        KARO_LOG(KARO_LOG_ERROR, "%s, INT Status: 0x%x", __func__, status);
        return KARO_COMMAND_FAIL;
    }
    return KARO_OK;
}

// Recovery takes two steps: the first failed check only sets g_recovery_pending and answers
// KARO_COMMAND_FAIL, and the next failure while it is pending runs recovery. g_check_fail_count
// counts failures. A failure met with the count already at 50 clears it and answers
// KARO_TOO_MANY_RECOVERIES instead. A success clears the count but leaves g_recovery_pending as it
// is.
int32_t check_and_recovery(int32_t mode) {
    if (check_reset() == KARO_OK) {
        g_check_fail_count = 0;
        return KARO_OK;
    }
    if (g_check_fail_count >= CHECK_FAIL_LIMIT) {
        g_check_fail_count = 0;
        return KARO_TOO_MANY_RECOVERIES;
    }
    g_check_fail_count += 1;
    if (g_recovery_pending == 1) return recovery(mode);
    g_recovery_pending = 1;
    KARO_LOG(KARO_LOG_INFO, "goto reset!!!");
    return KARO_COMMAND_FAIL;
}

// Unlike check_and_recovery, this recovers at the first KARO_COMMAND_FAIL, into the mode held in
// g_sensor_mode, with no pending step and no failure count; any other answer passes through.
int32_t check_and_recover_mode() {
    const int32_t result = check_reset();
    if (result == KARO_COMMAND_FAIL) return recovery(g_sensor_mode);
    return result;
}

// Re-initialises the sensor, writes the calibration VDM background back, then re-enters the mode;
// any mode other than sensor or detect means power off. The init and VDM results are ignored, and
// g_recovery_pending is cleared only when the mode change succeeds.
int32_t recovery(int32_t mode) {
    KARO_LOG(KARO_LOG_ERROR, "recovery mode = %d", mode);
    fp_tz_secure_sensor_init();
    write_vdm_frame(calibration_data.vdm_bk, SENSOR_WIDTH, SENSOR_HEIGHT);
    int32_t result;
    if (mode == SENSOR_MODE_SENSOR) result = fp_tz_secure_set_sensor_mode();
    else if (mode == SENSOR_MODE_DETECT) result = fp_tz_secure_set_detect_mode();
    else result = fp_tz_secure_set_power_off();
    if (result == KARO_OK) g_recovery_pending = 0;
    return result;
}
