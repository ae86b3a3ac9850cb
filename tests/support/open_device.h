// The device object with its state fields opened, for the white-box tests
// and the fuzz targets that run its operations outside any ecall and look
// at what they left behind.
#ifndef YV_TESTS_SUPPORT_OPEN_DEVICE_H
#define YV_TESTS_SUPPORT_OPEN_DEVICE_H

#include "enclave/sgx_device_imp.h"

namespace test {

class OpenDevice : public CSGXDeviceImp {
public:
    using CSGXDeviceImp::CSGXDeviceImp;
    using CSGXDeviceImp::m_abort;
    using CSGXDeviceImp::m_authKey;
    using CSGXDeviceImp::m_calibrated;
    using CSGXDeviceImp::m_identity;
    using CSGXDeviceImp::m_image;
    using CSGXDeviceImp::m_initialized;
    using CSGXDeviceImp::m_pEnrollContext;
    using CSGXDeviceImp::m_purpose;
    using CSGXDeviceImp::m_qualityCheck;
    using CSGXDeviceImp::m_raw;
    using CSGXDeviceImp::m_sample;
    using CSGXDeviceImp::m_sampleKind;
    using CSGXDeviceImp::m_scratch;
    using CSGXDeviceImp::m_secureId;
    using CSGXDeviceImp::m_state;
    using CSGXDeviceImp::m_template;
    using CSGXDeviceImp::m_autoIgnoreSupported;
    using CSGXDeviceImp::m_ignoreDeadline;
    using CSGXDeviceImp::m_ignoreInterval;
    using CSGXDeviceImp::m_lastHr;

    // An image as a capture leaves it: read through the channel as it is now.
    void PlaceImage(const uint8_t* pixels, uint32_t purpose) {
        m_image.CopyFrom(pixels, DEVICE_IMAGE_SIZE);
        m_purpose = purpose;
        m_imageChannel = ChannelGeneration();
    }
    // A pending sample as an accept leaves it (no bytes: a kind alone).
    void PlaceSample(uint32_t kind, const uint8_t* bytes = nullptr, uint32_t length = 0) {
        if (bytes != nullptr) m_sample.CopyFrom(bytes, length);
        m_sampleKind = kind;
        m_sampleChannel = ChannelGeneration();
    }
};

}  // namespace test

#endif
