// The whole system on one machine: the enclave behind the simulated host
// driver, the simulated bridge firmware (TLS client) and the simulated
// sensor behind it, with synthetic fingers. Tests drive it only through the
// ecalls, as the host driver does.
#ifndef YV_TESTS_E2E_DEVICE_RIG_H
#define YV_TESTS_E2E_DEVICE_RIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bridge/sim_bridge.h"
#include "sim/fingers/synthetic_finger.h"
#include "sim/host/enclave_client.h"
#include "sim/host/sim_host.h"
#include "sim/sensor/sim_sensor.h"
#include "tools/demo/demo_session.h"
#include "tools/dump/host_key.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDevice = 0xD5;
// What a capture is for, as the host asks it.
constexpr uint32_t kPurposePlain = 1;
constexpr uint32_t kPurposeVerify = 2;
constexpr uint32_t kPurposeEnroll = 3;
constexpr uint32_t kPurposeBootScan = 4;
// ClearData's flags: the image and the sample.
constexpr uint32_t kClearImageAndSample = 3;
constexpr uint32_t kCaptureTimeoutMs = 3000;
constexpr uint32_t kCaptureTaken = 1;
constexpr uint32_t kEnrollComplete = 2;
constexpr uint32_t kMatch = 0;
constexpr uint32_t kNoMatch = 104;
constexpr uint32_t kDuplicateFound = 101;
constexpr uint32_t kSealedHeaderSize = 560;

// Host-data names the device uses.
extern const std::u16string kBootScanId;      // "POA_UUID"
extern const std::u16string kCalibrateType;   // "CALIBRATE_TYPE(Sensor)"
extern const std::u16string kQualityCheck;    // "QUALITY_CHECK"

class DeviceRig {
public:
    explicit DeviceRig(uint16_t firmware_version = 0x1581, sim::BridgeOptions options = {});
    ~DeviceRig();

    sim::SimHost host;
    sim::SimSensor sensor;
    sim::SimBridge bridge;
    sim::EnclaveClient enclave;
    // Every bulk transfer moves the clock as a USB link would, so capture
    // timeouts come after a realistic number of frames.
    demo::TimedLink link{&host, &bridge};

    // Ecall 1 and, when asked, ecall 5 (and 7 for an uncalibrated device).
    void Create();
    uint32_t Init();  // the calibrated flag; fails the test when init fails
    void CreateCalibrated();

    // One touch: the finger lands, the device captures for `purpose`, the
    // finger is lifted and its removal awaited. The capture result.
    uint32_t Touch(uint32_t purpose, const sim::GrayImage& impression, uint32_t* quality = nullptr);
    // A touch accepted as a sample; the accept result (or ~0u when the
    // capture or the accept failed).
    uint32_t TouchAndAccept(uint32_t purpose, const sim::GrayImage& impression);

    // An enrolment of `finger` up to complete (16 touches counted), not yet
    // committed.
    void EnrollUntilComplete(const sim::fingers::MasterFinger& finger, uint32_t first_touch = 0);
    // A complete enrolment of `finger`; the sealed template committed under
    // `identity`.
    Bytes Enroll(const sim::fingers::MasterFinger& finger, const Bytes& identity,
                 uint32_t first_touch = 0);

    // The dump-authorisation exchange as the authorised tool runs it, one
    // initialisation per step: the device's request, the tool's accept
    // (for `tool_key`), and the certificate with `flags` switching dumps on.
    void AuthoriseDumps(const dump_tool::HostKey& tool_key, uint32_t flags);

    bool HostData(const std::u16string& name, Bytes* value) const;
    std::vector<std::string> Log() const { return host.LogLines(); }

    uint16_t firmware_version;
};

// The authorised dump tool's RSA key, made once per test program.
const dump_tool::HostKey& SharedToolKey();

// The sensor information record's last field: room for one sealed template.
uint32_t SealedTemplateRoom(DeviceRig& rig);

// Binds the relying party's key: the sealed blob the host keeps.
Bytes BindKey(DeviceRig& rig, const Bytes& key);

}  // namespace e2e

#endif
