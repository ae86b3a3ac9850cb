// Nothing of a finger outlives the device: every byte the device's buffers
// ever held is wiped before the block is freed, on the paths that fill a
// buffer without moving its length (a boot-scan read broken part way) and
// where a shorter buffer is copied over a longer one; the boot-scan record,
// which carries the calibration background, is wiped before it is freed;
// and the sensor driver's frames, the calibration frames among them, are
// wiped when the device is destroyed, not only when the next one is made. Watched with the freed-memory scan, so this lives in the
// program linked with free and realloc wrapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UMDF/UMDFSource/YV9XX/karo_fp_state.h"
#include "enclave/enclave_interface.h"
#include "platform/provisioned_settings.h"
#include "tests/e2e/device_rig.h"
#include "tests/e2e/free_scan.h"
#include "tests/support/open_device.h"

namespace {

using e2e::Bytes;
using e2e::DeviceRig;
using sim::fingers::MakeImpression;
using sim::fingers::MakeMasterFinger;

using e2e::kPurposeVerify;
using e2e::kPurposeEnroll;
using e2e::kPurposeBootScan;
constexpr uint32_t kBootScanRefused = 99;
using e2e::kClearImageAndSample;
constexpr size_t kWindow = 32;

// The device's own buffer, read through its field (white-box: the test's
// view opens it).
template <typename Field>
Bytes DeviceBuffer(Field field) {
    if (g_pDevice == nullptr) return {};
    const CByteBuffer& buffer = static_cast<CSGXDeviceImp*>(g_pDevice)->*field;
    return Bytes(buffer.data(), buffer.data() + buffer.length());
}


// A fresh watch list for each test; each test arms the scan itself.
class FingerWipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(provisioned_settings_load());
        free_scan::ForgetAll();
        free_scan::ClearFindings();
    }
    void TearDown() override {
        free_scan::Arm(false);
        free_scan::ForgetAll();
    }
    // Eight windows spread over bytes [from, to).
    void Watch(const char* name, const Bytes& bytes, size_t from, size_t to) {
        const size_t step = std::max<size_t>((to - from) / 8, kWindow);
        for (size_t at = from; at + kWindow <= to; at += step) {
            ASSERT_TRUE(free_scan::Watch(name, bytes.data() + at, kWindow));
        }
    }
    void ExpectNothingFreedUnwiped() {
        free_scan::Arm(false);
        EXPECT_GT(free_scan::Scanned(), 0u);
        EXPECT_EQ(free_scan::Findings(), 0u) << free_scan::FirstFinding();
    }
};

// A bridge that sends the boot-scan frame in records of 1 KiB and garbles
// the second: the first record's bytes are in the device's raw buffer when
// the read fails, with its length still 0. Before, nothing wiped them and
// the destroyed device freed them as they were.
TEST_F(FingerWipe, ABootScanReadBrokenPartWayIsWipedBeforeTheBufferIsFreed) {
    sim::BridgeOptions options;
    options.record_size = 1024;
    DeviceRig rig(0x1581, options);
    rig.CreateCalibrated();
    const Bytes frame = free_scan::DistinctBytes(3990, 0x5EED1234u);
    rig.bridge.set_boot_scan_data(frame);
    Watch("the boot-scan frame", frame, 0, frame.size());
    free_scan::Arm(true);
    // The reply comes in a record of its own, the frame's first 1,024 bytes
    // in the next; the one after that is garbled.
    rig.bridge.InjectFault(sim::BridgeFault::kCorruptRecord, 1, 2);
    uint32_t quality = 0;
    uint32_t result = 0;
    ASSERT_TRUE(rig.enclave.GetImage(kPurposeBootScan, &quality, 0, &result).ok());
    ASSERT_EQ(result, kBootScanRefused);
    const std::vector<std::string> log = rig.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("GetBootScan fail") != std::string::npos;
    })) << "the read did not break";
    // The frame's first bytes are gone at once, not only when the device is.
    const CByteBuffer& raw = static_cast<CSGXDeviceImp*>(g_pDevice)->*(&test::OpenDevice::m_raw);
    EXPECT_TRUE(free_scan::AllZero(raw.data(), raw.capacity()));
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    ExpectNothingFreedUnwiped();
}

