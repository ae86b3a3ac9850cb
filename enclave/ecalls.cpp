#include "enclave/ecalls.h"

#include "enclave/sgx_device.h"

/* The host makes ecalls 1 and 2 only while no other ecall runs, so the
 * pointer needs no lock. */
CSGXDevice* g_pDevice = nullptr;

void ecall_SGXNop(uint32_t, uint32_t) {}

uint32_t ecall_SGXDeviceCreate(uint16_t firmware_version, uint64_t device_handle) {
    if (g_pDevice != nullptr) return 0; /* the existing device stays */
    g_pDevice = SGXDeviceCreate(firmware_version, device_handle);
    return g_pDevice != nullptr ? 1 : 0;
}

uint32_t ecall_SGXDeviceDestroy() {
    if (g_pDevice == nullptr) return 0;
    delete g_pDevice;
    g_pDevice = nullptr;
    return 1;
}

uint32_t ecall_SGXDeviceInfo(uint64_t* info_address) {
    if (g_pDevice == nullptr || info_address == nullptr) return 0;
    return g_pDevice->SGXDeviceInfo(info_address);
}

uint32_t ecall_SGXClearData(uint32_t flags) {
    return g_pDevice != nullptr ? g_pDevice->SGXClearData(flags) : 0;
}

uint32_t ecall_SGXInitDevice(uint32_t* calibrated) {
    return g_pDevice != nullptr ? g_pDevice->SGXInitDevice(calibrated) : 0;
}

uint32_t ecall_SGXFinalizeDevice() {
    return g_pDevice != nullptr ? g_pDevice->SGXFinalizeDevice() : 0;
}

uint32_t ecall_SGXCalibration(uint32_t* calibrated) {
    return g_pDevice != nullptr ? g_pDevice->SGXCalibration(calibrated) : 0;
}

uint32_t ecall_SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                           uint32_t* result) {
    if (g_pDevice == nullptr || quality == nullptr || result == nullptr) return 0;
    return g_pDevice->SGXGetImage(purpose, quality, timeout_ms, result);
}

uint32_t ecall_SGXWaitFingerRemove() {
    return g_pDevice != nullptr ? g_pDevice->SGXWaitFingerRemove() : 0;
}

uint32_t ecall_SGXSetAbort(uint32_t abort) {
    return g_pDevice != nullptr ? g_pDevice->SGXSetAbort(abort) : 0;
}

uint32_t ecall_SGXSetDetectMode(uint32_t enable) {
    return g_pDevice != nullptr ? g_pDevice->SGXSetDetectMode(enable) : 0;
}

uint32_t ecall_SGXSetPowerOff(uint32_t unused) {
    return g_pDevice != nullptr ? g_pDevice->SGXSetPowerOff(unused) : 0;
}

uint32_t ecall_SGXSetPowerState(uint32_t off) {
    return g_pDevice != nullptr ? g_pDevice->SGXSetPowerState(off) : 0;
}

uint32_t ecall_SGXAccept(uint32_t* reserved, uint32_t* result) {
    if (g_pDevice == nullptr || result == nullptr) return 0;
    return g_pDevice->SGXAccept(reserved, result);
}

uint32_t ecall_SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                                uint32_t* size) {
    if (g_pDevice == nullptr || size == nullptr) return 0;
    return g_pDevice->SGXVerifyBindKey(key, length, sealed_address, size);
}

uint32_t ecall_SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length,
                              const uint8_t* sealed_key, uint32_t key_length) {
    if (g_pDevice == nullptr) return 0;
    return g_pDevice->SGXVerifyBegin(secure_id, id_length, sealed_key, key_length);
}

uint32_t ecall_SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    if (g_pDevice == nullptr || result == nullptr) return 0;
    return g_pDevice->SGXVerifySample(sealed, length, result);
}

uint32_t ecall_SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                               uint32_t* size) {
    if (g_pDevice == nullptr) return 0;
    return g_pDevice->SGXVerifyFinish(auth_value_address, sealed_address, size);
}

uint32_t ecall_SGXVerifyDiscard() {
    return g_pDevice != nullptr ? g_pDevice->SGXVerifyDiscard() : 0;
}

uint32_t ecall_SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size) {
    if (g_pDevice == nullptr) return 0;
    return g_pDevice->SGXEnrollBegin(secure_id_address, size);
}

uint32_t ecall_SGXEnrollUpdate(uint32_t* result) {
    if (g_pDevice == nullptr || result == nullptr) return 0;
    return g_pDevice->SGXEnrollUpdate(result);
}

uint32_t ecall_SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    if (g_pDevice == nullptr || result == nullptr) return 0;
    return g_pDevice->SGXEnrollCheck(sealed, length, result);
}

uint32_t ecall_SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                               uint32_t* size) {
    if (g_pDevice == nullptr) return 0;
    return g_pDevice->SGXEnrollCommit(identity, length, sealed_address, size);
}

uint32_t ecall_SGXEnrollDiscard() {
    return g_pDevice != nullptr ? g_pDevice->SGXEnrollDiscard() : 0;
}

uint32_t ecall_SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65,
                                 uint64_t value0, uint32_t* inout0, uint64_t value1,
                                 uint32_t* inout1, uint64_t value2) {
    if (g_pDevice == nullptr) return 0;
    return g_pDevice->SGXSecureExchange(data, length, data65, value0, inout0, value1, inout1, value2);
}

uint32_t ecall_SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value) {
    return g_pDevice != nullptr ? g_pDevice->SGXSecureImport(data, length, value) : 0;
}

uint32_t ecall_SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                        uint32_t* update) {
    if (g_pDevice == nullptr || image == nullptr || length == 0 || flag == nullptr ||
        update == nullptr) {
        return 0;
    }
    return g_pDevice->SGXCheckVersionAndUpdate(image, length, flag, update);
}

uint32_t ecall_SGXResetDevice() { return g_pDevice != nullptr ? g_pDevice->SGXResetDevice() : 0; }
