/*
 * CSGXDevice: the device interface behind the ecalls. Ecall n (3 to 28)
 * calls slot n - 2; every operation answers a BOOL. The one device object
 * implements it (CSGXDeviceImp); g_pDevice holds it between ecalls 1 and 2.
 */
#ifndef YV_ENCLAVE_SGX_DEVICE_H
#define YV_ENCLAVE_SGX_DEVICE_H

#include <cstdint>

#include "enclave/win_types.h"
#include "platform/sgx_thread.h"
#include "security/image_log_state.h"

class CSGXDevice : public CImageLog {
public:
    ~CSGXDevice() override = default;

    virtual BOOL SGXDeviceInfo(uint64_t* info_address) = 0;
    virtual BOOL SGXClearData(uint32_t flags) = 0;
    virtual BOOL SGXInitDevice(uint32_t* calibrated) = 0;
    virtual BOOL SGXFinalizeDevice() = 0;
    virtual BOOL SGXCalibration(uint32_t* calibrated) = 0;
    virtual BOOL SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                             uint32_t* result) = 0;
    virtual BOOL SGXWaitFingerRemove() = 0;
    virtual BOOL SGXSetAbort(uint32_t abort) = 0;
    virtual BOOL SGXSetDetectMode(uint32_t enable) = 0;
    virtual BOOL SGXSetPowerOff(uint32_t unused) = 0;
    virtual BOOL SGXSetPowerState(uint32_t off) = 0;
    virtual BOOL SGXAccept(uint32_t* reserved, uint32_t* result) = 0;
    virtual BOOL SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                                  uint32_t* size) = 0;
    virtual BOOL SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length,
                                const uint8_t* sealed_key, uint32_t key_length) = 0;
    virtual BOOL SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) = 0;
    virtual BOOL SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                                 uint32_t* size) = 0;
    virtual BOOL SGXVerifyDiscard() = 0;
    virtual BOOL SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size) = 0;
    virtual BOOL SGXEnrollUpdate(uint32_t* result) = 0;
    virtual BOOL SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) = 0;
    virtual BOOL SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                                 uint32_t* size) = 0;
    virtual BOOL SGXEnrollDiscard() = 0;
    virtual BOOL SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65,
                                   uint64_t value0, uint32_t* inout0, uint64_t value1,
                                   uint32_t* inout1, uint64_t value2) = 0;
    virtual BOOL SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value) = 0;
    virtual BOOL SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                          uint32_t* update) = 0;
    virtual BOOL SGXResetDevice() = 0;

    /* Held by the call layer around every operation but SGXSetAbort: the
     * device's state, and the sensor driver's and the algorithm's
     * process-wide state that only this device reaches, serve one caller at
     * a time. (Construction and destruction run without it, while no call
     * is inside the device.) */
    sgx_thread_mutex_t* CallMutex() { return &m_callMutex; }

private:
    sgx_thread_mutex_t m_callMutex = SGX_THREAD_MUTEX_INITIALIZER;
};

/* The sealed size of the largest template (0x3C000 bytes) with the longest
 * identity (68 bytes) as MAC text; set at the enclave's first ecall. */
constexpr uint32_t SEALED_TEMPLATE_TEXT_SIZE = 0x3C000;
constexpr uint32_t SEALED_TEMPLATE_IDENTITY_SIZE = 68;
extern uint32_t g_sealedTemplateSize;

/* The one device, or null (ecall 1 sets it, ecall 2 clears it); read and
 * changed by the call layer only under its lock. */
extern CSGXDevice* g_pDevice;

/* Builds the device object for a bridge firmware version and the host's
 * device handle; null when it cannot be built. */
CSGXDevice* SGXDeviceCreate(uint16_t firmware_version, uint64_t device_handle);

#endif
