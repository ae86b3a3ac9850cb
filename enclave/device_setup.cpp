/*
 * Bringing the device up and down: initialisation with the stored
 * calibration, calibration, the boot-scan record of bridges that keep one,
 * finalisation, reset and the bridge firmware update.
 */
#include "enclave/sgx_device_imp.h"

#include <new>

#include "enclave/calibration_store.h"
#include "enclave/host_calls.h"
#include "enclave/trace.h"
#include "platform/secure_wipe.h"
#include "security/byte_order.h"

namespace {

constexpr char16_t QUALITY_CHECK_KEY[] = u"QUALITY_CHECK";
constexpr char16_t CALIBRATE_TYPE_KEY[] = u"CALIBRATE_TYPE(Sensor)";
constexpr char16_t CALIBRATE_VERSION_KEY[] = u"CALIBRATE_VERSION(Sensor)";
constexpr char16_t BOOT_SCAN_ID_KEY[] = u"POA_UUID";

/* The marks that say the host's calibration values were made for this
 * sensor by this driver. */
constexpr uint32_t CALIBRATE_TYPE = 0x947;
constexpr uint32_t CALIBRATE_VERSION = 0x931d0100;

/* The sensor type the algorithm's parameters are chosen by. */
constexpr uint32_t ALGO_SENSOR_TYPE = 7;

/* Boot-scan identifier: the bridge's reply magic, the product word and the
 * tick count at which it was made. */
constexpr uint8_t BOOT_SCAN_ID_MAGIC[4] = {'O', 'R', 'A', 'K'};
constexpr uint32_t BOOT_SCAN_ID_PRODUCT = 0x09820947;

constexpr uint32_t HOST_WORD_SIZE = 4;

/* A u32 of named host data; false when the host has none to give. */
bool ReadHostWord(uint64_t device, const char16_t* name, uint32_t* value) {
    uint8_t bytes[HOST_WORD_SIZE] = {};
    BOOL found = FALSE;
    if (ocall_GetData(&found, device, name, bytes, HOST_WORD_SIZE, nullptr) != SGX_SUCCESS || !found) {
        return false;
    }
    *value = load_le32(bytes);
    return true;
}

void WriteHostWord(uint64_t device, const char16_t* name, uint32_t value) {
    uint8_t bytes[HOST_WORD_SIZE];
    store_le32(bytes, value);
    BOOL stored = FALSE;
    uint32_t length = 0;
    (void)ocall_SetData(&stored, device, name, bytes, HOST_WORD_SIZE, &length);
}

void MakeBootScanId(uint8_t identifier[BOOT_SCAN_ID_SIZE]) {
    const uint64_t now = get_tick_count_ms();
    for (int i = 0; i < 4; ++i) identifier[i] = BOOT_SCAN_ID_MAGIC[i];
    store_le32(identifier + 4, BOOT_SCAN_ID_PRODUCT);
    store_le32(identifier + 8, static_cast<uint32_t>(now));
    store_le32(identifier + 12, static_cast<uint32_t>(now >> 32));
}

}  // namespace

BOOL CSGXDeviceImp::SGXInitDevice(uint32_t* calibrated) {
    Init(m_hDevice);
    const bool new_channel = !m_initialized;
    if (new_channel && FAILED(Handshake())) {
        DropStaleCapture();
        return FALSE;
    }

    if (!ReadHostWord(m_hDevice, QUALITY_CHECK_KEY, &m_qualityCheck)) m_qualityCheck = 0;
    if (!sensor_init(Sensor())) {
        /* A failed TLS read resets the bridge, which ends its side of the
         * channel while ours still counts as set up. Finalisation passes an
         * uninitialised device by, so the channel this call set up is
         * dropped here: the next initialisation sets up a new one. */
        if (new_channel) DisconnectTLS();
        DropStaleCapture();
        return FALSE;
    }

    m_calibrated = FALSE;
    (void)algo_initialization_by_sensor(m_decisionData, DEVICE_DECISION_DATA_SIZE, ALGO_SENSOR_TYPE);
    uint32_t type = 0;
    uint32_t version = 0;
    if (ReadHostWord(m_hDevice, CALIBRATE_TYPE_KEY, &type) && type == CALIBRATE_TYPE &&
        ReadHostWord(m_hDevice, CALIBRATE_VERSION_KEY, &version) && version == CALIBRATE_VERSION &&
        LoadCalibration()) {
        m_calibrated = TRUE;
    }
    m_initialized = TRUE;
    if (calibrated != nullptr) *calibrated = m_calibrated;

    if (m_bootScanSku && m_calibrated) {
        uint8_t stored[BOOT_SCAN_ID_SIZE] = {};
        BOOL found = FALSE;
        uint32_t length = 0;
        const bool current =
            ocall_GetData(&found, m_hDevice, BOOT_SCAN_ID_KEY, stored, BOOT_SCAN_ID_SIZE, &length) ==
                SGX_SUCCESS &&
            found && length == BOOT_SCAN_ID_SIZE && SUCCEEDED(CheckBootScanRecord(stored));
        if (!current) RenewBootScan("CSGXDeviceImp::SGXInitDevice");
    }
    DropStaleCapture();
    return TRUE;
}

