/*
 * CSGXDeviceImp: the one device object. It is the sensor the driver calls
 * and the bridge controller behind it (CYV931SensorImp), and the device
 * interface behind the ecalls (CSGXDevice), with the state of capture,
 * enrolment and verification.
 */
#ifndef YV_ENCLAVE_SGX_DEVICE_IMP_H
#define YV_ENCLAVE_SGX_DEVICE_IMP_H

#include <cstdint>
#include <string_view>

#include "UMDF/UMDFSource/YV9XX/sensor_driver.h"
#include "algorithm/algo_adapter.h"
#include "algorithm/sealed_record.h"
#include "enclave/byte_buffer.h"
#include "enclave/sensor_binding.h"
#include "enclave/sgx_device.h"

/* Sizes of the device's work buffers. */
constexpr uint32_t DEVICE_IMAGE_WIDTH = 70;
constexpr uint32_t DEVICE_IMAGE_HEIGHT = 57;
constexpr uint32_t DEVICE_IMAGE_SIZE = DEVICE_IMAGE_WIDTH * DEVICE_IMAGE_HEIGHT;
/* Samples, templates and sealed outputs. The algorithm packs no sealed
 * template above this size, so the buffer that verification writes an
 * updated template into always holds it. */
constexpr uint32_t DEVICE_TEMPLATE_CAPACITY = SEALED_TEMPLATE_TEXT_SIZE;
static_assert(DEVICE_TEMPLATE_CAPACITY >= TEMPLATE_SEALED_SIZE_MAX, "verify output buffer");
constexpr uint32_t DEVICE_IDENTITY_CAPACITY = SEALED_TEMPLATE_IDENTITY_SIZE;
constexpr uint32_t DEVICE_DECISION_DATA_SIZE = 64;
constexpr uint32_t DEVICE_SECURE_ID_SIZE = 32;
constexpr uint32_t DEVICE_AUTH_VALUE_SIZE = 32;
constexpr uint32_t BOOT_SCAN_ID_SIZE = 16;

/* Capture purposes. */
enum capture_purpose : uint32_t {
    PURPOSE_NONE = 0,
    PURPOSE_PLAIN = 1,
    PURPOSE_VERIFY = 2,
    PURPOSE_ENROLL = 3,
    PURPOSE_BOOT_SCAN = 4, /* a request only: the image the bridge recorded at boot */
};

/* Capture results, as the host sees them. */
enum capture_result : uint32_t {
    CAPTURE_TAKEN = 1,
    CAPTURE_FAILED = 2,
    CAPTURE_TIMEOUT = 3,
    CAPTURE_ABORTED = 15,
    CAPTURE_BOOT_SCAN_UNAVAILABLE = 99,
};

/* What the pending sample is. */
enum sample_kind : uint32_t {
    SAMPLE_NONE = 0,
    SAMPLE_VERIFY = 1, /* a feature record */
    SAMPLE_ENROLL = 2, /* an image */
};

/* Enrolment and verification states. */
enum device_state : uint32_t {
    STATE_IDLE = 0,
    STATE_VERIFYING = 1,
    STATE_VERIFY_MATCHED = 2,
    STATE_ENROLLING = 3,
    STATE_ENROLL_COMPLETE = 4,
};

/* Accept results besides the extraction's own errors. */
constexpr uint32_t ACCEPT_TAKEN = 0;
constexpr uint32_t ACCEPT_QUALITY_REFUSED = 6;

/* The sensor information record handed to the host (little-endian). The
 * host driver gives the words at offsets 4, 8, 84 and 88 their meaning. */
struct SGXSensorInfo {
    uint32_t size;                  /* 96 */
    uint32_t field_4;               /* 1 */
    uint32_t field_8;               /* 1 */
    char16_t name[32];              /* "Fingerprint YV947 SGX", NUL-terminated, zero-filled */
    uint32_t width;                 /* 70 */
    uint32_t height;                /* 57 */
    uint32_t field_84;              /* 363 */
    uint32_t field_88;              /* 64 */
    uint32_t sealed_template_size;  /* room the host keeps for one sealed template */
};
constexpr uint32_t SENSOR_INFO_SIZE = 96;
static_assert(sizeof(SGXSensorInfo) == SENSOR_INFO_SIZE, "sensor information layout");

void BuildSensorInfo(SGXSensorInfo* info);

/* The capacity of the device's scratch buffer: the larger of the sealed size
 * of the largest template and that template's own size. */
uint32_t DeviceScratchCapacity();

/* The stored image is the capture upside down: row i of `target` is row
 * (height - 1 - i) of `source`, for the 70 x 57 frame. */
void ReverseImageRows(const uint8_t* source, uint8_t* target);

class CSGXDeviceImp : public CYV931SensorImp, public CSGXDevice {
public:
    CSGXDeviceImp(uint16_t firmware_version, uint64_t device_handle, HRESULT* result);
    ~CSGXDeviceImp() override;