// A verify sample (a feature record of some 9 KB) accepted, then an enrol
// image accepted while idle: the 3,990-byte image is copied over the record
// in the sample buffer. Before, the record's tail stayed there, since every
// wipe covered only the image's length, and was freed as it was.
TEST_F(FingerWipe, AShorterSampleOverALongerOneLeavesNoTail) {
    DeviceRig rig;
    rig.CreateCalibrated();
    const sim::fingers::MasterFinger finger = MakeMasterFinger(2101);
    ASSERT_EQ(rig.TouchAndAccept(kPurposeVerify, MakeImpression(finger, 100)), 0u);
    const Bytes record = DeviceBuffer(&test::OpenDevice::m_sample);
    ASSERT_GT(record.size(), DEVICE_IMAGE_SIZE + 4 * kWindow);
    Watch("the verify record's tail", record, DEVICE_IMAGE_SIZE, record.size());

    free_scan::Arm(true);
    uint32_t accepted = ~0u;
    for (uint32_t touch = 0; accepted != 0 && touch < 10; ++touch) {
        accepted = rig.TouchAndAccept(kPurposeEnroll, MakeImpression(finger, touch));
    }
    ASSERT_EQ(accepted, 0u);
    ASSERT_EQ(DeviceBuffer(&test::OpenDevice::m_sample).size(), DEVICE_IMAGE_SIZE);
    ASSERT_TRUE(rig.enclave.ClearData(kClearImageAndSample).ok());
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    ExpectNothingFreedUnwiped();
}

// The driver's working frame and best capture hold the last finger until
// something clears them. Before, only the next device's construction did:
// a destroyed device left the finger in enclave memory.
TEST_F(FingerWipe, DestroyingTheDeviceWipesTheDriversFrames) {
    DeviceRig rig;
    rig.CreateCalibrated();
    ASSERT_EQ(rig.Touch(kPurposeVerify, MakeImpression(MakeMasterFinger(2102), 100)), e2e::kCaptureTaken);
    ASSERT_FALSE(free_scan::AllZero(g_frame, sizeof g_frame));
    ASSERT_FALSE(free_scan::AllZero(g_best_capture.frame, sizeof g_best_capture.frame));
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    EXPECT_TRUE(free_scan::AllZero(g_frame, sizeof g_frame));
    EXPECT_TRUE(free_scan::AllZero(&g_best_capture, sizeof g_best_capture));
}

// The calibration background is what lay on the sensor when it was
// calibrated. A stale boot-scan identifier makes the next initialisation
// write a new boot-scan record, which carries the background. Before, that
// record was freed as it was, and the driver's calibration frames outlived
// the destroyed device.
TEST_F(FingerWipe, TheCalibrationFramesAndTheBootScanRecordGoWithTheDevice) {
    DeviceRig rig(0x1581);
    rig.CreateCalibrated();
    const Bytes background(calibration_data.vdm_bk, calibration_data.vdm_bk + sizeof calibration_data.vdm_bk);
    ASSERT_EQ(background, rig.sensor.vdm());
    Watch("the calibration background", background, 0, background.size());
    rig.host.SetData(e2e::kDevice, e2e::kBootScanId, Bytes(16, 0));
    free_scan::Arm(true);
    ASSERT_TRUE(rig.enclave.FinalizeDevice().ok());
    ASSERT_EQ(rig.Init(), 1u);
    Bytes identifier;
    ASSERT_TRUE(rig.HostData(e2e::kBootScanId, &identifier));
    ASSERT_NE(identifier, Bytes(16, 0)) << "no new boot-scan record was written";
    ASSERT_TRUE(rig.enclave.DeviceDestroy().ok());
    ExpectNothingFreedUnwiped();
    EXPECT_TRUE(free_scan::AllZero(calibration_data.vdm_bk, sizeof calibration_data.vdm_bk));
    EXPECT_TRUE(free_scan::AllZero(calibration_data.bad_pixel, sizeof calibration_data.bad_pixel));
}

}  // namespace