bool CSGXDeviceImp::LoadCalibration() {
    CCalibrationSet* set = new (std::nothrow) CCalibrationSet;
    if (set == nullptr) return false;
    /* The lines name the ecall the host called. */
    constexpr char operation[] = "CSGXDeviceImp::SGXInitDevice";
    const CCalibrationSet::Fetch fetched = set->FetchFromHost(m_hDevice);
    if (fetched == CCalibrationSet::Fetch::incomplete) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                      "%!FUNC! stored calibration incomplete or unsealed: not loaded, calibrate again");
    } else if (fetched == CCalibrationSet::Fetch::altered) {
        TRACE_LINE_AS(operation, TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE,
                      "%!FUNC! stored calibration fails its seal: not loaded, calibrate again");
    }
    const bool loaded = fetched == CCalibrationSet::Fetch::opened &&
                        sensor_load_calibration(Sensor(), set->Context(), CCalibrationSet::GetByte,
                                                CCalibrationSet::GetData);
    delete set;
    return loaded;
}

BOOL CSGXDeviceImp::SGXFinalizeDevice() {
    if (!m_initialized) return TRUE;
    if (m_state == STATE_VERIFYING || m_state == STATE_VERIFY_MATCHED) {
        SGXVerifyDiscard();
    } else if (m_state == STATE_ENROLLING || m_state == STATE_ENROLL_COMPLETE) {
        SGXEnrollDiscard();
    }
    algo_uninitialization(m_decisionData, DEVICE_DECISION_DATA_SIZE);
    Reset();
    DisconnectTLS();
    DropStaleCapture();
    m_initialized = FALSE;
    m_calibrated = FALSE;
    return TRUE;
}

BOOL CSGXDeviceImp::SGXCalibration(uint32_t* calibrated) {
    if (calibrated != nullptr) *calibrated = FALSE;
    CCalibrationSet* set = new (std::nothrow) CCalibrationSet;
    const bool stored = set != nullptr &&
                        sensor_calibrate(Sensor(), set->Context(), CCalibrationSet::PutByte,
                                         CCalibrationSet::PutData) &&
                        set->StoreOnHost(m_hDevice);
    delete set;
    if (!stored) return FALSE;
    WriteHostWord(m_hDevice, CALIBRATE_TYPE_KEY, CALIBRATE_TYPE);
    WriteHostWord(m_hDevice, CALIBRATE_VERSION_KEY, CALIBRATE_VERSION);
    m_calibrated = TRUE;
    if (calibrated != nullptr) *calibrated = TRUE;
    if (m_bootScanSku) RenewBootScan("CSGXDeviceImp::SGXCalibration");
    return TRUE;
}

void CSGXDeviceImp::RenewBootScan(const char* operation) {
    uint8_t identifier[BOOT_SCAN_ID_SIZE];
    MakeBootScanId(identifier);
    const HRESULT hr = EnableBootScan(identifier, TRUE);
    TRACE_LINE_AS(operation, TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                  "%!FUNC! EnableBootScan( Enable ) = %!HRESULT!", hr);
    /* Only an identifier the bridge holds may be stored: a stale one makes
     * the next initialisation compare again and write a new record. */
    if (SUCCEEDED(hr)) {
        BOOL stored = FALSE;
        uint32_t length = 0;
        (void)ocall_SetData(&stored, m_hDevice, BOOT_SCAN_ID_KEY, identifier, BOOT_SCAN_ID_SIZE, &length);
    }
}

HRESULT CSGXDeviceImp::EnableBootScan(const uint8_t identifier[BOOT_SCAN_ID_SIZE], uint32_t) {
    if (!m_bootScanSku) return E_NOTIMPL;
    (void)sensor_power_off(Sensor());
    /* The register writes that bring the sensor into imaging mode are what
     * the bridge replays at boot before it scans. */
    m_recording = TRUE;
    m_recordCount = 0;
    (void)sensor_enter_sensor_mode(Sensor());
    m_recording = FALSE;
    const uint8_t* background = sensor_get_vdm_background(Sensor());
    return SetBootScanRecord(identifier, m_recordAddr, m_recordValue, m_recordCount, background);
}

BOOL CSGXDeviceImp::SGXResetDevice() {
    const HRESULT hr = CRealTekDeviceCtrlForYV982WithTLS::ResetDevice();
    DropStaleCapture();
    return SUCCEEDED(hr) ? TRUE : FALSE;
}

BOOL CSGXDeviceImp::SGXCheckVersionAndUpdate(const uint8_t* image, uint32_t length, uint32_t* flag,
                                             uint32_t* update) {
    const HRESULT r = CheckVersionAndUpdate(image, length, flag, *update != 0 ? TRUE : FALSE);
    DropStaleCapture();
    *update = r == 1 ? 1 : 0;
    return r >= 0 ? TRUE : FALSE;
}