    BOOL SGXDeviceInfo(uint64_t* info_address) override;
    BOOL SGXClearData(uint32_t flags) override;
    BOOL SGXInitDevice(uint32_t* calibrated) override;
    BOOL SGXFinalizeDevice() override;
    BOOL SGXCalibration(uint32_t* calibrated) override;
    BOOL SGXGetImage(uint32_t purpose, uint32_t* quality, uint32_t timeout_ms,
                     uint32_t* result) override;
    BOOL SGXWaitFingerRemove() override;
    BOOL SGXSetAbort(uint32_t abort) override;
    BOOL SGXSetDetectMode(uint32_t enable) override;
    BOOL SGXSetPowerOff(uint32_t unused) override;
    BOOL SGXSetPowerState(uint32_t off) override;
    BOOL SGXAccept(uint32_t* reserved, uint32_t* result) override;
    BOOL SGXVerifyBindKey(const uint8_t* key, uint32_t length, uint64_t sealed_address,
                          uint32_t* size) override;
    BOOL SGXVerifyBegin(const uint8_t* secure_id, uint32_t id_length, const uint8_t* sealed_key,
                        uint32_t key_length) override;
    BOOL SGXVerifySample(const uint8_t* sealed, uint32_t length, uint32_t* result) override;
    BOOL SGXVerifyFinish(uint64_t auth_value_address, uint64_t sealed_address,
                         uint32_t* size) override;
    BOOL SGXVerifyDiscard() override;
    BOOL SGXEnrollBegin(uint64_t secure_id_address, uint32_t* size) override;
    BOOL SGXEnrollUpdate(uint32_t* result) override;
    BOOL SGXEnrollCheck(const uint8_t* sealed, uint32_t length, uint32_t* result) override;
    BOOL SGXEnrollCommit(const uint8_t* identity, uint32_t length, uint64_t sealed_address,
                         uint32_t* size) override;
    BOOL SGXEnrollDiscard() override;
    BOOL SGXSecureExchange(const uint8_t* data, uint32_t length, const uint8_t* data65,
                           uint64_t value0, uint32_t* inout0, uint64_t value1, uint32_t* inout1,
                           uint64_t value2) override;
    BOOL SGXSecureImport(const uint8_t* data, uint32_t length, uint64_t value) override;
    BOOL SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                  uint32_t* update) override;
    BOOL SGXResetDevice() override;

    HRESULT EnableBootScan(const uint8_t identifier[BOOT_SCAN_ID_SIZE], uint32_t enable) override;

private:
    /* The driver's view of this object. */
    CYV931Sensor* Sensor() { return this; }
    /* The image the bridge recorded at boot, checked for a finger and read
     * through the channel of generation `channel`; the capture result. */
    uint32_t GetBootScanImage(uint32_t* quality, uint64_t channel);
    /* The calibration set from the host into the driver, once its seal
     * holds; a set that is not loaded is traced with the reason. */
    bool LoadCalibration();
    /* A new boot-scan record with a new identifier, stored under "POA_UUID"
     * once the bridge has it; `operation` names the caller in the trace. */
    void RenewBootScan(const char* operation);
    /* Unseals a template blob from the host: identity into m_identity,
     * record into m_scratch. The length test every host blob passes comes
     * first; any failure leaves both empty and traces under `operation`. */
    bool UnsealTemplate(const uint8_t* sealed, uint32_t length, std::string_view operation);
    /* Hands m_template, sealed with `identity` as MAC text, to the host
     * address. `size` holds the room there on entry; on return what was
     * written, or the size needed when the address is 0, or 0 (no template,
     * too little room). Anything but done means sealing failed (traced under
     * `operation`) or the host reported that the copy failed; nothing is
     * lost then. */
    enum class Delivery { done, not_sealed, not_copied };
    Delivery DeliverTemplate(const uint8_t* identity, uint32_t identity_length, uint64_t address,
                             uint32_t* size, std::string_view operation);
    /* The 32-byte authentication value of the verification (see
     * SGXVerifyFinish). */
    bool AuthenticationValue(uint8_t value[DEVICE_AUTH_VALUE_SIZE]);
    /* Drops the pending image, and the sample accepted from an image, when
     * the channel they came through has changed since: set up again,
     * dropped, reset or put into pass-through. */
    void DropStaleCapture();
    /* Empties the pending image (purpose none) or the accepted sample (kind
     * none). */
    void DropImage();
    void DropSample();

protected: /* the state, open to white-box tests */
    uint64_t m_hDevice;
    enroll_context* m_pEnrollContext = nullptr;
    uint8_t m_decisionData[DEVICE_DECISION_DATA_SIZE] = {};
    CByteBuffer m_authKey;
    CByteBuffer m_secureId;
    CByteBuffer m_image;
    CByteBuffer m_raw;
    CByteBuffer m_scratch;
    CByteBuffer m_sample;
    CByteBuffer m_template;
    CByteBuffer m_identity;
    /* The identity of a commit whose copy the host reported as failed. The
     * host may hold the sealed template all the same, so the enrolment may
     * be committed again under this identity only: one enrolment, one
     * identity. Length 0 while no such commit was made. */
    uint8_t m_commitIdentity[DEVICE_IDENTITY_CAPACITY] = {};
    uint32_t m_commitIdentityLength = 0;
    abort_flag m_abort{0};
    uint32_t m_purpose = PURPOSE_NONE;
    uint32_t m_sampleKind = SAMPLE_NONE;
    uint32_t m_state = STATE_IDLE;
    uint32_t m_initialized = FALSE;
    uint32_t m_calibrated = FALSE;
    uint32_t m_qualityCheck = 0;
    /* The controller's channel generation when the pending image was
     * captured, and when the image behind the pending sample was. */
    uint64_t m_imageChannel = 0;
    uint64_t m_sampleChannel = 0;
};

#endif
