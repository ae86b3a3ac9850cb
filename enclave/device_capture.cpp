/*
 * Capture and power: images taken for a purpose (or the one the bridge
 * recorded at boot), the abort flag, the finger-removal wait, power and
 * detect modes, and the sensor information record.
 */
#include "enclave/sgx_device_imp.h"

#include <cstring>

#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "platform/secure_wipe.h"

namespace {

/* What sensor_get_image and sensor_wait_finger_remove answer. */
constexpr uint32_t SENSOR_IMAGE_TAKEN = 0;
// Return codes of sensor_get_image and sensor_wait_finger_remove; in SGXGetImage any other nonzero
// code counts as a plain failure.
constexpr uint32_t SENSOR_ABORTED = 995;
constexpr uint32_t SENSOR_TIMEOUT = 1460;

constexpr char16_t SENSOR_NAME[] = u"Fingerprint YV947 SGX";
// sizeof counts the terminating zero, so BuildSensorInfo copies the terminator too; the assert
// keeps name plus terminator inside the record's field.
static_assert(sizeof(SENSOR_NAME) <= sizeof(SGXSensorInfo::name), "sensor name");

}  // namespace

// Flips the frame top to bottom: with a height of 4, target row 0 takes source row 3 and row 3
// takes row 0. Both buffers need WIDTH times HEIGHT bytes and must not overlap, since rows go
// through memcpy.
void ReverseImageRows(const uint8_t* source, uint8_t* target) {
    for (uint32_t row = 0; row < DEVICE_IMAGE_HEIGHT; ++row) {
        std::memcpy(target + row * DEVICE_IMAGE_WIDTH,
                    source + (DEVICE_IMAGE_HEIGHT - 1 - row) * DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_WIDTH);
    }
}

void BuildSensorInfo(SGXSensorInfo* info) {
    // Zeroing first leaves every field not set below, and the tail of name, at zero.
    std::memset(info, 0, sizeof(*info));
    info->size = SENSOR_INFO_SIZE;
    info->field_4 = 1;
    info->field_8 = 1;
    std::memcpy(info->name, SENSOR_NAME, sizeof(SENSOR_NAME));
    info->width = DEVICE_IMAGE_WIDTH;
    info->height = DEVICE_IMAGE_HEIGHT;
    info->field_84 = 363;
    info->field_88 = 64;
    // The host sizes its buffer for a sealed template from this value before it commits an
    // enrolment.
    info->sealed_template_size = g_sealedTemplateSize;
}

BOOL CSGXDeviceImp::SGXDeviceInfo(uint64_t* info_address) {
    SGXSensorInfo info;
    BuildSensorInfo(&info);
    // A zero address counts as failure too; the address is reset so the caller never keeps one
    // that was not filled.
    if (ocall_HostAlloc(info_address, SENSOR_INFO_SIZE) != SGX_SUCCESS || *info_address == 0) {
        *info_address = 0;
        return FALSE;
    }
    // A failed copy frees the host block again, so the host never receives a record that was only
    // partly written.
    if (ocall_CopyToHost(*info_address, reinterpret_cast<const uint8_t*>(&info), SENSOR_INFO_SIZE) == SGX_SUCCESS) return TRUE;
    (void)ocall_HostFree(*info_address);
    *info_address = 0;
    return FALSE;
}

BOOL CSGXDeviceImp::SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                                uint32_t* result) {
    /* The image belongs to the channel it is read through. */
    const uint64_t channel = ChannelGeneration();
    // The boot-scan path neither calls the sensor nor changes button ignoring, and it answers
    // through result with TRUE.
    if (purpose == PURPOSE_BOOT_SCAN) {
        *result = GetBootScanImage(quality, channel);
        return TRUE;
    }
    *result = CAPTURE_FAILED;
    (void)SetAutoIgnoreButton(TRUE);
    // The sensor writes straight into m_raw's block; the length is set only after a taken image.
    const uint32_t r = sensor_get_image(Sensor(), &m_abort, m_raw.data(), quality, timeout_ms);
    if (r == SENSOR_IMAGE_TAKEN) {
        m_raw.set_length(DEVICE_IMAGE_SIZE);
        m_purpose = purpose;
        // A purpose that is 0 or negative as a signed value records m_purpose but leaves m_image
        // and m_imageChannel as they were.
        if (static_cast<int32_t>(purpose) >= 1) {
            m_imageChannel = channel;
            ReverseImageRows(m_raw.data(), m_image.data());
            m_image.set_length(DEVICE_IMAGE_SIZE);
            if (IsDumpEnabled(DUMP_GET_IMAGE)) {
                (void)DumpImage(DUMP_NAME_GET_IMAGE, m_image.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT);
            }
        }
        // The raw frame is wiped on every taken image, whether or not it became the pending image.
        m_raw.Empty();
        *result = CAPTURE_TAKEN;
    } else if (r == SENSOR_TIMEOUT) {
        *result = CAPTURE_TIMEOUT; /* the bridge keeps ignoring its button */
    } else if (r == SENSOR_ABORTED) {
        *result = CAPTURE_ABORTED;
    } else {
        (void)SetAutoIgnoreButton(FALSE);
    }
    return TRUE;
}

