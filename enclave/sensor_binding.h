/*
 * The sensor binding: CYV931SensorImp is at once the sensor interface the
 * driver calls and the bridge controller that carries every sensor access,
 * so the device object, which derives from it, is the driver's sensor.
 *
 * The two interfaces have slots with the same names and signatures but
 * other meanings (BOOL TRUE on success against HRESULT S_OK). The sensor's
 * slots therefore reach the binding under names of their own through
 * CYV931SensorSlots, and the controller's slots stay the controller's: a
 * controller call never lands in the binding, nor a driver call in the
 * controller's own slot.
 */
#ifndef YV_ENCLAVE_SENSOR_BINDING_H
#define YV_ENCLAVE_SENSOR_BINDING_H

#include <cstdint>

#include "UMDF/UMDFSource/YV9XX/yv931_sensor.h"
#include "bridge/tls_controller.h"

class CYV931SensorSlots : public CYV931Sensor {
public:
    BOOL GetFrame(uint8_t* buffer, uint32_t width, uint32_t height) final {
        return SensorGetFrame(buffer, width, height);
    }
    BOOL ReadRegister(uint8_t address, uint8_t* value) final { return SensorReadRegister(address, value); }
    BOOL WriteRegister(uint8_t address, uint8_t value) final { return SensorWriteRegister(address, value); }
    BOOL ReadRegisters(uint8_t first, uint8_t count, uint8_t* values) final {
        return SensorReadRegisters(first, count, values);
    }
    BOOL WriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) final {
        return SensorWriteRegisters(first, count, values);
    }
    BOOL ReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) final {
        return SensorReadRegistersBank1(first, count, values);
    }
    BOOL WriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) final {
        return SensorWriteRegistersBank1(first, count, values);
    }
    BOOL UnusedSlot9() final { return FALSE; }
    BOOL UnusedSlot10() final { return FALSE; }
    BOOL UnusedSlot11() final { return FALSE; }
    BOOL UnusedSlot12() final { return FALSE; }
    BOOL UnusedSlot13() final { return FALSE; }
    BOOL ReadVDMCmd(uint8_t* buffer, uint32_t length) final { return SensorReadVDM(buffer, length); }
    BOOL WriteVDMCmd(const uint8_t* buffer, uint32_t length) final {
        return SensorWriteVDM(buffer, length);
    }
    BOOL ReadInterrupt(uint32_t* pending) final { return SensorReadInterrupt(pending); }

protected:
    virtual BOOL SensorGetFrame(uint8_t* buffer, uint32_t width, uint32_t height) = 0;
    virtual BOOL SensorReadRegister(uint8_t address, uint8_t* value) = 0;
    virtual BOOL SensorWriteRegister(uint8_t address, uint8_t value) = 0;
    virtual BOOL SensorReadRegisters(uint8_t first, uint8_t count, uint8_t* values) = 0;
    virtual BOOL SensorWriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) = 0;
    virtual BOOL SensorReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) = 0;
    virtual BOOL SensorWriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) = 0;
    virtual BOOL SensorReadVDM(uint8_t* buffer, uint32_t length) = 0;
    virtual BOOL SensorWriteVDM(const uint8_t* buffer, uint32_t length) = 0;
    virtual BOOL SensorReadInterrupt(uint32_t* pending) = 0;
};

class CYV931SensorImp : public CYV931SensorSlots, public CRealTekDeviceCtrlForYV982WithTLS {
public:
    CYV931SensorImp(uint16_t firmware_version, transfer_callback transfer, uint64_t device_handle,
                    HRESULT* result);
    ~CYV931SensorImp() override;

    /* Writes a boot-scan record with the register writes that bring the
     * sensor into imaging mode and its background frame (device part). */
    virtual HRESULT EnableBootScan(const uint8_t identifier[16], uint32_t enable) = 0;

protected:
    /* Every forwarding slot answers TRUE exactly when the controller
     * answers S_OK (S_FALSE included among the failures). */
    BOOL SensorGetFrame(uint8_t* buffer, uint32_t width, uint32_t height) override;
    BOOL SensorReadRegister(uint8_t address, uint8_t* value) override;
    BOOL SensorWriteRegister(uint8_t address, uint8_t value) override;
    BOOL SensorReadRegisters(uint8_t first, uint8_t count, uint8_t* values) override;
    BOOL SensorWriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) override;
    BOOL SensorReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) override;
    BOOL SensorWriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) override;
    BOOL SensorReadVDM(uint8_t* buffer, uint32_t length) override;
    BOOL SensorWriteVDM(const uint8_t* buffer, uint32_t length) override;
    BOOL SensorReadInterrupt(uint32_t* pending) override;
};

/* The calibration callbacks: the driver's named values as named host data.
 * One-byte values live on the host as 4-byte little-endian values; a stored
 * value of any other length counts as missing, and so does a blob whose
 * stored length differs from the length asked. */
BOOL CalibrationGetByte(uint64_t device_handle, const char16_t* name, uint8_t* value);
BOOL CalibrationGetData(uint64_t device_handle, const char16_t* name, uint8_t* buffer, uint32_t length);
BOOL CalibrationSetByte(uint64_t device_handle, const char16_t* name, uint8_t value);
BOOL CalibrationSetData(uint64_t device_handle, const char16_t* name, const uint8_t* buffer,
                        uint32_t length);

#endif
