/*
 * The YV9XX driver's register sequences and the machinery every capture
 * uses:
 *  - power-on, the three modes (power off, finger-on detect, sensor
 *    imaging), leaving detect mode, the VDM memory, the detect trims, and the
 *    reset check with its two-step recovery (karo_fp_common_9XX.cpp);
 *  - the min/max/mean statistics from the hardware or a captured frame, the
 *    dynamic intensity control and the capture of frames with their offset
 *    removed (karo_fp_statistics.cpp);
 *  - the bad-pixel calibration with the zone-2 window search, and the repair
 *    of a captured image's bad pixels (karo_fp_bad_pixel.cpp).
 *
 * All answer driver codes (karo_fp_state.h).
 */
#ifndef YV_SENSOR_KARO_FP_COMMON_9XX_H
#define YV_SENSOR_KARO_FP_COMMON_9XX_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "UMDF/UMDFSource/YV9XX/yv9xx_registers.h"

/* Consecutive failed reset checks before check_and_recovery gives up. */
constexpr int32_t CHECK_FAIL_LIMIT = 50;
/* Token polls of one reset check. */
constexpr int32_t CHECK_RESET_TOKEN_POLLS = 3;

/* --- Registers, modes, reset and recovery --- */
int32_t poll_register(const register_poll& poll);
int32_t fp_tz_secure_sensor_init();
int32_t yv9xx_power_on_initialize();
int32_t fp_tz_secure_set_detect_mode();
int32_t fp_tz_secure_set_detect_mode_exit();
int32_t fp_tz_secure_set_sensor_mode();
int32_t fp_tz_secure_set_power_off();
int32_t read_vdm_frame(uint8_t* buffer, uint32_t width, uint32_t height);
int32_t write_vdm_frame(const uint8_t* buffer, uint32_t width, uint32_t height);
int32_t read_detect_trims(uint8_t* trims);
int32_t check_reset();
int32_t check_and_recovery(int32_t mode);
int32_t check_and_recover_mode();
int32_t recovery(int32_t mode);
/* Reads register 0x40; when detect mode is active there, switches it off.
 * KARO_OK to go on, or the exit's failure. The pre-calibration logs its own
 * line. */
int32_t leave_detect_mode_first(bool calibrating);
/* The detect and sensor mode blocks: their fixed bytes with the calibration
 * values put in. */
void detect_mode_block(uint8_t block[MODE_BLOCK_SIZE]);
void sensor_mode_block(uint8_t block[MODE_BLOCK_SIZE]);
/* Burst writes the zone-2 window of calibration_data to 0x26..0x2B. */
int32_t write_zone2_window();

/* --- Statistics and frames --- */

/* Change of the frame level caused by one step of the DC register, in
 * 1/1024 grey levels, by gain register value. */
constexpr uint32_t DC_STEP_COUNT = 16;
extern const uint32_t DC_STEP[DC_STEP_COUNT];
/* The step for a gain register value; values beyond the table take its last
 * entry. */
uint32_t dc_step_for_gain(uint8_t gain);
/* The DC register's range moving up. */
constexpr int32_t DC_MAX_RAISE_FROM = 63;
/* Frames the statistics-frame capture waits for its ready bit. */
constexpr int32_t STAT_FRAME_READY_POLLS = 5;

/* Minimum, maximum and mean of zone 1 (rows ≥ 57 and columns ≥ 70: the
 * whole frame) or of a rows × columns grid of the default zone-2 window,
 * from `frame` (a whole frame) or, without one, from a captured statistics
 * frame; bad pixels take vdm_mean + 1 and stay out. A grid that reaches
 * beyond the frame answers KARO_COMMAND_FAIL without any access. */
int32_t calculate_statistic_by_frames(uint8_t* min, uint8_t* max, uint8_t* mean, uint8_t* frame,
                                      uint8_t rows, uint8_t columns);
/* The hardware statistic of zone 1 (COMMAND_STAT_ZONE1) or zone 2
 * (COMMAND_STAT_ZONE2): trigger, wait, read minimum, maximum and mean. */
int32_t read_hardware_statistic(uint8_t command, uint8_t result[STAT_RESULT_COUNT]);
int32_t capture_checked_frame(uint8_t* frames, uint32_t rows, uint32_t columns, uint32_t count);
int32_t yv9xx_fetch_dynamic_intensity(uint8_t* frames, uint32_t width, uint32_t height,
                                      calibration_data_t* block, uint32_t count);
int32_t capture_frames_offset_removed(uint8_t* frames, uint32_t width, uint32_t height,
                                      calibration_data_t* block, uint32_t count);
void subtract_value(uint8_t* image, uint8_t value, uint8_t width, uint8_t height);

/* --- Bad pixels --- */

/* A pixel further than this from its frame's mean is bad. */
constexpr int32_t BAD_PIXEL_DEVIATION = 32;
constexpr uint32_t BAD_PIXEL_FRAMES = 3;
constexpr uint32_t BAD_PIXEL_LIMIT = 1995;
/* Row 28, column 34. */
constexpr uint32_t CENTRE_PIXEL = 1994;
/* Passes of the repair of a captured image. */
constexpr int32_t BAD_PIXEL_REPAIR_PASSES = 2;

int32_t yv9xx_calibrate_bad_pixel(calibration_data_t* block, uint32_t* count);
/* Marks the pixel right of every run of marks; answers the marks then set.
 * (The calibration's widening.) */
uint32_t widen_bad_pixel_runs(uint8_t* map, uint32_t length);
/* Shifts the zone-2 window clear of bad pixels; sets g_Zone2_bad_pixel when
 * it cannot. */
void search_zone2_window(calibration_data_t* block);
/* Marks the pixel right of every run of odd length. (The repair's
 * widening.) */
void widen_odd_runs(uint8_t* map, uint32_t length);
void fix_bad_pixels_with_map(uint8_t* image, uint32_t width, uint32_t height, const uint8_t* map,
                             int32_t passes);

#endif
