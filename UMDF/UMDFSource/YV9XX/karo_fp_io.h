/*
 * The driver's I/O layer: every other driver function reaches the sensor
 * only through these, which call the matching CYV931Sensor slot on the
 * current sensor (g_sensor) and answer KARO_OK when it answers TRUE and
 * KARO_COMMAND_FAIL when it answers FALSE. Also the driver's debug lines.
 */
#ifndef YV_SENSOR_KARO_FP_IO_H
#define YV_SENSOR_KARO_FP_IO_H

#include <cstdint>

#include "enclave/host_calls.h"

/* A register poll gives up after this many reads; the reads follow each
 * other without delay, so its length is that of the bridge exchanges. */
constexpr uint32_t POLL_READ_LIMIT = 3000;

int32_t io_read_register(uint8_t address, uint8_t* value);
int32_t io_write_register(uint8_t address, uint8_t value);
int32_t io_read_registers(uint8_t first, uint8_t count, uint8_t* values);
int32_t io_write_registers(uint8_t first, uint8_t count, const uint8_t* values);
int32_t io_write_registers_bank1(uint8_t first, uint8_t count, const uint8_t* values);
int32_t io_read_vdm(uint8_t* buffer, uint32_t width, uint32_t height);
int32_t io_write_vdm(const uint8_t* buffer, uint32_t width, uint32_t height);
/* `count` frames of width × height, one GetFrame each, the buffer advancing
 * a frame at a time; stops at the first failure. Count 0 does no I/O. */
int32_t io_get_frames(uint8_t* buffer, uint32_t height, uint32_t width, uint32_t count);
/* Reads the register until (value & mask) == expected: KARO_OK at the first
 * match, KARO_COMMAND_FAIL at once on a failed read or after
 * POLL_READ_LIMIT reads without a match. */
int32_t io_poll_register(uint8_t address, uint8_t expected, uint8_t mask);

/* Debug line levels and tag. The sink keeps nothing; the driver's
 * behaviour never depends on it. */
constexpr int KARO_LOG_ERROR = 1;
constexpr int KARO_LOG_INFO = 2;
constexpr int KARO_LOG_DEBUG = 3;
constexpr char KARO_LOG_TAG[] = "KQN-KAROFP";

/* Each source file names itself in KARO_SOURCE_FILE. */
#define KARO_LOG(level, ...) \
    debug_log((level), KARO_LOG_TAG, KARO_SOURCE_FILE, __func__, __LINE__, __VA_ARGS__)

#endif
