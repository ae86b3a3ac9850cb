/*
 * Test fixture wiring the enclave client, simulated host, bridge and sensor into one device, plus
 * helpers that string ecalls into whole steps. The constructor points the host at the timed link,
 * and the destructor detaches it after destroying the device. Create must precede Init. Touch,
 * TouchAndAccept, EnrollUntilComplete and Enroll each build on the one before. Calls such as
 * BindKey first ask for a size, then fill a host buffer of that size.
 */
#include "tests/e2e/device_rig.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/demo/dump_authorisation.h"

namespace e2e {

const std::u16string kBootScanId = u"POA_UUID";
const std::u16string kCalibrateType = u"CALIBRATE_TYPE(Sensor)";
const std::u16string kQualityCheck = u"QUALITY_CHECK";

namespace {

// The options arrive by copy, so only the rig's bridge sees the overridden version, which also
// matches what Create passes to DeviceCreate.
sim::BridgeOptions WithVersion(sim::BridgeOptions options, uint16_t version) {
    options.firmware_version = version;
    return options;
}

}  // namespace

DeviceRig::DeviceRig(uint16_t version, sim::BridgeOptions options)
    : bridge(WithVersion(options, version), &sensor), firmware_version(version) {
    // The clock starts at 1000 and steps by 1.
    host.DriveClock(1000, 1);
    host.SetTransport(&link);
}

DeviceRig::~DeviceRig() {
    (void)enclave.DeviceDestroy();
    host.SetTransport(nullptr);
}

void DeviceRig::Create() { ASSERT_TRUE(enclave.DeviceCreate(firmware_version, kDevice).ok()); }

uint32_t DeviceRig::Init() {
    // 0xFF is neither 0 nor 1, so a failed init that leaves the flag untouched does not read as
    // calibrated or uncalibrated.
    uint32_t calibrated = 0xFF;
    EXPECT_TRUE(enclave.InitDevice(&calibrated).ok());
    return calibrated;
}

void DeviceRig::CreateCalibrated() {
    Create();
    // Calibration runs only when stored calibration did not load.
    if (Init() != 1) {
        uint32_t calibrated = 0;
        ASSERT_TRUE(enclave.Calibration(&calibrated).ok());
        ASSERT_EQ(calibrated, 1u);
    }
}

uint32_t DeviceRig::Touch(uint32_t purpose, const sim::GrayImage& impression, uint32_t* quality) {
    sensor.PlaceFinger(impression);
    uint32_t q = 0;
    uint32_t result = 0;
    EXPECT_TRUE(enclave.GetImage(purpose, &q, kCaptureTimeoutMs, &result).ok());
    sensor.LiftFinger();
    EXPECT_TRUE(enclave.WaitFingerRemove().ok());
    if (quality != nullptr) *quality = q;
    return result;
}

uint32_t DeviceRig::TouchAndAccept(uint32_t purpose, const sim::GrayImage& impression) {
    // ~0u stands for both a failed capture and a failed accept.
    if (Touch(purpose, impression) != kCaptureTaken) return ~0u;
    uint32_t accepted = ~0u;
    if (!enclave.Accept(&accepted).ok()) return ~0u;
    return accepted;
}

void DeviceRig::EnrollUntilComplete(const sim::fingers::MasterFinger& finger, uint32_t first_touch) {
    uint32_t size = 0;
    EXPECT_TRUE(enclave.EnrollBegin(0, &size).ok());
    uint32_t step = 0;
    // At most 40 touches; a rejected touch is skipped without an EnrollUpdate.
    for (uint32_t touch = first_touch; touch < first_touch + 40 && step != kEnrollComplete; ++touch) {
        if (TouchAndAccept(3, sim::fingers::MakeImpression(finger, touch)) != 0) continue;
        EXPECT_TRUE(enclave.EnrollUpdate(&step).ok());
    }
    EXPECT_EQ(step, kEnrollComplete);
}

Bytes DeviceRig::Enroll(const sim::fingers::MasterFinger& finger, const Bytes& identity,
                        uint32_t first_touch) {
    EnrollUntilComplete(finger, first_touch);
    const uint32_t room = SealedTemplateRoom(*this);
    sim::HostBuffer sealed(room);
    uint32_t size = room;
    EXPECT_TRUE(enclave.EnrollCommit(identity, sealed.address(), &size).ok());
    return sealed.bytes(size);
}

void DeviceRig::AuthoriseDumps(const dump_tool::HostKey& tool_key, uint32_t flags) {
    std::string error;
    ASSERT_TRUE(demo::AuthoriseDumps(host, enclave, kDevice, tool_key, flags, &error)) << error;
}

bool DeviceRig::HostData(const std::u16string& name, Bytes* value) const {
    return host.GetData(kDevice, name, value);
}

const dump_tool::HostKey& SharedToolKey() {
    // Built on first call and never freed, so the reference stays valid for the whole program; a
    // failed generation still returns the key.
    static const dump_tool::HostKey* key = [] {
        auto* made = new dump_tool::HostKey;
        std::string error;
        if (!made->Generate(2048, &error)) ADD_FAILURE() << error;
        return made;
    }();
    return *key;
}

uint32_t SealedTemplateRoom(DeviceRig& rig) {
    demo::SensorInformation info;
    std::string error;
    // 0 when the sensor information cannot be read.
    return demo::ReadSensorInformation(rig.enclave, rig.host, &info, &error) ? info.template_room : 0;
}

Bytes BindKey(DeviceRig& rig, const Bytes& key) {
    uint32_t size = 0;
    // Address 0 asks only for the size; the second call fills a buffer of that size.
    EXPECT_TRUE(rig.enclave.VerifyBindKey(key, 0, &size).ok());
    sim::HostBuffer sealed(size);
    EXPECT_TRUE(rig.enclave.VerifyBindKey(key, sealed.address(), &size).ok());
    return sealed.bytes(size);
}

}  // namespace e2e
