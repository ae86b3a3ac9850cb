/*
 * CYV931Sensor: the register-and-frame interface through which the sensor
 * driver reaches the hardware. The device object implements it by
 * forwarding to the bridge controller; tests implement it on a simulated
 * sensor. Every slot answers TRUE on success.
 *
 * Constructing one also resets the driver state that belongs to a device
 * object (see the constructor) and makes it the driver's current sensor.
 */
#ifndef YV_SENSOR_YV931_SENSOR_H
#define YV_SENSOR_YV931_SENSOR_H

#include <cstdint>

#include "enclave/win_types.h"

class CYV931Sensor {
public:
    /* Makes this the current sensor (g_sensor), sets the first byte of
     * calibration_data to 3 and sensor_gain to 0x0F, puts the zone-2 window
     * to its defaults and clears g_frame and g_best_capture. */
    CYV931Sensor();
    /* Wipes g_frame and g_best_capture, which hold the last finger, and the
     * calibration frames vdm_bk and bad_pixel; touches no other driver
     * global: g_sensor keeps pointing here until the next construction or
     * entry point. */
    virtual ~CYV931Sensor();

    CYV931Sensor(const CYV931Sensor&) = delete;
    CYV931Sensor& operator=(const CYV931Sensor&) = delete;

    virtual BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) = 0;
    virtual BOOL ReadRegister(uint8_t address, uint8_t* value) = 0;
    virtual BOOL WriteRegister(uint8_t address, uint8_t value) = 0;
    /* Writes, reads back; TRUE exactly when the value read equals the value
     * written. FALSE without reading when the write fails. */
    virtual BOOL WriteRegisterVerify(uint8_t address, uint8_t value);
    /* Bursts of consecutive registers from `first`, on bank 0 or bank 1. */
    virtual BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) = 0;
    virtual BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) = 0;
    virtual BOOL ReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) = 0;
    virtual BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) = 0;
    /* Five slots without a defined operation; implementations answer FALSE
     * and nothing calls them. */
    virtual BOOL UnusedSlot9() = 0;
    virtual BOOL UnusedSlot10() = 0;
    virtual BOOL UnusedSlot11() = 0;
    virtual BOOL UnusedSlot12() = 0;
    virtual BOOL UnusedSlot13() = 0;
    /* The sensor's VDM memory (a frame-sized background memory). */
    virtual BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) = 0;
    virtual BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) = 0;
    virtual BOOL ReadInterrupt(uint32_t* pending) = 0;
};

#endif
