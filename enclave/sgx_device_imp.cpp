#include "enclave/sgx_device_imp.h"

#include <atomic>
#include <new>

#include "bridge/device_transfer.h"
#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "security/byte_order.h"

namespace {

/* What the host learns of the enclave once a device is made: a u64 0, a
 * u32 0 and a u32 1. */
constexpr char16_t INFO_VERSION_KEY[] = u"\033:INFO:VERSION:";
constexpr uint32_t INFO_VERSION_SIZE = 16;
constexpr uint32_t INFO_VERSION_WORD = 1;

std::atomic<uintptr_t> g_devicesMade{0};

void PublishInfoVersion(uint64_t device_handle) {
    uint8_t info[INFO_VERSION_SIZE] = {};
    store_le32(info + 12, INFO_VERSION_WORD);
    BOOL stored = FALSE;
    (void)ocall_SetData(&stored, device_handle, INFO_VERSION_KEY, info, INFO_VERSION_SIZE, nullptr);
}

}  // namespace

uint32_t DeviceScratchCapacity() {
    return g_sealedTemplateSize > DEVICE_TEMPLATE_CAPACITY ? g_sealedTemplateSize : DEVICE_TEMPLATE_CAPACITY;
}

CSGXDeviceImp::CSGXDeviceImp(uint16_t firmware_version, uint64_t device_handle, HRESULT* result)
    : CYV931SensorImp(firmware_version, DeviceTransferCallback, device_handle, result),
      m_hDevice(device_handle) {
    /* A buffer that cannot be had stays without a block; the result below
     * then refuses the whole object. */
    const bool all_buffers = m_image.Allocate(DEVICE_IMAGE_SIZE) & m_raw.Allocate(DEVICE_IMAGE_SIZE) &
                             m_scratch.Allocate(DeviceScratchCapacity()) &
                             m_sample.Allocate(DEVICE_TEMPLATE_CAPACITY) &
                             m_template.Allocate(DEVICE_TEMPLATE_CAPACITY) &
                             m_identity.Allocate(DEVICE_IDENTITY_CAPACITY);
    PublishInfoVersion(device_handle);
    if (*result >= 0 && !all_buffers) *result = E_OUTOFMEMORY;
}

CSGXDeviceImp::~CSGXDeviceImp() {
    if (m_initialized) SGXFinalizeDevice();
    m_identity.Release();
    m_template.Release();
    m_sample.Release();
    m_scratch.Release();
    m_raw.Release();
    m_image.Release();
    m_secureId.Release();
    m_authKey.Release();
    /* The bases go next: the image log, the controller, the sensor part. */
}

CSGXDevice* SGXDeviceCreate(uint16_t firmware_version, uint64_t device_handle) {
    HRESULT hr = S_OK;
    CSGXDeviceImp* device = new (std::nothrow) CSGXDeviceImp(firmware_version, device_handle, &hr);
    CSGXDevice* interface = device;
    /* The line names the device by its number among the devices this
     * enclave has made (null when none could be had): its address would
     * tell the host where the object lives. */
    const uintptr_t number = device != nullptr ? ++g_devicesMade : 0;
    TRACE_ALWAYS_AS("SGXDeviceCreate", "%!FUNC! CSGXDevice = %p", reinterpret_cast<void*>(number));
    if (device != nullptr && hr < 0) {
        delete device;
        return nullptr;
    }
    return interface;
}