uint32_t CSGXDeviceImp::GetBootScanImage(uint32_t* quality, uint64_t channel) {
    if (!m_bootScanSku) return CAPTURE_BOOT_SCAN_UNAVAILABLE;
    // size goes in as the block's capacity and comes back as the bytes read; the frame count
    // CheckPOA gets is size / DEVICE_IMAGE_SIZE, so one full frame gives 1 and a shorter read
    // gives 0.
    uint32_t size = m_raw.capacity();
    if (GetBootScan(m_raw.data(), &size) != S_OK) {
        /* A read that broke part way has left the frame's first bytes. */
        m_raw.Empty();
        return CAPTURE_BOOT_SCAN_UNAVAILABLE;
    }
    m_raw.set_length(DEVICE_IMAGE_SIZE);
    if (IsDumpEnabled(DUMP_BOOT_RAW)) {
        (void)DumpImage(DUMP_NAME_BOOT_RAW, m_raw.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT);
    }
    const uint32_t r = CheckPOA(Sensor(), m_raw.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT,
                                static_cast<int32_t>(size / DEVICE_IMAGE_SIZE), quality);
    uint32_t result = CAPTURE_BOOT_SCAN_UNAVAILABLE;
    if (r == 0) {
        ReverseImageRows(m_raw.data(), m_image.data());
        m_image.set_length(DEVICE_IMAGE_SIZE);
        if (IsDumpEnabled(DUMP_BOOT_IMAGE)) {
            (void)DumpImage(DUMP_NAME_BOOT_IMAGE, m_image.data(), DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT);
        }
        // A boot scan always becomes a verify image, whatever purpose the caller asked for.
        m_purpose = PURPOSE_VERIFY;
        m_imageChannel = channel;
        result = CAPTURE_TAKEN;
    } else if (IsDumpEnabled(DUMP_BOOT_FAIL)) {
        /* A refused frame never becomes the pending image: the image and
         * purpose of an earlier capture stay as they were. */
        uint8_t refused[DEVICE_IMAGE_SIZE];
        ReverseImageRows(m_raw.data(), refused);
        (void)DumpImage(DUMP_NAME_BOOT_FAIL, refused, DEVICE_IMAGE_WIDTH, DEVICE_IMAGE_HEIGHT);
        secure_wipe(refused, sizeof refused);
    }
    // Wiped whether the frame was accepted or refused.
    m_raw.Empty();
    TRACE_LINE_AS("CSGXDeviceImp::SGXGetImage", TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                  "%!FUNC! CheckPOA( q = %d ) - %d", *quality, result);
    return result;
}

// m_abort is the flag whose address sensor_get_image and sensor_wait_finger_remove receive; a
// nonzero value also ends button ignoring, while zero leaves it as it is.
BOOL CSGXDeviceImp::SGXSetAbort(uint32_t abort) {
    TRACE_LINE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "%!FUNC! bAbort = %d", abort);
    m_abort = abort;
    if (abort != 0) (void)SetAutoIgnoreButton(FALSE);
    return TRUE;
}

BOOL CSGXDeviceImp::SGXWaitFingerRemove() {
    // Always TRUE; only a wait that ended in an abort leaves button ignoring on.
    if (sensor_wait_finger_remove(Sensor(), &m_abort) != SENSOR_ABORTED) (void)SetAutoIgnoreButton(FALSE);
    return TRUE;
}

BOOL CSGXDeviceImp::SGXSetDetectMode(uint32_t enable) {
    // Disabling only powers the sensor off and returns that result, leaving button ignoring as it
    // is.
    if (enable == 0) return sensor_power_off(Sensor());
    if (!sensor_enter_detect_mode(Sensor())) return FALSE;
    (void)IgnoreButton(TRUE, TRUE); /* the bridge wakes the host on a touch instead */
    return TRUE;
}

BOOL CSGXDeviceImp::SGXSetPowerOff(uint32_t) {
    // The argument is unused; button ignoring ends even when powering off fails, and the power-off
    // result is what is returned.
    const BOOL r = sensor_power_off(Sensor());
    (void)IgnoreButton(FALSE, FALSE);
    return r;
}

BOOL CSGXDeviceImp::SGXSetPowerState(uint32_t off) {
    return off != 0 ? sensor_power_off(Sensor()) : sensor_check_and_recover(Sensor());
}

/* Neither is offered by this device. */
BOOL CSGXDeviceImp::SGXSecureExchange(const uint8_t*, uint32_t, const uint8_t*, uint64_t, uint32_t*,
                                      uint64_t, uint32_t*, uint64_t) {
    // The lock is held only while m_lastHr is written; the call always fails.
    ControllerLock lock(&m_mutex);
    m_lastHr = E_NOTIMPL;
    return FALSE;
}

BOOL CSGXDeviceImp::SGXSecureImport(const uint8_t*, uint32_t, uint64_t) {
    m_lastHr = E_NOTIMPL;
    return FALSE;
}
