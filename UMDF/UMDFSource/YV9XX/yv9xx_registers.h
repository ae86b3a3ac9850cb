/*
 * The YV9XX register map as the driver uses it: addresses, the values the
 * sequences write, the mode blocks and the register polls. Registers are 8
 * bits wide, in two banks (bank 0 unless named otherwise); a burst writes
 * consecutive registers from its first address in one command.
 */
#ifndef YV_SENSOR_YV9XX_REGISTERS_H
#define YV_SENSOR_YV9XX_REGISTERS_H

#include <cstdint>

/* 0x00: token and frame status. (value & 0xFE) == 0xAA: the sensor is up;
 * bit 0: a triggered frame is ready. */
constexpr uint8_t REG_TOKEN = 0x00;
constexpr uint8_t TOKEN_MASK = 0xFE;
constexpr uint8_t TOKEN_VALUE = 0xAA;
constexpr uint8_t FRAME_READY = 0x01;

/* 0x01: interrupt status (bits 0 and 1: the sensor was reset; bit 2: a
 * finger was detected). 0x01..0x02 are also written as a burst. */
constexpr uint8_t REG_INT_STATUS = 0x01;
constexpr uint8_t INT_RESET_BITS = 0x03;
constexpr uint8_t INT_FINGER = 0x04;
constexpr uint8_t INT_CONTROL_POWER_ON[2] = {0x0F, 0x07};
constexpr uint8_t INT_CONTROL_DETECT[2] = {0x0C, 0x07};

/* The mode block: registers 0x09 to 0x13 in one burst. */
constexpr uint8_t REG_MODE_BLOCK = 0x09;
constexpr uint8_t MODE_BLOCK_SIZE = 11;

constexpr uint8_t REG_09 = 0x09;
constexpr uint8_t REG_09_POWER_ON = 0x83;

constexpr uint8_t REG_0A = 0x0A;
constexpr uint8_t REG_0A_POWER_ON_START = 0xFD;
constexpr uint8_t REG_0A_IDLE = 0xFC;       /* end of power-on, detect entry, power-off */
constexpr uint8_t REG_0A_ACCESS = 0xF4;     /* before a VDM access, leaving detect mode */

constexpr uint8_t REG_0B = 0x0B;
constexpr uint8_t REG_0B_LOW_POWER = 0x03;  /* detect entry, power-off */

constexpr uint8_t REG_0C = 0x0C;
constexpr uint8_t REG_0C_IDLE = 0x22;       /* power-on, detect entry, power-off */
constexpr uint8_t REG_0C_ACCESS = 0x44;     /* before a VDM access, leaving detect mode */

constexpr uint8_t REG_VREF_SEL = 0x0D;      /* the three detect trims start here */
constexpr uint8_t REG_DC_P = 0x0E;
constexpr uint8_t REG_DC = 0x0F;
constexpr uint8_t REG_GAIN = 0x12;
constexpr uint8_t DETECT_TRIM_COUNT = 3;

/* First step of a trim load: 0x11..0x13. */
constexpr uint8_t REG_TRIM_SETUP = 0x11;
constexpr uint8_t TRIM_SETUP[3] = {0x01, 0x00, 0x72};

/* Sensor-mode entry: 0x23 = 0x00, 0x24 = 0x38, 0x20 = 0x00, 0x21 = 0x45. */
constexpr uint8_t REG_20 = 0x20;
constexpr uint8_t REG_21 = 0x21;
constexpr uint8_t REG_23 = 0x23;
constexpr uint8_t REG_24 = 0x24;
constexpr uint8_t REG_20_SENSOR = 0x00;
constexpr uint8_t REG_21_SENSOR = 0x45;
constexpr uint8_t REG_23_SENSOR = 0x00;
constexpr uint8_t REG_24_SENSOR = 0x38;

/* Zone-2 window: 0x26..0x2B. */
constexpr uint8_t REG_Z2_WINDOW = 0x26;

/* Trigger and statistics: 0x2C..0x2D. */
constexpr uint8_t REG_TRIGGER = 0x2C;
constexpr uint8_t REG_COMMAND = 0x2D;
constexpr uint8_t COMMAND_BUSY = 0x80;          /* a hardware statistic is being computed */
constexpr uint8_t COMMAND_CAPTURE = 0x13;       /* capture frames (0x2C: count - 1) */
constexpr uint8_t COMMAND_END_CAPTURE = 0x20;
constexpr uint8_t COMMAND_STAT_ZONE1 = 0x15;
constexpr uint8_t COMMAND_STAT_ZONE2 = 0x57;
constexpr uint8_t COMMAND_STAT_FRAME = 0x50;    /* one statistics frame */

