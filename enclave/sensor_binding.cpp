/*
 * Implements the binding's sensor slots and the calibration callbacks. Each slot calls the
 * controller method of the same name and turns its HRESULT into a BOOL. The bank-1 slots move the
 * register address before the call. Each callback passes a named value to the host through
 * ocall_GetData or ocall_SetData, and the byte callbacks widen one byte to a four-byte stored
 * value and narrow it back.
 */
#include "enclave/sensor_binding.h"

#include "enclave/host_calls.h"

namespace {

// The byte getter refuses any stored length other than this.
constexpr uint32_t kStoredByteSize = 4; /* one-byte values are kept as a u32 */

// Compares against S_OK exactly instead of testing the sign, so positive success codes give FALSE.
BOOL Succeeded(HRESULT hr) { return hr == S_OK ? TRUE : FALSE; }

}  // namespace

CYV931SensorImp::CYV931SensorImp(uint16_t firmware_version, transfer_callback transfer,
                                 uint64_t device_handle, HRESULT* result)
    : CRealTekDeviceCtrlForYV982WithTLS(firmware_version, transfer, device_handle, result) {}

CYV931SensorImp::~CYV931SensorImp() = default;

BOOL CYV931SensorImp::SensorGetFrame(uint8_t* buffer, uint32_t width, uint32_t height) {
    // The controller takes one byte count, the frame's area: 70 x 57 gives 3990.
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::GetFrame(buffer, width * height));
}

BOOL CYV931SensorImp::SensorReadRegister(uint8_t address, uint8_t* value) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::ReadRegister(address, value));
}

BOOL CYV931SensorImp::SensorWriteRegister(uint8_t address, uint8_t value) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::WriteRegister(address, value));
}

BOOL CYV931SensorImp::SensorReadRegisters(uint8_t first, uint8_t count, uint8_t* values) {
    // The controller takes the buffer before the count, the reverse of the slot's order.
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::ReadRegisters(first, values, count));
}

BOOL CYV931SensorImp::SensorWriteRegisters(uint8_t first, uint8_t count, const uint8_t* values) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::WriteRegisters(first, values, count));
}

BOOL CYV931SensorImp::SensorReadRegistersBank1(uint8_t first, uint8_t count, uint8_t* values) {
    // Widening through uint16_t to uintptr_t keeps the sum from wrapping at 8 bits, so first 0x10
    // lands 0x10 past REGISTER_BANK1.
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::ReadRegisters(
        static_cast<uintptr_t>(uint16_t{first}) + REGISTER_BANK1, values, count));
}

BOOL CYV931SensorImp::SensorWriteRegistersBank1(uint8_t first, uint8_t count, const uint8_t* values) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::WriteRegisters(
        static_cast<uintptr_t>(uint16_t{first}) + REGISTER_BANK1, values, count));
}

BOOL CYV931SensorImp::SensorReadVDM(uint8_t* buffer, uint32_t length) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::ReadVDMCmd(buffer, length));
}

BOOL CYV931SensorImp::SensorWriteVDM(const uint8_t* buffer, uint32_t length) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::WriteVDMCmd(buffer, length));
}

BOOL CYV931SensorImp::SensorReadInterrupt(uint32_t* pending) {
    return Succeeded(CRealTekDeviceCtrlForYV982WithTLS::ReadInterrupt(pending));
}

BOOL CalibrationGetByte(uint64_t device_handle, const char16_t* name, uint8_t* value) {
    uint8_t stored[kStoredByteSize] = {};
    BOOL result = FALSE;
    uint32_t length = 0;
    // Fails on a failed ocall, a host refusal or a stored length other than 4, and *value is
    // written only on success.
    if (ocall_GetData(&result, device_handle, name, stored, kStoredByteSize, &length) != SGX_SUCCESS ||
        result == FALSE || length != kStoredByteSize) {
        return FALSE;
    }
    *value = stored[0];
    return TRUE;
}

BOOL CalibrationGetData(uint64_t device_handle, const char16_t* name, uint8_t* buffer, uint32_t length) {
    BOOL result = FALSE;
    uint32_t stored = 0;
    // The caller's buffer goes straight to the host call, so FALSE says nothing of its contents.
    return ocall_GetData(&result, device_handle, name, buffer, length, &stored) == SGX_SUCCESS &&
                   result != FALSE && stored == length
               ? TRUE
               : FALSE;
}

BOOL CalibrationSetByte(uint64_t device_handle, const char16_t* name, uint8_t value) {
    // The byte goes first, so CalibrationGetByte reads it back from stored[0].
    const uint8_t stored[kStoredByteSize] = {value, 0, 0, 0};
    BOOL result = FALSE;
    uint32_t length = 0;
    return ocall_SetData(&result, device_handle, name, stored, kStoredByteSize, &length) == SGX_SUCCESS &&
                   result != FALSE
               ? TRUE
               : FALSE;
}

BOOL CalibrationSetData(uint64_t device_handle, const char16_t* name, const uint8_t* buffer,
                        uint32_t length) {
    BOOL result = FALSE;
    uint32_t stored = 0;
    // Only the ocall status and the host's BOOL decide, and the reported length is not checked.
    return ocall_SetData(&result, device_handle, name, buffer, length, &stored) == SGX_SUCCESS &&
                   result != FALSE
               ? TRUE
               : FALSE;
}
