/*
 * The implementation layer of the ecalls: the one device and the calls
 * inside it.
 *
 * The host may call from several threads at once and hold any ocall as long
 * as it likes, so two things are guarded here. The device pointer and the
 * count of calls inside the device are read and changed only under
 * g_deviceMutex: creation and destruction never run while a call is inside
 * the device, and a destruction asked for meanwhile is refused (answer 0)
 * rather than waited for, since a capture inside may wait for a finger
 * until the host aborts it. Every operation but the abort then runs alone on
 * the device, under its call lock. The abort stays outside that lock: its
 * flag is atomic, and it must reach a capture or a finger-removal wait that
 * holds the lock.
 */
#include "enclave/ecalls.h"

#include "enclave/sgx_device.h"

CSGXDevice* g_pDevice = nullptr;

namespace {

sgx_thread_mutex_t g_deviceMutex = SGX_THREAD_MUTEX_INITIALIZER;
uint32_t g_callsInside = 0;
/* A creation or destruction is under way (the pointer is null meanwhile). */
bool g_lifecycleRunning = false;

/* One call inside the device: the device, when there is one, is not
 * destroyed before the call ends. */
class DeviceEntry {
public:
    DeviceEntry() {
        SgxMutexLock lock(&g_deviceMutex);
        device_ = g_pDevice;
        if (device_ != nullptr) ++g_callsInside;
    }
    ~DeviceEntry() {
        if (device_ == nullptr) return;
        SgxMutexLock lock(&g_deviceMutex);
        --g_callsInside;
    }
    DeviceEntry(const DeviceEntry&) = delete;
    DeviceEntry& operator=(const DeviceEntry&) = delete;

    CSGXDevice* device() const { return device_; }

private:
    CSGXDevice* device_;
};

/* The answer of `operation` run alone on the device; 0 without a device. */
template <typename Operation>
uint32_t OnDevice(Operation operation) {
    DeviceEntry entry;
    if (entry.device() == nullptr) return 0;
    SgxMutexLock alone(entry.device()->CallMutex());
    return operation(entry.device());
}

}  // namespace

void ecall_SGXNop(uint32_t, uint32_t) {}

uint32_t ecall_SGXDeviceCreate(uint16_t firmware_version, uint64_t device_handle) {
    {
        SgxMutexLock lock(&g_deviceMutex);
        if (g_pDevice != nullptr || g_lifecycleRunning) return 0; /* the existing device stays */
        g_lifecycleRunning = true;
    }
    /* Built outside the lock: construction makes ocalls. */
    CSGXDevice* device = SGXDeviceCreate(firmware_version, device_handle);
    SgxMutexLock lock(&g_deviceMutex);
    g_pDevice = device;
    g_lifecycleRunning = false;
    return device != nullptr ? 1 : 0;
}

uint32_t ecall_SGXDeviceDestroy() {
    CSGXDevice* device = nullptr;
    {
        SgxMutexLock lock(&g_deviceMutex);
        if (g_pDevice == nullptr || g_callsInside != 0) return 0;
        device = g_pDevice;
        g_pDevice = nullptr;
        g_lifecycleRunning = true;
    }
    delete device;
    SgxMutexLock lock(&g_deviceMutex);
    g_lifecycleRunning = false;
    return 1;
}

uint32_t ecall_SGXDeviceInfo(uint64_t* info_address) {
    if (info_address == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) { return device->SGXDeviceInfo(info_address); });
}

uint32_t ecall_SGXClearData(uint32_t flags) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXClearData(flags); });
}

uint32_t ecall_SGXInitDevice(uint32_t* calibrated) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXInitDevice(calibrated); });
}

uint32_t ecall_SGXFinalizeDevice() {
    return OnDevice([&](CSGXDevice* device) { return device->SGXFinalizeDevice(); });
}

uint32_t ecall_SGXCalibration(uint32_t* calibrated) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXCalibration(calibrated); });
}

uint32_t ecall_SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                           uint32_t* result) {
    if (quality == nullptr || result == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXGetImage(purpose, quality, timeout_ms, result);
    });
}

uint32_t ecall_SGXWaitFingerRemove() {
    return OnDevice([&](CSGXDevice* device) { return device->SGXWaitFingerRemove(); });
}

/* Not alone on the device: it must end a capture or a finger-removal wait
 * that another host thread is in. */
uint32_t ecall_SGXSetAbort(uint32_t abort) {
    DeviceEntry entry;
    return entry.device() != nullptr ? entry.device()->SGXSetAbort(abort) : 0;
}

uint32_t ecall_SGXSetDetectMode(uint32_t enable) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXSetDetectMode(enable); });
}

uint32_t ecall_SGXSetPowerOff(uint32_t unused) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXSetPowerOff(unused); });
}

uint32_t ecall_SGXSetPowerState(uint32_t off) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXSetPowerState(off); });
}

uint32_t ecall_SGXAccept(uint32_t* reserved, uint32_t* result) {
    if (result == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) { return device->SGXAccept(reserved, result); });
}

uint32_t ecall_SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                                uint32_t* size) {
    if (size == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXVerifyBindKey(key, length, sealed_address, size);
    });
}

uint32_t ecall_SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length,
                              const uint8_t* sealed_key, uint32_t key_length) {
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXVerifyBegin(secure_id, id_length, sealed_key, key_length);
    });
}

uint32_t ecall_SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    if (result == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) { return device->SGXVerifySample(sealed, length, result); });
}

uint32_t ecall_SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                               uint32_t* size) {
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXVerifyFinish(auth_value_address, sealed_address, size);
    });
}

uint32_t ecall_SGXVerifyDiscard() {
    return OnDevice([&](CSGXDevice* device) { return device->SGXVerifyDiscard(); });
}

uint32_t ecall_SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXEnrollBegin(secure_id_address, size); });
}

uint32_t ecall_SGXEnrollUpdate(uint32_t* result) {
    if (result == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) { return device->SGXEnrollUpdate(result); });
}

uint32_t ecall_SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) {
    if (result == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) { return device->SGXEnrollCheck(sealed, length, result); });
}

uint32_t ecall_SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                               uint32_t* size) {
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXEnrollCommit(identity, length, sealed_address, size);
    });
}

uint32_t ecall_SGXEnrollDiscard() {
    return OnDevice([&](CSGXDevice* device) { return device->SGXEnrollDiscard(); });
}

uint32_t ecall_SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65,
                                 uint64_t value0, uint32_t* inout0, uint64_t value1,
                                 uint32_t* inout1, uint64_t value2) {
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXSecureExchange(data, length, data65, value0, inout0, value1, inout1, value2);
    });
}

uint32_t ecall_SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value) {
    return OnDevice([&](CSGXDevice* device) { return device->SGXSecureImport(data, length, value); });
}

uint32_t ecall_SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                        uint32_t* update) {
    if (image == nullptr || length == 0 || flag == nullptr || update == nullptr) return 0;
    return OnDevice([&](CSGXDevice* device) {
        return device->SGXCheckVersionAndUpdate(image, length, flag, update);
    });
}

uint32_t ecall_SGXResetDevice() {
    return OnDevice([](CSGXDevice* device) { return device->SGXResetDevice(); });
}