/* VDM target (0x33..0x35 = mean, 0x10, 0x01) and trim load (0x34..0x35 =
 * 0x07, 0x01). */
constexpr uint8_t REG_VDM_TARGET = 0x33;
constexpr uint8_t VDM_TARGET_TAIL[2] = {0x10, 0x01};
constexpr uint8_t REG_TRIM_LOAD = 0x34;
constexpr uint8_t TRIM_LOAD[2] = {0x07, 0x01};
constexpr uint8_t REG_35 = 0x35;
constexpr uint8_t REG_35_POWER_ON = 0x02;

/* 0x40: finger-on detect control and status. */
constexpr uint8_t REG_DETECT = 0x40;
constexpr uint8_t DETECT_ACTIVE = 0x81;
constexpr uint8_t DETECT_OFF = 0x00;

/* 0x50: VDM access. */
constexpr uint8_t REG_VDM_ACCESS = 0x50;
constexpr uint8_t VDM_ACCESS_READ = 0x01;
constexpr uint8_t VDM_ACCESS_WRITE = 0x03;

/* 0x67..0x69: result of a hardware statistic (minimum, maximum, mean). */
constexpr uint8_t REG_STAT_RESULT = 0x67;
constexpr uint8_t STAT_RESULT_COUNT = 3;

/* 0x80: power-on control. */
constexpr uint8_t REG_POWER_ON = 0x80;
constexpr uint8_t POWER_ON_START = 0x00;

/* Bank 1: 0x02..0x03 when leaving detect mode; 0x45..0x4A the detect
 * thresholds and settings. */
constexpr uint8_t BANK1_DETECT_EXIT = 0x02;
constexpr uint8_t DETECT_EXIT_VALUES[2] = {0x05, 0x0C};
constexpr uint8_t BANK1_DETECT_THRESHOLDS = 0x45;
constexpr uint8_t DETECT_THRESHOLD_COUNT = 6;
constexpr uint8_t DETECT_SETTINGS_TAIL[4] = {0x87, 0x13, 0x00, 0x03};

/* The measurement mode block of calibration. */
constexpr uint8_t MEASUREMENT_MODE_BLOCK[MODE_BLOCK_SIZE] = {0x83, 0x24, 0x00, 0x44, 0x0F, 0x08,
                                                             0x20, 0x20, 0x00, 0x00, 0x52};
/* The fixed bytes of the detect and sensor mode blocks; the bytes of
 * registers 0x0D (vref_sel), 0x0E (dc_p), 0x0F (DC) and 0x12 (gain) carry
 * calibration values and are put in from calibration_data. */
constexpr uint8_t DETECT_MODE_BLOCK[MODE_BLOCK_SIZE] = {0x83, 0xF4, 0x03, 0x44, 0x00, 0x00,
                                                        0x00, 0x20, 0x01, 0x00, 0x72};
constexpr uint8_t SENSOR_MODE_BLOCK[MODE_BLOCK_SIZE] = {0x83, 0x24, 0x00, 0x44, 0x00, 0x00,
                                                        0x00, 0x20, 0x01, 0x00, 0x12};
constexpr uint8_t MODE_BLOCK_VREF_SEL = REG_VREF_SEL - REG_MODE_BLOCK;
constexpr uint8_t MODE_BLOCK_DC_P = REG_DC_P - REG_MODE_BLOCK;
constexpr uint8_t MODE_BLOCK_DC = REG_DC - REG_MODE_BLOCK;
constexpr uint8_t MODE_BLOCK_GAIN = REG_GAIN - REG_MODE_BLOCK;

/* One register poll: read until (value & mask) == expected. */
struct register_poll {
    uint8_t address;
    uint8_t mask;
    uint8_t expected;
};
constexpr register_poll POLL_SENSOR_TOKEN = {REG_TOKEN, TOKEN_MASK, TOKEN_VALUE};
constexpr register_poll POLL_FRAME_READY = {REG_TOKEN, FRAME_READY, FRAME_READY};
constexpr register_poll POLL_STATISTIC_DONE = {REG_COMMAND, 0x80, 0x00};
constexpr register_poll POLL_VDM_TARGET_DONE = {REG_35, 0x80, 0x00};
constexpr register_poll POLL_DETECT_OFF = {REG_DETECT, 0x80, 0x00};
constexpr register_poll POLL_VDM_READY = {REG_VDM_ACCESS, 0x80, 0x80};
constexpr register_poll POLL_POWER_ON_DONE = {REG_POWER_ON, 0xC0, 0x00};

#endif
