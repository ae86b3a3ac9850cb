/*
 * The bridge controller interface: the enclave's only road to the USB bridge
 * and the sensor behind it. Every byte goes through the transfer callback
 * that the device hands in at construction.
 */
#ifndef YV_BRIDGE_DEVICE_CONTROLLER_H
#define YV_BRIDGE_DEVICE_CONTROLLER_H

#include <atomic>
#include <cstdint>

#include "enclave/win_types.h"
#include "platform/sgx_thread.h"

/* One USB transfer on the device: pipe 1 carries requests, replies and data,
 * pipe 0 the control packets. A timeout of 0 leaves the limit to the host.
 * The transferred count may be asked for or not (null). */
typedef HRESULT (*transfer_callback)(uint64_t device, uint8_t* buffer, uint32_t length,
                                     uint32_t pipe, BOOL write, uint32_t timeout_ms,
                                     uint32_t* transferred);

class CDeviceController {
public:
    virtual ~CDeviceController();

    virtual HRESULT ReadRegister(uint8_t address, uint8_t* value) = 0;
    virtual HRESULT WriteRegister(uint8_t address, uint8_t value) = 0;
    virtual HRESULT ReadRegisters(uintptr_t address, uint8_t* values, uint32_t count) = 0;
    virtual HRESULT WriteRegisters(uintptr_t address, const uint8_t* values, uint32_t count) = 0;
    virtual HRESULT WriteRegisterMask(uint8_t address, uint8_t value, uint8_t mask) = 0;
    virtual HRESULT GetFrame(uint8_t* buffer, uint32_t length) = 0;
    virtual HRESULT GetGPIO(uint8_t* value) = 0;
    virtual HRESULT SetGPIO(uint8_t value) = 0;
    virtual HRESULT ReadInterrupt(uint32_t* pending) = 0;
    virtual HRESULT ResetSensor() = 0;
    virtual HRESULT SendData(const uint8_t* data, uint32_t length, uint32_t timeout_ms,
                             uint32_t* transferred) = 0;
    virtual HRESULT ReceiveData(uint8_t* buffer, uint32_t length, uint32_t timeout_ms,
                                uint32_t* transferred) = 0;
    virtual HRESULT ExchangeData(const uint8_t* request, uint32_t request_length, uint8_t* reply,
                                 uint32_t reply_length, uint32_t timeout_ms,
                                 uint32_t* transferred) = 0;

    CDeviceController(const CDeviceController&) = delete;
    CDeviceController& operator=(const CDeviceController&) = delete;

protected:
    CDeviceController(transfer_callback transfer, uint64_t device_handle);

    /* Result of the last single-command operation; atomic because the
     * abort path stops the button timer from another host thread while a
     * capture runs. */
    std::atomic<HRESULT> m_lastHr{S_OK};
    sgx_thread_mutex_t m_mutex = SGX_THREAD_RECURSIVE_MUTEX_INITIALIZER;
    transfer_callback m_transfer;
    uint64_t m_deviceHandle;
};

/* Holds a controller's mutex for one scope. */
using ControllerLock = SgxMutexLock;

#endif
