/*
 * The sensor driver's shared state: its result codes, the calibration block
 * calibration_data, the other driver globals, and the calibration value set
 * that travels to and from the host.
 *
 * The driver keeps its state in globals without locks and serves one device
 * object at a time, on the thread of the ecall being served. Only the device
 * reaches the driver, and the call layer runs the device's operations one at
 * a time under the device's call lock, whatever threads the host calls from,
 * and builds and deletes the device only while no call is inside it: that is
 * what guards these globals.
 */
#ifndef YV_SENSOR_KARO_FP_STATE_H
#define YV_SENSOR_KARO_FP_STATE_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/yv931_sensor.h"

/* The frame: 70 columns × 57 rows, 8 bits a pixel, row-major. */
constexpr uint32_t SENSOR_WIDTH = 70;
constexpr uint32_t SENSOR_HEIGHT = 57;
constexpr uint32_t SENSOR_FRAME_SIZE = SENSOR_WIDTH * SENSOR_HEIGHT;

/* Driver result codes. */
constexpr int32_t KARO_OK = 0;
constexpr int32_t KARO_CAPTURE_FAILED = 1;  /* the capture loop's answer only */
constexpr int32_t KARO_NO_MEMORY = 2;
constexpr int32_t KARO_COMMAND_FAIL = 3;    /* sensor I/O failed, a poll ran out, or a reset was seen */
constexpr int32_t KARO_WAIT_INTERRUPT = 12; /* detect mode armed */
constexpr int32_t KARO_NO_FINGER = 14;
constexpr int32_t KARO_FINGER_DOWN = 15;
constexpr int32_t KARO_FINGER_NOT_REMOVED = 17;
constexpr int32_t KARO_TOO_MANY_RECOVERIES = 24;
constexpr int32_t KARO_FINGER_ON_BACKGROUND = 29; /* inside calibration only */

/* Wait results of the capture loop, the removal wait and CheckPOA. */
constexpr uint32_t WAIT_SUCCESS = 0;
constexpr uint32_t WAIT_CAPTURE_FAILED = 1;
constexpr uint32_t WAIT_OPERATION_ABORTED = 995;
constexpr uint32_t WAIT_TIMEOUT = 1460;

/* Sensor modes (g_sensor_mode). */
constexpr int32_t SENSOR_MODE_POWER_OFF = 0;
constexpr int32_t SENSOR_MODE_DETECT = 1;
constexpr int32_t SENSOR_MODE_SENSOR = 2;

/* sensor_dc_work holding this must be read from the DC register first. */
constexpr uint8_t DC_WORK_UNKNOWN = 0xFF;

/* Default zone-2 window: rows 10, 14, …, 46 and columns 14, 18, …, 54. */
constexpr uint8_t Z2_DEFAULT_COL_BEGIN = 14;
constexpr uint8_t Z2_DEFAULT_COL_END = 54;
constexpr uint8_t Z2_DEFAULT_COL_STEP = 4;
constexpr uint8_t Z2_DEFAULT_ROW_BEGIN = 10;
constexpr uint8_t Z2_DEFAULT_ROW_END = 46;
constexpr uint8_t Z2_DEFAULT_ROW_STEP = 4;
constexpr uint32_t Z2_WINDOW_SIZE = 6;
constexpr uint32_t Z2_DEFAULT_ROWS = 10;
constexpr uint32_t Z2_DEFAULT_COLUMNS = 11;

/* The calibration block (the driver's log texts call it cd). */
struct calibration_data_t {
    uint8_t first_byte;       /* set to 3 by the CYV931Sensor constructor; nothing reads it */
    uint8_t sensor_gain;      /* register 0x12 in sensor mode */
    uint8_t sensor_vref_sel;  /* register 0x0D in sensor mode */
    uint8_t sensor_dc_p;      /* register 0x0E in sensor mode */
    uint8_t sensor_dc_c;      /* DC register 0x0F in sensor mode */
    uint8_t detect_gain;      /* register 0x12 in detect mode */
    uint8_t detect_vref_sel;  /* register 0x0D in detect mode */
    uint8_t detect_dc_p;      /* register 0x0E in detect mode */
    uint8_t detect_dc_c;      /* register 0x0F in detect mode */
    uint8_t detect_dc_f_g;    /* travels with the set; no register sequence uses it */
    uint8_t detect_mean;      /* travels with the set; no register sequence uses it */
    uint8_t detect_thh;       /* upper finger-detect threshold (bank 1 register 0x46) */
    uint8_t detect_thl;       /* lower finger-detect threshold (bank 1 register 0x45) */
    uint8_t sensor_dc_work;   /* DC now in register 0x0F in sensor mode; DC_WORK_UNKNOWN: read it */
    uint8_t vdm_bk[SENSOR_FRAME_SIZE];    /* VDM background frame from calibration */
    uint8_t vdm_mean;         /* hardware mean right after the VDM frame; bad statistic samples take + 1 */
    uint8_t bad_pixel[SENSOR_FRAME_SIZE]; /* 1 = bad */
    uint32_t bad_pixel_count;
    uint8_t z2_col_begin;     /* zone-2 window, registers 0x26 to 0x2B in this order */
    uint8_t z2_col_end;
    uint8_t z2_col_step;
    uint8_t z2_row_begin;
    uint8_t z2_row_end;
    uint8_t z2_row_step;
};

/* The best capture of the current finger; its frame is inverted and
 * normalised (while the stable-finger check runs, it may still be raw). */
struct best_capture_t {
    int32_t qty;
    int32_t cover;
    int32_t level;
    int32_t percentage;
    uint8_t frame[SENSOR_FRAME_SIZE];
};

extern calibration_data_t calibration_data;
extern CYV931Sensor* g_sensor;
extern int32_t g_sensor_mode;
extern int32_t g_detect_thh_offset;
extern int32_t g_default_sensor_gain;
extern int32_t g_check_fail_count;
extern int32_t g_recovery_pending;
extern bool g_Zone2_bad_pixel;
extern int32_t g_finger_quality;
extern int32_t g_intensity_base;
extern uint8_t g_frame[SENSOR_FRAME_SIZE];
extern best_capture_t g_best_capture;

/* Initial values of the globals that start elsewhere than zero. */
constexpr int32_t DETECT_THH_OFFSET = 50;
constexpr int32_t DEFAULT_SENSOR_GAIN = 5;
constexpr int32_t INTENSITY_BASE_START = 255;
constexpr uint8_t CALIBRATION_FIRST_BYTE = 3;
constexpr uint8_t SENSOR_GAIN_START = 0x0F;

/* The calibration value set: fourteen values under UTF-16 names, in load
 * and store order (twelve bytes, then the two frames). */
struct calibration_value {
    const char16_t* name;
    uint8_t* field;
    uint32_t length;
};
constexpr uint32_t CALIBRATION_VALUE_COUNT = 14;
extern const calibration_value CALIBRATION_VALUES[CALIBRATION_VALUE_COUNT];

/* The zone-2 window to its defaults. */
void reset_zone2_window();

#endif
